// Closing the file of a file driver: a cropped file is created now, around the pixels that
// are not zero; a scanline image is written whole; a tiled file is finished.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/runtime.h"
#include "drivers/image_output.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"

namespace kivrel {

namespace {

bool ChannelIsZero(const uint8_t* p, ChannelStore store) {
  switch (store) {
    case ChannelStore::kFloat: {
      float v;
      std::memcpy(&v, p, 4);
      return v == 0.0f;  // NaN counts as a value
    }
    case ChannelStore::kHalf: {
      uint16_t bits;
      std::memcpy(&bits, p, 2);
      return (bits & 0x7fffu) == 0;
    }
    default:
      for (uint32_t i = 0; i < ChannelStoreBytes(store); ++i)
        if (p[i]) return false;
      return true;
  }
}

bool PixelIsZero(const ImageOutputState& s, const uint8_t* pixel) {
  for (size_t c = 0; c < s.channel_store.size(); ++c)
    if (!ChannelIsZero(pixel + s.channel_offset[c], s.channel_store[c])) return false;
  return true;
}

struct Rect {
  int x0, y0, x1, y1;  // inclusive
};

// The smallest rectangle holding every pixel that is not zero; the first pixel when none is.
Rect NonZeroRect(const ImageOutputState& s) {
  Rect r = {s.width, s.height, -1, -1};
  for (int y = 0; y < s.height; ++y) {
    const uint8_t* row = s.image.data() + uint64_t(y) * uint64_t(s.width) * s.pixel_bytes;
    for (int x = 0; x < s.width; ++x) {
      if (PixelIsZero(s, row + uint64_t(x) * s.pixel_bytes)) continue;
      r.x0 = std::min(r.x0, x), r.y0 = std::min(r.y0, y), r.x1 = std::max(r.x1, x), r.y1 = std::max(r.y1, y);
    }
  }
  return r.x1 < 0 ? Rect{0, 0, 0, 0} : r;
}

// Creates the file of a cropped image now that its pixels are known; the first pixel written.
const uint8_t* CreateCropped(ImageOutputState* s, const KtNode* node) {
  const Rect r = NonZeroRect(*s);
  s->spec.x += r.x0, s->spec.y += r.y0;
  s->spec.width = r.x1 - r.x0 + 1, s->spec.height = r.y1 - r.y0 + 1;
  if (!ImageOutputCreateFile(s, node, s->spec)) return nullptr;
  return s->image.data() + (uint64_t(r.y0) * uint64_t(s->width) + uint64_t(r.x0)) * s->pixel_bytes;
}

// The end of the file; false, with the image library's warning, when it fails.
bool CloseWriter(ImageOutputState* s, const std::string& label) {
  if (s->writer->close()) return true;
  KiMsgWarning("%s: %s", label.c_str(), OneLogLine(s->writer->geterror()).c_str());
  return false;
}

// The whole image, then the end of the file; false, with the image library's warning, when
// either fails.
bool WriteScanlineImage(ImageOutputState* s, const std::string& label, const uint8_t* first, bool cropped) {
  const OIIO::stride_t xstride = s->pixel_bytes;
  const OIIO::stride_t ystride = cropped ? OIIO::stride_t(s->width) * xstride : OIIO::AutoStride;
  if (!s->writer->write_image(s->buffer_type, first, xstride, ystride)) {
    KiMsgWarning("%s: %s", label.c_str(), OneLogLine(s->writer->geterror()).c_str());
    return false;
  }
  return CloseWriter(s, label);
}

// The PNG library, closed before it has written any image data, complains on the standard
// error stream, beside the log. A stopped render's file goes with its temporary, so rows are
// handed over only until the library has written its first block of data, which for an image
// mostly unrendered comes after a few hundred rows (the whole of a large image took seconds).
// The other formats close without a word and get none.
void WriteUntilImageData(ImageOutputState* s) {
  const size_t header = s->file->size();
  const uint64_t row_bytes = uint64_t(s->width) * s->pixel_bytes;
  for (int32_t y = 0; y < s->height && s->file->size() == header; ++y)
    if (!s->writer->write_scanline(s->spec.y + y, 0, s->buffer_type,
                                   s->image.data() + uint64_t(y) * row_bytes, s->pixel_bytes))
      return;
}

// Writes what the file still lacks; how its image ended.
ImageEnd WriteAndClose(ImageOutputState* s, const KtNode* node, const std::string& label) {
  const bool deferred = !s->writer && !s->tiled && !s->image.empty();
  const uint8_t* first = deferred ? CreateCropped(s, node) : s->image.data();
  if (!s->writer || (!s->tiled && !first)) return ImageEnd::kFailed;  // its creation failed, and said why
  const bool closed = s->tiled ? CloseWriter(s, label) : WriteScanlineImage(s, label, first, deferred);
  const bool failed = !closed || s->write_failed.load(std::memory_order_relaxed);
  return failed ? ImageEnd::kFailed : ImageEnd::kComplete;
}

}  // namespace

void ImageOutputClose(ImageOutputState* state, const KtNode* node) {
  const std::unique_ptr<ImageOutputState> s(state);
  if (!s) return;
  KiMsgInfo("[%s] writing file `%s'", KiNodeEntryGetName(KiNodeGetNodeEntry(node)), s->file_name.c_str());
  const std::string label = DriverLabel(node);
  ImageEnd end = ImageEnd::kStopped;
  try {
    if (!RenderAborted() || s->append) {
      end = WriteAndClose(s.get(), node, label);
    } else if (!s->file) {
      // A cropped file is made only at close, so a stopped render leaves no trace of it.
      KiMsgWarning("%s: render stopped before the image was complete, \"%s\" not written", label.c_str(),
                   s->file_name.c_str());
    } else if (s->writer && !s->tiled && !s->image.empty() &&
               std::strcmp(s->writer->format_name(), "png") == 0) {
      WriteUntilImageData(s.get());
    }
  } catch (const std::bad_alloc&) {
    OutputOutOfMemory(s->file.get(), node, s->file_name.c_str());
    end = ImageEnd::kFailed;
  }
  if (end == ImageEnd::kFailed && !s->file) NoteOutputFailure();
  DropWriter(&s->writer);  // a writer never closed still writes its end into the file
  EndOutputFile(s->file.get(), label, end);
}

void DropWriter(std::unique_ptr<OIIO::ImageOutput>* writer) noexcept {
  if (!*writer) return;
  try {
    (*writer)->close();
  } catch (...) {
    (void)writer->release();
    return;
  }
  writer->reset();
}

void ImageOutputDiscard(ImageOutputState* s) { delete s; }

}  // namespace kivrel
