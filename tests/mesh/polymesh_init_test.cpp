// Initialisation of polygon meshes: what is accepted, what is refused with which message,
// and what the record holds afterwards.
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/stats.h"
#include "mesh/polymesh_fixture.h"

namespace kivrel::testing {
namespace {

using PolyMeshInit = MeshTest;

TEST_F(PolyMeshInit, MovesAQuadAndATriangleIntoTheRecord) {
  KtNode* n = Mesh("m", UInts({4, 3}), UInts({0, 1, 2, 3, 1, 4, 2}),
                   Points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}}));
  Init(n);
  const PolyMesh* m = Rec(n);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->num_polygons, 2u);
  EXPECT_EQ(m->num_vertices, 5u);
  EXPECT_EQ(m->num_keys, 1);
  ASSERT_NE(m->vidxs, nullptr);
  EXPECT_EQ(m->vidxs->count, 7u);
  EXPECT_EQ(m->vidxs->get(5), 4u);
  EXPECT_EQ(m->nsides->get(0), 4u);
  EXPECT_EQ(m->uniform_idxs->get(1), 1u);
  EXPECT_EQ(m->vlist[4].x, 2.0f);
  EXPECT_EQ(KiNodeGetArray(n, "vlist"), nullptr);
  EXPECT_EQ(KiNodeGetArray(n, "vidxs"), nullptr);
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(PolyMeshInit, TriangleListsGetFaceSizes) {
  KtNode* n =
      Mesh("tris", nullptr, UInts({0, 1, 2, 2, 1, 3}), Points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
  Init(n);
  ASSERT_NE(Rec(n), nullptr);
  EXPECT_EQ(Rec(n)->num_polygons, 2u);
  KtNode* seven = Mesh("seven", nullptr, UInts({0, 1, 2, 2, 1, 3, 0}),
                       Points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
  Init(seven);
  EXPECT_EQ(Rec(seven), nullptr);
  EXPECT_EQ(Warnings("[polymesh] seven: empty polymesh node"), 1);
}

// A face of two corners goes, a sliver triangle stays; both count as degenerate. An unused
// vertex and a zero normal are reported in the debug log.
TEST_F(PolyMeshInit, DegenerateFacesAndUnusedData) {
  KtNode* n = Mesh("odd", UInts({4, 3, 2}), UInts({0, 1, 2, 3, 0, 4, 1, 2, 3}),
                   Points({{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {1, 0, 0}, {5, 5, 5}}));
  const KtVector normals[2] = {{0, 0, 1}, {0, 0, 0}};
  KiNodeSetArray(n, "nlist", KiArrayConvert(2, 1, KI_TYPE_VECTOR, normals));
  KiNodeSetArray(n, "nidxs", UInts({0, 0, 0, 0, 1, 0, 0, 0, 0}));
  KiNodeSetBool(n, "smoothing", true);
  ThreadStats* before = SumAllThreadStats();
  Init(n);
  ThreadStats* after = SumAllThreadStats();
  const PolyMesh* m = Rec(n);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->num_polygons, 2u);
  EXPECT_EQ(m->nsides->get(1), 3u);
  EXPECT_EQ(m->vidxs->count, 7u);
  EXPECT_EQ(after->degenerate_faces - before->degenerate_faces, 2u);
  EXPECT_EQ(Warnings("[polymesh] odd: mesh has 1 free-floating vertex"), 1);
  EXPECT_EQ(Warnings("[polymesh] odd: mesh references 1 zero-length vertex normals"), 1);
  ThreadStats::destroy(before);
  ThreadStats::destroy(after);
}

// User normals stay only on a smooth mesh.
TEST_F(PolyMeshInit, NormalsNeedSmoothing) {
  for (bool smooth : {false, true}) {
    KtNode* n = Mesh("n", UInts({4}), UInts({0, 1, 2, 3}), Points(Grid(1, 1)));
    const KtVector up = {0, 0, 1};
    KiNodeSetArray(n, "nlist", KiArrayConvert(1, 1, KI_TYPE_VECTOR, &up));
    KiNodeSetArray(n, "nidxs", UInts({0, 0, 0, 0}));
    KiNodeSetBool(n, "smoothing", smooth);
    Init(n);
    EXPECT_EQ(Rec(n)->num_normals, smooth ? 1u : 0u);
    EXPECT_EQ(Rec(n)->nidxs != nullptr, smooth);
    KiNodeDestroy(n);
  }
  EXPECT_EQ(LineCount(), 0u);
}

std::string Scratch(const char* name) { return "/tmp/ki_mesh_" + std::to_string(getpid()) + "_" + name; }

bool LoadText(const std::string& text) {
  const std::string path = Scratch("in.ksf");
  std::ofstream(path) << text;
  const bool ok = KiKSFLoad(path.c_str(), KI_NODE_ALL) == 0;
  unlink(path.c_str());
  return ok;
}

// A quad, a triangle and a face of two corners with their normals, in a scene file.
constexpr const char* kScene = R"(
polymesh {
 name m
 nsides 3 1 UINT 4 3 2
 vidxs 9 1 UINT 0 1 2 3 1 4 2 0 1
 nidxs 9 1 UINT 0 0 0 0 0 0 0 0 0
 nlist 1 1 VECTOR 0 0 1
 vlist 5 1 POINT 0 0 0 1 0 0 1 1 0 0 1 0 2 0 0
}
)";

// With "preserve_scene_data" a scene written after initialisation holds the mesh as it was
// given, although the record dropped a face and the normals.
TEST_F(PolyMeshInit, AScenePreservedIsWrittenAsGiven) {
  ASSERT_TRUE(LoadText(kScene));
  KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  KtNode* n = KiNodeLookUpByName("m");
  ASSERT_NE(n, nullptr);
  Init(n);
  ASSERT_NE(Rec(n), nullptr);
  EXPECT_EQ(Rec(n)->num_polygons, 2u);
  EXPECT_EQ(Rec(n)->num_normals, 0u);
  const std::string path = Scratch("out.ksf");
  ASSERT_EQ(KiKSFWrite(path.c_str(), KI_NODE_SHAPE, false, false), 0);
  KiEnd();
  KiBegin();
  ASSERT_EQ(KiKSFLoad(path.c_str(), KI_NODE_ALL), 0);
  unlink(path.c_str());
  n = KiNodeLookUpByName("m");
  ASSERT_NE(n, nullptr);
  const struct {
    const char* param;
    uint32_t count;
  } kept[] = {{"nsides", 3}, {"vidxs", 9}, {"nidxs", 9}, {"nlist", 1}, {"vlist", 5}};
  for (const auto& k : kept) {
    const KtArray* a = KiNodeGetArray(n, k.param);
    ASSERT_NE(a, nullptr) << k.param;
    EXPECT_EQ(a->nelements, k.count) << k.param;
  }
  EXPECT_EQ(KiArrayGetUInt(KiNodeGetArray(n, "vidxs"), 8), 1u);
}

}  // namespace
}  // namespace kivrel::testing
