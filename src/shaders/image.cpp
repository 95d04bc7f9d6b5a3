// image: a texture file looked up at the shading point's (u, v), then scaled and offset. A file
// name with the tile tag "<udim>" (or "<udim:N>" for N tiles to a row) stands for a grid of
// tiles: the integer parts of (u, v) pick the tile, whose number 1001 + row x N + column
// replaces the tag. Update prepares the handle, the lookup options and the tag, so that a
// lookup does no string work; a tile's handle is made by the first lookup that needs it.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "ki/link.h"
#include "ki/memory.h"
#include "ki/node_entry.h"
#include "ki/texture.h"
#include "ki/user_data.h"
#include "math/vector.h"
#include "shaders/shader_frame.h"
#include "trace/uv_sets.h"

namespace kivrel {
namespace {

constexpr const char* kFilters[] = {"closest", "bilinear", "bicubic", "smart_bicubic", nullptr};
constexpr const char* kWraps[] = {"periodic", "black", "clamp", "mirror", "file", nullptr};
constexpr int32_t kWrapMirror = 3;

constexpr ParamSpec kParams[] = {
    param::Str("filename", ""),
    param::Enum("filter", 3, kFilters).Fixed(),
    param::Int("mipmap_bias", 0).Fixed(),
    param::Bool("single_channel", false).Fixed(),
    param::Byte("start_channel", 0).Fixed(),
    param::Enum("swrap", 0, kWraps).Fixed(),
    param::Enum("twrap", 0, kWraps).Fixed(),
    param::Flt("sscale", 1).Fixed(),
    param::Flt("tscale", 1).Fixed(),
    param::Bool("sflip", false).Fixed(),
    param::Bool("tflip", false).Fixed(),
    param::Flt("soffset", 0).Fixed(),
    param::Flt("toffset", 0).Fixed(),
    param::Bool("swap_st", false).Fixed(),
    param::Pnt2("uvcoords", 0, 0),
    param::Str("uvset", "").Fixed(),
    param::Rgb("multiply", 1, 1, 1),
    param::Rgb("offset", 0, 0, 0),
    param::Bool("ignore_missing_tiles", false).Fixed(),
    param::Rgba("missing_tile_color", 0, 0, 0, 0),
};
enum Param {
  kFilename = ParamIndex(kParams, "filename"),
  kUvcoords = ParamIndex(kParams, "uvcoords"),
  kMultiply = ParamIndex(kParams, "multiply"),
  kOffset = ParamIndex(kParams, "offset"),
  kMissingTileColor = ParamIndex(kParams, "missing_tile_color"),
};

// Rows below kTableRows are made with the table; the block of the rows above them, up to
// kLastRow, only when a lookup first reaches one.
constexpr int64_t kTableRows = 100;
constexpr int64_t kOverflowRows = 65536;
constexpr int64_t kLastRow = kTableRows + kOverflowRows - 1;
// Tile names keep four digits, so a wider row would only repeat them.
constexpr int32_t kMaxTilesPerRow = 10000;

// One tile: its handle, made by the first lookup that needs it and published with release,
// so that a thread that finds it also finds its file name.
struct UdimTile {
  std::atomic<KtTextureHandle*> handle;
};

struct ImageData {
  KtTextureHandle* handle = nullptr;                 // without tiles, unless the name is linked or empty
  UdimTile* tiles = nullptr;                         // with tiles: kTableRows rows; null when not allocated
  mutable std::atomic<UdimTile*> overflow{nullptr};  // rows from kTableRows, made on first need
  KtTextureParams params;
  KtTextureParams tile_params;  // tiles always wrap mirrored
  uint8_t multiply_linked = 0, offset_linked = 0, uvcoords_linked = 0;
  uint8_t has_uvset = 0;
  uint8_t ignore_missing_tiles = 0;
  uint8_t channels_beyond_file = 0;  // start_channel past the file's channels: every lookup fails
  KtString uvset;
  KtString filename;
  int32_t tag_start = -1, tag_end = -1;  // the tag's span in filename; -1 without tiles
  int32_t tiles_per_row = 10;
  KtRGB multiply, offset;
  float soffset = 0, toffset = 0;
};

// ---------------------------------------------------------------------------------------------
// The tile tag

struct TagSpan {
  size_t start = std::string_view::npos, end = 0;
  bool found() const { return start != std::string_view::npos; }
};

// The first "<udim" (else "<UDIM") that a ">" closes.
TagSpan FindTag(std::string_view name) {
  size_t start = name.find("<udim");
  if (start == std::string_view::npos) start = name.find("<UDIM");
  if (start == std::string_view::npos) return {};
  const size_t close = name.find('>', start);
  if (close == std::string_view::npos) return {};
  return {start, close + 1};
}

// N of "<udim:N>", read as atoi reads it; 10 without it or when it is not above 0.
int32_t TilesPerRow(std::string_view tag) {
  constexpr size_t kLetters = 5;
  if (tag.size() <= kLetters || tag[kLetters] != ':') return 10;
  const long n = std::strtol(std::string(tag.substr(kLetters + 1)).c_str(), nullptr, 10);
  if (n <= 0) return 10;
  return n < kMaxTilesPerRow ? int32_t(n) : kMaxTilesPerRow;
}

// The file of tile `number`: every tag of the name replaced by its last four digits, so that no
// tag ever reaches the image library, which has tile rules of its own.
std::string TileFileName(std::string_view name, TagSpan tag, int64_t number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", int(number % 10000));
  std::string out;
  while (tag.found()) {
    out.append(name.substr(0, tag.start)).append(digits);
    name.remove_prefix(tag.end);
    tag = FindTag(name);
  }
  return out.append(name);
}

// ---------------------------------------------------------------------------------------------
// Update

KtTextureParams LookupParams(const KtNode* node) {
  KtTextureParams p;
  KiTextureParamsSetDefaults(&p);
  // The defaults give the MIP mode, the fill of 1, the widths of 1 and no blur.
  p.filter = KiNodeGetIntKtString(node, ks::filter);
  p.mipmap_bias = KiNodeGetIntKtString(node, ks::mipmap_bias);
  p.single_channel = KiNodeGetBoolKtString(node, ks::single_channel);
  p.start_channel = KiNodeGetByteKtString(node, ks::start_channel);
  p.flip_s = KiNodeGetBoolKtString(node, ks::sflip);
  p.flip_t = KiNodeGetBoolKtString(node, ks::tflip);
  p.swap_st = KiNodeGetBoolKtString(node, ks::swap_st);
  p.scale_s = KiNodeGetFltKtString(node, ks::sscale);
  p.scale_t = KiNodeGetFltKtString(node, ks::tscale);
  p.wrap_s = KiNodeGetIntKtString(node, ks::swrap);
  p.wrap_t = KiNodeGetIntKtString(node, ks::twrap);
  return p;
}

// True when there were tiles to free.
bool DestroyTiles(UdimTile* tiles, int64_t count) {
  if (!tiles) return false;
  for (int64_t i = 0; i < count; ++i) KiTextureHandleDestroy(tiles[i].handle.load(std::memory_order_relaxed));
  KiFree(tiles);
  return true;
}

// What the last update made: the tiles with their handles, or the node's handle.
void ReleaseTextures(ImageData* data) {
  const int64_t n = data->tiles_per_row;
  bool freed = DestroyTiles(data->overflow.exchange(nullptr, std::memory_order_acquire), kOverflowRows * n);
  freed |= DestroyTiles(data->tiles, kTableRows * n);
  data->tiles = nullptr;
  KiTextureHandleDestroy(data->handle);
  data->handle = nullptr;
  if (freed) ReleaseAllocatorMemory();
}

// Count tiles without handles, or null after the library's message.
UdimTile* AllocateTiles(int64_t count) {
  const size_t bytes = size_t(count) * sizeof(UdimTile);
  void* memory = KiMalloc(bytes);
  if (!memory) {
    LogFailedAllocation(bytes);
    return nullptr;
  }
  auto* tiles = static_cast<UdimTile*>(memory);
  for (int64_t i = 0; i < count; ++i) new (&tiles[i]) UdimTile{nullptr};
  return tiles;
}

void PrepareFile(KtNode* node, ImageData* data) {
  data->filename = KiNodeGetStrKtString(node, ks::filename);
  const std::string_view name = data->filename.c_str();  // a name that cannot be read is empty
  const TagSpan tag = FindTag(name);
  if (tag.found()) {
    data->tag_start = int32_t(tag.start);
    data->tag_end = int32_t(tag.end);
    data->tiles_per_row = TilesPerRow(name.substr(tag.start, tag.end - tag.start));
    data->tiles = AllocateTiles(kTableRows * data->tiles_per_row);
    return;
  }
  data->tag_start = data->tag_end = -1;
  data->tiles_per_row = 10;
  if (!KiNodeIsLinked(node, "filename")) data->handle = KiTextureHandleCreate(name.data());
}

// The inputs that evaluate takes from the block instead of the node.
void ReadSettings(KtNode* node, ImageData* data) {
  data->multiply_linked = KiNodeIsLinked(node, "multiply");
  data->offset_linked = KiNodeIsLinked(node, "offset");
  data->uvcoords_linked = KiNodeIsLinked(node, "uvcoords");
  data->uvset = KiNodeGetStrKtString(node, ks::uvset);
  data->has_uvset = !data->uvset.empty();
  data->multiply = KiNodeGetRGBKtString(node, ks::multiply);
  data->offset = KiNodeGetRGBKtString(node, ks::offset);
  data->ignore_missing_tiles = KiNodeGetBoolKtString(node, ks::ignore_missing_tiles);
  data->soffset = KiNodeGetFltKtString(node, ks::soffset);
  data->toffset = KiNodeGetFltKtString(node, ks::toffset);
  data->params = LookupParams(node);
  data->tile_params = data->params;
  data->tile_params.wrap_s = data->tile_params.wrap_t = kWrapMirror;
}

// The image library takes a start channel past the file's last one for a broken caller and
// stops the process, so such a node is refused here and answers as for a missing file.
bool ChannelsBeyondFile(const KtNode* node, const ImageData& data) {
  const unsigned start = data.params.start_channel;
  unsigned channels = 0;
  if (start == 0 || !data.handle || !KiTextureGetNumChannels(data.filename.c_str(), &channels) ||
      start < channels)
    return false;
  KiMsgWarning("[image] %s: start_channel %u is beyond the %u channels of \"%s\"", KiNodeGetName(node), start,
               channels, data.filename.c_str());
  return true;
}

void Update(KtNode* node, void*) {
  ImageData* data = BlockOf<ImageData>(node);
  if (!data) return;
  ReadSettings(node, data);
  ReleaseTextures(data);
  PrepareFile(node, data);
  data->channels_beyond_file = ChannelsBeyondFile(node, *data);
}

void Finish(KtNode* node) {
  if (ImageData* data = BlockOf<ImageData>(node)) ReleaseTextures(data);
  FinishBlock<ImageData>(node);
}

// ---------------------------------------------------------------------------------------------
// Evaluate: the coordinates

// (u, v) from the linked input or the UV set, with their derivatives, then offset.
void SetCoordinates(const ImageData& data, KtNode* node, KtShaderGlobals* sg) {
  if (data.uvcoords_linked) {
    const KtPoint2 uv = EvalParamValue<KI_TYPE_POINT2>(sg, node, kUvcoords).PNT2;
    sg->u = uv.x, sg->v = uv.y;
    sg->du_dx = sg->du_dy = sg->dv_dx = sg->dv_dy = 0;
  } else if (data.has_uvset) {
    KtPoint2 uv;
    if (KiUserGetPnt2FuncKtString(data.uvset, sg, &uv)) {
      KtPoint2 dx = {0, 0}, dy = {0, 0};
      KiUserGetDxyDerivativesPnt2FuncKtString(data.uvset, sg, &dx, &dy);
      sg->u = uv.x, sg->v = uv.y;
      sg->du_dx = dx.x, sg->dv_dx = dx.y, sg->du_dy = dy.x, sg->dv_dy = dy.y;
    }
  }
  sg->u += data.soffset;
  sg->v += data.toffset;
}

// ---------------------------------------------------------------------------------------------
// Evaluate: the tile

// A tile and the coordinates within it; row -1 for a point outside every tile row (a NaN or
// huge coordinate).
struct TileChoice {
  int64_t column, row;
  float u, v;
};

float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }

// A row index from ceil(v) - 1 already raised to 0; -1 beyond the last row and for NaN.
int64_t RowOf(float r) { return r <= float(kLastRow) ? int64_t(r) : -1; }

// On a mesh the tile is that of the point moved 1e-4 of its way toward the triangle's centre,
// so that a point on a seam or at a corner falls in the tile its triangle lies in.
bool TileOfTriangle(const ImageData& data, const KtShaderGlobals* sg, TileChoice* t) {
  KtPoint2 uv[3];
  if (data.uvcoords_linked || !ShaderGlobalsGetUVSet(sg, data.uvset, uv)) return false;
  const float b1 = Clamp01(sg->bary_u), b2 = Clamp01(sg->bary_v), b0 = 1 - b1 - b2;
  const float w[3] = {0.9999f * b0 + 3.3333e-05f, 0.9999f * b1 + 3.3333e-05f, 0.9999f * b2 + 3.3333e-05f};
  const float uc = w[0] * uv[0].x + w[1] * uv[1].x + w[2] * uv[2].x;
  const float vc = w[0] * uv[0].y + w[1] * uv[1].y + w[2] * uv[2].y;
  const float r = std::ceil(vc) - 1, c = std::ceil(uc) - 1;
  const float last = float(data.tiles_per_row - 1);
  t->row = RowOf(r < 0 ? 0 : r);
  t->column = c > 0 ? int64_t(c < last ? c : last) : 0;
  t->u = Clamp01(sg->u - float(t->column));
  t->v = Clamp01(sg->v - float(t->row));
  return true;
}

// A coordinate on a tile border belongs to the tile below it.
float WithinTile(float x) {
  const float f = std::fmod(x, 1.0f);
  return x > 0 && f == 0 ? 1 : f;
}

// A NaN coordinate lies in no tile: its row is -1.
TileChoice TileOfPoint(const ImageData& data, const KtShaderGlobals* sg) {
  const float c = std::ceil(sg->u) - 1, r = std::ceil(sg->v) - 1;
  TileChoice t = {0, 0, WithinTile(sg->u), WithinTile(sg->v)};
  if (std::isnan(c)) {
    t.row = -1;
    return t;
  }
  const int64_t last = data.tiles_per_row - 1;
  if (c < 0)
    t.u = 0;
  else if (c > float(last))
    t.column = last, t.u = 1;
  else
    t.column = int64_t(c);
  if (r < 0)
    t.v = 0;
  else
    t.row = RowOf(r);
  return t;
}

// The entry of tile (column, row); null when its row lies in an overflow block that cannot be
// had. The block is published by a compare-and-swap: a thread that loses frees its own.
UdimTile* TileEntry(const ImageData& data, int64_t index) {
  const int64_t first_overflow = kTableRows * data.tiles_per_row;
  if (index < first_overflow) return data.tiles + index;
  std::atomic<UdimTile*>& slot = data.overflow;
  UdimTile* block = slot.load(std::memory_order_acquire);
  if (!block) {
    UdimTile* made = AllocateTiles(kOverflowRows * data.tiles_per_row);
    if (!made) return nullptr;
    if (slot.compare_exchange_strong(block, made, std::memory_order_acq_rel, std::memory_order_acquire))
      block = made;
    else
      KiFree(made);
  }
  return block + (index - first_overflow);
}

// The tile's handle, made and published on its first use; null when it cannot be made.
KtTextureHandle* TileHandle(const ImageData& data, UdimTile* tile, int64_t index) {
  KtTextureHandle* handle = tile->handle.load(std::memory_order_acquire);
  if (handle) return handle;
  const std::string_view name = data.filename.c_str();
  const TagSpan tag = {size_t(data.tag_start), size_t(data.tag_end)};
  KtTextureHandle* made = KiTextureHandleCreate(TileFileName(name, tag, 1001 + index).c_str());
  if (!made) return nullptr;
  if (tile->handle.compare_exchange_strong(handle, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
    return made;
  KiTextureHandleDestroy(made);
  return handle;
}

// What any failed lookup gives: the texture service's answer to a lookup it cannot make.
KtRGBA FailedLookup(const KtShaderGlobals* sg, const KtTextureParams* params, bool* ok) {
  return KiTextureHandleAccess(sg, nullptr, params, ok);
}

KtRGBA MissingTile(const ImageData& data, KtNode* node, KtShaderGlobals* sg, const TileChoice& t,
                   int64_t index, const KtRGBA& failed) {
  if (data.ignore_missing_tiles) return EvalRGBA(sg, node, kMissingTileColor);
  if (t.row < 0) {
    KiMsgError("[texturesys] UDIM tile outside the tile rows at (u, v) = (%g, %g) (filename = \"%s\")", sg->u,
               sg->v, data.filename.c_str());
  } else {
    const std::string name =
        TileFileName(data.filename.c_str(), {size_t(data.tag_start), size_t(data.tag_end)}, 1001 + index);
    KiMsgError("[texturesys] could not read file for UDIM tile (%d,%d) with index %d (filename = \"%s\")",
               int(t.column), int(t.row), int(1001 + index), name.c_str());
  }
  return failed;
}

KtRGBA TileLookup(const ImageData& data, KtNode* node, KtShaderGlobals* sg) {
  TileChoice t;
  if (!TileOfTriangle(data, sg, &t)) t = TileOfPoint(data, sg);
  const int64_t index = t.row * data.tiles_per_row + t.column;
  bool ok = false;
  KtRGBA color;
  UdimTile* tile = t.row >= 0 ? TileEntry(data, index) : nullptr;
  KtTextureHandle* handle = tile ? TileHandle(data, tile, index) : nullptr;
  if (handle) {
    sg->u = t.u, sg->v = t.v;
    color = KiTextureHandleAccess(sg, handle, &data.tile_params, &ok);
  } else {
    color = FailedLookup(sg, &data.tile_params, &ok);
  }
  return ok ? color : MissingTile(data, node, sg, t, index, color);
}

// A linked name is looked up by name; one holding the tile tag is refused, since its tiles
// have no table.
KtRGBA NamedLookup(const ImageData& data, KtNode* node, KtShaderGlobals* sg) {
  const KtString name = EvalParamValue<KI_TYPE_STRING>(sg, node, kFilename).STR;
  if (FindTag(name.c_str()).found()) {
    KiMsgError("[texturesys] a linked file name cannot hold a UDIM tag (filename = \"%s\")", name.c_str());
    bool ok;
    return FailedLookup(sg, &data.params, &ok);
  }
  return KiTextureAccess(sg, name.handle(), &data.params, nullptr);
}

KtRGBA Lookup(const ImageData& data, KtNode* node, KtShaderGlobals* sg) {
  if (data.channels_beyond_file) {
    bool ok;
    return FailedLookup(sg, &data.params, &ok);
  }
  if (data.tag_start >= 0) return TileLookup(data, node, sg);
  if (data.handle) return KiTextureHandleAccess(sg, data.handle, &data.params, nullptr);
  return NamedLookup(data, node, sg);
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const ImageData* data = BlockOf<ImageData>(node);
  // Without the block or the tile table there is nothing to look up in.
  if (!data || (data->tag_start >= 0 && !data->tiles)) return;
  ContextRestore derivatives(sg->du_dx, sg->du_dy, sg->dv_dx, sg->dv_dy);
  KtRGBA color;
  {
    ContextRestore uv(sg->u, sg->v);
    SetCoordinates(*data, node, sg);
    color = Lookup(*data, node, sg);
  }
  const KtRGB m = data->multiply_linked ? EvalRGB(sg, node, kMultiply) : data->multiply;
  const KtRGB o = data->offset_linked ? EvalRGB(sg, node, kOffset) : data->offset;
  const KtRGB rgb = KtRGB{color.r, color.g, color.b} * m + o;
  sg->out.RGBA = {rgb.r, rgb.g, rgb.b, color.a};
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<ImageData>, Update, Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kImageMethods;
const KtNodeMethods kImageMethods = {&kCommon, &kShader};

}  // namespace kivrel
