// How the glossy models are built from a shading point, and their densities off the lobe.
#include <gtest/gtest.h>

#include <cmath>

#include "bsdf/ashikhmin_shirley.h"
#include "bsdf/phong.h"
#include "bsdf/ward.h"
#include "math/vector.h"

namespace kivrel {
namespace {

// A shading point seen straight down whose bumped normal tilts so far that the mirror of the
// ray about it dips below the surface.
KtShaderGlobals TiltedPoint() {
  KtShaderGlobals sg{};
  sg.ray_dir = {0, 0, -1};
  sg.geo_normal = sg.geo_normal_facing = {0, 0, 1};
  const KtVector tilted = Normalize(KtVector{1, 0, 0.5f});
  sg.normal = sg.normal_facing = sg.normal_unbumped = tilted;
  return sg;
}

TEST(GlossyModels, TheLobeNormalFallsBackToTheGeometricNormalOnlyWhereTheModelTestsIt) {
  KtShaderGlobals sg = TiltedPoint();
  const KtVector ng = sg.geo_normal_facing, tilted = sg.normal_facing;
  const KtVector u = {0, 1, 0}, v = Cross(tilted, u);
  EXPECT_TRUE(PhongBsdf(&sg, 10).normal == ng);
  EXPECT_TRUE(WardBsdf(&sg, 1, nullptr, nullptr, nullptr, 0.2f, 0.2f).normal == ng);
  EXPECT_TRUE(WardBsdf(&sg, 1, &tilted, nullptr, nullptr, 0.2f, 0.2f).normal == tilted);
  EXPECT_TRUE(AshikhminShirleyBsdf(&sg, nullptr, &u, &v, 10, 10).normal == tilted);
  // With a normal given the caller's frame belongs to that normal, so the fallback drops it.
  AshikhminShirleyBsdf as(&sg, &tilted, &u, &v, 10, 10);
  EXPECT_TRUE(as.normal == ng);
  EXPECT_TRUE(as.u_axis == (KtVector{1, 0, 0}) && as.v_axis == (KtVector{0, 1, 0}));
  sg.normal = sg.normal_facing = sg.normal_unbumped = ng;
  AshikhminShirleyBsdf kept(&sg, &ng, &u, &v, 10, 10);
  EXPECT_TRUE(kept.u_axis == u && kept.v_axis == v);
}

TEST(GlossyModels, RoughnessAndExponentLimits) {
  KtShaderGlobals sg = TiltedPoint();
  const KtVector n = sg.geo_normal_facing;
  const struct {
    const KtVector* normal;
    float given, stored;
  } kCases[] = {
      {&n, 0, 0.0001f}, {&n, 5, 1},          {&n, NAN, 0.0001f},
      {&n, 0.3f, 0.3f}, {nullptr, 0, 1e-7f}, {nullptr, 5, 5},
  };
  for (const auto& c : kCases) {
    WardBsdf ward(&sg, 0, c.normal, nullptr, nullptr, c.given, 0.3f);
    EXPECT_EQ(ward.alpha_u, c.stored) << c.given << (c.normal ? " with a normal" : "");
  }
  EXPECT_EQ(PhongBsdf(&sg, 1e6f).exponent, 100000.0f);
}

TEST(GlossyModels, DensitiesStayFiniteWhenTheViewIsBelowTheNormal) {
  KtShaderGlobals sg = TiltedPoint();
  sg.normal = sg.normal_facing = sg.normal_unbumped = sg.geo_normal_facing;
  // The half vector lies below the normal too.
  const KtVector wo = Normalize(KtVector{0.2f, 0, -0.9f}), wi = Normalize(KtVector{-0.3f, 0.1f, 0.4f});
  AshikhminShirleyBsdf as(&sg, nullptr, nullptr, nullptr, 10, 30);
  PhongBsdf phong(&sg, 10);
  WardBsdf ward(&sg, 1, nullptr, nullptr, nullptr, 0.2f, 0.2f);
  for (Bsdf* model : std::initializer_list<Bsdf*>{&as, &phong, &ward}) {
    float pdf = 0;
    const KtRGB value = model->eval(&wo, &wi, &pdf);
    EXPECT_TRUE(std::isfinite(value.r) && value.r >= 0) << value.r;
    EXPECT_TRUE(std::isfinite(pdf) && pdf >= 0) << pdf;
  }
}

}  // namespace
}  // namespace kivrel
