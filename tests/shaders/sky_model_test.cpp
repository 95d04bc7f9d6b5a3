// The spectral sky model: the imported tables against published rows, the cook's blends, the
// sun disc's pieces and limb, the albedo spectrum and the RGB weights. Without the tables in
// the build the tests that need them are skipped.
#include "shaders/sky_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivrel::testing {
namespace {

constexpr int k320 = 0, k440 = 3, k560 = 6, k720 = 10;
constexpr float kHalfPi = 1.5707963f;

class SkyModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tables_ = SkyModelTables();
    if (!tables_) GTEST_SKIP() << SkyModelMissing();
  }
  const SkyTables* tables_ = nullptr;
};

void ExpectNear(const float* got, std::initializer_list<double> want, double rel, const char* what) {
  int i = 0;
  for (double w : want) {
    EXPECT_NEAR(got[i], w, std::fabs(w) * rel) << what << " value " << i;
    ++i;
  }
}

TEST_F(SkyModelTest, ImportedTablesHoldThePublishedRows) {
  ExpectNear(tables_->config[k320],
             {-13.4105, -3.74229, -5.22961, 5.30718, -0.0218266, 0.149768, -8.56173e-06, 1.73348, 0.882691},
             1e-5, "config 320");
  ExpectNear(tables_->radiance[k320], {0.000928202, 0.000316926, 0.00525514, -0.014652, 0.0718717, 0.0540086},
             1e-5, "radiance 320");
  ExpectNear(tables_->solar[k560], {9.4274784e12, -29740540, 30507.51, 687.04370}, 1e-6, "solar 560 piece 0");
  ExpectNear(tables_->solar[k560] + 44 * 4, {-2342.7471, -323.95789, 140.06371, 22577.010}, 1e-6,
             "solar 560 piece 44");
  ExpectNear(tables_->limb[k320], {0.087657, 0.767174, 0.658123, -1.02953, 0.703297, -0.186735}, 1e-5,
             "limb 320");
  ExpectNear(tables_->limb[k560], {0.26892, 1.34319, -1.58427, 1.91271, -1.3135, 0.37295}, 1e-5, "limb 560");
  ExpectNear(tables_->limb[k720], {0.389704, 1.2448, -1.69708, 2.14061, -1.51803, 0.440004}, 1e-5,
             "limb 720");
}

// At the horizon the Bezier weights pick the first control point; turbidity 10 blends in no
// further row, and a fraction between rows and albedos blends both linearly.
TEST_F(SkyModelTest, CookBlendsControlValues) {
  const SkyBandState s = SkyCook(*tables_, k320, 1, 0, 0);
  ExpectNear(s.coef,
             {-13.4105, -3.74229, -5.22961, 5.30718, -0.0218266, 0.149768, -8.56173e-06, 1.73348, 0.882691},
             1e-5, "coefficients");
  EXPECT_NEAR(s.radiance, 0.000928202, 1e-9);
  EXPECT_EQ(s.solar_radius, kSkySolarRadius);
  EXPECT_NEAR(s.sin_solar_radius, 0.0044505745, 1e-9);

  const float* config = tables_->config[k560];
  const SkyBandState t10 = SkyCook(*tables_, k560, 10, 1, 0);
  for (int c = 0; c < 9; ++c) EXPECT_FLOAT_EQ(t10.coef[c], config[540 + 9 * 54 + c]) << c;

  const SkyBandState mid = SkyCook(*tables_, k560, 2.5f, 0.25f, 0);
  for (int c = 0; c < 9; ++c) {
    const float want = 0.75f * 0.5f * config[54 + c] + 0.25f * 0.5f * config[540 + 54 + c] +
                       0.75f * 0.5f * config[2 * 54 + c] + 0.25f * 0.5f * config[540 + 2 * 54 + c];
    EXPECT_NEAR(mid.coef[c], want, 1e-5 * (1 + std::fabs(want))) << c;
  }
}

// The four-band pass gives what each band gives alone, and a zenith cosine beyond 1 or NaN
// stays finite and in range.
TEST_F(SkyModelTest, FourBandsAtOnceMatchEachBand) {
  SkyBandState four[4];
  for (int i = 0; i < 4; ++i) four[i] = SkyCook(*tables_, kSkyFirstBand + i, 3.3f, 0.2f, 0.6f);
  const SkyBandPack pack = SkyPack(four);
  for (float cos_theta : {0.0f, 0.3f, 1.0f})
    for (float gamma : {0.01f, 1.0f, 3.0f}) {
      const FloatSIMD v = SkyRadiance4(pack, cos_theta, gamma, std::cos(gamma));
      for (int i = 0; i < 4; ++i) {
        const float one = SkyRadiance(four[i], cos_theta, gamma, std::cos(gamma));
        EXPECT_GT(one, 0);
        EXPECT_NEAR(v[i], one, 1e-5f * one) << cos_theta << " " << gamma << " band " << i;
      }
    }
  EXPECT_EQ(SkyRadiance(four[0], 1.5f, 1, std::cos(1.0f)), SkyRadiance(four[0], 1, 1, std::cos(1.0f)));
  EXPECT_TRUE(std::isfinite(SkyRadiance4(pack, NAN, 1, std::cos(1.0f))[0]));
}

// The disc's centre sees the cubic's constant term at the start of a piece times the full limb
// polynomial (which sums to 1 at 560 nm); turbidity 10 reads the last row alone.
TEST_F(SkyModelTest, SolarRadianceReadsPiecesAndRows) {
  const SkyBandState t1 = SkyCook(*tables_, k560, 1, 0, 0.5f);
  EXPECT_NEAR(SolarRadiance(*tables_, t1, k560, 0, 1), 687.04370, 1e-3);
  const float start44 = std::pow(44.0f / 45, 3) * kHalfPi + 1e-4f;
  EXPECT_NEAR(SolarRadiance(*tables_, t1, k560, std::sin(start44), 1), 22577.010 + 140.06 * 1e-4, 0.05);

  const SkyBandState t10 = SkyCook(*tables_, k560, 10, 0, 0.5f);
  const float* row9 = tables_->solar[k560] + 9 * 180;
  EXPECT_NEAR(SolarRadiance(*tables_, t10, k560, 0, 1), row9[3], 1e-3 * std::fabs(row9[3]));
  // Beyond the zenith or NaN: the last and the first piece, never outside the table.
  EXPECT_EQ(SolarRadiance(*tables_, t1, k560, 1.5f, 1), SolarRadiance(*tables_, t1, k560, 1, 1));
  EXPECT_EQ(SolarRadiance(*tables_, t1, k560, NAN, 1), SolarRadiance(*tables_, t1, k560, 0, 1));
  // Limb darkening falls toward the rim.
  const float centre = SolarRadiance(*tables_, t1, k560, 0.5f, 1);
  const float off = SolarRadiance(*tables_, t1, k560, 0.5f, std::cos(0.8f * kSkySolarRadius));
  EXPECT_LT(off, centre);
  EXPECT_GT(off, 0.3f * centre);
}

TEST(SkyModelSpectra, GreyAlbedoIsTheWhiteSampleScaled) {
  const float white[kSkyUsedBands] = {1.06251f, 1.06250f, 1.06132f, 1.06142f,
                                      1.06243f, 1.06247f, 1.06253f, 1.06253f};
  for (int k = 0; k < kSkyUsedBands; ++k)
    EXPECT_NEAR(SkyAlbedoSpectrum({0.1f, 0.1f, 0.1f}, kSkyFirstBand + k), 0.094f * white[k], 1e-7f) << k;
  // A pure red reflectance reads the red basis (600 nm: 0.98832); a negative sum is 0.
  EXPECT_NEAR(SkyAlbedoSpectrum({1, 0, 0}, 7), 0.94f * 0.98832f, 1e-6f);
  EXPECT_EQ(SkyAlbedoSpectrum({0, 0, 1}, 5), 0.0f);
}

TEST(SkyModelSpectra, BandWeightsFollowTheResponseCurves) {
  const KtRGB w560 = SkyBandWeight(k560), w440 = SkyBandWeight(k440);
  EXPECT_NEAR(w560.r, 0.1261f, 5e-4f);
  EXPECT_NEAR(w560.g, 0.4345f, 5e-4f);
  EXPECT_NEAR(w560.b, 0.0f, 5e-4f);
  EXPECT_NEAR(w440.r, 0.0f, 5e-4f);
  EXPECT_NEAR(w440.g, 0.0019f, 5e-4f);
  EXPECT_NEAR(w440.b, 0.6443f, 5e-4f);
}

}  // namespace
}  // namespace kivrel::testing
