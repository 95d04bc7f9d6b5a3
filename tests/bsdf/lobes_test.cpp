// Construction, refraction and the degenerate cases of the microfacet and diffuse lobes.
#include <gtest/gtest.h>

#include <cmath>

#include "bsdf/diffuse.h"
#include "bsdf/microfacet.h"
#include "ki/bsdf.h"

namespace kivrel {
namespace {

// Builds the microfacet, Oren-Nayar and Lommel-Seeliger lobes directly and checks stored fields,
// return codes and single values against closed forms worked out by hand. Surface supplies a flat
// shading point facing +z; its ray_dir travels towards the surface, so the view direction wo given
// to eval and sample is the negated ray. The microfacet constructor takes its normal and ray from
// that point, while the two diffuse lobes receive their normals as arguments and are sampled with
// a null context.
const KtVector kN = {0, 0, 1};

KtShaderGlobals Surface(const KtVector& ray_dir) {
  KtShaderGlobals sg = {};
  sg.normal = sg.normal_facing = sg.normal_unbumped = kN;
  sg.geo_normal = sg.geo_normal_facing = kN;
  sg.ray_dir = ray_dir;
  return sg;
}

TEST(Microfacet, ConstructionClampsRoughnessAndChoosesTheNormal) {
  KtShaderGlobals sg = Surface(Normalize(KtVector{1, 0, -0.2f}));
  MicrofacetBsdf smooth(&sg, 0, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_EQ(smooth.mirror, 1);
  EXPECT_EQ(smooth.alpha_u, 0.001f);
  EXPECT_EQ(smooth.alpha_v, 0.001f);
  EXPECT_EQ(smooth.ray_type, kBsdfGlossy);
  // One roughness above zero is enough to leave mirror off; 0 and 0 above turn it on, although the
  // stored alphas are then 0.001.
  MicrofacetBsdf rough(&sg, 0, nullptr, nullptr, nullptr, 0, 0.2f);
  EXPECT_EQ(rough.mirror, 0);

  // A smooth normal leaning along a grazing ray mirrors it below the surface.
  sg.normal_unbumped = sg.normal_facing = Normalize(KtVector{0.3f, 0, 1});
  // With d = (0.981, 0, -0.196) and n = (0.287, 0, 0.958), d.n is 0.094, so the mirror d - 2 (d.n)
  // n has z = -0.196 - 0.180 = -0.376. A stored z of exactly 1 therefore means the geometric
  // normal was taken.
  MicrofacetBsdf automatic(&sg, 0, nullptr, nullptr, nullptr, 0.3f, 0.3f);
  EXPECT_EQ(automatic.normal.z, 1.0f);
  const KtVector given = sg.normal_facing;
  MicrofacetBsdf explicit_normal(&sg, 0, &given, nullptr, nullptr, 0.3f, 0.3f);
  EXPECT_EQ(explicit_normal.normal.z, 1.0f);  // the given normal is tested the same way
}

TEST(Microfacet, BlackBelowTheNormalLeavesTheDensityAlone) {
  KtShaderGlobals sg = Surface({0, 0, -1});
  const KtVector wo = kN, below = {0, 0.6f, -0.8f};
  for (uint32_t distribution : {0u, 1u}) {
    MicrofacetBsdf b(&sg, distribution, nullptr, nullptr, nullptr, 0.3f, 0.3f);
    // The -7 is a marker: eval returns black without writing the density when either direction is
    // below the normal, so a caller has to initialise pdf itself.
    float pdf = -7;
    EXPECT_EQ(b.eval(&wo, &below, &pdf).r, 0.0f);
    EXPECT_EQ(b.eval(&below, &wo, &pdf).r, 0.0f);
    EXPECT_EQ(pdf, -7.0f);
    // Head-on the masking term is 1 and Beckmann D(n) is 1/(pi a^2): eval = D / 4.
    EXPECT_GT(b.eval(&wo, &wo, &pdf).r, 0.0f);
    EXPECT_EQ(b.view_g1, 1.0f);
    if (distribution == 0) {
      // For a = 0.3, D(n) = 1 / (pi * 0.09) = 3.537, and a quarter of it is 0.884.
      EXPECT_NEAR(b.eval(&wo, &wo, &pdf).r, 1 / (4 * 3.14159265 * 0.09), 1e-4);
      // eval includes the cosine and the scalar function does not; they can be compared here
      // because the cosine is 1 head-on.
      EXPECT_NEAR(b.eval(&wo, &wo, nullptr).r,
                  KiCookTorranceBRDF(&wo, &wo, &kN, nullptr, nullptr, 0.3f, 0.3f), 1e-4);
    }
  }
}

TEST(Microfacet, SampleWithoutOutputsStillGivesTheDirection) {
  KtShaderGlobals sg = Surface({0, 0, -1});
  const KtVector wo = kN;
  MicrofacetBsdf b(&sg, 0, nullptr, nullptr, nullptr, 0.2f, 0.2f);
  RayDifferential wi = {};
  EXPECT_EQ(b.sample(nullptr, &wo, &wi, nullptr, nullptr, 0.3f, 0.7f), kBsdfGlossy);
  EXPECT_NEAR(Length(wi.dir), 1.0f, 1e-5f);
  EXPECT_GT(wi.dir.z, 0.0f);

  // Samples from outside the unit square, or NaN, fail instead of reading past the tables.
  const KtVector tilted = Normalize(KtVector{0.6f, 0, 0.8f});
  for (uint32_t distribution : {0u, 1u}) {
    MicrofacetBsdf c(&sg, distribution, nullptr, nullptr, nullptr, 0.2f, 0.2f);
    for (float u : {-0.5f, 1.0f, 3.0f, std::nanf("")}) {
      KtRGB weight = {};
      const bool ok = c.sample(nullptr, &tilted, &wi, &weight, nullptr, u, 0.5f);
      // Success is accepted as long as the weight is finite, so this constrains the value and not
      // the return code.
      EXPECT_TRUE(!ok || std::isfinite(weight.r)) << u;
    }
  }
}

TEST(Microfacet, ReflectionCarriesTheContextsDifferentials) {
  const float s = float(M_SQRT1_2);
  KtShaderGlobals sg = Surface({s, 0, -s});
  sg.ddir_dx = {0.1f, 0, 0};
  sg.dn_dx = {0.05f, 0, 0};
  const KtVector wo = -sg.ray_dir;
  MicrofacetBsdf b(&sg, 0, nullptr, nullptr, nullptr, 0, 0);
  RayDifferential wi = {};
  ASSERT_EQ(b.sample(&sg, &wo, &wi, nullptr, nullptr, 0.5f, 0.5f), kBsdfGlossy);
  EXPECT_NEAR(wi.dir.z, s, 2e-3f);
  // The mirror's differential with the normal turning: dd - 2 ((dd.n + d.dn) n + (d.n) dn).
  EXPECT_NEAR(wi.dDdx.x, 0.1f + 0.1f * s, 2e-3f);
  // With d = (s, 0, -s), dd.n is 0, d.dn is 0.05 s and d.n is -s, which gives (0.1 + 0.1 s, 0,
  // -0.1 s), about (0.171, 0, -0.071).
  EXPECT_NEAR(wi.dDdx.z, -0.1f * s, 2e-3f);
  EXPECT_EQ(b.dn_ready, 1);
}

TEST(Microfacet, TransmissionRefractsThroughTheMicroNormal) {
  const float s = float(M_SQRT1_2);
  KtShaderGlobals sg = Surface({s, 0, -s});
  const KtVector wo = -sg.ray_dir;
  MicrofacetBsdf b(&sg, 0, nullptr, nullptr, nullptr, 0, 0);
  b.setTransmission(1.5f, true);
  RayDifferential wi = {};
  KtRGB weight = {};
  float pdf = 0;
  EXPECT_EQ(b.sample(&sg, &wo, &wi, &weight, &pdf, 0.5f, 0.5f), kBsdfRefraction);
  // Snell's law at 45 degrees: 0.7071 / 1.5 = 0.471, with x keeping the sign of the incoming ray.
  EXPECT_NEAR(wi.dir.x, s / 1.5f, 2e-3f);  // roughness 0.001 barely tilts the micro normal
  EXPECT_EQ(pdf, 1.0f);
  EXPECT_GT(weight.r, 0.99f);
  EXPECT_EQ(b.sample(nullptr, &wo, &wi, &weight, &pdf, 0.5f, 0.5f), 0);  // needs the context

  b.dispersion = 1;
  b.dispersion_b = 0.01f;
  // The wavelength enters as 0.4, whose square is 0.16, so eta is 1.5625 and x drops from 0.471 to
  // 0.453, far more than the tolerance. The fields are set after setTransmission, so sample has to
  // read them when it runs.
  b.wavelength = 400;  // eta 1.5 + 0.01 / 0.16
  b.sample(&sg, &wo, &wi, &weight, &pdf, 0.5f, 0.5f);
  EXPECT_NEAR(wi.dir.x, s / 1.5625f, 2e-3f);
}

TEST(OrenNayar, LambertAtZeroAndTheFrameOfItsKind) {
  const KtVector wo = Normalize(KtVector{0.2f, 0.3f, 1}), wi = Normalize(KtVector{-0.5f, 0.1f, 1});
  OrenNayarBsdf lambert(kN, kN, 0, FrameKind::kPolar);
  float pdf = -1;
  EXPECT_NEAR(lambert.eval(&wo, &wi, &pdf).r, wi.z / 3.14159265f, 1e-7f);
  EXPECT_NEAR(pdf, wi.z / 3.14159265f, 1e-7f);
  const KtVector below = {0, 0, -1};
  EXPECT_EQ(lambert.eval(&wo, &below, &pdf).r, 0.0f);
  // Unlike the microfacet lobe, this one writes a density of 0 below the surface.
  EXPECT_EQ(pdf, 0.0f);
  RayDifferential d = {};
  KtRGB weight = {};
  ASSERT_EQ(lambert.sample(nullptr, &wo, &d, &weight, &pdf, 0.4f, 0.2f), kBsdfDiffuse);
  // Value and density are both cos / pi, so their ratio is exactly 1.
  EXPECT_EQ(weight.r, 1.0f);

  const KtVector n = Normalize(KtVector{0.3f, 0.4f, 1});
  for (FrameKind kind : {FrameKind::kPolar, FrameKind::kShirley}) {
    OrenNayarBsdf b(n, n, 0.5f, kind);
    KtVector u, v;
    if (kind == FrameKind::kPolar)
      KiBuildLocalFramePolar(&u, &v, &n);
    else
      KiBuildLocalFrameShirley(&u, &v, &n);
    b.sample(nullptr, &wo, &d, &weight, &pdf, 0.4f, 0.2f);
    EXPECT_EQ(b.u_axis, u);
    EXPECT_EQ(b.v_axis, v);
    // A rebuild about +z would give u = (1, 0, 0), which is not perpendicular to the tilted n, so
    // the check below would notice it.
    b.normal = kN;  // a second sample keeps the frame it built
    b.sample(nullptr, &wo, &d, &weight, &pdf, 0.4f, 0.2f);
    EXPECT_EQ(b.u_axis, u);
  }
}

TEST(LommelSeeliger, HeadOnValueAndFiniteWeightWhenBothCosinesVanish) {
  LommelSeeligerBsdf b(kN, kN);
  float pdf = 0;
  // The value is 1 / (4 pi (cos l + cos v)), with both cosines 1.
  EXPECT_NEAR(b.eval(&kN, &kN, &pdf).r, 1 / (8 * 3.14159265), 1e-8);
  EXPECT_NEAR(pdf, 0.5 / 3.14159265, 1e-7);

  const KtVector grazing = {1, 0, 0};
  RayDifferential wi = {};
  KtRGB weight = {1, 1, 1};
  // The first number sets the height: 0 lands on the horizon, 0.99999 near the normal. With the
  // view grazing too, the sample still reports success, so a nonzero return does not promise a
  // positive density.
  EXPECT_EQ(b.sample(nullptr, &grazing, &wi, &weight, &pdf, 0, 0.25f), kBsdfDiffuse);
  EXPECT_EQ(weight.r, 0.0f);
  EXPECT_EQ(pdf, 0.0f);
  EXPECT_EQ(b.sample(nullptr, &grazing, &wi, &weight, &pdf, 0.99999f, 0.6f), kBsdfDiffuse);
  EXPECT_GT(wi.dir.z, 0.9999f);
  EXPECT_TRUE(std::isfinite(weight.r));
}

}  // namespace
}  // namespace kivrel
