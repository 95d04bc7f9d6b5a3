// noise: the fractal noise of the lookup point in its coordinate space, scaled and offset,
// mapped to [0, 1] by the amplitude; linked inputs are read at the shading point.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scene/node_entry.h"
#include "scene/node_jobs.h"
#include "shaders/shader_floor.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kSentinel = -7;

// Where gradient noise has known values: 0 on the lattice, -1/4 at a cell centre.
constexpr KtPoint kLattice = {2, -3, 5};
constexpr KtPoint kCentre = {0.5f, 0.5f, 0.5f};
constexpr KtPoint kInside = {3.14f, 42, 7};  // 0.13692
constexpr float kNoiseInside = 0.13692f;

class NoiseShaderTest : public ShadingTest {
 protected:
  // The output at a hit whose object-space point is po and world point p, on object `object`.
  float Shade(KtNode* node, KtPoint po, KtPoint p = {10.25f, 20.5f, 30.75f}, KtNode* object = nullptr) {
    UpdateNode(node);
    KtShaderGlobals* sg = Context();
    sg->object_point = po;
    sg->point = p;
    sg->object = object;
    sg->out.FLT = kSentinel;
    KiShaderEvaluate(node, sg);
    const float out = sg->out.FLT;
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
    return out;
  }
  // A noise node with the settings made by `set`.
  static KtNode* Noise(void (*set)(KtNode*) = [](KtNode*) {}) {
    KtNode* node = KiNode("noise");
    set(node);
    return node;
  }
};

TEST_F(NoiseShaderTest, ByDefaultItIsHalfTheObjectSpaceNoisePlusOne) {
  KtNode* node = Noise();
  EXPECT_EQ(Shade(node, kLattice), 0.5f);
  EXPECT_NEAR(Shade(node, kCentre), 0.375f, 1e-6f);
  EXPECT_NEAR(Shade(node, kInside), (kNoiseInside + 1) / 2, 5e-6f);
}

TEST_F(NoiseShaderTest, ParametersShapeTheLookupAndTheRange) {
  const KtPoint kPoints[] = {kLattice, kCentre, kInside, {-1.3f, 0.2f, 7.9f}, {0.1f, -0.7f, -4.2f}};
  const auto same = [](KtPoint p) { return p; };
  const struct {
    const char* what;
    void (*set)(KtNode*);
    KtPoint (*q)(KtPoint);  // the lookup point of an object-space point
    float (*out)(KtPoint);  // the output at the lookup point
  } kCases[] = {
      {"amplitude 0", [](KtNode* n) { KiNodeSetFlt(n, "amplitude", 0); }, same, [](KtPoint) { return 0.0f; }},
      {"amplitude 0.5", [](KtNode* n) { KiNodeSetFlt(n, "amplitude", 0.5f); }, same,
       [](KtPoint q) { return 0.5f * (0.5f * KiPerlin3(q) + 0.5f); }},
      {"amplitude 4", [](KtNode* n) { KiNodeSetFlt(n, "amplitude", 4); }, same,
       [](KtPoint q) { return 0.5f * (std::fmax(-1.0f, std::fmin(1.0f, 4 * KiPerlin3(q))) + 1); }},
      {"scale and offset",
       [](KtNode* n) {
         KiNodeSetVec(n, "scale", 2, 0.5f, -1);
         KiNodeSetVec(n, "offset", 0.25f, 0, 1);
       },
       [](KtPoint p) {
         return KtPoint{2 * p.x + 0.25f, 0.5f * p.y, 1 - p.z};
       },
       [](KtPoint q) { return (KiPerlin3(q) + 1) / 2; }},
      {"scale 0",
       [](KtNode* n) {
         KiNodeSetVec(n, "scale", 0, 0, 0);
         KiNodeSetVec(n, "offset", 0.5f, 0.5f, 0.5f);
       },
       [](KtPoint) { return kCentre; }, [](KtPoint) { return 0.375f; }},
      {"octaves, distortion, lacunarity",
       [](KtNode* n) {
         KiNodeSetInt(n, "octaves", 3);
         KiNodeSetFlt(n, "distortion", 0.5f);
         KiNodeSetFlt(n, "lacunarity", 2.5f);
       },
       same, [](KtPoint q) { return (KiNoise3(q, 3, 0.5f, 2.5f) + 1) / 2; }},
      {"octaves 0", [](KtNode* n) { KiNodeSetInt(n, "octaves", 0); }, same, [](KtPoint) { return 0.5f; }},
  };
  for (const auto& c : kCases) {
    KtNode* node = Noise(c.set);
    for (const KtPoint& p : kPoints)
      EXPECT_NEAR(Shade(node, p), c.out(c.q(p)), 1e-5f) << c.what << " at " << p.x << " " << p.y;
  }
  EXPECT_NEAR(Shade(Noise(kCases[1].set), kCentre), 0.1875f, 1e-6f);
}

// A high amplitude clips: over a grid the output takes both ends exactly, and never leaves them.
TEST_F(NoiseShaderTest, AHighAmplitudeClipsToZeroAndOne) {
  KtNode* node = Noise([](KtNode* n) { KiNodeSetFlt(n, "amplitude", 4); });
  int zeros = 0, ones = 0;
  for (float x = 0.05f; x < 4; x += 0.1f)
    for (float y = 0.05f; y < 4; y += 0.1f) {
      const float out = Shade(node, {x, y, 0.3f});
      ASSERT_GE(out, 0.0f);
      ASSERT_LE(out, 1.0f);
      zeros += out == 0;
      ones += out == 1;
    }
  EXPECT_GT(zeros, 10);
  EXPECT_GT(ones, 10);
}

TEST_F(NoiseShaderTest, TheCoordinateSpaceChoosesTheLookupPoint) {
  KtNode* plain = KiNode("sphere");
  KtNode* referenced = KiNode("sphere");
  ASSERT_TRUE(KiNodeDeclare(referenced, "Pref", "constant POINT"));
  KiNodeSetPnt(referenced, "Pref", kCentre.x, kCentre.y, kCentre.z);
  const float inside = (kNoiseInside + 1) / 2;
  const struct {
    const char* space;
    KtNode* object;
    float out;
  } kCases[] = {
      {"world", nullptr, 0.375f},   {"object", nullptr, inside}, {"object", referenced, inside},
      {"Pref", referenced, 0.375f}, {"Pref", plain, inside},     {"Pref", nullptr, inside},
  };
  for (const auto& c : kCases) {
    KtNode* node = KiNode("noise");
    KiNodeSetStr(node, "coord_space", c.space);
    EXPECT_NEAR(Shade(node, kInside, kCentre, c.object), c.out, 5e-6f) << c.space;
  }
}

// Linked inputs are evaluated at each shading point; the output of the sources does not leak
// into the noise's own.
TEST_F(NoiseShaderTest, LinkedInputsAreReadAtTheShadingPoint) {
  KtNode* node = Noise();
  KtNode* amplitude = Constant("constant_flt", 0.5f, 0, 0);
  KtNode* offset = Constant("constant_rgb", 0.5f, 0.5f, 0.5f);
  KtNode* scale = Constant("constant_rgb", 0, 0, 0);
  ASSERT_TRUE(KiNodeLink(amplitude, "amplitude", node));
  ASSERT_TRUE(KiNodeLink(offset, "offset", node));
  ASSERT_TRUE(KiNodeLink(scale, "scale", node));
  EXPECT_NEAR(Shade(node, kInside), 0.1875f, 1e-6f);
  // The sources' values are read again at every evaluation.
  KiNodeSetRGBA(amplitude, "value", 1, 0, 0, 0);
  KiNodeSetRGBA(scale, "value", 1, 1, 1, 0);
  KiNodeSetRGBA(offset, "value", 0, 0, 0, 0);
  EXPECT_NEAR(Shade(node, kInside), (kNoiseInside + 1) / 2, 5e-6f);
  EXPECT_EQ(Runs().count, 6);
  // Only a link can bring a NaN amplitude: the product clamps to -1 and the amplitude counts
  // as 1, so the output is 0.
  KiNodeUnlink(node, "scale");
  KiNodeUnlink(node, "offset");
  Runs().poison_channel = 0;
  EXPECT_EQ(Shade(node, kInside), 0.0f);
}

// Without its block, as after a failed allocation, the node leaves the output alone.
TEST_F(NoiseShaderTest, WithoutItsBlockTheOutputIsLeftAlone) {
  KtNode* node = Noise();
  UpdateNode(node);
  node->getNodeEntry()->cmethods->finish(node);
  KiNodeSetLocalData(node, nullptr);
  EXPECT_EQ(Shade(node, kCentre), kSentinel);
}

// Through a render: noise feeding a flat floor, at the point below the camera.
class NoiseFloor : public ShaderFloor {};

TEST_F(NoiseFloor, ColoursAFloorThroughALink) {
  const std::string pref =
      " declare Pref varying POINT Pref 4 1 POINT -46.86 2 7  53.14 2 7  53.14 102 7  -46.86 102 7";
  const std::string vlist = "-50 60 0  shader";
  const struct {
    const char* noise;
    bool with_pref;
    float out;
  } kCases[] = {
      {"noise { name tex offset 0.5 0.5 0.5 }", false, 0.375f},
      {"noise { name tex coord_space \"Pref\" }", true, (kNoiseInside + 1) / 2},
      {"noise { name tex coord_space \"Pref\" offset 0.5 0.5 0.5 }", false, 0.375f},
  };
  for (const auto& c : kCases) {
    floor_ = kWhiteFloor;
    if (c.with_pref) floor_.replace(floor_.find(vlist), vlist.size(), "-50 60 0" + pref + "  shader");
    const KtRGB color =
        Floor(std::string("flat { name white }\n") + c.noise, "", [] { Link("tex", "color", "white"); });
    EXPECT_NEAR(color.r, c.out, 2e-3f) << c.noise;
    EXPECT_NEAR(color.b, c.out, 2e-3f) << c.noise;
  }
}

}  // namespace
}  // namespace kivrel::testing
