// A scene of transformed and moving shapes and an instance, written after a render and loaded
// again into a fresh session, has the same bounds.
#include <unistd.h>

#include <string>

#include "shapes/shape_scene.h"

namespace kivrel::testing {
namespace {

using ShapeSceneFile = ShapeScene;

TEST_F(ShapeSceneFile, WrittenAndLoadedAgainKeepsTheBounds) {
  KtNode* sphere = KiNode("sphere");
  KiNodeSetStr(sphere, "name", "ball");
  SetTranslation(sphere, 2, 0, 0);
  KtNode* box = KiNode("box");
  KtArray* keys = KiArrayAllocate(1, 2, KI_TYPE_MATRIX);
  KtMatrix m;
  KiM4RotationZ(m, 30);
  KiArraySetMtx(keys, 0, m);
  KiM4RotationZ(m, 60);
  m[3][1] = 4;
  KiArraySetMtx(keys, 1, m);
  KiNodeSetArray(box, "matrix", keys);
  KtNode* instance = KiNode("ginstance");
  KiNodeSetPtr(instance, "node", sphere);
  SetTranslation(instance, 0, 0, -3);
  // An instance that stands at its own matrix alone must come back that way.
  KtNode* apart = KiNode("ginstance");
  KiNodeSetPtr(apart, "node", sphere);
  KiNodeSetBool(apart, "inherit_xform", false);
  SetTranslation(apart, -6, 0, 0);
  Prepare();
  const KtBBox before = Root()->parent_bounds;
  EXPECT_NEAR(before.min.z, -3.5f, 1e-5);
  EXPECT_NEAR(before.min.x, -6.5f, 1e-5);

  const std::string path = "/tmp/ki_shapes_" + std::to_string(getpid()) + ".ksf";
  ASSERT_EQ(KiKSFWrite(path.c_str(), KI_NODE_ALL, false, false), 0);
  KiEnd();
  KiBegin();
  KiMsgSetConsoleFlags(0);
  ASSERT_EQ(KiKSFLoad(path.c_str(), KI_NODE_ALL), 0);
  unlink(path.c_str());
  Prepare();
  ASSERT_NE(Root(), nullptr);
  const KtBBox after = Root()->parent_bounds;
  EXPECT_NEAR(after.min.x, before.min.x, 1e-5);
  EXPECT_NEAR(after.min.y, before.min.y, 1e-5);
  EXPECT_NEAR(after.min.z, before.min.z, 1e-5);
  EXPECT_NEAR(after.max.x, before.max.x, 1e-5);
  EXPECT_NEAR(after.max.y, before.max.y, 1e-5);
  EXPECT_NEAR(after.max.z, before.max.z, 1e-5);
}

}  // namespace
}  // namespace kivrel::testing
