// driver_display: hands each finished bucket of one output to a function of the host, as RGBA
// floats or packed 8-bit RGBA words, after announcing the bucket with a null buffer.
#include <cstring>

#include "ki/driver.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"
#include "math/color.h"
#include "scene/param_decl.h"

namespace kivrel {
namespace {

// The host's bucket function: (x, y, width, height, buffer or null, callback data).
using BucketFunction = void (*)(int, int, int, int, void*, void*);

// With these defaults an RGB or RGBA output reaches the host as packed words at gamma 1 without
// dithering. A null callback is allowed: both callers of CallbackOf test for it and then skip the
// host.
void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPtr(params, -1, "callback", nullptr);
  KiNodeParamPtr(params, -1, "callback_data", nullptr);
  DeclareHostPointer(mds, "callback");  // called as the host's function
  KiNodeParamFlt(params, -1, "gamma", 1.0f);
  KiNodeParamBool(params, -1, "dither", false);
  KiNodeParamBool(params, -1, "rgba_packing", true);
}

// The parameter holds an untyped pointer, so this cast is where the signature is fixed; the host's
// function must match BucketFunction exactly, as nothing can check it.
BucketFunction CallbackOf(const KtNode* node) {
  return reinterpret_cast<BucketFunction>(KiNodeGetPtr(node, "callback"));
}

// Every value not above 0 (NaN included) is 0, every value above 1 is 1.
float Clamp01(float v) { return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; }

// Filled once per bucket in WriteBucket, so the pixel loops do not look up node parameters.
struct Conversion {
  int x, y, width, height;  // the bucket, in image coordinates
  float gamma;
  bool dither;
};

// Red ends up in the lowest byte and alpha in the highest. Without alpha, v[3] is never read,
// because Pack leaves it unset for RGB.
uint32_t PackedPixel(const float* v, bool alpha, const Conversion& c, int x, int y) {
  KtRGBA p = {Clamp01(v[0]), Clamp01(v[1]), Clamp01(v[2]), alpha ? Clamp01(v[3]) : 1.0f};
  // Clamping comes before the gamma step, so that step sees only values from 0 to 1 and no NaN.
  KiRGBAGamma(&p, c.gamma);
  // x and y are image coordinates, not bucket ones, so the dither input does not restart at a
  // bucket's edge; the third argument is the channel.
  const uint32_t r = Quantize<uint8_t, 255>(x, y, 0, p.r, c.dither);
  const uint32_t g = Quantize<uint8_t, 255>(x, y, 1, p.g, c.dither);
  const uint32_t b = Quantize<uint8_t, 255>(x, y, 2, p.b, c.dither);
  // A p.a of 0.5 gives 127.5 and is stored as 127.
  const uint32_t a = alpha ? uint32_t(p.a * 255.0f) : 255u;  // truncated, never dithered
  return r | g << 8 | b << 16 | a << 24;
}

// Call it with RGB or RGBA only: every other type would be read as 12-byte values. The source rows
// follow each other without padding.
void Pack(const uint8_t* source, int type, const Conversion& c, uint32_t* out) {
  const bool alpha = type == KI_TYPE_RGBA;
  const size_t size = alpha ? 16 : 12;
  for (int j = 0; j < c.height; ++j)
    for (int i = 0; i < c.width; ++i, source += size) {
      float v[4];
      std::memcpy(v, source, size);
      *out++ = PackedPixel(v, alpha, c, c.x + i, c.y + j);
    }
}

// Integers, floats and 2D points return early and skip gamma; only colours pass through it.
// Nothing is clamped, so values above 1 survive. An integer beyond 2^24 is rounded: 16777217
// becomes 16777216.
KtRGBA FloatPixel(const uint8_t* p, int type, float gamma) {
  float v[4] = {0, 0, 0, 1};
  switch (type) {
    case KI_TYPE_INT: {
      int32_t i;
      std::memcpy(&i, p, 4);
      return {float(i), float(i), float(i), 1.0f};
    }
    case KI_TYPE_FLOAT:
      std::memcpy(v, p, 4);
      return {v[0], v[0], v[0], 1.0f};
    case KI_TYPE_POINT2:
      std::memcpy(v, p, 8);
      return {v[0], v[1], 0.0f, 1.0f};
    case KI_TYPE_RGB:
      std::memcpy(v, p, 12);
      break;
    default:
      std::memcpy(v, p, 16);
      break;
  }
  KtRGBA c = {v[0], v[1], v[2], type == KI_TYPE_RGBA ? v[3] : 1.0f};
  KiRGBAGamma(&c, gamma);
  return c;
}

// The steps must equal the bytes FloatPixel reads for each supported type, or every later pixel
// would be read from the wrong place. Integers and floats take the default of 4.
size_t ValueSize(int type) {
  switch (type) {
    case KI_TYPE_POINT2:
      return 8;
    case KI_TYPE_RGB:
      return 12;
    case KI_TYPE_RGBA:
      return 16;
    default:
      return 4;
  }
}

void Expand(const uint8_t* source, int type, const Conversion& c, KtRGBA* out) {
  const size_t size = ValueSize(type);
  // Widened before multiplying, since 65536 by 65536 pixels would overflow an int.
  const uint64_t pixels = uint64_t(c.width) * uint64_t(c.height);
  for (uint64_t k = 0; k < pixels; ++k, source += size) out[k] = FloatPixel(source, type, c.gamma);
}

void PrepareBucket(KtNode* node, int x, int y, int width, int height, int) {
  if (const BucketFunction callback = CallbackOf(node))
    callback(x, y, width, height, nullptr, KiNodeGetPtr(node, "callback_data"));
}

// Only the first output is delivered. With no output, data, callback or memory it returns early,
// so the host may see a bucket announced and never filled.
void WriteBucket(KtNode* node, KtOutputIterator* outputs, KtAOVSampleIterator*, int x, int y, int width,
                 int height) {
  int type = 0;
  const void* data = nullptr;
  // The reset accepts a null iterator, so it can precede the null test; it is needed because
  // GetNext continues from wherever the last user stopped.
  KiOutputIteratorReset(outputs);
  if (!outputs || !KiOutputIteratorGetNext(outputs, nullptr, &type, &data) || !data) return;
  const Conversion c = {x, y, width, height, KiNodeGetFlt(node, "gamma"), KiNodeGetBool(node, "dither")};
  // Other types ignore rgba_packing: a float output always arrives as four floats per pixel.
  const bool packed = KiNodeGetBool(node, "rgba_packing") && (type == KI_TYPE_RGB || type == KI_TYPE_RGBA);
  const BucketFunction callback = CallbackOf(node);
  if (!callback) return;
  // A 64 by 64 bucket takes 16384 bytes packed and 65536 as floats.
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * (packed ? 4 : 16);
  // A failure is logged by the allocator; the host is not called, since a null buffer would
  // read as a second announcement of the bucket.
  void* buffer = KiMalloc_func(bytes ? bytes : 1, nullptr, 0, nullptr);
  if (!buffer) return;
  const auto* source = static_cast<const uint8_t*>(data);
  if (packed)
    Pack(source, type, c, static_cast<uint32_t*>(buffer));
  else
    Expand(source, type, c, static_cast<KtRGBA*>(buffer));
  // The buffer is not freed after this call, so the host takes ownership of it.
  callback(x, y, width, height, buffer, KiNodeGetPtr(node, "callback_data"));
}

bool SupportsPixelType(const KtNode*, uint8_t type) {
  return type == KI_TYPE_INT || type == KI_TYPE_FLOAT || type == KI_TYPE_RGB || type == KI_TYPE_RGBA ||
         type == KI_TYPE_POINT2;
}

// Without a list, IsFileDriver is false for this driver and KiFindDriverType cannot return it.
const char** NoExtension() { return nullptr; }
void Open(KtNode*, KtOutputIterator*, KtBBox2, KtBBox2, int) {}
bool NeedsBucket(KtNode*, int, int, int, int, int) { return true; }
void ProcessBucket(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int, int) {}
void Close(KtNode*, KtOutputIterator*) {}

// One output only, which matches WriteBucket fetching a single one.
void Initialize(KtNode* node, void*) { KiDriverInitialize(node, false, nullptr); }
void Finish(KtNode* node) { KiDriverDestroy(node); }

const KtCommonMethods kCommon = {Parameters, Initialize, nullptr, Finish};
const KtDriverMethods kDriver = {SupportsPixelType, NoExtension,   Open,        NeedsBucket,
                                 PrepareBucket,     ProcessBucket, WriteBucket, Close};

}  // namespace

// A namespace-scope const has internal linkage by default; this declaration lets other sources
// link to the table.
extern const KtNodeMethods kDriverDisplayMethods;
const KtNodeMethods kDriverDisplayMethods = {&kCommon, &kDriver};

}  // namespace kivrel
