// The thirteen weighted pixel filters: each pixel is the normalised weighted mean of the
// samples around it. One filter, made from its kernel; kernels differ only in their weight
// function, their width (a "width" parameter with a default, or a fixed width) and the shape
// of their footprint. The weights need not sum to 1: the mean divides by their sum.
#include <cmath>

#include "filters/filter_record.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "math/fast_math.h"

namespace kivrel {
namespace {

struct FilterKernel {
  KtFilterWeightFunc weight;
  float width;  // the default of the "width" parameter, or the fixed width
  bool fixed;   // no parameter: the width is the kernel's own
  bool circular;
};

template <const FilterKernel& K>
struct WeightedFilter {
  static float Width(const void* params) {
    return K.fixed ? K.width : static_cast<const KtParamValue*>(params)[0].FLT;
  }

  static void Parameters(KtList* params, KtMetaDataStore*) {
    if (!K.fixed) KiNodeParamFlt(params, -1, "width", K.width);
  }
  static void Initialize(KtNode* node, void*) {
    KiFilterInitialize(node, false, nullptr, nullptr);
    if (FilterRecord* r = FilterRecordOf(node)) {
      r->circular = K.circular;
      r->weight = K.weight;
      r->weighted = 1;
    }
  }
  static void Update(KtNode* node, void* values) { SetFilterWidth(node, Width(values)); }
  static void Finish(KtNode* node) { KiFilterDestroy(node); }

  static uint8_t OutputType(const KtNode*, const void*, uint8_t input) { return WeightedOutputType(input); }
  static void FilterPixel(const KtNode*, const void* params, KtAOVSampleIterator* it, void* out, uint8_t t) {
    FilterWeightedAccumulate(it, t, K.weight, out, Width(params));
  }

  static constexpr KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
  static constexpr KtFilterMethods kFilter = {OutputType, FilterPixel};
  static constexpr KtNodeMethods kMethods = {&kCommon, &kFilter};
};

// The fast sine of pi x, whose shape the sinc and Blackman-Harris kernels keep.
inline float SinPi(float x) { return fast_detail::FastSinOfTurns(x); }

constexpr float kPiSquared = 9.869605f;
constexpr float kExpMinus2 = 0.13533528f;  // where the Cook kernel reaches 0

float Box(float, float, float) { return 1.0f; }

float Triangle(float dx, float dy, float width) {
  const float h = width * 0.5f;
  return (h - std::fabs(dx)) * (h - std::fabs(dy));
}

float Disk(float dx, float dy, float width) {
  return dx * dx + dy * dy < 0.25f * (width * width) ? 1.0f : 0.0f;
}

float Cone(float dx, float dy, float width) {
  const float h = width * 0.5f, r2 = dx * dx + dy * dy;
  return r2 > h * h ? 0.0f : h - std::sqrt(r2);
}

float Cook(float dx, float dy, float width) {
  const float s = 2.0f / width;
  const float q = (dx * dx + dy * dy) * (s * s);
  return q >= 1.0f ? 0.0f : fast_expf(-2.0f * q) - kExpMinus2;
}

// Lanczos: sinc(d) sinc(d / h) with the window h = width / 2.
float Lanczos(float d, float h) {
  const float u = std::fabs(d) / h;
  if (u < 1e-5f) return 1.0f;
  const float hu = h * u;
  return SinPi(hu) * SinPi(u) / ((kPiSquared * hu) * u);
}

float Sinc(float dx, float dy, float width) {
  const float h = width * 0.5f;
  return Lanczos(dx, h) * Lanczos(dy, h);
}

// The four-term Blackman-Harris window over [-h, h], its cosines from the fast sine.
float BlackmanHarris1D(float d, float h) {
  const float x = d / h;
  if (x < -1.0f || x > 1.0f) return 0.0f;
  const float t = (x + 1.0f) / 2.0f;
  return 0.35875f * SinPi(0.5f) - 0.48829f * SinPi(2.0f * t + 0.5f) + 0.14128f * SinPi(4.0f * t + 0.5f) -
         0.01168f * SinPi(6.0f * t + 0.5f);
}

float BlackmanHarris(float dx, float dy, float width) {
  const float h = width * 0.5f;
  return BlackmanHarris1D(dx, h) * BlackmanHarris1D(dy, h);
}

// The fixed-width kernels reach 2 pixels and ignore the width they are given.
float Cubic(float dx, float dy, float) {
  const float r2 = dx * dx + dy * dy;
  if (r2 >= 4.0f) return 0.0f;
  const float r = std::sqrt(r2);
  if (r2 < 1.0f) return (3.0f * r2 * r - 6.0f * r2 + 4.0f) / 6.0f;
  const float a = 2.0f - r;
  return a * a * a / 6.0f;
}

float CatmullRom1D(float t) {
  const float t2 = t * t;
  if (t < 1.0f) return 3.0f * t2 * t - 5.0f * t2 + 2.0f;
  return -t2 * t + 5.0f * t2 - 8.0f * t + 4.0f;
}

float CatmullRom(float dx, float dy, float) {
  const float r = std::sqrt(dx * dx + dy * dy);
  return r >= 2.0f ? 0.0f : CatmullRom1D(r);
}

// Separable; the square walk keeps each distance within 2.
float CatmullRom2D(float dx, float dy, float) {
  return CatmullRom1D(std::fabs(dx)) * CatmullRom1D(std::fabs(dy));
}

float MitchellNetravali(float dx, float dy, float) {
  const float r = std::sqrt(dx * dx + dy * dy);
  if (r >= 2.0f) return 0.0f;
  const float r2 = r * r;
  if (r < 1.0f) return 7.0f * r2 * r - 12.0f * r2 + 5.3333335f;
  return -2.3333333f * r2 * r + 12.0f * r2 - 20.0f * r + 10.666667f;
}

float Video(float dx, float dy, float) {
  const float r2 = dx * dx + dy * dy;
  if (r2 >= 4.0f) return 0.0f;
  if (r2 < 1.0f) return 0.5f - r2 / 4.0f;
  return r2 / 4.0f - std::sqrt(r2) + 1.0f;
}

constexpr FilterKernel kBox = {Box, 1, true, false};
constexpr FilterKernel kTriangle = {Triangle, 2, false, false};
constexpr FilterKernel kDisk = {Disk, 2, false, true};
constexpr FilterKernel kCone = {Cone, 2, false, true};
constexpr FilterKernel kGaussian = {GaussianWeight, 2, false, true};
constexpr FilterKernel kCook = {Cook, 2, false, true};
constexpr FilterKernel kSinc = {Sinc, 6, false, false};
constexpr FilterKernel kBlackmanHarris = {BlackmanHarris, 3, false, false};
constexpr FilterKernel kCubic = {Cubic, 4, true, true};
constexpr FilterKernel kCatmullRom = {CatmullRom, 4, true, true};
constexpr FilterKernel kCatmullRom2D = {CatmullRom2D, 4, true, false};
constexpr FilterKernel kMitchellNetravali = {MitchellNetravali, 4, true, true};
constexpr FilterKernel kVideo = {Video, 4, true, true};

}  // namespace

uint8_t WeightedOutputType(uint8_t input) {
  switch (input) {
    case KI_TYPE_INT:
    case KI_TYPE_BOOLEAN:
    case KI_TYPE_FLOAT:
      return KI_TYPE_FLOAT;
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
    case KI_TYPE_POINT2:
      return input;
    default:
      return KI_TYPE_NONE;
  }
}

extern const KtNodeMethods kBoxFilterMethods, kTriangleFilterMethods, kDiskFilterMethods, kConeFilterMethods,
    kGaussianFilterMethods, kCookFilterMethods, kSincFilterMethods, kBlackmanHarrisFilterMethods,
    kCubicFilterMethods, kCatromFilterMethods, kCatrom2DFilterMethods, kMitnetFilterMethods,
    kVideoFilterMethods;

const KtNodeMethods kBoxFilterMethods = WeightedFilter<kBox>::kMethods;
const KtNodeMethods kTriangleFilterMethods = WeightedFilter<kTriangle>::kMethods;
const KtNodeMethods kDiskFilterMethods = WeightedFilter<kDisk>::kMethods;
const KtNodeMethods kConeFilterMethods = WeightedFilter<kCone>::kMethods;
const KtNodeMethods kGaussianFilterMethods = WeightedFilter<kGaussian>::kMethods;
const KtNodeMethods kCookFilterMethods = WeightedFilter<kCook>::kMethods;
const KtNodeMethods kSincFilterMethods = WeightedFilter<kSinc>::kMethods;
const KtNodeMethods kBlackmanHarrisFilterMethods = WeightedFilter<kBlackmanHarris>::kMethods;
const KtNodeMethods kCubicFilterMethods = WeightedFilter<kCubic>::kMethods;
const KtNodeMethods kCatromFilterMethods = WeightedFilter<kCatmullRom>::kMethods;
const KtNodeMethods kCatrom2DFilterMethods = WeightedFilter<kCatmullRom2D>::kMethods;
const KtNodeMethods kMitnetFilterMethods = WeightedFilter<kMitchellNetravali>::kMethods;
const KtNodeMethods kVideoFilterMethods = WeightedFilter<kVideo>::kMethods;

}  // namespace kivrel
