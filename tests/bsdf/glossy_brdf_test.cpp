// The scalar reflectance exports against their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ki/bsdf.h"
#include "math/vector.h"

namespace kivrel {
namespace {

constexpr float kPi = 3.14159265358979f;
const KtVector kN = {0, 0, 1};

// A random unit direction above the plane z = 0.
KtVector Above(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1, 1);
  for (;;) {
    KtVector v{d(rng), d(rng), d(rng)};
    float l2 = Dot(v, v);
    if (l2 > 0.01f && l2 <= 1 && v.z > 0.05f) return v / std::sqrt(l2);
  }
}

using Scalar = float (*)(const KtVector* a, const KtVector* b);

const struct {
  const char* name;
  Scalar f;
  float at_normal;  // with both directions along N
} kModels[] = {
    {"ward 0.2",
     [](const KtVector* a, const KtVector* b) { return KiWardBRDF(a, b, &kN, nullptr, nullptr, 0.2f, 0.2f); },
     1 / (4 * kPi * 0.04f)},
    {"ward-duer 0.2",
     [](const KtVector* a, const KtVector* b) {
       return KiWardDuerBRDF(a, b, &kN, nullptr, nullptr, 0.2f, 0.2f);
     },
     1 / (4 * kPi * 0.04f)},
    {"ashikhmin-shirley 10 10",
     [](const KtVector* a, const KtVector* b) {
       return KiAshikhminShirleyBRDF(a, b, &kN, nullptr, nullptr, 10, 10);
     },
     11 / (8 * kPi)},
    {"stretched phong 10",
     [](const KtVector* a, const KtVector* b) { return KiStretchedPhongBRDF(a, b, &kN, false, 10); },
     6 / kPi},
    // Anisotropic, so that a swap would show in the frame terms.
    {"ward 0.1 0.4",
     [](const KtVector* a, const KtVector* b) { return KiWardBRDF(a, b, &kN, nullptr, nullptr, 0.1f, 0.4f); },
     1 / (4 * kPi * 0.04f)},
    {"ashikhmin-shirley 5 50",
     [](const KtVector* a, const KtVector* b) {
       return KiAshikhminShirleyBRDF(a, b, &kN, nullptr, nullptr, 5, 50);
     },
     std::sqrt(6.0f * 51.0f) / (8 * kPi)},
};

TEST(GlossyBrdf, ClosedFormAlongTheNormalAndReciprocity) {
  std::mt19937 rng(7);
  for (const auto& m : kModels) {
    EXPECT_NEAR(m.f(&kN, &kN), m.at_normal, 1e-5f * m.at_normal) << m.name;
    for (int i = 0; i < 200; ++i) {
      KtVector a = Above(rng), b = Above(rng);
      float ab = m.f(&a, &b), ba = m.f(&b, &a);
      EXPECT_NEAR(ab, ba, 1e-5f * std::fabs(ab) + 1e-7f) << m.name;
      EXPECT_TRUE(std::isfinite(ab) && ab >= 0) << m.name;
    }
  }
}

TEST(GlossyBrdf, StretchedPhongMatchesItsFormAndNeverDividesByZero) {
  // L the mirror of V: (n + 2) / (2 pi) over the larger cosine, whichever way L is given.
  KtVector V = Normalize(KtVector{0.6f, 0, 0.8f}), L = {-V.x, -V.y, V.z};
  EXPECT_NEAR(KiStretchedPhongBRDF(&L, &V, &kN, false, 10), 12 / (2 * kPi) / 0.8f, 1e-5f);
  EXPECT_NEAR(KiStretchedPhongBRDF(&V, &V, &kN, true, 10), 12 / (2 * kPi) / 0.8f, 1e-5f);
  // Both directions in the tangent plane: no cosine to divide by.
  KtVector a = {1, 0, 0}, b = {-1, 0, 0};
  EXPECT_EQ(KiStretchedPhongBRDF(&a, &b, &kN, false, 10), 0.0f);
  KtVector below = {-0.6f, 0, -0.8f};
  KtVector mirrored_below = {0.6f, 0, -0.8f};
  EXPECT_EQ(KiStretchedPhongBRDF(&below, &mirrored_below, &kN, true, 10), 0.0f);
  // An exponent below 0 is the exponent 0: 2 / (2 pi) over the larger cosine.
  for (float n : {-0.5f, -10.0f, -1e30f})
    EXPECT_NEAR(KiStretchedPhongBRDF(&L, &V, &kN, false, n), 2 / (2 * kPi) / 0.8f, 1e-5f) << n;
}

TEST(GlossyBrdf, FramesNeedBothVectorsAndRoughnessMustBePositive) {
  KtVector a = Normalize(KtVector{0.3f, 0.5f, 0.8f}), b = Normalize(KtVector{-0.2f, 0.1f, 0.9f});
  // The Shirley frame of z is (x, y); a frame turned by 90 degrees swaps the roughnesses.
  KtVector x = {1, 0, 0}, y = {0, 1, 0};
  for (auto f : {KiWardBRDF, KiWardDuerBRDF}) {
    const float shirley = f(&a, &b, &kN, nullptr, nullptr, 0.1f, 0.4f);
    EXPECT_EQ(f(&a, &b, &kN, &x, &y, 0.1f, 0.4f), shirley);
    EXPECT_EQ(f(&a, &b, &kN, &y, nullptr, 0.1f, 0.4f), shirley);
    EXPECT_EQ(f(&a, &b, &kN, nullptr, &x, 0.1f, 0.4f), shirley);
    EXPECT_NEAR(f(&a, &b, &kN, &y, &x, 0.4f, 0.1f), shirley, 1e-6f * shirley);
    EXPECT_NE(f(&a, &b, &kN, &y, &x, 0.1f, 0.4f), shirley);
    EXPECT_EQ(f(&a, &b, &kN, nullptr, nullptr, 0, 0.4f), 0.0f);
    // Roughness is held in [0.0001, 1], as the BSDF holds it for a given normal, so a lobe
    // too narrow for floats stays finite even at its peak.
    const KtVector mirror = {-a.x, -a.y, a.z};
    EXPECT_EQ(f(&a, &mirror, &kN, nullptr, nullptr, 1e-20f, 1e-20f),
              f(&a, &mirror, &kN, nullptr, nullptr, 0.0001f, 0.0001f));
    EXPECT_TRUE(std::isfinite(f(&a, &mirror, &kN, nullptr, nullptr, 1e-20f, 1e-20f)));
    EXPECT_EQ(f(&a, &b, &kN, nullptr, nullptr, 5, 0.4f), f(&a, &b, &kN, nullptr, nullptr, 1, 0.4f));
  }
  const float as = KiAshikhminShirleyBRDF(&a, &b, &kN, nullptr, nullptr, 5, 50);
  EXPECT_EQ(KiAshikhminShirleyBRDF(&a, &b, &kN, &y, nullptr, 5, 50), as);
  EXPECT_NEAR(KiAshikhminShirleyBRDF(&a, &b, &kN, &y, &x, 50, 5), as, 1e-6f * as);
}

}  // namespace
}  // namespace kivrel
