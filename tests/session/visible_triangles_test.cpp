// The visible triangles of the statistics report: what rays can see below the scene root,
// counted with every instance and hidden meshes left out, for a mesh kind installed as a
// plug-in's would be.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ki.h"
#include "scene/universe.h"
#include "session/stats_report.h"
#include "shapes/shape_common.h"

namespace kivrel::testing {
namespace {

struct TestMeshValues {
  KtShapeValueHead head;
  int32_t triangles;
};

void MeshParameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamInt(params, offsetof(TestMeshValues, triangles), "triangles", 0);
  DeclareShapeTypeMetadata(mds, int(sizeof(TestMeshValues)));
}
void MeshInitialize(KtNode* node, void*) { ShapeCommonInit(node, KI_SHAPE_POLYMESH, nullptr, 0, 0, 0); }
void NoGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector*, KtVector*,
                KtVector*, KtVector*, uint8_t, float, HitData*) {}
void UnitBounds(const KtNode*, KtBBox* out, uint32_t) { *out = {{0, 0, 0}, {1, 1, 1}}; }
void NoUv(const KtNode*, uint32_t, float*, float*, float, float, HitData*) {}
void* NoUserData(const KtNode*, uint32_t, MemPool*, float, float) { return nullptr; }
Accel* NoAccel(KtNode*, uint8_t) { return nullptr; }
uint64_t Triangles(const KtNode* node) { return uint64_t(ShapeValues<TestMeshValues>(node)->triangles); }

KtShapeMethods MeshMethods() {
  KtShapeMethods m = {NoGeometry, UnitBounds, NoUv, NoUserData, NoAccel};
  m.triangleCount = Triangles;
  return m;
}

class VisibleTrianglesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    static const KtShapeMethods shape = MeshMethods();
    static const KtCommonMethods common = {MeshParameters, MeshInitialize, ShapeCommonUpdateMethod,
                                           ShapeRecordRelease};
    static const KtNodeMethods methods = {&common, &shape};
    KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "test_mesh", nullptr, &methods, nullptr);
  }
  void TearDown() override { KiEnd(); }

  static KtNode* Mesh(int triangles, bool visible = true) {
    KtNode* mesh = KiNode("test_mesh");
    KiNodeSetInt(mesh, "triangles", triangles);
    if (!visible) KiNodeSetByte(mesh, "visibility", 0);
    return mesh;
  }
  // An instance takes its target's visibility unless it sets its own, as these do.
  static KtNode* Instance(KtNode* of, bool visible = true) {
    KtNode* instance = KiNode("ginstance");
    KiNodeSetPtr(instance, "node", of);
    KiNodeSetByte(instance, "visibility", visible ? 255 : 0);
    return instance;
  }
  static uint64_t Visible() {
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    return CountVisibleTriangles(TheUniverse()->root);
  }
};

TEST_F(VisibleTrianglesTest, EveryVisibleReferenceCountsItsObject) {
  KtNode* seen = Mesh(100);
  KtNode* hidden = Mesh(10, false);
  Mesh(7, false);
  Instance(hidden);                 // a hidden source shows through a visible instance
  Instance(seen);                   // a second view of the same mesh
  Instance(seen, false);            // an instance no ray sees
  Instance(Instance(seen, false));  // an instance of an instance reaches the mesh
  EXPECT_EQ(Visible(), 100u + 10u + 100u + 100u);
}

TEST_F(VisibleTrianglesTest, AnEmptyOrHiddenSceneShowsNone) {
  EXPECT_EQ(Visible(), 0u);
  KiEnd();
  SetUp();
  Mesh(5, false);
  EXPECT_EQ(Visible(), 0u);
}

}  // namespace
}  // namespace kivrel::testing
