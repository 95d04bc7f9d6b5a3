/*
 * Checks the weighted filters against their formulas, and the shared accumulation code against
 * itself. kKernels pairs each filter type with its width, its footprint and a reference weight in
 * double precision; the record, constant-image and edge tests walk that table. Position and Fill
 * give the buffers fixed, irregular samples, so the reference sums can recompute each position
 * instead of reading it back. The WeightedMeanTest cases call FilterWeightedAccumulate and
 * FilterWeightedGroup directly with a weight function and a width, without a filter node, and
 * compare two ways to the same result bit by bit.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "filters/filter_test.h"

namespace kivrel::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The kernels as the mathematics gives them, in double precision and with the exact sine and
// exponential, beside each filter's default or fixed width and footprint.
double Lanczos(double d, double h) {
  // u is the distance as a fraction of the half width h. Nothing here cuts the kernel off beyond
  // h, so callers must skip such offsets themselves.
  const double u = std::fabs(d) / h;
  // Near zero the quotient would become 0 / 0, so its limit 1 is returned.
  return u < 1e-5 ? 1 : std::sin(kPi * std::fabs(d)) * std::sin(kPi * u) / (kPi * kPi * std::fabs(d) * u);
}
double BlackmanHarris(double d, double h) {
  const double x = d / h;
  if (x < -1 || x > 1) return 0;
  // Maps -1..1 to 0..1, with the peak at t = 0.5, where the four coefficients add up to 1. At
  // either end they leave 0.35875 - 0.48829 + 0.14128 - 0.01168 = 0.00006, small but not zero.
  const double t = (x + 1) / 2;
  return 0.35875 - 0.48829 * std::cos(2 * kPi * t) + 0.14128 * std::cos(4 * kPi * t) -
         0.01168 * std::cos(6 * kPi * t);
}
double CatmullRom(double t) {
  // t is a distance and must lie in 0..2: there is no cut at 2, and beyond it the second cubic
  // grows without bound. Both pieces are 0 at t = 1, and between 1 and 2 the weight is negative,
  // such as -0.125 at 1.5. The peak is 2, not 1, which a normalised mean cancels out.
  return t < 1 ? 3 * t * t * t - 5 * t * t + 2 : -t * t * t + 5 * t * t - 8 * t + 4;
}

struct Kernel {
  const char* type;
  float width;  // the default or fixed width
  // Whether the record should describe the footprint as a disk rather than a square.
  bool circular;
  // Offsets are from the pixel's centre. Kernels of fixed width ignore the last argument.
  double (*w)(double dx, double dy, double width);
};

const Kernel kKernels[] = {
    {"box_filter", 1, false, [](double, double, double) { return 1.0; }},
    {"triangle_filter", 2, false,
     [](double dx, double dy, double w) { return (w / 2 - std::fabs(dx)) * (w / 2 - std::fabs(dy)); }},
    {"disk_filter", 2, true,
     [](double dx, double dy, double w) { return dx * dx + dy * dy < w * w / 4 ? 1.0 : 0.0; }},
    {"cone_filter", 2, true,
     [](double dx, double dy, double w) { return std::fmax(w / 2 - std::hypot(dx, dy), 0.0); }},
    {"gaussian_filter", 2, true,
     [](double dx, double dy, double w) {
       // The squared distance over the squared half width, so q = 1 is the rim: width 2 and dx = 1
       // give 4 / 4 = 1. The rim itself still weighs exp(-2); only offsets past it give 0.
       const double q = (dx * dx + dy * dy) * 4 / (w * w);
       return q > 1 ? 0 : std::exp(-2 * q);
     }},
    {"cook_filter", 2, true,
     [](double dx, double dy, double w) {
       const double q = (dx * dx + dy * dy) * 4 / (w * w);
       // Subtracting exp(-2) brings the weight down to 0 at q = 1, so unlike the Gaussian there is
       // no jump at the rim.
       return q >= 1 ? 0 : std::exp(-2 * q) - std::exp(-2.0);
     }},
    {"sinc_filter", 6, false,
     [](double dx, double dy, double w) { return Lanczos(dx, w / 2) * Lanczos(dy, w / 2); }},
    {"blackman_harris_filter", 3, false,
     [](double dx, double dy, double w) { return BlackmanHarris(dx, w / 2) * BlackmanHarris(dy, w / 2); }},
    {"cubic_filter", 4, true,
     [](double dx, double dy, double) {
       const double r = std::hypot(dx, dy);
       // The two pieces meet at r = 1, where both give 1/6.
       return r >= 2 ? 0 : r < 1 ? (3 * r * r * r - 6 * r * r + 4) / 6 : (2 - r) * (2 - r) * (2 - r) / 6;
     }},
    {"catrom_filter", 4, true,
     [](double dx, double dy, double) {
       const double r = std::hypot(dx, dy);
       return r >= 2 ? 0 : CatmullRom(r);
     }},
    {"catrom2d_filter", 4, false,
     [](double dx, double dy, double) { return CatmullRom(std::fabs(dx)) * CatmullRom(std::fabs(dy)); }},
    {"mitnet_filter", 4, true,
     [](double dx, double dy, double) {
       const double r = std::hypot(dx, dy);
       if (r >= 2) return 0.0;
       // Both pieces give 1/3 at r = 1, and the second reaches 0 at r = 2.
       return r < 1 ? 7 * r * r * r - 12 * r * r + 16.0 / 3
                    : -7.0 / 3 * r * r * r + 12 * r * r - 20 * r + 32.0 / 3;
     }},
    {"video_filter", 4, true,
     [](double dx, double dy, double) {
       const double r2 = dx * dx + dy * dy;
       // The outer piece is (1 - r/2)² written out. It meets the inner one at 0.25 for r2 = 1 and
       // falls to 0 at r2 = 4.
       return r2 >= 4 ? 0 : r2 < 1 ? 0.5 - r2 / 4 : r2 / 4 - std::sqrt(r2) + 1;
     }},
};

// Positions of an irregular but fixed pattern, one per sample and pixel.
KtPoint2 Position(int x, int y, int s) {
  // The products are formed in int before the cast, so the arguments must stay small: x may go up
  // to 29 before the first one overflows.
  const uint32_t h = uint32_t(x * 73856093) ^ uint32_t(y * 19349663) ^ uint32_t(s * 83492791);
  // The unsigned product wraps, and the shift keeps its upper 24 bits. A float holds those
  // exactly, so dividing by 2^24 gives at most 1 - 2^-24 and a position never reaches the next
  // pixel.
  return {float((h * 2654435761u) >> 8) / 16777216.0f, float((h * 2246822519u) >> 8) / 16777216.0f};
}

constexpr int kSize = 12, kSpp = 4;

// Every sample of a kSize x kSize buffer at its pattern position with value(x + px, y + py).
template <class T, class F>
void Fill(SampleGrid* g, F value) {
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      for (int s = 0; s < kSpp; ++s) {
        const KtPoint2 p = Position(x, y, s);
        const T v = value(x + p.x, y + p.y);
        g->put(x, y, s, p, &v);
      }
}

using WeightedFilterTest = FilterTest;

TEST_F(WeightedFilterTest, RecordsFollowTheirTable) {
  for (const Kernel& k : kKernels) {
    KtNode* node = Filter(k.type);
    const FilterRecord* r = FilterRecordOf(node);
    ASSERT_NE(r, nullptr) << k.type;
    EXPECT_EQ(r->width, k.width) << k.type;
    EXPECT_EQ(r->half_width, k.width / 2) << k.type;
    // The pixel's own half takes up 0.5 of the half width and the rest is rounded up to whole
    // neighbours: width 1 gives 0, 3 gives 1, 4 gives ceil(1.5) = 2.
    EXPECT_EQ(r->radius, int(std::ceil(k.width / 2 - 0.5f))) << k.type;
    EXPECT_EQ(r->circular, k.circular) << k.type;
    EXPECT_TRUE(r->weighted && r->weight) << k.type;
    EXPECT_EQ(OutputType(node, KI_TYPE_INT), KI_TYPE_FLOAT) << k.type;
    EXPECT_EQ(OutputType(node, KI_TYPE_BOOLEAN), KI_TYPE_FLOAT) << k.type;
    EXPECT_EQ(OutputType(node, KI_TYPE_POINT2), KI_TYPE_POINT2) << k.type;
    EXPECT_EQ(OutputType(node, KI_TYPE_UINT), KI_TYPE_NONE) << k.type;
    EXPECT_EQ(OutputType(node, KI_TYPE_STRING), KI_TYPE_NONE) << k.type;
  }
  // The record must hold this very function: the accumulation tests below pass it to take the
  // inlined Gaussian path, and wrap it in a lambda to take the general one.
  EXPECT_EQ(FilterRecordOf(Filter("gaussian_filter"))->weight, GaussianWeight);
}

TEST_F(WeightedFilterTest, WeightsAtTheirKnownPoints) {
  const struct {
    const char* type;
    // A tolerance of 0 asks for the exact value. The nextafter cases sit just inside r = 1, so
    // together with the cases at 1 they check both pieces of a kernel where they meet.
    float dx, dy, expected, tolerance;
  } kCases[] = {
      {"gaussian_filter", 1, 0, std::exp(-2.0f), 1e-5f},
      {"gaussian_filter", 1.01f, 0, 0, 0},
      {"cook_filter", 1, 0, 0, 0},
      {"cook_filter", 0, 0, 1 - std::exp(-2.0f), 1e-5f},
      {"disk_filter", 1, 0, 0, 0},
      {"disk_filter", 0.99f, 0, 1, 0},
      {"cone_filter", 0.25f, 0, 0.75f, 1e-6f},
      {"cubic_filter", 1, 0, 1.0f / 6, 1e-6f},
      {"cubic_filter", std::nextafter(1.0f, 0.0f), 0, 1.0f / 6, 1e-6f},
      {"catrom_filter", 1, 0, 0, 1e-6f},
      {"catrom_filter", std::nextafter(1.0f, 0.0f), 0, 0, 1e-6f},
      {"triangle_filter", 0.5f, 0.5f, 0.25f, 0},
      {"blackman_harris_filter", 0, 0, 1, 1e-5f},
      {"blackman_harris_filter", 1.5f, 0, 6e-5f, 1e-5f},
      {"sinc_filter", 0, 0, 1, 0},
      {"video_filter", 0, 0, 0.5f, 0},
      {"mitnet_filter", 2, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    const FilterRecord* r = FilterRecordOf(Filter(c.type));
    EXPECT_NEAR(r->weight(c.dx, c.dy, r->width), c.expected, c.tolerance) << c.type << " at " << c.dx;
  }
}

// A constant keeps its value under every kernel, at the corner of the buffer where part of the
// reach is missing as well as inside; an INT ID comes out as the same FLOAT.
TEST_F(WeightedFilterTest, ConstantImagesStayConstant) {
  SampleGrid flt(KI_TYPE_FLOAT, 0, 0, kSize - 1, kSize - 1, kSpp);
  SampleGrid rgba(KI_TYPE_RGBA, 0, 0, kSize - 1, kSize - 1, kSpp);
  SampleGrid id(KI_TYPE_INT, 0, 0, kSize - 1, kSize - 1, kSpp);
  Fill<float>(&flt, [](float, float) { return 0.3f; });
  Fill<KtRGBA>(&rgba, [](float, float) { return KtRGBA{0.1f, 2.0f, -4.0f, 1.0f}; });
  Fill<int32_t>(&id, [](float, float) { return 7; });
  for (const Kernel& k : kKernels) {
    KtNode* node = Filter(k.type);
    // A corner, an inner pixel and one on the right border. Where neighbours are missing the sum
    // of weights changes, and the constant survives only if the filter divides by the weights it
    // really used.
    for (const KtPoint2 pixel : {KtPoint2{0, 0}, KtPoint2{5, 6}, KtPoint2{kSize - 1, 3}}) {
      const std::string at =
          std::string(k.type) + " at " + std::to_string(int(pixel.x)) + "," + std::to_string(int(pixel.y));
      KtAOVSampleIterator it = flt.iteratorFor(node, int(pixel.x), int(pixel.y));
      EXPECT_NEAR(FilterPixel<float>(node, &it, KI_TYPE_FLOAT), 0.3f, 1e-6f) << at;
      it = rgba.iteratorFor(node, int(pixel.x), int(pixel.y));
      const auto c = FilterPixel<KtRGBA>(node, &it, KI_TYPE_RGBA);
      EXPECT_NEAR(c.r, 0.1f, 1e-6f) << at;
      EXPECT_NEAR(c.g, 2.0f, 1e-5f) << at;
      EXPECT_NEAR(c.b, -4.0f, 1e-5f) << at;
      EXPECT_NEAR(c.a, 1.0f, 1e-6f) << at;
      it = id.iteratorFor(node, int(pixel.x), int(pixel.y));
      // The input type is INT but the result is read as a float, matching the output type the
      // records test expects.
      EXPECT_NEAR(FilterPixel<float>(node, &it, KI_TYPE_INT), 7.0f, 1e-5f) << at;
    }
  }
}

// Across a vertical edge (0 left of x = 6, 1 from it on) every filter gives the normalised
// weighted mean of the samples in its footprint, as the kernel's formula weighs them.
TEST_F(WeightedFilterTest, EdgesAreTheWeightedMeanOfTheFormula) {
  constexpr float kEdge = 6.0f;
  SampleGrid g(KI_TYPE_FLOAT, 0, 0, kSize - 1, kSize - 1, kSpp);
  Fill<float>(&g, [](float x, float) { return x >= kEdge ? 1.0f : 0.0f; });
  for (const Kernel& k : kKernels) {
    KtNode* node = Filter(k.type);
    const double h = k.width / 2.0;
    // The widest kernel reaches 3 from the centre, so pixel 3 (centre 3.5) and pixel 8 (centre
    // 8.5) still see both sides of the edge at 6. Their footprints span 0.5 to 11.5 and stay
    // inside the buffer.
    for (int px = 3; px <= 8; ++px) {
      const int py = 5;
      double sum = 0, weighted = 0;
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
          for (int s = 0; s < kSpp; ++s) {
            const KtPoint2 p = Position(x, y, s);
            const double dx = (x - px) + double(p.x) - 0.5, dy = (y - py) + double(p.y) - 0.5;
            // The square reach is applied to all kernels; the circular ones give 0 in its corners
            // by themselves. Without this line the sinc and catrom2d formulas would be evaluated
            // outside their range.
            if (std::fabs(dx) > h || std::fabs(dy) > h) continue;
            const double w = k.w(dx, dy, k.width);
            sum += w;
            // The same float expression as in Fill's lambda, so a sample close to the edge falls
            // on the same side in both.
            weighted += w * (x + p.x >= kEdge ? 1 : 0);
          }
      KtAOVSampleIterator it = g.iteratorFor(node, px, py);
      EXPECT_NEAR(FilterPixel<float>(node, &it, KI_TYPE_FLOAT), weighted / sum, 2e-3)
          << k.type << " at " << px;
    }
  }
}

TEST_F(WeightedFilterTest, WidthsSetTheReach) {
  const struct {
    // The radius follows ceil(width / 2 - 0.5): 2.2 gives ceil(0.6) = 1, and 3 gives exactly 1.
    float width;
    float expected_width;
    int radius;
  } kCases[] = {
      {2, 2, 1},
      {1, 1, 0},
      {4, 4, 2},
      {3, 3, 1},
      {2.2f, 2.2f, 1},
      // widths that would give NaN weights or an endless walk become 1
      {0, 1, 0},
      {-3, 1, 0},
      {std::nanf(""), 1, 0},
      {INFINITY, 1, 0},
  };
  KtNode* node = Filter("gaussian_filter");
  // The warnings checked at the end start with the node's name.
  KiNodeSetStr(node, "name", "soft");
  for (const auto& c : kCases) {
    // One node takes all the widths in turn, so each update must replace what the one before left,
    // also after an invalid width.
    KiFilterUpdate(node, c.width);
    const FilterRecord* r = FilterRecordOf(node);
    EXPECT_EQ(r->width, c.expected_width) << c.width;
    EXPECT_EQ(r->half_width, c.expected_width / 2) << c.width;
    EXPECT_EQ(r->radius, c.radius) << c.width;
  }
  EXPECT_EQ(Warnings("soft: filter width 0 is not a positive number, using 1"), 1);
  EXPECT_EQ(Warnings("soft: filter width nan is not a positive number, using 1"), 1);
}

TEST_F(WeightedFilterTest, RecordCalls) {
  KtNode* node = KiNode("box_filter");
  const char* kRequired[] = {"FLOAT Z", nullptr};
  // Only the addresses of these two matter: they tell which initialisation the record came from.
  int data = 0, other = 0;
  KiFilterInitialize(node, true, kRequired, &data);
  KiFilterInitialize(node, false, nullptr, &other);
  const FilterRecord* r = FilterRecordOf(node);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(KiFilterGetLocalData(node), &data) << "a second initialisation keeps the first record";
  // Compares pointers, not strings: the record refers to the caller's array, which therefore has
  // to live as long as the record does.
  EXPECT_EQ(r->required_aovs, kRequired);
  EXPECT_TRUE(r->requires_depth);
  KiFilterDestroy(node);
  // The record is looked up again, as r must not be used once KiFilterDestroy has run.
  EXPECT_EQ(FilterRecordOf(node), nullptr);
  EXPECT_EQ(KiFilterGetLocalData(node), nullptr);
  // None of them minds a null node, one without a record, or one of another kind.
  KtNode* shader = KiNode("flat");
  KiFilterInitialize(shader, false, nullptr, &data);
  EXPECT_EQ(KiFilterGetLocalData(shader), nullptr);
  KiFilterInitialize(nullptr, false, nullptr, nullptr);
  KiFilterUpdate(nullptr, 2);
  // By now node has lost its record, so this and the second KiFilterDestroy below cover the case
  // without one.
  KiFilterUpdate(node, 2);
  KiFilterDestroy(nullptr);
  KiFilterDestroy(node);
  EXPECT_EQ(KiFilterGetLocalData(nullptr), nullptr);
}

// Two samples, at dx -0.25 and 0.25, weighed 1 and 3 by a test kernel.
float OneLeftThreeRight(float dx, float, float) { return dx < 0 ? 1.0f : 3.0f; }
// Makes the sum of weights 0, where a plain division would give NaN; the expected mean is 0.
float Nothing(float, float, float) { return 0; }

TEST(WeightedMeanTest, TypesAndWeights) {
  const struct {
    const char* what;
    uint8_t type;
    // Held as int32_t so that one table serves three types; floats go in through bit_cast.
    int32_t left, right;  // the two values' bits
    KtFilterWeightFunc weight;
    float expected;
  } kCases[] = {
      {"INT 3 and 7", KI_TYPE_INT, 3, 7, OneLeftThreeRight, (3 + 21) / 4.0f},
      {"BOOL true on one of two", KI_TYPE_BOOLEAN, 1, 0, [](float, float, float) { return 1.0f; }, 0.5f},
      {"FLOAT under zero weights", KI_TYPE_FLOAT, std::bit_cast<int32_t>(2.0f), std::bit_cast<int32_t>(4.0f),
       Nothing, 0},
  };
  for (const auto& c : kCases) {
    SampleGrid g(c.type, 0, 0, 0, 0, 2);
    // The pixel's centre is at 0.5, so this sample has dx = -0.25 and the next one 0.25.
    g.put(0, 0, 0, {0.25f, 0.5f}, &c.left);
    g.put(0, 0, 1, {0.75f, 0.5f}, &c.right);
    KtAOVSampleIterator it = g.iterator(0, 0.5f);
    float out[4] = {};
    FilterWeightedAccumulate(&it, c.type, c.weight, out, 1);
    EXPECT_FLOAT_EQ(out[0], c.expected) << c.what;
  }
}

// A sample without a value weighs in as zero.
TEST(WeightedMeanTest, SamplesWithoutValueCountAsZero) {
  SampleGrid g(KI_TYPE_RGB, 0, 0, 0, 0, 2);
  const KtRGB c = {1, 2, 3};
  g.put(0, 0, 0, {0.25f, 0.5f}, &c);
  // The type is spelled out because nullptr gives the template nothing to deduce it from.
  g.put<KtRGB>(0, 0, 1, {0.75f, 0.5f}, nullptr);
  KtAOVSampleIterator it = g.iterator(0, 0.5f);
  KtRGB out = {};
  FilterWeightedAccumulate(
      &it, KI_TYPE_RGB, [](float, float, float) { return 1.0f; }, &out, 1);
  // The missing value adds nothing to the sum but its weight still counts: (1 + 0) / 2, not 1 / 1.
  EXPECT_FLOAT_EQ(out.r, 0.5f);
  EXPECT_FLOAT_EQ(out.b, 1.5f);
}

// Samples around pixel (6, 6) whose offsets the Gaussian still weighs by rounding although
// their squared distance exceeds the squared half width; the number placed.
int PutRimSamples(SampleGrid* g, float width) {
  const float h = width / 2, s = 2 / width;
  int placed = 0;
  // Steps of 0.0001 radian up to 10 go round the whole circle. The search stops at kSpp because
  // placed is also the sample index.
  for (int k = 0; k < 100000 && placed < kSpp; ++k) {
    const float a = 0.0001f * float(k), tx = h * std::cos(a), ty = h * std::sin(a);
    // Splits a rim point, measured from the centre of pixel 6, into a pixel offset and a position:
    // tx = 1.3 gives floor(1.8) = 1 and 0.8.
    const int dx = int(std::floor(tx + 0.5f)), dy = int(std::floor(ty + 0.5f));
    const KtPoint2 p = {tx + 0.5f - float(dx), ty + 0.5f - float(dy)};
    // Rounding can push the position out of its pixel; such points are dropped.
    if (p.x < 0 || p.x >= 1 || p.y < 0 || p.y >= 1) continue;
    // Computed anew from pixel and position, since the split may have rounded the offset away from
    // tx and ty.
    const float ox = (float(dx) + p.x) - 0.5f, oy = (float(dy) + p.y) - 0.5f, r2 = ox * ox + oy * oy;
    // Keeps a point only if the scaled test puts it within the disk while r2 > h * h puts it
    // outside. In exact arithmetic both cannot hold, so just the rounding cases remain.
    if (std::fabs(ox) > h || std::fabs(oy) > h || r2 * (s * s) > 1 || r2 <= h * h) continue;
    // Red differs per sample, so a rim sample that one path drops changes the result.
    const KtRGBA v = {float(placed + 1), 1, 2, 3};
    g->put(6 + dx, 6 + dy, placed++, p, &v);
  }
  return placed;
}

// The Gaussian's inlined path for colours gives the general path's bits on every pixel, also
// with samples right on the rim of its disk.
TEST(WeightedMeanTest, GaussianFastPathEqualsTheGeneralPath) {
  // Same weights, but another function address, which keeps the accumulation off the inlined path.
  const KtFilterWeightFunc general = [](float dx, float dy, float w) { return GaussianWeight(dx, dy, w); };
  int rim = 0;
  for (const float width : {2.0f, 1.22129202f, 2.67222238f, 3.3f, 6.33791924f}) {
    SampleGrid g(KI_TYPE_RGBA, 0, 0, kSize - 1, kSize - 1, kSpp);
    Fill<KtRGBA>(&g, [](float x, float y) { return KtRGBA{std::sin(x * 3), y * 0.1f, x * y, 1}; });
    rim += PutRimSamples(&g, width);
    const float h = width / 2;
    const int radius = int(std::ceil(h - 0.5f));
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        KtRGBA fast = {}, slow = {};
        KtAOVSampleIterator a = g.iterator(radius, h, x, y), b = g.iterator(radius, h, x, y);
        FilterWeightedAccumulate(&a, KI_TYPE_RGBA, GaussianWeight, &fast, width);
        FilterWeightedAccumulate(&b, KI_TYPE_RGBA, general, &slow, width);
        // Comparing bits also tells 0 from -0 and allows no rounding difference, so both paths
        // must add up in the same order.
        for (int i = 0; i < 4; ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(fast[i]), std::bit_cast<uint32_t>(slow[i]))
              << "width " << width << " pixel " << x << "," << y << " channel " << i;
      }
  }
  // Some widths may yield no rim sample; the count over all of them must not be zero.
  EXPECT_GT(rim, 0) << "no sample on the rim: the case is not exercised";
}

// The worker's one walk for several outputs of a filter gives each output the bits of a walk
// of its own, for the Gaussian (inlined for every type) and for any other kernel.
TEST(WeightedMeanTest, OneWalkForAGroupEqualsOneWalkEach) {
  const KtFilterWeightFunc tent = [](float dx, float dy, float w) {
    return (w / 2 - std::fabs(dx)) * (w / 2 - std::fabs(dy));
  };
  const struct {
    KtFilterWeightFunc weight;
    float width;
  } kCases[] = {{GaussianWeight, 2.67222238f}, {GaussianWeight, 2}, {tent, 3}};
  for (const auto& c : kCases) {
    SampleGrid g(KI_TYPE_RGBA, 0, 0, kSize - 1, kSize - 1, kSpp);
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        for (int s = 0; s < kSpp; ++s) {
          const KtPoint2 p = Position(x, y, s);
          const KtRGBA v = {p.x, float(x), float(y) * p.y, 1};
          g.put(x, y, s, p, &v, std::cos(float(x + y) + p.x));
        }
    PutRimSamples(&g, c.width);
    const float h = c.width / 2;
    const int radius = int(std::ceil(h - 0.5f));
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        KtRGBA colour = {}, alone = {};
        float z = 0, z_alone = 0;
        // Each entry pairs a source of values with the place for its result: the colour, and one
        // float from slot 2.
        const WeightedOutput outputs[] = {{g.value(), &colour[0]}, {g.slot(2), &z}};
        KtAOVSampleIterator group = g.iterator(radius, h, x, y);
        FilterWeightedGroup(&group, outputs, c.weight, c.width);
        // Separate iterators over the same pixel, the second one reading slot 2, repeat the work
        // of the group one output at a time.
        KtAOVSampleIterator a = g.iterator(radius, h, x, y), b = g.iterator(radius, h, x, y, g.slot(2));
        FilterWeightedAccumulate(&a, KI_TYPE_RGBA, c.weight, &alone, c.width);
        FilterWeightedAccumulate(&b, KI_TYPE_FLOAT, c.weight, &z_alone, c.width);
        const std::string at =
            "width " + std::to_string(c.width) + " pixel " + std::to_string(x) + "," + std::to_string(y);
        for (int i = 0; i < 4; ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(colour[i]), std::bit_cast<uint32_t>(alone[i])) << at;
        ASSERT_EQ(std::bit_cast<uint32_t>(z), std::bit_cast<uint32_t>(z_alone)) << at;
      }
  }
}

}  // namespace
}  // namespace kivrel::testing
