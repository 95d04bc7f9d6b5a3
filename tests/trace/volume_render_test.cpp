// Whole renders of homogeneous slabs against their closed forms: a tiny orthographic camera
// looks straight down into a slab of depth L below it, so every camera sample crosses the same
// depth. Opacity, emission, single scattering of a distant light and overlapping volumes must
// not depend on the step size.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/image_fixture.h"
#include "trace/volume_medium.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kDepth = 2;  // of every slab

// A window of width 0 puts every camera ray on the camera's axis.
std::string Header(int aa, float window = 0.001f) {
  const std::string lo = std::to_string(-window), hi = std::to_string(window);
  return "options { xres 4 yres 4 AA_samples " + std::to_string(aa) +
         " camera cam outputs 1 1 STRING \"RGBA RGBA filt capture\" }\n"
         "box_filter { name filt }\n"
         "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min " +
         lo + " " + lo + " screen_window_max " + hi + " " + hi + " }\n";
}

// A slab from z = top down to z = top - depth with the medium's coefficients (grey).
std::string Slab(const std::string& name, float step, float sigma, float emission, float scattering,
                 float top = 0, float depth = kDepth) {
  auto grey = [](float v) { return std::to_string(v) + " " + std::to_string(v) + " " + std::to_string(v); };
  return "test_medium { name " + name + "_medium attenuation " + grey(sigma) + " emission " + grey(emission) +
         " scattering " + grey(scattering) + " }\n" + "box { name " + name + " min -10 -10 " +
         std::to_string(top - depth) + " max 10 10 " + std::to_string(top) + " step_size " +
         std::to_string(step) + " shader " + name + "_medium }\n";
}

class VolumeRender : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    InstallTestMedium();
  }
  // The mean RGBA of the image; NaN when the scene does not load or render.
  KtRGBA Mean(const std::string& scene) {
    const float nan = __builtin_nanf("");
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    InstallTestMedium();
    if (!Load(scene)) return {nan, nan, nan, nan};
    AddCapture();
    if (Render() != 0) return {nan, nan, nan, nan};
    double sum[4] = {0, 0, 0, 0};
    const size_t n = size_t(frame_.width) * size_t(frame_.height);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < 4; ++c) sum[c] += frame_.rgba[i * 4 + size_t(c)];
    return {float(sum[0] / double(n)), float(sum[1] / double(n)), float(sum[2] / double(n)),
            float(sum[3] / double(n))};
  }
};

constexpr float kSteps[] = {0.07f, 0.5f, 3.0f};

TEST_F(VolumeRender, ASlabIsAsOpaqueAsItsOpticalDepthForCameraAndShadowRays) {
  const float sigma = 0.6f;
  const float opacity = 1 - std::exp(-sigma * kDepth);
  // A white floor below the slab, lit straight down through it: the light crosses the slab on
  // its shadow ray and again on the way to the camera.
  const std::string floor =
      "lambert { name white Kd 1 }\n"
      "polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT "
      "-50 -50 -3  50 -50 -3  50 50 -3  -50 50 -3 shader white }\n"
      "distant_light { intensity 1 }\n";
  for (const float step : kSteps) {
    SCOPED_TRACE(step);
    const KtRGBA alone = Mean(Header(2) + Slab("slab", step, sigma, 0, 0));
    EXPECT_NEAR(alone.a, opacity, 1e-4f);
    EXPECT_NEAR(alone.r, 0, 1e-6f);
    const KtRGBA lit = Mean(Header(2) + Slab("slab", step, sigma, 0, 0) + floor);
    EXPECT_NEAR(lit.r, (1 - opacity) * (1 - opacity) / kPi, 2e-4f);
    EXPECT_NEAR(lit.a, 1, 1e-6f);
  }
}

TEST_F(VolumeRender, AnEmittingSlabGivesItsEmissionOverItsExtinction) {
  const struct {
    float sigma, emission, expected;
  } kCases[] = {
      {0.8f, 0.5f, 0.5f * (1 - std::exp(-0.8f * kDepth)) / 0.8f},
      {0.0f, 0.5f, 0.5f * kDepth},  // no extinction: emission times depth
      {3.0f, 0.9f, 0.9f * (1 - std::exp(-3.0f * kDepth)) / 3.0f},
  };
  for (const auto& c : kCases)
    for (const float step : kSteps) {
      const KtRGBA m = Mean(Header(2) + Slab("slab", step, c.sigma, c.emission, 0));
      EXPECT_NEAR(m.r, c.expected, 2e-4f * (1 + c.expected)) << c.sigma << " step " << step;
      EXPECT_NEAR(m.a, 1 - std::exp(-c.sigma * kDepth), 1e-4f) << c.sigma << " step " << step;
    }
}

// The single scattering of a point light of intensity I at the camera, straight above the
// slab whose top lies h below it: s I / (4 pi) times the integral over the depth x of
// e^(-2 sigma x) / (h + x)^2, by Simpson's rule.
float PointLightAtTheCamera(float sigma, float scattering, float intensity, float h) {
  constexpr int kN = 2000;
  double sum = 0;
  for (int i = 0; i <= kN; ++i) {
    const double x = kDepth * double(i) / kN;
    const double f = std::exp(-2 * sigma * x) / ((h + x) * (h + x));
    sum += f * (i == 0 || i == kN ? 1 : i % 2 ? 4 : 2);
  }
  return float(scattering * intensity / (4 * kPi) * sum * kDepth / (3.0 * kN));
}

TEST_F(VolumeRender, LightsScatterOnceInTheSlab) {
  const float sigma = 0.5f, scattering = 0.3f;
  const struct {
    const char* light;
    float window;
    float expected;
  } kCases[] = {
      // From the camera's side, straight down.
      {"distant_light { intensity 1 volume_samples 4 }", 0.001f,
       scattering * (1 - std::exp(-2 * sigma * kDepth)) / (8 * kPi * sigma)},
      // On the ray's own line: no angle to sample by, yet it lights the slab.
      {"point_light { position 0 0 5 intensity 10 volume_samples 4 }", 0,
       PointLightAtTheCamera(sigma, scattering, 10, 5)},
  };
  for (const auto& c : kCases)
    for (const float step : kSteps) {
      const KtRGBA m = Mean(Header(6, c.window) + Slab("slab", step, sigma, 0, scattering) + c.light + "\n");
      EXPECT_TRUE(std::isfinite(m.r)) << c.light;
      EXPECT_NEAR(m.r, c.expected, 0.01f * c.expected) << c.light << ", step " << step;
    }
}

TEST_F(VolumeRender, OverlappingSlabsAddTheirExtinctionAndEmission) {
  const float s1 = 0.3f, e1 = 0.2f, s2 = 0.5f, e2 = 0.4f;
  const float together = (e1 + e2) * (1 - std::exp(-(s1 + s2) * kDepth)) / (s1 + s2);
  const KtRGBA both = Mean(Header(2) + Slab("a", 0.1f, s1, e1, 0) + Slab("b", 0.25f, s2, e2, 0));
  const KtRGBA one = Mean(Header(2) + Slab("c", 0.1f, s1 + s2, e1 + e2, 0));
  EXPECT_NEAR(both.r, together, 3e-4f);
  EXPECT_NEAR(one.r, together, 3e-4f);
  EXPECT_NEAR(both.a, one.a, 1e-4f);
  // Overlapping in part, [-2, 0] and [-3, -1]: the stretches are marched with the volumes that
  // cover them, and the optical depths add.
  const KtRGBA staggered = Mean(Header(2) + Slab("a", 0.1f, s1, 0, 0) + Slab("b", 0.3f, s2, 0, 0, -1));
  EXPECT_NEAR(staggered.a, 1 - std::exp(-(s1 + s2) * kDepth), 1e-4f);
  // A purely emitting volume inside an absorbing one still shines, dimmed by the absorber.
  const KtRGBA shining = Mean(Header(2) + Slab("a", 0.1f, 0, e1, 0) + Slab("b", 0.1f, s2, 0, 0));
  EXPECT_NEAR(shining.r, e1 * (1 - std::exp(-s2 * kDepth)) / s2, 3e-4f);
}

}  // namespace
}  // namespace kivrel::testing
