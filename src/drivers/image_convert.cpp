// The conversion of a finished bucket into the file's pixel format. The conversion of each
// output is chosen once per bucket by its type and channel form; the pixel loop only converts.
#include <Imath/half.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/runtime.h"
#include "core/scheduler.h"
#include "drivers/image_output.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/color.h"

namespace kivrel {

namespace {

// One output's bucket as the pixel loop sees it.
struct ConvertJob {
  // Tightly packed pixels of the output's own type, row after row without gaps.
  const uint8_t* source;
  int width, height;
  uint8_t* target;       // the destination pixel of the bucket's top-left pixel
  uint64_t row_bytes;    // of the destination
  uint32_t pixel_bytes;  // of the destination
  // Byte offset of each of the output's channels inside a destination pixel, indexed by component.
  const uint32_t* offsets;
  int x0, y0;  // dither coordinates of the top-left pixel
  float gamma;
  bool dither, unpremultiply, skip_alpha;
};

// Copies bytes because a channel may sit at any offset in its pixel, for instance a float behind a
// single half, where a direct store could be misaligned.
template <class T>
void Put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A float component in a form that is not 8 or 16 bits.
template <ChannelStore S>
void PutFloat(uint8_t* p, float v) {
  // For 8 and 16 bits none of the branches applies and nothing is written; PutComponent and
  // PutAlpha handle those forms before they call this.
  if constexpr (S == ChannelStore::kFloat) Put(p, v);
  if constexpr (S == ChannelStore::kHalf) Put(p, Imath::half(v));
  if constexpr (S == ChannelStore::kU32) {
    // [0, 1] spread over the whole range, as integer formats of 32 bits hold normalised values.
    const double c = v > 0.0f ? (v < 1.0f ? double(v) : 1.0) : 0.0;
    // Double is needed because a float holds only 24 significant bits. For 0.5 the product is
    // 2147483647.5, stored as 2147483648. A NaN fails the comparison above and becomes 0.
    Put(p, uint32_t(std::llround(c * 4294967295.0)));
  }
}

// A quantized float component at 8 or 16 bits, or a float one, of component c.
template <ChannelStore S>
void PutComponent(uint8_t* p, float v, int x, int y, int c, bool dither) {
  if constexpr (S == ChannelStore::kU8)
    Put(p, Quantize<uint8_t, 255>(x, y, c, v, dither));
  else if constexpr (S == ChannelStore::kU16)
    Put(p, Quantize<uint16_t, 65535>(x, y, c, v, dither));
  else
    PutFloat<S>(p, v);
}

// Alpha is rounded, never dithered.
template <ChannelStore S>
void PutAlpha(uint8_t* p, float a) {
  // The coordinates and component are zero because dithering is off.
  if constexpr (S == ChannelStore::kU8)
    Put(p, Quantize<uint8_t, 255>(0, 0, 0, a, false));
  else if constexpr (S == ChannelStore::kU16)
    Put(p, Quantize<uint16_t, 65535>(0, 0, 0, a, false));
  else
    PutFloat<S>(p, a);
}

// Integers keep their value and are not normalised: a boolean true is stored as 1 at 8 bits, not
// as 255. The narrow forms keep the low bits, so 300 becomes 44 at 8 bits.
template <ChannelStore S>
void PutInteger(uint8_t* p, uint32_t v) {
  if constexpr (S == ChannelStore::kU8) Put(p, uint8_t(v));
  if constexpr (S == ChannelStore::kU16) Put(p, uint16_t(v));
  if constexpr (S == ChannelStore::kU32) Put(p, v);
  if constexpr (S == ChannelStore::kFloat) Put(p, float(v));
  if constexpr (S == ChannelStore::kHalf) Put(p, Imath::half(float(v)));
}

// Colour at 8 bits: unpremultiplied and gamma-corrected before it is quantized.
template <ChannelStore S>
KtRGB PrepareColor(KtRGB c, float a, const ConvertJob& job) {
  if constexpr (S == ChannelStore::kU8) {
    // Zero alpha is left alone because it has no reciprocal. With alpha 0.5, k is 2 and a red of
    // 0.2 becomes 0.4. If alpha is not written, the colour stays premultiplied.
    if (job.unpremultiply && !job.skip_alpha && a > 0.0f) {
      const float k = 1.0f / a;
      c = {c.r * k, c.g * k, c.b * k};
    }
    if (job.gamma != 1.0f) KiColorGamma(&c, job.gamma);
  }
  return c;
}

// Both type and store are fixed at compile time, so each instance contains just one path. The
// number of bytes read from src must agree with kSize in ConvertOutput.
template <uint8_t T, ChannelStore S>
void ConvertPixel(const uint8_t* src, uint8_t* dst, const ConvertJob& job, int x, int y) {
  const uint32_t* o = job.offsets;
  if constexpr (T == KI_TYPE_INT) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    PutInteger<S>(dst + o[0], v);
  } else if constexpr (T == KI_TYPE_BOOLEAN) {
    PutInteger<S>(dst + o[0], src[0] ? 1u : 0u);
  } else if constexpr (T == KI_TYPE_FLOAT) {
    float v;
    std::memcpy(&v, src, 4);
    PutComponent<S>(dst + o[0], v, x, y, 0, job.dither);
  } else if constexpr (T == KI_TYPE_RGB || T == KI_TYPE_RGBA) {
    // The preset alpha of 1 serves RGB, which copies only 12 bytes over it, so that
    // unpremultiplying leaves such colours unchanged.
    float v[4] = {0, 0, 0, 1};
    std::memcpy(v, src, T == KI_TYPE_RGB ? 12 : 16);
    const KtRGB c = PrepareColor<S>({v[0], v[1], v[2]}, v[3], job);
    PutComponent<S>(dst + o[0], c.r, x, y, 0, job.dither);
    PutComponent<S>(dst + o[1], c.g, x, y, 1, job.dither);
    PutComponent<S>(dst + o[2], c.b, x, y, 2, job.dither);
    // The offset of the fourth channel is read only when alpha is written.
    if (T == KI_TYPE_RGBA && !job.skip_alpha) PutAlpha<S>(dst + o[3], v[3]);
  } else {
    // What remains is VECTOR, POINT and POINT2. They are written as plain components, without the
    // gamma or unpremultiplying that colours get.
    constexpr int n = T == KI_TYPE_POINT2 ? 2 : 3;
    float v[3];
    std::memcpy(v, src, 4 * n);
    for (int c = 0; c < n; ++c) PutComponent<S>(dst + o[c], v[c], x, y, c, job.dither);
  }
}

template <uint8_t T, ChannelStore S>
void ConvertOutput(const ConvertJob& job) {
  constexpr uint64_t kSize = T == KI_TYPE_BOOLEAN                                              ? 1
                             : T == KI_TYPE_RGBA                                               ? 16
                             : T == KI_TYPE_POINT2                                             ? 8
                             : (T == KI_TYPE_RGB || T == KI_TYPE_VECTOR || T == KI_TYPE_POINT) ? 12
                                                                                               : 4;
  // The source pointer runs on across rows, while the destination is placed anew for each row,
  // because a bucket is usually narrower than the image it lands in.
  const uint8_t* src = job.source;
  for (int j = 0; j < job.height; ++j) {
    uint8_t* dst = job.target + uint64_t(j) * job.row_bytes;
    for (int i = 0; i < job.width; ++i, src += kSize, dst += job.pixel_bytes)
      ConvertPixel<T, S>(src, dst, job, job.x0 + i, job.y0 + j);
  }
}

using ConvertFunction = void (*)(const ConvertJob&);

// Turns the run-time store into a compile-time one. A value outside the enum gives null, which the
// caller skips.
template <uint8_t T>
ConvertFunction ForStore(ChannelStore s) {
  switch (s) {
    case ChannelStore::kU8:
      return ConvertOutput<T, ChannelStore::kU8>;
    case ChannelStore::kU16:
      return ConvertOutput<T, ChannelStore::kU16>;
    case ChannelStore::kU32:
      return ConvertOutput<T, ChannelStore::kU32>;
    case ChannelStore::kHalf:
      return ConvertOutput<T, ChannelStore::kHalf>;
    case ChannelStore::kFloat:
      return ConvertOutput<T, ChannelStore::kFloat>;
  }
  return nullptr;
}

// The second half of the choice, by output type. Both switches run once per output and bucket,
// which keeps them out of the pixel loop.
ConvertFunction ConversionOf(uint8_t type, ChannelStore s) {
  switch (type) {
    case KI_TYPE_INT:
      return ForStore<KI_TYPE_INT>(s);
    case KI_TYPE_BOOLEAN:
      return ForStore<KI_TYPE_BOOLEAN>(s);
    case KI_TYPE_FLOAT:
      return ForStore<KI_TYPE_FLOAT>(s);
    case KI_TYPE_RGB:
      return ForStore<KI_TYPE_RGB>(s);
    case KI_TYPE_RGBA:
      return ForStore<KI_TYPE_RGBA>(s);
    case KI_TYPE_VECTOR:
      return ForStore<KI_TYPE_VECTOR>(s);
    case KI_TYPE_POINT:
      return ForStore<KI_TYPE_POINT>(s);
    case KI_TYPE_POINT2:
      return ForStore<KI_TYPE_POINT2>(s);
    default:
      return nullptr;
  }
}

// Threads without a valid worker number get the slot after the last worker, so tile_buffers must
// have kMaxWorkers + 1 entries.
int WorkerBufferIndex() {
  const int w = CurrentWorkerIndex();
  return w >= 0 && w < kMaxWorkers ? w : kMaxWorkers;
}

// The calling worker's tile buffer, zeroed so that padding and unwritten channels stay 0.
uint8_t* ClaimTileBuffer(ImageOutputState* s) {
  uint8_t*& buffer = s->tile_buffers[size_t(WorkerBufferIndex())];
  const uint64_t bytes = uint64_t(s->bucket_size) * uint64_t(s->bucket_size) * s->pixel_bytes;
  // Allocated on first use: ImageOutputWriteTile frees the buffer after each tile. The size is
  // that of a full tile, also for a smaller bucket at the edge.
  if (!buffer) buffer = static_cast<uint8_t*>(KiMalloc_func(bytes, nullptr, 0, nullptr));  // logs a failure
  if (buffer) std::memset(buffer, 0, bytes);
  return buffer;
}

}  // namespace

// Called between the rendering of a bucket and ImageOutputWriteTile. A tiled file gets the bucket
// in the worker's own buffer, starting at its first pixel; another file gets it at its place in
// the whole image, which is written at close.
void ImageOutputConvertBucket(ImageOutputState* s, int x, int y, int width, int height,
                              KtOutputIterator* outputs) {
  if (!s || !outputs) return;
  uint8_t* base;
  int column, row;
  uint64_t row_length;
  if (s->tiled) {
    // After a failed write no buffer is claimed, and ImageOutputWriteTile, finding none, returns
    // too.
    if (s->write_failed.load(std::memory_order_relaxed) || !(base = ClaimTileBuffer(s))) return;
    column = row = 0;
    row_length = uint64_t(width);
  } else {
    if (s->image.empty()) return;
    base = s->image.data();
    // In a padded file the image is not moved to the crop's origin. Without padding, x 64 with an
    // origin of 32 and no shift lands in column 32.
    column = x - (s->padded ? 0 : s->origin[0]) + s->shift[0];
    row = y - (s->padded ? 0 : s->origin[1]) + s->shift[1];
    row_length = uint64_t(s->width);
    // The pixel loop has no bounds checks, so a bucket that does not fit completely is left out,
    // not clipped.
    if (column < 0 || row < 0 || column + width > s->width || row + height > s->height) return;
  }
  KiOutputIteratorReset(outputs);
  const void* data = nullptr;
  // The plan is matched to the outputs by position alone, so the iterator must give them in the
  // order in which the plan was made.
  for (size_t k = 0; KiOutputIteratorGetNext(outputs, nullptr, nullptr, &data) && k < s->plan.size(); ++k) {
    const OutputPlan& p = s->plan[k];
    const ConvertFunction convert = ConversionOf(p.type, p.store);
    // Skips an output without a channel in the file, without pixels or without a conversion. Its
    // channels in a tile buffer keep their zeros.
    if (p.first_channel < 0 || !data || !convert) continue;
    // Counted in pixels and turned into bytes below: row 2 and column 32 in an image 640 wide give
    // 1312, or byte 15744 at 12 bytes a pixel.
    const uint64_t pixel = uint64_t(row) * row_length + uint64_t(column);
    const ConvertJob job = {static_cast<const uint8_t*>(data),
                            width,
                            height,
                            base + pixel * s->pixel_bytes,
                            row_length * s->pixel_bytes,
                            s->pixel_bytes,
                            p.offset.data(),
                            column,
                            row,
                            s->gamma,
                            s->dither != 0,
                            s->unpremultiply != 0,
                            s->skip_alpha != 0};
    convert(job);
  }
}

void ImageOutputWriteTile(ImageOutputState* s, const KtNode* node, int x, int y, int width) {
  if (!s || !s->tiled) return;
  // A reference, so that clearing it at the end empties the worker's slot itself.
  uint8_t*& buffer = s->tile_buffers[size_t(WorkerBufferIndex())];
  if (!buffer) return;
  const OIIO::stride_t xstride = s->pixel_bytes;
  const int fx = x + s->shift[0], fy = y + s->shift[1];
  const bool write = !s->write_failed.load(std::memory_order_relaxed) && s->writer;
  // The row stride must use the same width as the conversion did. A bucket 40 pixels wide at 12
  // bytes a pixel has rows 480 bytes apart, even if the full tile is 64 wide.
  if (write &&
      !s->writer->write_tile(fx, fy, 0, s->buffer_type, buffer, xstride, OIIO::stride_t(width) * xstride)) {
    NoteOutputFailure();  // also when this error stops the render
    KiMsgError("%s had trouble writing tile %d,%d: %s", DriverLabel(node).c_str(), fx, fy,
               OneLogLine(s->writer->geterror()).c_str());
    // Set after the message, so that later tiles are dropped instead of repeating the error.
    s->write_failed.store(true, std::memory_order_relaxed);
  } else if (write && s->file->failed()) {
    // The disk refused the tile: said now, not hours later at close, and nothing more is tried.
    CheckOutputWrites(s->file.get(), DriverLabel(node));
    s->write_failed.store(true, std::memory_order_relaxed);
  }
  // Reached after failures too, so a buffer is released whether or not its tile was written. The
  // cleared slot makes the next bucket claim a new one.
  KiFree(buffer);
  buffer = nullptr;
}

}  // namespace kivrel
