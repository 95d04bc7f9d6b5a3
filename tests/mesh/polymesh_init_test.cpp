// Initialisation of polygon meshes: what is accepted, what is refused with which message,
// and what the record holds afterwards.
#include "mesh/mesh_fixture.h"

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

}  // namespace
}  // namespace kivrel::testing
