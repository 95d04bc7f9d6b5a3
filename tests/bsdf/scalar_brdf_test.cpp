// The exported scalar reflectances: closed forms at normal incidence, reciprocity, and the
// degenerate inputs that must give 0 rather than a non-finite value.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ki/bsdf.h"
#include "math/vector.h"

namespace kivrel {
namespace {

constexpr double kPi = 3.14159265358979;
const KtVector kN = {0, 0, 1};

using Brdf = float (*)(const KtVector* l, const KtVector* v);

float CookTorrance02(const KtVector* l, const KtVector* v) {
  return KiCookTorranceBRDF(l, v, &kN, nullptr, nullptr, 0.2f, 0.2f);
}
float CookTorranceAniso(const KtVector* l, const KtVector* v) {
  const KtVector u = {1, 0, 0}, w = {0, 1, 0};
  return KiCookTorranceBRDF(l, v, &kN, &u, &w, 0.15f, 0.4f);
}
float LommelSeeliger(const KtVector* l, const KtVector* v) { return KiLommelSeeligerBRDF(l, v, &kN); }
float OrenNayar0(const KtVector* l, const KtVector* v) { return KiOrenNayarBRDF(l, v, &kN, 0.0f); }
float OrenNayar05(const KtVector* l, const KtVector* v) { return KiOrenNayarBRDF(l, v, &kN, 0.5f); }

const struct {
  const char* name;
  Brdf f;
  double at_normal;  // with L = V = N
} kModels[] = {
    {"cook-torrance 0.2", CookTorrance02, 1 / (4 * kPi * 0.04)},
    {"cook-torrance 0.15/0.4", CookTorranceAniso, 1 / (4 * kPi * 0.15 * 0.4)},
    {"lommel-seeliger", LommelSeeliger, 1 / (8 * kPi)},
    {"oren-nayar 0", OrenNayar0, 1 / kPi},
    // sigma = pi/2: A = 1 - 0.5 s2 / (s2 + 0.33) with s2 = pi^2 / 4, and no B term head-on.
    {"oren-nayar 0.5", OrenNayar05, (1 - 0.5 * (kPi * kPi / 4) / (kPi * kPi / 4 + 0.33)) / kPi},
};

TEST(ScalarBrdf, ClosedFormAtNormalIncidence) {
  EXPECT_NEAR(kModels[0].at_normal, 1.98944, 1e-5);
  EXPECT_NEAR(kModels[4].at_normal, 0.17793, 1e-5);
  for (const auto& m : kModels) EXPECT_NEAR(m.f(&kN, &kN), m.at_normal, 1e-5 * m.at_normal) << m.name;
}

KtVector RandomAbove(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1, 1);
  for (;;) {
    KtVector w = {d(rng), d(rng), d(rng)};
    float len = Length(w);
    if (len > 0.1f && len < 1 && w.z > 0.05f * len) return w / len;
  }
}

TEST(ScalarBrdf, ReciprocalForRandomPairsAboveTheSurface) {
  std::mt19937 rng(7);
  for (const auto& m : kModels) {
    for (int i = 0; i < 200; ++i) {
      const KtVector a = RandomAbove(rng), b = RandomAbove(rng);
      const float ab = m.f(&a, &b), ba = m.f(&b, &a);
      EXPECT_TRUE(std::isfinite(ab)) << m.name;
      EXPECT_NEAR(ab, ba, 2e-6f * std::fmax(1.0f, ab)) << m.name;
    }
  }
}

TEST(ScalarBrdf, DegenerateInputGivesZero) {
  const KtVector below = {0, 0.6f, -0.8f}, grazing = {1, 0, 0}, up = kN;
  const KtVector tilted = Normalize(KtVector{0.3f, 0, 1});
  EXPECT_EQ(KiCookTorranceBRDF(&up, &up, &kN, nullptr, nullptr, 0.0f, 0.3f), 0.0f);
  EXPECT_EQ(KiCookTorranceBRDF(&below, &up, &kN, nullptr, nullptr, 0.3f, 0.3f), 0.0f);
  EXPECT_EQ(KiCookTorranceBRDF(nullptr, &up, &kN, nullptr, nullptr, 0.3f, 0.3f), 0.0f);
  // Both cosines 0, or a sum that is not positive: nothing to divide by.
  EXPECT_EQ(KiLommelSeeligerBRDF(&grazing, &grazing, &kN), 0.0f);
  EXPECT_EQ(KiLommelSeeligerBRDF(&below, &grazing, &kN), 0.0f);
  EXPECT_NEAR(KiLommelSeeligerBRDF(&up, &below, &kN), 1 / (4 * kPi), 1e-7);  // the view is clamped at 0
  // Lambert ignores the directions; a rough surface is dark to a light below it.
  EXPECT_NEAR(KiOrenNayarBRDF(&below, &up, &kN, 0.0f), 1 / kPi, 1e-7);
  EXPECT_EQ(KiOrenNayarBRDF(&below, &up, &kN, 0.5f), 0.0f);
  EXPECT_GT(KiOrenNayarBRDF(&tilted, &tilted, &kN, 0.5f),
            KiOrenNayarBRDF(&up, &up, &kN, 0.5f));  // backscatter
}

}  // namespace
}  // namespace kivrel
