// The user-data check of shape initialisation keeps arrays of the right count, whatever their
// element type, and disables the others.
#include "scene/log_capture.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

using ShapeUserData = LoggedTest;

TEST_F(ShapeUserData, UniformDataOfOneElementStaysOnAnAnalyticShape) {
  const struct {
    const char* declaration;
    KtArray* value;
    bool kept;
  } kCases[] = {
      {"uniform FLOAT", KiArray(1, 1, KI_TYPE_FLOAT, 2.0), true},
      {"uniform RGB", KiArray(1, 1, KI_TYPE_RGB, KtRGB{1, 2, 3}), true},
      {"uniform ARRAY INT", KiArray(1, 1, KI_TYPE_ARRAY, KiArray(2, 1, KI_TYPE_INT, 1, 2)), true},
      {"uniform FLOAT", KiArray(2, 1, KI_TYPE_FLOAT, 2.0, 3.0), false},
  };
  for (const auto& c : kCases) {
    KtNode* s = KiNode("sphere");
    KiNodeSetStr(s, "name", "s");
    ASSERT_TRUE(KiNodeDeclare(s, "f", c.declaration));
    KiNodeSetArray(s, "f", c.value);
    Forget();
    InitializeNode(s);
    EXPECT_EQ(KiNodeLookUpUserParameter(s, "f") != nullptr, c.kept) << c.declaration;
    EXPECT_EQ(Warnings("s: uniform user-data count wrong! (found 2 expected 1) -- disabling user-data 'f'"),
              c.kept ? 0 : 1);
    KiNodeDestroy(s);
  }
}

}  // namespace
}  // namespace kivrel::testing
