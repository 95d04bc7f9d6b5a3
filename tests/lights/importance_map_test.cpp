// Importance maps: the RGBE cells, the cumulative tables, the distribution a build makes of a
// known picture, its messages, the re-entrant build, and the shared cache.
#include "lights/importance_map.h"

#include <cmath>
#include <functional>
#include <string>

#include "lights/cdf_sampling.h"
#include "lights/light_fixture.h"
#include "lights/rgbe.h"

namespace kivrel::testing {
namespace {

TEST(RgbeTest, EncodesWithinOneMantissaStep) {
  // The inputs that survive unchanged fit the 8-bit mantissas under one shared exponent: 3 is
  // 192/256 * 4 and 1.5 is 96/256 * 4.
  const struct {
    KtRGB in, out;
  } kCases[] = {
      {{1, 1, 1}, {1, 1, 1}},
      {{0.5f, 0.25f, 0.125f}, {0.5f, 0.25f, 0.125f}},
      {{3, 0, 1.5f}, {3, 0, 1.5f}},
      {{-2, 1, 0}, {0, 1, 0}},                // a negative component is no light
      {{1e-37f, 1e-37f, 1e-37f}, {0, 0, 0}},  // below 2^-119
      {{1.8e38f, 0, 0}, {0, 0, 0}},           // 2^127 and above
      {{0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    const KtRGB d = DecodeRgbe(EncodeRgbe(c.in));
    EXPECT_EQ(d.r, c.out.r) << c.in.r;
    EXPECT_EQ(d.g, c.out.g) << c.in.g;
    EXPECT_EQ(d.b, c.out.b) << c.in.b;
  }
  // Truncation loses at most one step of 1/128 of the largest component, never gains.
  for (float x = 0.01f; x < 1000; x *= 1.37f) {
    const KtRGB d = DecodeRgbe(EncodeRgbe({x, x * 0.3f, 0}));
    EXPECT_LE(d.r, x);
    EXPECT_GT(d.r, x * (1 - 1.0f / 128));
    // Green shares the exponent of red, the largest component, so its error is bounded by a step
    // of x, not of its own smaller value.
    EXPECT_LE(d.g, x * 0.3f);
    EXPECT_GT(d.g, x * 0.3f - x / 128);
  }
}

TEST(CdfTest, PicksTheFirstEntryAboveTheNumberAndSkipsEmptyEntries) {
  // The entries hold the masses 0.25, 0 and 0.75. The number 0.1 falls in the first, 0.1 / 0.25 =
  // 0.4 of the way through.
  const float cdf[] = {0.25f, 0.25f, 1.0f};
  const CdfPick<float> a = SampleCdf(cdf, 3, 0.1f);
  EXPECT_EQ(a.index, 0u);
  EXPECT_FLOAT_EQ(a.fraction, 0.4f);
  EXPECT_FLOAT_EQ(a.mass, 0.25f);
  const CdfPick<float> b = SampleCdf(cdf, 3, 0.25f);  // on an entry: the next one with mass
  EXPECT_EQ(b.index, 2u);
  EXPECT_FLOAT_EQ(b.fraction, 0);
  const double dcdf[] = {0.5, 1.0};
  const CdfPick<double> c = SampleCdf(dcdf, 2, 0.875);
  EXPECT_EQ(c.index, 1u);
  // (0.875 - 0.5) / 0.5 = 0.75: the fraction is rescaled to the entry, so it can serve again as a
  // number in [0, 1).
  EXPECT_DOUBLE_EQ(c.fraction, 0.75);
  EXPECT_DOUBLE_EQ(CdfMass(dcdf, 1), 0.5);
}

using Texel = std::function<KtRGB(float u, float v)>;

// Bridges the plain function pointer that the build takes to a std::function passed as the user
// pointer, which must outlive the build.
KtRGB CallTexel(void* user, uint8_t, float u, float v, float, float) {
  return (*static_cast<Texel*>(user))(u, v);
}

// Gives each test a named quad light, since the build's messages start with the node's type and
// name, and a way to build a map from a lambda.
class ImportanceMapTest : public LightTest {
 protected:
  void SetUp() override {
    LightTest::SetUp();
    node_ = KiNode("quad_light");
    KiNodeSetStr(node_, "name", "q");
    MutableLightDataOf(node_)->light_kind = kLightQuad;
  }
  // Keeps the texel function in a member so that the pointer handed to the build stays valid. A
  // nested call would replace the function while it is running.
  bool Build(ImportanceMap* map, int res, Texel texel, ImportanceWeightFn weight = nullptr) {
    texel_ = std::move(texel);
    return ImportanceMapBuild(map, res, weight, CallTexel, node_, &texel_, 0);
  }
  // Info lines of a finished map: the duration in the middle varies.
  static int DoneLines(const std::string& energy) {
    // Matches only the start and the end of the line, around the varying duration. The size test
    // comes before the subtraction, which would wrap around for a shorter line.
    int n = 0;
    for (const LoggedLine& l : CapturedLines())
      if (l.severity == KI_SEVERITY_INFO &&
          l.text.rfind("[quad_light] q: 8x8 importance map done in ", 0) == 0 &&
          l.text.size() > energy.size() &&
          l.text.compare(l.text.size() - energy.size(), energy.size(), energy) == 0)
        ++n;
    return n;
  }

  KtNode* node_ = nullptr;
  Texel texel_;
};

TEST_F(ImportanceMapTest, HalfBlackPictureIsSampledOnlyWhereItIsBright) {
  ImportanceMap map;
  ASSERT_TRUE(Build(&map, 8, [](float u, float) { return u < 0.5f ? KtRGB{0, 0, 0} : KtRGB{1, 1, 1}; }));
  ASSERT_TRUE(ImportanceMapReady(&map));
  EXPECT_FLOAT_EQ(map.average_energy, 0.5f);
  EXPECT_FLOAT_EQ(map.contrast, 2);  // (1 - 0) over the mean cell luminance 1/2
  EXPECT_FLOAT_EQ(map.variance, 1);  // every cell twice or zero times the uniform probability
  EXPECT_EQ(DoneLines("average energy 0.500000"), 1);
  // 16 by 8 numbers, starting at exactly 0, where a pick that did not skip empty cells would land
  // in the black half.
  for (float su = 0; su < 1; su += 0.0625f)
    for (float sv = 0.03f; sv < 1; sv += 0.125f) {
      float u, v;
      KtRGB c{};
      const float pdf = ImportanceMapSample(&map, su, sv, &u, &v, &c);
      EXPECT_GE(u, 0.5f);
      // All the probability lies on half of the unit square, so the density there is 1 / 0.5 = 2.
      EXPECT_FLOAT_EQ(pdf, 2);
      EXPECT_EQ(c.r, 1);
      // Looking up the sampled point must give the density it was drawn with, or weights that
      // combine the two would be wrong.
      EXPECT_FLOAT_EQ(ImportanceMapPdf(&map, u, v, nullptr), pdf);
    }
  EXPECT_EQ(ImportanceMapPdf(&map, 0.2f, 0.7f, nullptr), 0);
  // Coordinates outside the square are clamped: u = 7 goes to the bright right edge. Wrapping it
  // to 0 would hit a black cell and give 0.
  EXPECT_FLOAT_EQ(ImportanceMapPdf(&map, 7.0f, -3.0f, nullptr), 2);  // border cells
  // A second build returns at once and keeps what the first allocated.
  EXPECT_TRUE(Build(&map, 16, [](float, float) { return KtRGB{5, 5, 5}; }));
  EXPECT_EQ(map.resolution, 8);
  ImportanceMapFreeArrays(&map);
  EXPECT_FALSE(map.allocated.load());
}

TEST_F(ImportanceMapTest, DensityFollowsTheCellWeights) {
  ImportanceMap map;
  ASSERT_TRUE(Build(
      &map, 8,
      [](float, float) {
        return KtRGB{1, 1, 1};
      },
      [](void*, float, float) { return 12.566371f; }));
  // The weight is the same for each cell and is divided out of the average, so the energy stays 1.
  EXPECT_FLOAT_EQ(map.average_energy, 1);
  float u, v;
  // The density is per unit of weight, not per unit of the square: a total of 12.566371 spread
  // evenly gives about 0.0796 instead of 1.
  EXPECT_NEAR(ImportanceMapSample(&map, 0.3f, 0.6f, &u, &v, nullptr), 1 / 12.566371f, 1e-6);
  ImportanceMapFreeArrays(&map);
  // One uniform colour: nothing to gain over uniform sampling.
  Forget();
  ImportanceMap flat;
  // A uniform picture draws a warning but is no failure; the map is still built.
  ASSERT_TRUE(Build(&flat, 8, [](float, float) { return KtRGB{0.5f, 0.5f, 0.5f}; }));
  EXPECT_EQ(flat.variance, 0);
  EXPECT_EQ(flat.contrast, 0);
  EXPECT_EQ(Warnings("[quad_light] q: importance sampling over too homogenous image, variance = 0.000000"),
            1);
  ImportanceMapFreeArrays(&flat);
}

TEST_F(ImportanceMapTest, BlackPictureHasNoEnergyAndBadTexelsCountAsBlack) {
  ImportanceMap black;
  // The total weight is zero here, so the build must finish without dividing by it.
  ASSERT_TRUE(Build(&black, 8, [](float, float) { return KtRGB{0, 0, 0}; }));
  EXPECT_EQ(black.average_energy, 0);
  EXPECT_EQ(black.variance, 0);
  EXPECT_EQ(DoneLines("average energy 0.000000"), 1);
  EXPECT_EQ(Warnings("[quad_light] q: importance sampling over too homogenous image, variance = 0.000000"),
            1);
  ImportanceMapFreeArrays(&black);

  ImportanceMap poisoned;
  const float nan = std::nanf("");
  ASSERT_TRUE(Build(&poisoned, 8, [nan](float u, float v) {
    // Texels are taken at cell centres, (i + 0.5) / 8, from 0.0625 to 0.9375. Each of the two
    // conditions therefore hits exactly one corner cell.
    if (u < 0.1f && v < 0.1f) return KtRGB{nan, 1, 1};
    if (u > 0.9f && v > 0.9f) return KtRGB{INFINITY, 0, 0};
    return KtRGB{1, 1, 1};
  }));
  // Both bad cells count as zero and stay in the average, so 62 of 64 cells contribute 1.
  EXPECT_FLOAT_EQ(poisoned.average_energy, 62.0f / 64);
  EXPECT_EQ(Warnings("[importance] evaluated u=0.0625 v=0.0625 dudx=0.125 dvdy=0.125 as nan"), 1);
  EXPECT_EQ(Warnings("[importance] evaluated u=0.9375 v=0.9375 dudx=0.125 dvdy=0.125 as inf"), 1);
  // A cell counted as black has no probability, so it is never picked.
  EXPECT_EQ(ImportanceMapPdf(&poisoned, 0.01f, 0.01f, nullptr), 0);
  ImportanceMapFreeArrays(&poisoned);
}

TEST_F(ImportanceMapTest, BuildReachedAgainFromItsOwnTexelsRefusesInsteadOfWaiting) {
  ImportanceMap map;
  int refused = 0;
  ASSERT_TRUE(Build(&map, 8, [&](float, float) {
    Texel inner = [](float, float) { return KtRGB{1, 1, 1}; };
    // Calls the build directly with its own function, because the fixture's Build() would
    // overwrite the one now running. Waiting here would never end, as the outer build is on this
    // same thread.
    if (!ImportanceMapBuild(&map, 8, nullptr, CallTexel, node_, &inner, 0)) ++refused;
    return KtRGB{1, 1, 1};
  }));
  // One refusal for each of the 8 * 8 texels; the outer build still completes.
  EXPECT_EQ(refused, 64);
  EXPECT_TRUE(ImportanceMapReady(&map));
  ImportanceMapFreeArrays(&map);
}

TEST_F(ImportanceMapTest, CacheSharesMapsByKeyAndForgetsThemOnFlush) {
  // Other tests may have left maps in the cache, so the growth is measured from here.
  const size_t before = ImportanceMapCacheSize();
  // The keys differ only in the last field, which is enough to separate the maps.
  const ImportanceMapKey key{1, 2, 3, 16}, other{1, 2, 3, 32};
  ImportanceMap* a = ImportanceMapCacheAcquire(key);
  ImportanceMap* b = ImportanceMapCacheAcquire(key);
  ImportanceMap* c = ImportanceMapCacheAcquire(other);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->refcount.load(), 2);
  EXPECT_EQ(ImportanceMapCacheSize(), before + 2);
  ImportanceMapCacheFlush();
  // The flush empties the cache whether or not maps are still held.
  EXPECT_EQ(ImportanceMapCacheSize(), 0u);
  EXPECT_TRUE(a->stale.load());
  // The holders of a flushed map keep it; a new acquisition gets a new map, which the release
  // of the old one must leave in the cache.
  ImportanceMap* fresh = ImportanceMapCacheAcquire(key);
  EXPECT_NE(fresh, a);
  // a and b are one map with two references, so both releases are needed to let it go.
  ImportanceMapRelease(a);
  ImportanceMapRelease(b);
  ImportanceMapRelease(c);
  EXPECT_EQ(ImportanceMapCacheSize(), 1u);
  EXPECT_EQ(ImportanceMapCacheAcquire(key), fresh);
  // fresh was acquired twice, so it is released twice; the last release also takes it out of the
  // cache.
  ImportanceMapRelease(fresh);
  ImportanceMapRelease(fresh);
  EXPECT_EQ(ImportanceMapCacheSize(), 0u);
  // Releasing null is allowed and does nothing.
  ImportanceMapRelease(nullptr);
}

}  // namespace
}  // namespace kivrel::testing
