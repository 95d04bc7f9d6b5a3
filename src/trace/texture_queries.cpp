// What a texture file says about itself, through the texture system's cache, and the whole
// read of one MIP level for hosts that want the pixels in memory.
#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/memory.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/texture.h"
#include "scene/options.h"
#include "trace/texture_system.h"

namespace kivrel {
namespace {

// Before the options exist, textures count as not ignored.
bool TexturesIgnored() { return g_options && g_options->ignore_textures; }

// Logs the pending error text of a failed query, when there is one.
void QueryFailed(const char* query, const char* call, KtString name) {
  // A query can fail without leaving a text, and then nothing is logged; the caller learns of it
  // from the return value alone.
  const std::string text = OneLogLine(FetchTextureError());
  if (!text.empty())
    KiMsgError("[texturesys] %s / %s failed on %s: %s", query, call, name.c_str(), text.c_str());
}

// The storage behind value must fit type, since the texture system writes through the bare
// pointer. The file's readability is checked first, so an unreadable file never reaches the query
// or its log line.
bool TextureInfo(const char* query, KtString name, const char* data_name, OIIO::TypeDesc type, void* value) {
  if (!TextureFileReadable(name, true)) return false;
  if (TheTextureSystem()->get_texture_info(TextureName(name), 0, OIIO::ustring(data_name), type, value))
    return true;
  QueryFailed(query, "get_texture_info", name);
  return false;
}

// As KindOf fills it, format is 1 for signed integers, 2 for unsigned integers and 4 for floating
// point. Both fields are zero together, so a caller may test either one.
struct PixelKind {
  unsigned format, bit_depth;  // 0: not answered
};

// Only plain scalars are answered: HALF gives {4, 16}, while an array or a vector type gives {0,
// 0} whatever its base type, as do 64-bit integers.
PixelKind KindOf(const OIIO::TypeDesc& f) {
  if (f.aggregate != OIIO::TypeDesc::SCALAR || f.arraylen != 0) return {0, 0};
  using B = OIIO::TypeDesc::BASETYPE;
  switch (B(f.basetype)) {
    case B::UINT8:
      return {2, 8};
    case B::INT8:
      return {1, 8};
    case B::UINT16:
      return {2, 16};
    case B::INT16:
      return {1, 16};
    case B::UINT32:
      return {2, 32};
    case B::INT32:
      return {1, 32};
    case B::HALF:
      return {4, 16};
    case B::FLOAT:
      return {4, 32};
    case B::DOUBLE:
      return {4, 64};
    default:
      return {0, 0};
  }
}

// Ignored textures, an unreadable file, a missing spec and an unlisted pixel type all come back as
// {0, 0}. The spec belongs to the texture system and is not freed here.
PixelKind FileKind(const char* filename) {
  if (TexturesIgnored()) return {0, 0};
  const KtString name(filename);
  if (!TextureFileReadable(name, true)) return {0, 0};
  const OIIO::ImageSpec* spec = TheTextureSystem()->imagespec(TextureName(name), 0);
  if (!spec) {
    TextureReportError(name, true);
    return {0, 0};
  }
  return KindOf(spec->format);
}

// The first of the two names that the file holds the matrix under.
bool FileMatrix(KtString name, const char* first, const char* second, KtMatrix out) {
  const char* query = "KiTextureGetMatrices";
  if (!TextureFileReadable(name, true)) return false;
  OIIO::TextureSystem* system = TheTextureSystem();
  const OIIO::ustring file = TextureName(name);
  // Writers differ in the name they store the matrix under, so a miss on the first name is not yet
  // a failure; it is logged only after the second name misses too.
  if (system->get_texture_info(file, 0, OIIO::ustring(first), OIIO::TypeMatrix, out)) return true;
  if (system->get_texture_info(file, 0, OIIO::ustring(second), OIIO::TypeMatrix, out)) return true;
  QueryFailed(query, "get_texture_info", name);
  return false;
}

// Images come top row first; callers want the bottom row first.
bool FlipRows(uint8_t* image, size_t row_bytes, int height) {
  void* row = KiMalloc(row_bytes);
  if (!row) return false;
  // Rows are swapped in pairs from the outside in, which needs just one spare row. With height 5,
  // rows 0 and 4 and then 1 and 3 change places, and the middle row 2 stays.
  for (int i = 0; i < height / 2; ++i) {
    uint8_t* a = image + size_t(i) * row_bytes;
    uint8_t* b = image + size_t(height - 1 - i) * row_bytes;
    std::memcpy(row, a, row_bytes);
    std::memcpy(a, b, row_bytes);
    std::memcpy(b, row, row_bytes);
  }
  KiFree(row);
  return true;
}

// A host sizes its buffer from the cached answers, but the read follows the file as it is now. If
// the file was replaced by one of another size or channel count, reading it could overrun that
// buffer. The queries used here also fail when textures are ignored, which makes KiTextureLoad
// fail then as well.
bool MatchesCache(const char* filename, const OIIO::ImageSpec& spec) {
  unsigned width = 0, height = 0, channels = 0;
  return KiTextureGetResolution(filename, &width, &height) && KiTextureGetNumChannels(filename, &channels) &&
         int(width) == spec.width && int(height) == spec.height && int(channels) == spec.nchannels;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiTextureInvalidate(const char* filename) {
  // Both steps are needed: the first drops what the texture system cached of the file, the second
  // the remembered results of file checks, which could otherwise outlive a change on disk.
  NoThrow("KiTextureInvalidate()", [&] {
    TheTextureSystem()->invalidate(TextureName(KtString(filename)));
    ForgetTextureFileChecks();
  });
}

KI_VISIBLE bool KiTextureGetResolution(const char* filename, unsigned int* width, unsigned int* height) {
  return NoThrow("KiTextureGetResolution()", false, [&] {
    if (TexturesIgnored()) return false;
    int size[2] = {0, 0};
    if (!TextureInfo("KiTextureGetResolution", KtString(filename), "resolution",
                     OIIO::TypeDesc(OIIO::TypeDesc::INT, 2), size))
      return false;
    // Either output may be null when the caller wants only the other, and neither is written on
    // failure.
    if (width) *width = unsigned(size[0]);
    if (height) *height = unsigned(size[1]);
    return true;
  });
}

KI_VISIBLE bool KiTextureGetNumChannels(const char* filename, unsigned int* num_channels) {
  return NoThrow("KiTextureGetNumChannels()", false, [&] {
    if (TexturesIgnored()) return false;
    int channels = 0;
    if (!TextureInfo("KiTextureGetNumChannels", KtString(filename), "channels", OIIO::TypeInt, &channels))
      return false;
    if (num_channels) *num_channels = unsigned(channels);
    return true;
  });
}

KI_VISIBLE const char* KiTextureGetChannelName(const char* filename, unsigned int channel_index) {
  // The lambda states its return type because nullptr and a character pointer would otherwise
  // deduce different ones.
  return NoThrow("KiTextureGetChannelName()", static_cast<const char*>(nullptr), [&]() -> const char* {
    if (TexturesIgnored()) return nullptr;
    const KtString name(filename);
    OIIO::ImageSpec spec;
    if (!TextureFileReadable(name, true)) return nullptr;
    if (!TheTextureSystem()->get_imagespec(TextureName(name), 0, spec)) {
      QueryFailed("KiTextureGetChannelName", "get_imagespec", name);
      return nullptr;
    }
    // Indices start at 0, so a file with three channels answers 0 to 2. A larger index gives null
    // without a log line.
    if (channel_index >= spec.channelnames.size()) return nullptr;
    // The name is returned through a KtString handle, since spec and its strings are destroyed on
    // return.
    return KtString(spec.channelnames[channel_index].c_str()).handle();
  });
}

KI_VISIBLE bool KiTextureGetFormat(const char* filename, unsigned int* format) {
  return NoThrow("KiTextureGetFormat()", false, [&] {
    const PixelKind kind = FileKind(filename);
    if (kind.format == 0) return false;
    if (format) *format = kind.format;
    return true;
  });
}

KI_VISIBLE bool KiTextureGetBitDepth(const char* filename, unsigned int* bit_depth) {
  return NoThrow("KiTextureGetBitDepth()", false, [&] {
    const PixelKind kind = FileKind(filename);
    if (kind.bit_depth == 0) return false;
    if (bit_depth) *bit_depth = kind.bit_depth;
    return true;
  });
}

KI_VISIBLE bool KiTextureGetMatrices(const char* filename, KtMatrix world_to_screen,
                                     KtMatrix world_to_camera) {
  return NoThrow("KiTextureGetMatrices()", false, [&] {
    if (TexturesIgnored()) return false;
    const KtString name(filename);
    // Both matrices are read into locals first, so the caller's are written only when both were
    // found. The locals also give sizeof the whole matrix, where the parameters are mere pointers.
    KtMatrix screen, camera;
    if (!FileMatrix(name, "worldtoscreen", "worldToNDC", screen) ||
        !FileMatrix(name, "worldtocamera", "worldToCamera", camera))
      return false;
    std::memcpy(world_to_screen, screen, sizeof screen);
    std::memcpy(world_to_camera, camera, sizeof camera);
    return true;
  });
}

// The pixels come straight from the file through a reader of its own, not from cached tiles. image
// must hold width * height * channels values of the chosen level, 4 bytes each with use_float and
// 1 without: a 256 by 128 level with 3 float channels takes 393216 bytes.
KI_VISIBLE bool KiTextureLoad(const KtString& filename, bool use_float, unsigned int miplevel, void* image) {
  return NoThrow("KiTextureLoad()", false, [&] {
    if (!image || !TextureFileReadable(filename, true)) return false;
    const TextureInput opened = OpenTextureInput(filename);
    OIIO::ImageInput* input = opened.input.get();
    if (!input) {
      OIIO::geterror();  // the open's error text would otherwise wait for an unrelated caller
      return false;
    }
    // The comparison comes before the seek because the cached resolution is that of the finest
    // level, which the reader describes when just opened. The seek fails when the file has no such
    // level.
    if (!MatchesCache(filename.c_str(), input->spec()) || !input->seek_subimage(0, int(miplevel))) {
      input->close();
      return false;
    }
    // After the seek the spec describes the chosen level. It is a reference into the reader, so
    // its sizes are used before close.
    const OIIO::ImageSpec& level = input->spec();
    const OIIO::TypeDesc type = use_float ? OIIO::TypeFloat : OIIO::TypeUInt8;
    const bool read = input->read_image(0, int(miplevel), 0, level.nchannels, type, image);
    const size_t row_bytes = size_t(use_float ? 4 : 1) * size_t(level.width) * size_t(level.nchannels);
    FlipRows(static_cast<uint8_t*>(image), row_bytes, level.height);
    input->close();
    return read;
  });
}

KI_END_DECLS
