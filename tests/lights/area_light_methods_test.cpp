// The disk, cylinder and mesh lights' methods at a shading point: the BSDF half of MIS finds the
// light where the light half put it, with the same density and radiance; the points they cannot
// light; and the keys of a moving disk.
#include <cmath>
#include <cstdio>
#include <string>

#include "lights/light_fixture.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

constexpr char kEm[] =
    "polymesh { name em nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT -1 -1 2 -1 1 2 1 1 2 1 -1 2 "
    "%s }\n";

class AreaLightMethods : public LightTest {
 protected:
  // The light "l" of the text, updated after the emitter "em" when the text has one.
  static const KtNode* AreaLight(const std::string& text) {
    if (!LoadText(text)) return nullptr;
    if (KtNode* em = KiNodeLookUpByName("em")) UpdateNode(em);
    KtNode* light = KiNodeLookUpByName("l");
    if (light) UpdateNode(light);
    return light;
  }

  // The fixture's point, made once per test and moved: each new context of the fixture would
  // replace the last without freeing it.
  KtShaderGlobals* At(KtPoint p, KtVector n = {0, 0, 1}, float time = 0) {
    if (!sg_) return LightTest::At(p, n, time);
    sg_->point = p;
    sg_->normal = sg_->normal_facing = sg_->geo_normal = sg_->geo_normal_facing = sg_->normal_unbumped = n;
    sg_->time = time;
    return sg_;
  }

  static int ErrorCount() {
    int n = 0;
    for (const LoggedLine& line : CapturedLines()) n += line.severity == KI_SEVERITY_ERROR;
    return n;
  }

  static std::string Em(const char* extra = "") {
    char text[256];
    std::snprintf(text, sizeof text, kEm, extra);
    return text;
  }

  // The irradiance at the point by an n x n grid of stratum centres, over pi: what a white
  // Lambertian floor shows.
  double LambertPixel(const KtNode* light, KtPoint p, float time = 0, int n = 32) {
    KtShaderGlobals* sg = At(p, {0, 0, 1}, time);
    void* data = nullptr;
    if (!Methods(light)->prepare(light, sg, &data)) return 0;
    double sum = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        KtRGB l;
        KtVector dir;
        float distance, density = 1;
        const KtPoint2 pair = {(i + 0.5f) / n, (j + 0.5f) / n};
        if (Methods(light)->sample(light, sg, data, &l, &dir, &distance, &density, pair) && dir.z > 0)
          sum += l.r * dir.z / density;
      }
    return sum / (double(n) * n) / 3.14159265358979;
  }
};

// What evalRay reports along a sampled direction is what sample reported: otherwise the two
// halves of MIS weigh the light differently, or emit from opposite sides. A mesh seen from behind
// gives nothing to either.
TEST_F(AreaLightMethods, EvalRayAgreesWithSample) {
  const std::string mesh_light = "mesh_light { name l mesh \"em\" intensity 10 samples 8 }";
  const struct {
    std::string light;
    float z;  // of the shading point, which faces the light; the back is seen from 4 - z
  } cases[] = {
      {"disk_light { name l position 0.3 0.2 2 direction 0.2 0 -1 radius 1 intensity 10 samples 8 }", 0},
      {"cylinder_light { name l bottom -1 0 2 top 1 0.5 2 radius 0.5 intensity 10 samples 8 }", 0},
      {Em() + mesh_light, 0},
      // The emitting side is the winding's in world space, whatever the shading normals say.
      {Em("invert_normals on") + mesh_light, 0},
      {Em("matrix 1 1 MATRIX 1 0 0 0 0 -1 0 0 0 0 1 0 0 0 0 1") + mesh_light, 4},
  };
  for (const auto& c : cases) {
    const KtNode* l = AreaLight(c.light);
    ASSERT_NE(l, nullptr) << c.light;
    // The fast sine puts the cylinder's samples a little off its wall, where the ray meets it.
    const bool cylinder = c.light.find("cylinder") != std::string::npos;
    const float tolerance = cylinder ? 0.02f : 2e-3f;
    const bool mesh = c.light.find("mesh") != std::string::npos;
    const KtVector up = {0, 0, c.z > 2 ? -1.0f : 1.0f};
    // Pairs that fall inside a triangle of the mesh, away from its edges.
    for (const KtPoint2 pair : {KtPoint2{0.1f, 0.2f}, KtPoint2{0.3f, 0.6f}, KtPoint2{0.7f, 0.3f}}) {
      KtShaderGlobals* sg = At({0.2f, -0.1f, c.z}, up);
      void* data = nullptr;
      const Sampled s = PrepareAndSample(l, sg, pair, &data);
      ASSERT_TRUE(s.ok) << c.light;
      KtRay ray{};
      ray.type = KI_RAY_GLOSSY;
      ray.origin = sg->point;
      ray.dir = s.dir;
      ray.maxdist = 1e12;
      KtRGB radiance{};
      float distance = 0, density = 0;
      ASSERT_TRUE(Methods(l)->evalRay(l, 0, data, &ray, &radiance, &distance, &density)) << c.light;
      EXPECT_NEAR(density, s.density, tolerance * s.density) << c.light;
      EXPECT_NEAR(distance, s.distance, 0.1f * tolerance * s.distance) << c.light;
      EXPECT_FLOAT_EQ(radiance.r, s.radiance.r) << c.light;
      // The mesh answers any ray; the others only rays from the point they were prepared for.
      if (!mesh) continue;
      ray.origin = {0.2f, -0.1f, 4 - c.z};
      ray.dir = {0, 0, -up.z};
      EXPECT_FALSE(Methods(l)->evalRay(l, 0, data, &ray, &radiance, &distance, &density)) << c.light;
    }
    KiNodeDestroy(const_cast<KtNode*>(l));
    if (KtNode* em = KiNodeLookUpByName("em")) KiNodeDestroy(em);
  }
}

TEST_F(AreaLightMethods, RefusesPointsTheyCannotLight) {
  const KtNode* disk = AreaLight("disk_light { name l position 0 0 2 radius 1 }");
  ASSERT_NE(disk, nullptr);
  void* data = nullptr;
  EXPECT_FALSE(Methods(disk)->prepare(disk, At({0, 0, 3}), &data));             // behind it
  EXPECT_FALSE(Methods(disk)->prepare(disk, At({0, 0, 2}), &data));             // in its plane
  EXPECT_FALSE(Methods(disk)->prepare(disk, At({5, 0, 0}, {1, 0, 0}), &data));  // below the horizon
  EXPECT_TRUE(Methods(disk)->prepare(disk, At({5, 0, 0}, {-1, 0, 0}), &data));
  KiNodeDestroy(const_cast<KtNode*>(disk));

  const KtNode* cylinder = AreaLight("cylinder_light { name l bottom 0 0 0 top 0 0 2 radius 1 }");
  ASSERT_NE(cylinder, nullptr);
  EXPECT_FALSE(Methods(cylinder)->prepare(cylinder, At({0.5f, 0, 1}), &data));  // inside
  EXPECT_FALSE(Methods(cylinder)->prepare(cylinder, At({1, 0, 1}), &data));     // on the wall
  EXPECT_TRUE(Methods(cylinder)->prepare(cylinder, At({3, 0, 1}, {-1, 0, 0}), &data));
  KiNodeDestroy(const_cast<KtNode*>(cylinder));

  // No axis, no wall: no sample rather than a division by a zero height.
  const KtNode* flat = AreaLight("cylinder_light { name l bottom 0 0 2 top 0 0 2 radius 1 }");
  ASSERT_NE(flat, nullptr);
  EXPECT_FALSE(Methods(flat)->prepare(flat, At({0, 0, 0}), &data));
}

// The box and the reach of a moving disk take each position key's own direction, and the last
// one where the direction has fewer keys.
TEST_F(AreaLightMethods, MovingDiskBoxFollowsEveryPositionKey) {
  KiNodeSetFlt(KiUniverseGetOptions(), "low_light_threshold", 0.1f);
  const KtNode* l = AreaLight("disk_light { name l position 1 2 POINT 0 0 2 10 0 2 radius 1 intensity 10 }");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(ErrorCount(), 0);
  const LightData* h = Head(l);
  // Reach from the rim: 100 - r^2.
  EXPECT_FLOAT_EQ(h->reach_squared, 99);
  const float s = std::sqrt(99.0f), a = 0.4387f * s - 1, b = 0.6204f * s + 1;
  EXPECT_FLOAT_EQ(h->influence_box.min.x, -b);
  EXPECT_FLOAT_EQ(h->influence_box.max.x, 10 + b);
  EXPECT_FLOAT_EQ(h->influence_box.min.z, 2 - a - b);
  // Halfway through the shutter the disk is halfway along.
  EXPECT_NEAR(LambertPixel(l, {5, 0, 0}, 0.5f), 0.636620, 0.002 * 0.636620);
}

// A cylinder moves when either end has keys: with the top alone moving, every point still sees
// the axis of the time, and the box pairs each top key with the bottom's only one.
TEST_F(AreaLightMethods, CylinderWithOnlyTheTopMovingFollowsIt) {
  const KtNode* l = AreaLight(
      "cylinder_light { name l bottom -1 0 2 top 1 2 POINT 1 0 2 3 0 2 radius 0.5 intensity 10 samples 8 }");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(ErrorCount(), 0);
  EXPECT_NEAR(LambertPixel(l, {0, 0, 0}, 0), 0.256991, 0.002 * 0.256991);
  EXPECT_GE(Head(l)->influence_box.max.x, 3);
}

}  // namespace
}  // namespace kivrel::testing
