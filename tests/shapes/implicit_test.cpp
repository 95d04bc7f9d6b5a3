// Implicit surfaces met by rays through the scene root: the level of a distance field found by
// both solvers, its normal, and the fields that cannot be run.
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "ki/shader.h"
#include "ki/shader_globals.h"
#include "shapes/shape_scene.h"

namespace kivrel::testing {
namespace {

// "distance_field": the distance from the object-space point to the origin, less "radius".
std::atomic<int> g_evaluations{0};

void DistanceParams(KtList* params, KtMetaDataStore*) { KiNodeParamFlt(params, -1, "radius", 0.4f); }
void DistanceEvaluate(KtNode* node, KtShaderGlobals* sg) {
  ++g_evaluations;
  const KtPoint& p = sg->object_point;
  sg->out.FLT = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z) - KiNodeGetFlt(node, "radius");
}
const KtCommonMethods kDistanceCommon = {DistanceParams, nullptr, nullptr, nullptr};
const KtShaderMethods kDistanceShader = {DistanceEvaluate};
const KtNodeMethods kDistanceMethods = {&kDistanceCommon, &kDistanceShader};

class ImplicitSurface : public ShapeScene {
 protected:
  void SetUp() override {
    ShapeScene::SetUp();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "distance_field", nullptr, &kDistanceMethods, nullptr);
    field_ = KiNode("distance_field");
  }

  KtNode* Implicit(const char* solver, unsigned samples = 10) {
    KtNode* node = KiNode("implicit");
    KiNodeSetPtr(node, "field", field_);
    KiNodeSetStr(node, "solver", solver);
    KiNodeSetUInt(node, "samples", samples);
    return node;
  }

  KtNode* field_ = nullptr;
};

TEST_F(ImplicitSurface, LevelSetMeetsTheSphereOfTheField) {
  const struct {
    KtPoint from;
    KtVector dir;
    float threshold, t;
  } kCases[] = {
      {{-5, 0, 0}, {1, 0, 0}, 0, 4.6f},
      {{0, 5, 0}, {0, -1, 0}, 0, 4.6f},
      {{-5, 0, 0}, {1, 0, 0}, -0.2f, 4.8f},  // threshold -0.2: radius 0.2
  };
  for (const auto& c : kCases) {
    KtNode* node = Implicit("levelset");
    KiNodeSetFlt(node, "threshold", c.threshold);
    Prepare();
    const Hit h = Trace(c.from, c.dir);
    ASSERT_TRUE(h.hit) << c.t;
    EXPECT_NEAR(h.t, c.t, 1e-4) << c.t;
    const float len = std::sqrt(c.dir.x * c.dir.x + c.dir.y * c.dir.y + c.dir.z * c.dir.z);
    EXPECT_NEAR(h.normal.x, -c.dir.x / len, 1e-3);
    EXPECT_NEAR(h.normal.y, -c.dir.y / len, 1e-3);
    EXPECT_NEAR(h.normal.z, -c.dir.z / len, 1e-3);
    KiNodeDestroy(node);
  }
}

// The uniform march records the last sample on the starting side: never late, and early by
// less than one step of (box width) / samples.
TEST_F(ImplicitSurface, UniformIsAtMostOneStepEarly) {
  for (unsigned samples : {7u, 10u, 33u, 200u}) {
    KtNode* node = Implicit("uniform", samples);
    Prepare();
    const Hit h = Trace({-5, 0, 0}, {1, 0, 0});
    ASSERT_TRUE(h.hit) << samples;
    const float step = 1.0f / float(samples);
    EXPECT_LE(h.t, 4.6f + 1e-5f) << samples;
    EXPECT_GE(h.t, 4.6f - step - 1e-5f) << samples;
    KiNodeDestroy(node);
  }
}

TEST_F(ImplicitSurface, RaysThatFindNoSurface) {
  const struct {
    const char* what;
    const char* solver;
    unsigned samples;
    KtPoint from;
    KtVector dir;
  } kCases[] = {
      {"misses the sphere inside the box", "levelset", 10, {-5, 0.45f, 0.45f}, {1, 0, 0}},
      {"misses the box", "uniform", 10, {-5, 2, 0}, {1, 0, 0}},
      {"no samples: only the entry is looked at", "uniform", 0, {-5, 0, 0}, {1, 0, 0}},
      // Negative at the ray's start inside the box: the hit lies before the ray's minimum.
      {"starts inside the field", "levelset", 10, {0, 0, 0}, {1, 0, 0}},
  };
  for (const auto& c : kCases) {
    KtNode* node = Implicit(c.solver, c.samples);
    Prepare();
    EXPECT_FALSE(Trace(c.from, c.dir).hit) << c.what;
    KiNodeDestroy(node);
  }
}

TEST_F(ImplicitSurface, AFieldThatIsNoShaderIsNeverRun) {
  KtNode* unset = KiNode("implicit");
  Prepare();
  EXPECT_FALSE(Trace({-5, 0, 0}, {1, 0, 0}).hit);
  KiNodeDestroy(unset);

  KtNode* other = KiNode("sphere");
  SetTranslation(other, 0, 10, 0);
  KtNode* node = KiNode("implicit");
  KiNodeSetPtr(node, "field", other);
  Prepare();
  g_evaluations = 0;
  EXPECT_FALSE(Trace({-5, 0, 0}, {1, 0, 0}).hit);
  EXPECT_EQ(g_evaluations.load(), 0);
}

// A ray that crosses the box without meeting the surface costs one evaluation a sample.
TEST_F(ImplicitSurface, UniformMissCostsOneEvaluationASample) {
  Implicit("uniform", 10);
  Prepare();
  g_evaluations = 0;
  EXPECT_FALSE(Trace({-5, 0.45f, 0.45f}, {1, 0, 0}).hit);
  EXPECT_GE(g_evaluations.load(), 10);
  EXPECT_LE(g_evaluations.load(), 11);
}

std::vector<std::string> g_warnings;
void KeepWarning(uint32_t, int severity, const char* text, int) {
  if (severity == KI_SEVERITY_WARNING) g_warnings.emplace_back(text);
}

// "samples" is unsigned, so a count past 2^31 marches as a large one. A march takes at most 2^24
// steps, finer than which its single-precision point stops moving, and the update says so with
// the count as set. The surface lies 1e-4 past the box's entry, so the march ends after as many
// steps as that distance holds.
TEST_F(ImplicitSurface, AHugeSampleCountIsCappedWithAWarning) {
  KiMsgSetCallback(KeepWarning);
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  KiNodeSetFlt(field_, "radius", 0.4999f);
  const struct {
    unsigned samples;
    const char* warning;
  } kCases[] = {
      {3000000000u,
       "blob: implicit \"samples\" 3000000000 is more than a march can resolve -- using 16777216"},
      {4294967295u,
       "blob: implicit \"samples\" 4294967295 is more than a march can resolve -- using 16777216"},
      {16777216u, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.samples);
    g_warnings.clear();
    KtNode* node = Implicit("uniform", c.samples);
    KiNodeSetStr(node, "name", "blob");
    Prepare();
    EXPECT_EQ(g_warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    g_evaluations = 0;
    const Hit h = Trace({-5, 0, 0}, {1, 0, 0});
    ASSERT_TRUE(h.hit);
    const float step = 1.0f / 16777216;
    EXPECT_LE(h.t, 4.5001f + 1e-6f);
    EXPECT_GE(h.t, 4.5001f - step - 1e-6f);
    EXPECT_LE(g_evaluations.load(), 1e-4 / step + 6) << "the march, and four for the normal";
    KiNodeDestroy(node);
  }
  KiMsgSetCallback(nullptr);
}

// The light loop searches "light_group" by bisection, so the update must sort it.
TEST_F(ImplicitSurface, UpdateSortsTheGroupLists) {
  KtNode* node = Implicit("levelset");
  KtNode* a = KiNode("distance_field");
  KtNode* b = KiNode("distance_field");
  KtNode* hi = a < b ? b : a;
  KtNode* lo = a < b ? a : b;
  KiNodeSetArray(node, "light_group", KiArray(3, 1, KI_TYPE_NODE, hi, lo, hi));
  Prepare();
  const KtArray* group = KiNodeGetArray(node, "light_group");
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->nelements, 2u);
  EXPECT_EQ(static_cast<KtNode* const*>(group->data)[0], lo);
  EXPECT_EQ(static_cast<KtNode* const*>(group->data)[1], hi);
  EXPECT_TRUE(Trace({-5, 0, 0}, {1, 0, 0}).hit);
}

}  // namespace
}  // namespace kivrel::testing
