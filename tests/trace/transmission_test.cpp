// Light through refractive surfaces: a point at the origin with a white probe plane 2 below it,
// whose transmitted rays meet the plane after travelling 2 inside the medium.
#include <gtest/gtest.h>

#include <cmath>

#include "bsdf/microfacet.h"
#include "ki/bsdf.h"
#include "trace/integrator_scene.h"
#include "trace/lighting.h"
#include "trace/spectral.h"

namespace kivrel::testing {
namespace {

constexpr char kPlaneBelow[] = R"(
options { GI_refraction_samples 3 }
probe { name paint }
plane { name floor point 0 0 -2 normal 0 0 1 shader 1 1 NODE paint }
)";

constexpr KtVector kUp = {0, 0, 1};
constexpr KtVector kDown = {0, 0, -1};
const KtRGB kHalf = {0.5f, 0.5f, 0.5f};

class TransmissionTest : public IntegratorScene {
 protected:
  void SetUp() override {
    IntegratorScene::SetUp();
    Prepare(kPlaneBelow);
  }
  // Straight through a smooth surface between equal media.
  KtRGB Through(KtShaderGlobals* sg, KtRGB transmittance) {
    return KiMicrofacetBTDFIntegrate(&sg->normal_facing, sg, 0, 0, 1, 1, transmittance);
  }
};

TEST_F(TransmissionTest, TheMediumDimsLightByTheDistanceItCrosses) {
  // Entering from the front, the light from the plane crossed 2 units of the medium.
  KtRGB c = Through(At({0, 0, 0}, kUp, kDown), {1, 1, 1});
  EXPECT_FLOAT_EQ(c.r, 1.0f) << "white never attenuates";
  c = Through(At({0, 0, 0}, kUp, kDown), kHalf);
  EXPECT_NEAR(c.g, 0.25f, 0.25f * 2e-3f);
  c = Through(At({0, 0, 0}, kUp, kDown), {0, 2, 0.5f});
  EXPECT_LT(c.r, 1e-30f) << "a black channel goes dark without NaN";
  EXPECT_FLOAT_EQ(c.g, 1.0f) << "a channel above 1 is taken as 1";
  // Seen from the back of the surface the ray leaves the medium: nothing is dimmed.
  c = Through(At({0, 0, 0}, kDown, kDown), kHalf);
  EXPECT_FLOAT_EQ(c.b, 1.0f);
}

TEST_F(TransmissionTest, ASmoothSurfaceTracesOneRayARoughOneTheSampleCount) {
  KtShaderGlobals* sg = At({0, 0, 0}, kUp, kDown);
  Through(sg, {1, 1, 1});
  EXPECT_EQ(Probes().runs, 1);
  Probes() = {};
  KiMicrofacetBTDFIntegrate(&kUp, At({0, 0, 0}, kUp, kDown), 0.2f, 0.2f, 1, 1, {1, 1, 1});
  EXPECT_EQ(Probes().runs, 9);
}

TEST_F(TransmissionTest, GlassIsTheInsideIndexAndBendsTheEnteringRayTowardTheNormal) {
  const float s = std::sqrt(0.5f);
  struct {
    float eta_i, eta_t, sin_out;
  } cases[] = {
      {1.5f, 1.0f, s / 1.5f},  // into glass
      {1.0f, 1.0f, s},         // equal media: unbent
      {1.5f, 0.0f, s},         // no outside index: unbent
  };
  for (const auto& c : cases) {
    KtShaderGlobals* sg = At({0, 0, 0}, kUp, {s, 0, -s});
    KiMicrofacetBTDFIntegrate(&sg->normal_facing, sg, 0, 0, c.eta_i, c.eta_t, {1, 1, 1});
    EXPECT_NEAR(Probes().last_dir.x, c.sin_out, 1e-3f) << c.eta_i << " " << c.eta_t;
  }
}

TEST_F(TransmissionTest, ADispersiveSurfaceGivesEachSampleAWavelengthAndClearsItAfter) {
  KtShaderGlobals* sg = At({0, 0, 0}, kUp, kDown);
  MicrofacetBsdf b(sg, 0, &sg->normal_facing, nullptr, nullptr, 0, 0);
  b.setTransmission(1.0f, false);
  b.dispersion = 1;
  const KtRGB c = IntegrateMicrofacetBtdf(sg, &b, {1, 1, 1});
  EXPECT_GE(Probes().last_wavelength, 380.0f);
  EXPECT_LT(Probes().last_wavelength, 790.0f);
  EXPECT_EQ(b.wavelength, Probes().last_wavelength) << "the surface refracts by the same wavelength";
  // One smooth sample: the plane's white light in the colour of that one wavelength.
  const KtRGB tint = WavelengthColor(Probes().last_wavelength);
  const float k = (c.r + c.g + c.b) / (tint.r + tint.g + tint.b);
  EXPECT_GT(k, 0.0f);
  EXPECT_NEAR(c.r, k * tint.r, 1e-4f);
  EXPECT_NEAR(c.g, k * tint.g, 1e-4f);
  EXPECT_NEAR(c.b, k * tint.b, 1e-4f);
  EXPECT_EQ(sg->hit_data->wavelength, 0.0f);

  // Under an outer dispersive call the wavelength is already chosen: kept, and not cleared.
  sg->hit_data->wavelength = 500.0f;
  const KtRGB nested = IntegrateMicrofacetBtdf(sg, &b, {1, 1, 1});
  EXPECT_EQ(Probes().last_wavelength, 500.0f);
  EXPECT_FLOAT_EQ(nested.r, 1.0f);
  EXPECT_EQ(sg->hit_data->wavelength, 500.0f);
}

// The colour table and its normalisers: white light stays white on average, over the table's
// wavelengths and over the sampled ones.
TEST(Spectrum, WhiteLightAveragesToWhite) {
  KtRGB bands = {0, 0, 0};
  for (int i = 0; i < 40; ++i) bands += WavelengthColor(380.0f + 10.0f * float(i));
  bands += TristimulusColor({0.000042f, 0.000015f, 0});  // 780 nm, where the table ends
  bands = bands / 41.0f;
  EXPECT_NEAR(bands.r, 0.991f, 1e-3f);
  EXPECT_NEAR(bands.g, 1.00002f, 1e-4f);
  EXPECT_NEAR(bands.b, 1.0f, 1e-4f);

  constexpr int kSteps = 200000;
  KtRGB sampled = {0, 0, 0};
  for (int i = 0; i < kSteps; ++i) sampled += SampleWavelength((float(i) + 0.5f) / kSteps).weight;
  sampled = sampled / float(kSteps);
  EXPECT_NEAR(sampled.r, 1.007f, 2e-3f);
  EXPECT_NEAR(sampled.g, 0.996f, 2e-3f);
  EXPECT_NEAR(sampled.b, 0.962f, 2e-3f);
}

TEST(Spectrum, TheMiddleOfTheDistributionIsGreen) {
  const WavelengthSample w = SampleWavelength(0.5f);
  EXPECT_NEAR(w.nm, 537.04f, 0.01f);  // 70 percent into the band from 530 nm
  EXPECT_GT(w.weight.g, 2 * w.weight.r);
  EXPECT_GT(w.weight.g, 2 * w.weight.b);
  EXPECT_NEAR(SampleWavelength(0).nm, 380.0f, 1e-4f);
  EXPECT_LT(SampleWavelength(0.99999994f).nm, 790.0f);
}

}  // namespace
}  // namespace kivrel::testing
