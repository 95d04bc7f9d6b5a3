// Resuming an interrupted tiled render: the tiles that the old file holds are read in the new
// file's channel order and types, written into the new file, and their buckets are not
// rendered again.
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/runtime.h"
#include "drivers/image_output.h"
#include "ki/msg.h"
#include "ki/node.h"

namespace kivrel {

namespace {

struct KeptTile {
  int x, y;  // file coordinates
  std::vector<uint8_t> pixels;
};

bool SameTopology(const OIIO::ImageSpec& old, const OIIO::ImageSpec& spec) {
  return old.x == spec.x && old.y == spec.y && old.width == spec.width && old.height == spec.height &&
         old.full_width == spec.full_width && old.full_height == spec.full_height &&
         old.tile_width == spec.tile_width && old.tile_height == spec.tile_height;
}

int ChannelIndex(const OIIO::ImageSpec& spec, const std::string& name) {
  const auto& names = spec.channelnames;
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : int(it - names.begin());
}

// The old channel of each new one; empty, with the error, when the two sets differ.
std::vector<int> MapChannels(const OIIO::ImageSpec& old, const OIIO::ImageSpec& spec,
                             const std::string& label, const std::string& file) {
  if (old.nchannels != spec.nchannels) {
    KiMsgError("%s: append specified, but number of channels does not match. Not saving to %s", label.c_str(),
               file.c_str());
    return {};
  }
  std::vector<int> map;
  for (const std::string& name : spec.channelnames) map.push_back(ChannelIndex(old, name));
  std::string missing;
  for (size_t c = 0; c < map.size() && missing.empty(); ++c)
    if (map[c] < 0) missing = spec.channelnames[c];
  for (const std::string& name : old.channelnames)
    if (missing.empty() && ChannelIndex(spec, name) < 0) missing = name;
  if (missing.empty()) return map;
  KiMsgError("%s: append specified, but channel %s needs to be in old and new AOV settings. Not saving to %s",
             label.c_str(), missing.c_str(), file.c_str());
  return {};
}

// Reads one tile, channel by channel into the new layout; false for a tile the old file lacks.
bool ReadTile(OIIO::ImageInput* in, const ImageOutputState& s, const std::vector<int>& map, KeptTile* tile) {
  const int b = s.bucket_size;
  const OIIO::ImageSpec& spec = s.spec;
  const int x1 = std::min(tile->x + b, spec.x + spec.width), y1 = std::min(tile->y + b, spec.y + spec.height);
  tile->pixels.assign(size_t(b) * size_t(b) * s.pixel_bytes, 0);
  const OIIO::stride_t xstride = s.pixel_bytes, ystride = OIIO::stride_t(b) * xstride;
  for (size_t c = 0; c < map.size(); ++c) {
    uint8_t* target = tile->pixels.data() + s.channel_offset[c];
    if (!in->read_tiles(0, 0, tile->x, x1, tile->y, y1, 0, 1, map[c], map[c] + 1,
                        ChannelStoreType(s.channel_store[c]), target, xstride, ystride, OIIO::AutoStride)) {
      in->geterror();  // a missing tile is expected; its text must not linger
      return false;
    }
  }
  return true;
}

std::vector<KeptTile> ReadKeptTiles(OIIO::ImageInput* in, ImageOutputState* s, const std::vector<int>& map) {
  const int b = s->bucket_size;
  const OIIO::ImageSpec& spec = s->spec;
  s->tiles_per_row = spec.width / b + 1;
  s->tile_bitmap.assign(size_t(s->tiles_per_row) * size_t(spec.height / b + 1), 0);
  std::vector<KeptTile> kept;
  for (int y = spec.y; y < spec.y + spec.height; y += b) {
    for (int x = spec.x; x < spec.x + spec.width; x += b) {
      KeptTile tile{x, y, {}};
      if (!ReadTile(in, *s, map, &tile)) continue;
      s->tile_bitmap[size_t((y - spec.y) / b) * size_t(s->tiles_per_row) + size_t((x - spec.x) / b)] = 1;
      kept.push_back(std::move(tile));
    }
  }
  return kept;
}

// The new file over the old one; false, with the error, when it cannot be made. The old file
// stays in place until the new one is complete.
bool CreateOverOld(ImageOutputState* s, const KtNode* node, const std::string& label) {
  std::string reason;
  if (ImageOutputStartWriter(s, node, s->spec, &reason)) return true;
  KiMsgError("%s: can't create file \"%s\": %s", label.c_str(), s->file_name.c_str(), reason.c_str());
  return false;
}

}  // namespace

bool ImageOutputAppend(ImageOutputState* s, const KtNode* node, const OIIO::ImageSpec& spec) {
  auto in = OIIO::ImageInput::open(s->file_name);
  if (!in) {
    OIIO::geterror();  // no old file: a fresh render
    return ImageOutputCreateFile(s, node, spec);
  }
  const std::string label = DriverLabel(node);
  if (!SameTopology(in->spec(), spec)) {
    KiMsgError("%s: append specified, but image topologies do not match. Not saving to %s", label.c_str(),
               s->file_name.c_str());
    in->close();
    return false;
  }
  const std::vector<int> map = MapChannels(in->spec(), spec, label, s->file_name);
  if (map.empty()) {
    in->close();
    return false;
  }
  s->spec = spec;
  std::vector<KeptTile> kept = ReadKeptTiles(in.get(), s, map);
  in->close();
  in.reset();
  if (!CreateOverOld(s, node, label)) {
    s->tile_bitmap.clear();
    return ImageOutputCreateFile(s, node, spec);
  }
  const OIIO::stride_t xstride = s->pixel_bytes, ystride = OIIO::stride_t(s->bucket_size) * xstride;
  for (const KeptTile& t : kept) {
    if (!s->writer->write_tile(t.x, t.y, 0, s->buffer_type, t.pixels.data(), xstride, ystride)) {
      NoteOutputFailure();  // also when this error stops the render
      KiMsgError("%s had trouble writing tile %d,%d: %s", label.c_str(), t.x, t.y,
                 OneLogLine(s->writer->geterror()).c_str());
      s->write_failed.store(true, std::memory_order_relaxed);
    } else if (CheckOutputWrites(s->file.get(), label)) {
      s->write_failed.store(true, std::memory_order_relaxed);
    }
    if (s->write_failed.load(std::memory_order_relaxed)) break;  // nor would the next tile go
  }
  return true;
}

}  // namespace kivrel
