// The deep driver's writes: a bucket's deep samples go to the file as one tile, or, for
// scanline files, each complete row of buckets goes as its scanlines once every row above it
// has gone. The samples are handed over through the image library's deep-data container.
#include <algorithm>
#include <bit>

#include "core/log.h"
#include "core/runtime.h"
#include "drivers/deep_exr.h"
#include "drivers/image_output.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

// Where one pixel of the written rectangle lies: its bucket, null when the bucket holds no
// samples for it, and its index there.
struct PixelSource {
  const DeepBucket* bucket;
  uint32_t pixel;
};

// Fills a deep-data container with the pixels in turn.

void FillDeepData(const DeepExrData& d, const std::vector<PixelSource>& pixels, OIIO::DeepData* dd) {
  const uint32_t C = d.channelCount();
  std::vector<unsigned int> counts(pixels.size());
  for (size_t p = 0; p < pixels.size(); ++p)
    counts[p] = pixels[p].bucket ? pixels[p].bucket->counts[pixels[p].pixel] : 0;
  dd->init(int64_t(pixels.size()), int(C), d.channel_types, d.channel_names);
  dd->set_all_samples(counts);
  // Each bucket's values of a pixel follow those of the pixels before it.
  const DeepBucket* bucket = nullptr;
  std::vector<uint64_t> starts;
  for (size_t p = 0; p < pixels.size(); ++p) {
    const DeepBucket* b = pixels[p].bucket;
    if (!b || counts[p] == 0) continue;
    if (b != bucket) {
      bucket = b;
      starts.assign(b->counts.size() + 1, 0);
      for (size_t i = 0; i < b->counts.size(); ++i) starts[i + 1] = starts[i] + b->counts[i];
    }
    const uint64_t at = starts[pixels[p].pixel];
    for (uint32_t c = 0; c < C; ++c) {
      const uint32_t* v = b->values[c].data() + at;
      const bool integer = d.channel_types[c] == OIIO::TypeDesc::UINT;
      for (uint32_t s = 0; s < counts[p]; ++s) {
        if (integer)
          dd->set_deep_value(int64_t(p), int(c), int(s), v[s]);
        else
          dd->set_deep_value(int64_t(p), int(c), int(s), std::bit_cast<float>(v[s]));
      }
    }
  }
}

// A write that the disk refused is said at once; the file will not replace the old one.
void NoteFailedWrites(DeepExrData* d, const KtNode* node) {
  if (CheckOutputWrites(d->file.get(), DriverLabel(node))) d->write_failed = true;
}

// The writer failed a chunk. It is never called again for this file: a failed chunk leaves its
// line or tile buffer claimed, and the next call would wait for that buffer for ever. Its one
// error names the file by the target's name and says why, in the writer's words and, where
// the file knows better (a file-size limit the writer calls an input/output error), the
// system's.
void NoteFailedChunk(DeepExrData* d, const KtNode* node, const char* mode) {
  d->write_failed = true;
  NoteOutputFailure();
  std::string words = OneLogLine(d->output->geterror());
  if (!d->file) {
    KiMsgError("%s Failed deep OpenEXR2 write in %s mode: %s", Label(node).c_str(), mode, words.c_str());
    return;
  }
  d->file->noteIncomplete();
  words = d->file->inTargetTerms(words);
  const std::string cause = d->file->reason();
  if (words.find(cause) == std::string::npos) words += " (" + cause + ")";
  if (d->file->takeReport())
    KiMsgError("%s Failed deep OpenEXR2 write in %s mode: \"%s\": %s%s", Label(node).c_str(), mode,
               d->file->filename().c_str(), words.c_str(), d->file->keptNote());
}

void WriteTile(DeepExrData* d, const KtNode* node, DeepBucket* b, int x, int y) {
  if (d->write_failed) return b->release();
  std::vector<PixelSource> pixels(size_t(b->width) * size_t(b->height));
  for (uint32_t p = 0; p < pixels.size(); ++p) pixels[p] = {b->filled ? b : nullptr, p};
  OIIO::DeepData dd;
  FillDeepData(*d, pixels, &dd);
  if (!d->output->write_deep_tiles(x, x + b->width, y, y + b->height, 0, 1, dd))
    NoteFailedChunk(d, node, "tiled");
  NoteFailedWrites(d, node);
  b->release();
}

// Writes one complete row of buckets, all its scanlines in one call, and frees its storage.
void WriteRow(DeepExrData* d, const KtNode* node, int32_t row) {
  const int32_t b = d->bucket_size;
  const int32_t width = d->data_window.maxx - d->data_window.minx + 1;
  const int32_t y0 = d->data_window.miny + row * b;
  const int32_t y1 = std::min(y0 + b - 1, d->data_window.maxy);
  DeepBucket* first = &d->buckets[size_t(row) * size_t(d->buckets_per_row)];
  if (d->write_failed) {
    for (int32_t i = 0; i < d->buckets_per_row; ++i) first[i].release();
    return;
  }
  std::vector<PixelSource> pixels;
  pixels.reserve(size_t(width) * size_t(y1 - y0 + 1));
  for (int32_t j = 0; j <= y1 - y0; ++j)
    for (int32_t i = 0; i < d->buckets_per_row; ++i) {
      const DeepBucket* bucket = first + i;
      const int32_t w = std::min(b, width - i * b);
      const bool held = bucket->filled && bucket->width == w && bucket->height > j;
      for (int32_t k = 0; k < w; ++k) pixels.push_back({held ? bucket : nullptr, uint32_t(j * w + k)});
    }
  OIIO::DeepData dd;
  FillDeepData(*d, pixels, &dd);
  if (!d->output->write_deep_scanlines(y0, y1 + 1, 0, dd)) NoteFailedChunk(d, node, "scanline");
  NoteFailedWrites(d, node);
  for (int32_t i = 0; i < d->buckets_per_row; ++i) first[i].release();
}

// Rows go to the file strictly top to bottom: a complete row waits for every row above it.
void WriteCompleteRows(DeepExrData* d, const KtNode* node) {
  for (size_t row = 0; row < d->rows_remaining.size(); ++row) {
    int32_t& left = d->rows_remaining[row];
    if (left == -1) continue;
    if (left != 0) return;
    left = -1;
    WriteRow(d, node, int32_t(row));
  }
}

}  // namespace

void DeepWriteBucket(DeepExrData* d, const KtNode* node, int x, int y) {
  DeepBucket* b = d && d->output ? d->bucketAt(x, y) : nullptr;
  if (!b) return;
  NoteFailedWrites(d, node);
  if (d->tiled) {
    if (b->filled) WriteTile(d, node, b, x, y);
    return;
  }
  const size_t row = size_t((y - d->data_window.miny) / d->bucket_size);
  if (row >= d->rows_remaining.size() || d->rows_remaining[row] <= 0) return;
  --d->rows_remaining[row];
  WriteCompleteRows(d, node);
}

}  // namespace kivrel
