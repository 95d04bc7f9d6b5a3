// Objects that share geometry: an instance borrows its target's accelerator, and a mesh may
// let a shadow ray pass through the faces next to the one it leaves.
#include <gtest/gtest.h>

#include "trace_scene.h"

namespace kivrel::testing {
namespace {

class SharedGeometryTest : public TraceScene {};

TEST_F(SharedGeometryTest, AnInstanceBorrowsItsTargetsAcceleratorAndMakesNone) {
  KtNode* target = Plane(0, {1, 1, 1});
  KtNode* instance = Plane(1, {1, 1, 1});
  instance->instance_source = reinterpret_cast<uintptr_t>(target);
  instance->state.store(uint8_t(NodeState::kInitialized));
  g_plane_accels = 0;
  GetOrCreateAccel(instance, 0);
  EXPECT_EQ(g_plane_accels, 1);
  ASSERT_NE(Record(target)->accel, nullptr);
  EXPECT_EQ(Record(instance)->accel, Record(target)->accel);
  Record(instance)->accel = nullptr;  // borrowed: the target's record deletes it
  instance->instance_source = 0;
}

// Faces of one quad (primitives 2k and 2k + 1) let each other's shadow rays pass.
bool SameQuad(const KtNode*, uint32_t origin_prim, uint32_t prim) { return (origin_prim ^ prim) <= 1; }

TEST_F(SharedGeometryTest, TheTerminatorRuleAppliesToShadowRaysTowardALightFromTheSameObject) {
  static KtShapeMethods mesh = kPlaneMethods;
  mesh.selfShadowPasses = SameQuad;
  static const KtCommonMethods common = {SizeOfShapeHead, nullptr, nullptr, nullptr};
  static const KtNodeMethods methods = {&common, &mesh};
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "test_mesh", nullptr, &methods, nullptr);
  KtNode* node = KiNode("test_mesh");
  KtNode* other_parent = KiNode("test_mesh");
  KtNode* light = KiNode("test_paint");

  const ObjectRef origin{node, nullptr, 0, 0, SamplePool()};
  KtNode* chain[1] = {other_parent};
  const struct {
    const char* what;
    bool fix;
    KtNode* light;
    uint32_t prim;
    bool instanced;
    uint32_t kept;
  } kCases[] = {
      {"the other face of the quad", true, light, 5, false, 0},
      {"a face of another quad", true, light, 6, false, 1},
      {"the option off", false, light, 5, false, 1},
      {"no light", true, nullptr, 5, false, 1},
      {"another instance of the mesh", true, light, 5, true, 1},
  };
  for (const auto& c : kCases) {
    Options().shadow_terminator_fix = c.fix;
    IsectRay ray;
    ray.dir = {0, 0, 1};
    ray.type = KI_RAY_SHADOW;
    ray.light = c.light;
    ray.origin_ref = &origin;
    ray.self_prim = 4;
    HitList* list = HitListCreate(SamplePool(), 2, 1e30f, false);
    ObjectRef hit = c.instanced ? ObjectRef{node, chain, 1, 0, SamplePool()} : origin;
    RecordSurfaceHit(list, &ray, &hit, c.prim, 1, 0, 0);
    EXPECT_EQ(list->count, c.kept) << c.what;
  }
}

}  // namespace
}  // namespace kivrel::testing
