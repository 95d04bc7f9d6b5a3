/*
 * Runs the closest, farthest, heatmap and variance filters over pixels whose samples are written
 * by hand, and compares the results with numbers worked out beforehand. A test makes a filter
 * node, fills a one-pixel SampleGrid through PutAll and calls filter_pixel through Raw. Raw hands
 * back sixteen bytes that began as a sentinel, so a test can see both the values and how far the
 * filter wrote; FloatAt picks single floats out of them. Parameters are set on the node before
 * UpdateNode, and the pixel is filtered after that.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "filters/filter_test.h"

namespace kivrel::testing {
namespace {

using StatisticalFilterTest = FilterTest;

// One pixel of samples with the given values and depths, all at its centre.
template <class T>
void PutAll(SampleGrid* g, const std::vector<T>& values, const std::vector<float>& z = {}) {
  // The index in values becomes the sample index, so the grid needs room for that many samples. A
  // z that is not empty must have an entry for every value, since z[s] is read unchecked.
  for (size_t s = 0; s < values.size(); ++s)
    g->put(0, 0, int(s), {0.5f, 0.5f}, &values[s], z.empty() ? std::nullopt : std::optional<float>(z[s]));
}

// The filter's bytes for one pixel, written over a sentinel so that bytes left alone show.
std::vector<uint8_t> Raw(KtNode* node, SampleGrid* g, uint8_t input) {
  // Sixteen bytes hold four floats, the widest result asked for here (an RGBA).
  std::vector<uint8_t> out(16, 0xAB);
  KtAOVSampleIterator it = g->iteratorFor(node, 0, 0);
  FilterMethodsOf(node)->filter_pixel(node, node->values, &it, out.data(), input);
  return out;
}
float FloatAt(const std::vector<uint8_t>& bytes, int i) {
  float f;
  // Copied rather than cast, as the bytes are not float objects. i counts floats: 2 reads bytes 8
  // to 11, and 3 is the last that fits Raw's buffer.
  std::memcpy(&f, &bytes[size_t(4 * i)], 4);
  return f;
}

TEST_F(StatisticalFilterTest, ClosestAndFarthestKeepTheSampleOfTheirDepth) {
  const struct {
    const char* type;
    std::vector<float> z;
    float expected;  // the value kept: the sample's index
  } kCases[] = {
      {"closest_filter", {5, 2, 2}, 1},  // a tie keeps the first
      {"farthest_filter", {1, 7, 3}, 1},
      {"closest_filter", {NAN, 2, 1}, 0},  // nothing replaces a NaN
      {"farthest_filter", {4, NAN, 3}, 0},
  };
  for (const auto& c : kCases) {
    KtNode* node = Filter(c.type);
    SampleGrid rgb(KI_TYPE_RGB, 0, 0, 0, 0, 3);
    // Red is the sample's index and blue the index plus 20, so checking both shows that the whole
    // colour comes from one sample. Depths 5, 2, 2 give sample 1 and (1, 11, 21).
    PutAll<KtRGB>(&rgb, {{0, 10, 20}, {1, 11, 21}, {2, 12, 22}}, c.z);
    const auto out = Raw(node, &rgb, KI_TYPE_RGB);
    EXPECT_EQ(FloatAt(out, 0), c.expected) << c.type;
    EXPECT_EQ(FloatAt(out, 2), c.expected + 20) << c.type;
    EXPECT_EQ(out[12], 0xAB) << c.type << ": an RGB is three floats";
  }
}

// Each type is written in its own width: a FLOAT as one float, an INT as an integer, and a
// NODE not at all; a pixel without samples gets zero.
TEST_F(StatisticalFilterTest, PickedValuesAreWrittenInTheirOwnWidth) {
  KtNode* closest = Filter("closest_filter");
  // A NODE keeps its type although the filter writes no bytes for it, as checked further down.
  EXPECT_EQ(OutputType(closest, KI_TYPE_NODE), KI_TYPE_NODE);
  EXPECT_EQ(OutputType(closest, KI_TYPE_POINT2), KI_TYPE_POINT2);

  SampleGrid flt(KI_TYPE_FLOAT, 0, 0, 0, 0, 2);
  PutAll<float>(&flt, {0.5f, 0.25f}, {3, 1});
  auto out = Raw(closest, &flt, KI_TYPE_FLOAT);
  EXPECT_EQ(FloatAt(out, 0), 0.25f);
  EXPECT_EQ(out[4], 0xAB) << "one float only";

  SampleGrid id(KI_TYPE_INT, 0, 0, 0, 0, 2);
  PutAll<int32_t>(&id, {9, -4}, {3, 1});
  out = Raw(closest, &id, KI_TYPE_INT);
  int32_t i;
  std::memcpy(&i, out.data(), 4);
  EXPECT_EQ(i, -4);

  SampleGrid node(KI_TYPE_NODE, 0, 0, 0, 0, 1);
  const void* p = closest;
  PutAll<const void*>(&node, {p}, {1});
  EXPECT_EQ(Raw(closest, &node, KI_TYPE_NODE), std::vector<uint8_t>(16, 0xAB));

  SampleGrid empty(KI_TYPE_RGBA, 0, 0, 0, 0, 1);
  out = Raw(closest, &empty, KI_TYPE_RGBA);
  // All four floats are zero, alpha included, with no sentinel left.
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
}

// With "all_hits" every stored depth competes, and the flat sample does not; a sample without
// stored depths takes part with a zero value at Z 0.
TEST_F(StatisticalFilterTest, FarthestOfAllHits) {
  KtNode* node = KiNode("farthest_filter");
  KiNodeSetStr(node, "domain", "all_hits");
  UpdateNode(node);
  const FilterRecord* r = FilterRecordOf(node);
  ASSERT_TRUE(r && r->requires_depth);
  // The list of required AOVs ends with a null pointer, so entry 1 must be null when only Z is
  // asked for.
  ASSERT_TRUE(r->required_aovs && std::string(r->required_aovs[0]) == "FLOAT Z" && !r->required_aovs[1]);
  EXPECT_FALSE(FilterRecordOf(Filter("farthest_filter"))->requires_depth);

  SampleGrid g(KI_TYPE_FLOAT, 0, 0, 0, 0, 2, /*deep=*/true);
  PutAll<float>(&g, {100, 200}, {50, 60});
  // The pairs are value, then depth: depth 9 is the farthest and brings value 3. Sample 1 has no
  // stored depths, so it competes at Z 0 and loses.
  g.putDepths<float>(0, 0, 0, {{1, 2}, {3, 9}, {4, 5}});
  EXPECT_EQ(FloatAt(Raw(node, &g, KI_TYPE_FLOAT), 0), 3.0f);

  SampleGrid behind(KI_TYPE_FLOAT, 0, 0, 0, 0, 2, /*deep=*/true);
  PutAll<float>(&behind, {100, 200}, {50, 60});
  behind.putDepths<float>(0, 0, 1, {{7, -1}});
  EXPECT_EQ(FloatAt(Raw(node, &behind, KI_TYPE_FLOAT), 0), 0.0f) << "sample 0's depth 0 at Z 0";
}

// The expected colours follow t = (mean - minimum) / (maximum - minimum), held to 0..1, as (t², 4t
// - 4t², (1 - t)², 1). Samples 0.25 and 0.75 average to t = 0.5 and give (0.25, 1, 0.25);
// colouring each sample before averaging would give red 0.3125. A NaN or an empty pixel comes out
// blue. With equal ends there is no range to divide by: below is blue, at or above is red.
TEST_F(StatisticalFilterTest, HeatmapRamp) {
  const struct {
    float minimum, maximum;
    std::vector<float> values;
    KtRGBA expected;
  } kCases[] = {
      {0, 1, {0}, {0, 0, 1, 1}},           {0, 1, {0.25f, 0.75f}, {0.25f, 1, 0.25f, 1}},
      {0, 1, {2}, {1, 0, 0, 1}},           {0, 1, {}, {0, 0, 1, 1}},
      {0, 1, {NAN}, {0, 0, 1, 1}},         {-2, 2, {0}, {0.25f, 1, 0.25f, 1}},
      {0.5f, 0.5f, {0.25f}, {0, 0, 1, 1}},  // one value: a step
      {0.5f, 0.5f, {0.5f}, {1, 0, 0, 1}},  {0.5f, 0.5f, {0.75f}, {1, 0, 0, 1}},
  };
  for (const auto& c : kCases) {
    KtNode* node = KiNode("heatmap_filter");
    KiNodeSetFlt(node, "minimum", c.minimum);
    KiNodeSetFlt(node, "maximum", c.maximum);
    UpdateNode(node);
    SampleGrid g(KI_TYPE_FLOAT, 0, 0, 0, 0, 2);
    PutAll<float>(&g, c.values);
    const auto out = Raw(node, &g, KI_TYPE_FLOAT);
    const std::string what = std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(FloatAt(out, i), c.expected[i], 1e-6) << what << " channel " << i;
  }
}

TEST_F(StatisticalFilterTest, HeatmapMagnitudesAndTypes) {
  KtNode* node = KiNode("heatmap_filter");
  KiNodeSetFlt(node, "maximum", 10);
  UpdateNode(node);
  SampleGrid g(KI_TYPE_RGBA, 0, 0, 0, 0, 2);
  PutAll<KtRGBA>(&g, {{3, 4, 0, 100}, {6, 8, 0, 100}});  // lengths 5 and 10, alpha aside
  // The mean length 7.5 out of 10 gives t = 0.75, so green is 3 - 2.25 = 0.75.
  EXPECT_NEAR(FloatAt(Raw(node, &g, KI_TYPE_RGBA), 1), 4 * 0.75f - 4 * 0.75f * 0.75f, 1e-6);
  for (const uint8_t t : {KI_TYPE_INT, KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_VECTOR, KI_TYPE_POINT2})
    EXPECT_EQ(OutputType(node, t), KI_TYPE_RGBA) << int(t);
  for (const uint8_t t : {KI_TYPE_POINT, KI_TYPE_BOOLEAN, KI_TYPE_UINT, KI_TYPE_NODE})
    EXPECT_EQ(OutputType(node, t), KI_TYPE_NONE) << int(t);
}

TEST_F(StatisticalFilterTest, VarianceOfTheSamples) {
  KtNode* node = Filter("variance_filter");
  EXPECT_EQ(FilterRecordOf(node)->radius, 1);

  SampleGrid flt(KI_TYPE_FLOAT, 0, 0, 0, 0, 3);
  PutAll<float>(&flt, {1, 2, 3});
  // The mean is 2 and the squared deviations add up to 2; divided by n - 1 = 2 that is 1.
  EXPECT_FLOAT_EQ(FloatAt(Raw(node, &flt, KI_TYPE_FLOAT), 0), 1.0f);

  SampleGrid one(KI_TYPE_FLOAT, 0, 0, 0, 0, 1);
  PutAll<float>(&one, {5});
  EXPECT_EQ(FloatAt(Raw(node, &one, KI_TYPE_FLOAT), 0), 0.0f) << "one sample has no spread";
  SampleGrid none(KI_TYPE_FLOAT, 0, 0, 0, 0, 1);
  EXPECT_EQ(FloatAt(Raw(node, &none, KI_TYPE_FLOAT), 0), 0.0f);

  SampleGrid rgba(KI_TYPE_RGBA, 0, 0, 0, 0, 2);
  PutAll<KtRGBA>(&rgba, {{1, 0, 4, 0}, {3, 0, 0, 1}});
  const auto out = Raw(node, &rgba, KI_TYPE_RGBA);
  EXPECT_FLOAT_EQ(FloatAt(out, 0), 2);
  EXPECT_FLOAT_EQ(FloatAt(out, 1), 0);
  EXPECT_FLOAT_EQ(FloatAt(out, 2), 8);
  // The variance of alphas 0 and 1 would be 0.5, so the 1 shows that alpha is not treated like the
  // colour channels.
  EXPECT_EQ(FloatAt(out, 3), 1) << "alpha";

  SampleGrid flags(KI_TYPE_BOOLEAN, 0, 0, 0, 0, 4);
  PutAll<uint8_t>(&flags, {1, 0, 1, 0});
  // Flags count as 0 and 1: four squared deviations of 0.25 over n - 1 = 3.
  EXPECT_FLOAT_EQ(FloatAt(Raw(node, &flags, KI_TYPE_BOOLEAN), 0), 1.0f / 3);

  EXPECT_EQ(OutputType(node, KI_TYPE_INT), KI_TYPE_FLOAT);
  EXPECT_EQ(OutputType(node, KI_TYPE_POINT), KI_TYPE_POINT);
  EXPECT_EQ(OutputType(node, KI_TYPE_NODE), KI_TYPE_NONE);
}

TEST_F(StatisticalFilterTest, VarianceInScalarMode) {
  KtNode* node = KiNode("variance_filter");
  KiNodeSetBool(node, "scalar_mode", true);
  UpdateNode(node);
  SampleGrid rgb(KI_TYPE_RGB, 0, 0, 0, 0, 2);
  PutAll<KtRGB>(&rgb, {{1, 0, 0}, {3, 0, 0}});
  const auto out = Raw(node, &rgb, KI_TYPE_RGB);
  EXPECT_FLOAT_EQ(FloatAt(out, 0), 2);
  EXPECT_EQ(out[4], 0xAB) << "one FLOAT";

  SampleGrid p2(KI_TYPE_POINT2, 0, 0, 0, 0, 2);
  PutAll<KtPoint2>(&p2, {{0, 0}, {3, 4}});  // M2 (4.5, 8)
  // The variance is taken per component and the length of that vector is the result. For x, 0 and
  // 3 lie 1.5 from their mean, so 2 * 2.25 / 1 = 4.5.
  EXPECT_FLOAT_EQ(FloatAt(Raw(node, &p2, KI_TYPE_POINT2), 0), std::hypot(4.5f, 8.0f));
  EXPECT_EQ(OutputType(node, KI_TYPE_NODE), KI_TYPE_FLOAT);
}

}  // namespace
}  // namespace kivrel::testing
