// Triangle preparation: the numbering of mixed and uniform meshes, the data that follows its
// faces, the tables that the triangle lookups read, quad diagonals, hidden faces and aborts.
#include <cmath>
#include <set>
#include <string>

#include "core/runtime.h"
#include "mesh/unprepared_mesh.h"

namespace kivrel::testing {
namespace {

// A regular polygon of n corners around (cx, 0, 0).
std::vector<KtPoint> Regular(uint32_t n, float cx, float r = 1.0f) {
  // Corners run counter-clockwise from (cx + r, 0), which gives each triangle of a fan a positive
  // area. Angles are computed in double and rounded to float at the end.
  std::vector<KtPoint> p;
  for (uint32_t k = 0; k < n; ++k) {
    const double a = 2 * M_PI * k / n;
    p.push_back({cx + r * float(std::cos(a)), r * float(std::sin(a)), 0.0f});
  }
  return p;
}

// Signed area in the xy plane, z ignored: positive for counter-clockwise corners, negative for
// clockwise ones. The corners (0,0), (1,0), (0,1) give 0.5.
double TriangleArea(const KtPoint& a, const KtPoint& b, const KtPoint& c) {
  return ((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x)) / 2;
}

// The polygon is n triangles with their tips at the centre and an angle of 2 pi / n there. For n =
// 4 and r = 1 that is 4 * 1 / 2 = 2.
double RegularArea(uint32_t n, double r = 1.0) { return n * r * r * std::sin(2 * M_PI / n) / 2; }

// The summed area of the triangles of every face, by the numbering's own lookups.
std::vector<double> AreaPerFace(const PolyMesh* m) {
  // The result is indexed by the mesh's current face order, which after preparation may differ
  // from the order given. Because the areas are signed, a triangle that is turned over lowers the
  // sum.
  std::vector<double> area(m->num_polygons);
  for (uint32_t t = 0; t < m->num_triangles; ++t) {
    uint32_t c[3];
    PolyMeshTriangleCorners(m, t, c);
    const KtPoint* p = m->vlist;
    area[PolyMeshTriangleFace(m, t)] +=
        TriangleArea(p[m->vidxs->get(c[0])], p[m->vidxs->get(c[1])], p[m->vidxs->get(c[2])]);
  }
  return area;
}

class PrepareTriangles : public UnpreparedMeshTest {
 protected:
  void BuildMixed(std::vector<uint32_t>* sizes);
};

// Faces given as triangle, quad, hexagon, quad; every face has vertices of its own.
void PrepareTriangles::BuildMixed(std::vector<uint32_t>* sizes) {
  *sizes = {3, 4, 6, 4};
  // Seventeen corners in all, with unit polygons centred 10 apart so that no two faces touch.
  std::vector<KtPoint> points;
  for (size_t f = 0; f < sizes->size(); ++f)
    for (const KtPoint& p : Regular((*sizes)[f], 10.0f * float(f))) points.push_back(p);
  std::vector<uint32_t> vidxs(points.size());
  // Corner i uses vertex i. After the faces are reordered, the vertex found at a corner therefore
  // tells which input corner was moved there; the checks below depend on it.
  for (uint32_t i = 0; i < vidxs.size(); ++i) vidxs[i] = i;
  Build(*sizes, vidxs, points);
}

TEST_F(PrepareTriangles, MixedMeshIsNumberedQuadsTrianglesPolygonsAndItsDataFollows) {
  std::vector<uint32_t> sizes;
  BuildMixed(&sizes);
  // Each face gets a value that names it, 10 plus its given number, and num_shaders is 14 so that
  // the largest, 13, is still in range.
  mesh_->shidxs = HeapCopy(std::vector<uint8_t>{10, 11, 12, 13});
  mesh_->num_shaders = 14;
  std::vector<uint32_t> per_corner(17);
  for (uint32_t c = 0; c < 17; ++c) per_corner[c] = 100 + c;
  IndexedData(per_corner);

  PolyMeshPrepareTriangles(node_);

  const PolyMesh* m = mesh_;
  EXPECT_EQ(m->prep_state, kMeshTriangulated);
  EXPECT_EQ(m->nsides, nullptr);
  EXPECT_EQ(m->face_size, 0);
  // Two quads make triangles 0 to 3, the lone triangle is number 4, and the hexagon adds 6 - 2 = 4
  // more from number 5, which gives 9.
  EXPECT_EQ(m->num_quads, 2u);
  EXPECT_EQ(m->first_tri_triangle, 4u);
  EXPECT_EQ(m->first_ngon_triangle, 5u);
  EXPECT_EQ(m->num_triangles, 9u);
  // Entry f is the given number of the face now at f. Quads 1 and 3 keep their relative order,
  // then come triangle 0 and hexagon 2.
  EXPECT_EQ(Values(m->uniform_idxs), (std::vector<uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(std::vector<uint8_t>(m->shidxs, m->shidxs + 4), (std::vector<uint8_t>{11, 13, 10, 12}));
  // The triangles of each face as given: triangle 4, quad 0-1, hexagon 5-8, quad 2-3.
  const uint32_t kGivenFace[9] = {1, 1, 3, 3, 0, 2, 2, 2, 2};
  // Running sums of the sizes 3, 4, 6, 4: where the vertices of each given face begin.
  const uint32_t kFirstVertex[4] = {0, 3, 7, 13};
  for (uint32_t t = 0; t < 9; ++t) {
    // The triangle lookup answers with the new face number, and uniform_idxs takes that back to
    // the face as given.
    const uint32_t given = m->uniform_idxs->get(PolyMeshTriangleFace(m, t));
    EXPECT_EQ(given, kGivenFace[t]) << t;
    uint32_t c[3];
    PolyMeshTriangleCorners(m, t, c);
    for (uint32_t v : c) {
      EXPECT_GE(m->vidxs->get(v), kFirstVertex[given]) << t;
      EXPECT_LT(m->vidxs->get(v), kFirstVertex[given] + sizes[given]) << t;
    }
  }
  // Each corner keeps its indexed value: corner c of the input had vertex c.
  const std::vector<uint32_t> idx = Read(KiNodeGetArray(node_, "idxidxs"));
  // The loop below reads 17 entries, so a shorter array has to stop the test here.
  ASSERT_EQ(idx.size(), 17u);
  for (uint32_t i = 0; i < 17; ++i) EXPECT_EQ(idx[i], 100 + m->vidxs->get(i)) << i;
  // The hexagon's table entries name its corner offset and face.
  EXPECT_EQ(m->tri_corners_mode, 2);
  // The hexagon's corners start after 2 * 4 + 3 = 11 others, and it is face 3 in the new order.
  // Each of its four triangles repeats both values.
  EXPECT_EQ(Values(m->ngon_tri_base), (std::vector<uint32_t>(4, 11)));
  EXPECT_EQ(Values(m->ngon_tri_face), (std::vector<uint32_t>(4, 3)));
  const std::vector<double> area = AreaPerFace(m);
  for (uint32_t f = 0; f < 4; ++f)
    EXPECT_NEAR(area[f], RegularArea(sizes[m->uniform_idxs->get(f)]), 1e-5) << f;
}

TEST_F(PrepareTriangles, UniformMeshesAndTheirTables) {
  const struct {
    uint32_t corners, faces;
    uint16_t face_size;
    uint32_t quads;
    // Meshes of five or more corners per face consist of polygons from triangle 0 on. For
    // triangles and quads both starts lie at the end, so three quads expect 6 and no triangle lies
    // beyond.
    bool starts_at_zero;  // first_tri_triangle and first_ngon_triangle
    uint8_t mode;
  } kCases[] = {
      {3, 2, 3, 0, false, 0},  {4, 3, 4, 3, false, 0},    {5, 2, 5, 0, true, 2},
      {17, 2, 17, 0, true, 3}, {300, 2, 300, 0, true, 4},
  };
  for (const auto& c : kCases) {
    // All rounds share one record, so what the previous round built is released before Build()
    // fills it again.
    PolyMeshRelease(mesh_);
    std::vector<KtPoint> points;
    std::vector<uint32_t> vidxs;
    for (uint32_t f = 0; f < c.faces; ++f)
      for (const KtPoint& p : Regular(c.corners, 3.0f * float(f))) {
        vidxs.push_back(uint32_t(points.size()));
        points.push_back(p);
      }
    Build(std::vector<uint32_t>(c.faces, c.corners), vidxs, points);
    PolyMeshPrepareTriangles(node_);
    const PolyMesh* m = mesh_;
    const std::string what = std::to_string(c.corners) + " corners";
    EXPECT_EQ(m->face_size, c.face_size) << what;
    EXPECT_EQ(m->num_triangles, c.faces * (c.corners - 2)) << what;
    EXPECT_EQ(m->num_quads, c.quads) << what;
    const uint32_t start = c.starts_at_zero ? 0 : m->num_triangles;
    EXPECT_EQ(m->first_tri_triangle, start) << what;
    EXPECT_EQ(m->first_ngon_triangle, start) << what;
    // The mode follows the highest corner number in a face: 4 for a pentagon fits in four bits, 16
    // needs a byte, and 299 needs two.
    EXPECT_EQ(m->tri_corners_mode, c.mode) << what;
    EXPECT_EQ(m->tri_corners != nullptr, c.mode != 0) << what;
    // With one size there is nothing to sort, so the indices must come back unchanged.
    EXPECT_EQ(Values(m->vidxs), vidxs) << what << ": the face order stays";
    for (double a : AreaPerFace(m)) EXPECT_NEAR(a, RegularArea(c.corners), 1e-4) << what;
  }
}

TEST_F(PrepareTriangles, ConcaveQuadTurnsItsReflexCornerToTheFront) {
  // Quad 0 is a dart whose corner 1 is reflex; quad 1 is a square.
  Build({4, 4}, {0, 1, 2, 3, 4, 5, 6, 7},
        {{-2, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 3, 0}, {5, 0, 0}, {6, 0, 0}, {6, 1, 0}, {5, 1, 0}});
  // The indices reach 17, hence 18 points; their positions do not matter, since only the order of
  // the indices is checked.
  UVs({10, 11, 12, 13, 14, 15, 16, 17}, std::vector<KtPoint2>(18, KtPoint2{0, 0}));
  IndexedData({100, 101, 102, 103, 104, 105, 106, 107});
  // Normal indices that view the vertex indices' data turn with them, not a second time.
  PackedIdxArray* view = NewPackedIdxArray(mesh_->vidxs->packing);
  view->data = mesh_->vidxs->data;
  view->count = mesh_->vidxs->count;
  view->packing = mesh_->vidxs->packing;
  view->borrowed = true;
  mesh_->nidxs = view;
  mesh_->num_normals = mesh_->num_vertices;

  PolyMeshPrepareTriangles(node_);

  // The dart moves on by one corner, from 0, 1, 2, 3 to 1, 2, 3, 0, and the convex square is left
  // alone. UVs and indexed user data must turn by the same step or they would belong to other
  // corners.
  EXPECT_EQ(Values(mesh_->vidxs), (std::vector<uint32_t>{1, 2, 3, 0, 4, 5, 6, 7}));
  EXPECT_EQ(Values(mesh_->nidxs), Values(mesh_->vidxs));
  EXPECT_EQ(Values(mesh_->uvidxs), (std::vector<uint32_t>{11, 12, 13, 10, 14, 15, 16, 17}));
  EXPECT_EQ(Read(KiNodeGetArray(node_, "idxidxs")),
            (std::vector<uint32_t>{101, 102, 103, 100, 104, 105, 106, 107}));
  // The user data was itself turned, so no map back to the given corners is needed.
  EXPECT_EQ(mesh_->source_corners, nullptr);
  // Both triangles of the dart now lie inside it.
  const std::vector<double> area = AreaPerFace(mesh_);
  // The signed sum is 4 with either diagonal: cut from the old first corner it would be -2 + 6,
  // and now it is 2 + 2. Only the sign test per triangle below tells the two apart.
  EXPECT_NEAR(area[0], 4.0, 1e-6);
  uint32_t c[3];
  // Quad 0 owns triangles 0 and 1.
  for (uint32_t t = 0; t < 2; ++t) {
    PolyMeshTriangleCorners(mesh_, t, c);
    const KtPoint* p = mesh_->vlist;
    EXPECT_GT(
        TriangleArea(p[mesh_->vidxs->get(c[0])], p[mesh_->vidxs->get(c[1])], p[mesh_->vidxs->get(c[2])]), 0);
  }
}

TEST_F(PrepareTriangles, ARotationKeepsTheSceneAsGivenWhenAsked) {
  g_options->preserve_scene_data = true;
  Build({4}, {0, 1, 2, 3}, {{-2, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 3, 0}});
  IndexedData({100, 101, 102, 103});
  PolyMeshPrepareTriangles(node_);
  EXPECT_EQ(Values(mesh_->vidxs), (std::vector<uint32_t>{1, 2, 3, 0}));
  EXPECT_EQ(Read(KiNodeGetArray(node_, "idxidxs")), (std::vector<uint32_t>{100, 101, 102, 103}));
  // The user array keeps its order while the mesh's indices turn, so this map links them: corner 0
  // now reads given corner 1, whose value is 101.
  EXPECT_EQ(Values(mesh_->source_corners), (std::vector<uint32_t>{1, 2, 3, 0}));
}

TEST_F(PrepareTriangles, FaceVisibility) {
  const std::vector<KtPoint> points = Regular(3, 0);
  const struct {
    const char* declaration;
    uint8_t type;
    // Flags as bytes, because a std::vector<bool> has no plain array to pass on. The FLOAT case
    // leaves this empty and supplies its own zeros.
    std::vector<uint8_t> visible;
    // The given number of each of the three faces before preparation. In the second case face 1 is
    // already gone; flag 2 then hides the middle face and leaves 0 and 3. Flags read by current
    // position would leave 0 and 2.
    std::vector<uint32_t> uniform_before;
    std::vector<uint32_t> uniform_after;  // empty: the mesh is released
    const char* warning;
  } kCases[] = {
      {"uniform BOOL", KI_TYPE_BOOLEAN, {1, 0, 1}, {0, 1, 2}, {0, 2}, nullptr},
      // After an earlier removal uniform data is still addressed by the faces as given.
      {"uniform BOOL", KI_TYPE_BOOLEAN, {1, 1, 0, 1}, {0, 2, 3}, {0, 3}, nullptr},
      {"uniform BOOL", KI_TYPE_BOOLEAN, {0, 0, 0}, {0, 1, 2}, {}, nullptr},
      {"uniform FLOAT",
       KI_TYPE_FLOAT,
       {},
       {0, 1, 2},
       {0, 1, 2},
       "[polymesh] m: userdata face_visibility must be of type BOOLEAN; ignoring"},
      {"varying BOOL",
       KI_TYPE_BOOLEAN,
       {0, 0, 0},
       {0, 1, 2},
       {0, 1, 2},
       "[polymesh] m: userdata face_visibility must be of uniform type; ignoring"},
  };
  for (const auto& c : kCases) {
    PolyMeshRelease(mesh_);
    // Each round declares face_visibility again on the same node, sometimes with another type, so
    // the entries of the round before are cleared first.
    for (uint32_t i = 0; i < node_->m_num_user_entries; ++i) node_->m_user_entries[i].category = 0;
    Build({3, 3, 3}, {0, 1, 2, 0, 1, 2, 0, 1, 2}, points);
    // The numbering made by Build() is replaced by the case's own, and the old array is freed
    // because the pointer to it is about to be lost.
    delete mesh_->uniform_idxs;
    mesh_->uniform_idxs = Packed(c.uniform_before);
    ASSERT_TRUE(KiNodeDeclare(node_, "face_visibility", c.declaration));
    if (c.type == KI_TYPE_FLOAT) {
      // All zeros, which would hide every face if the wrongly typed data were obeyed; the varying
      // case below relies on the same idea.
      const float values[3] = {0, 0, 0};
      KiNodeSetArray(node_, "face_visibility", KiArrayConvert(3, 1, KI_TYPE_FLOAT, values));
    } else {
      KiNodeSetArray(node_, "face_visibility",
                     KiArrayConvert(uint32_t(c.visible.size()), 1, KI_TYPE_BOOLEAN, c.visible.data()));
    }
    Forget();
    PolyMeshPrepareTriangles(node_);
    const std::string what = std::string(c.declaration) + " " + std::to_string(c.uniform_before.size());
    if (c.uniform_after.empty()) {
      // With every face hidden the mesh loses its triangles and its indices, and no warning is
      // expected at this stage.
      EXPECT_EQ(mesh_->num_triangles, 0u) << what;
      EXPECT_EQ(mesh_->vidxs, nullptr) << what;
    } else {
      EXPECT_EQ(Values(mesh_->uniform_idxs), c.uniform_after) << what;
      // Every face is a triangle, so the count of triangles equals the count of faces left.
      EXPECT_EQ(mesh_->num_triangles, c.uniform_after.size()) << what;
    }
    // Counting all lines, and not just the expected one, catches messages that no case asks for.
    EXPECT_EQ(LineCount(), c.warning ? 1u : 0u) << what;
    if (c.warning) {
      EXPECT_EQ(Warnings(c.warning), 1) << what;
    }
  }
}

TEST_F(PrepareTriangles, AnAbortedPreparationLeavesTheFacesForTheNextTry) {
  std::vector<uint32_t> sizes;
  BuildMixed(&sizes);
  // The flag is already up when the preparation starts, and it is lowered right after, or the
  // second call would be aborted as well.
  TheRuntime().render->abort_flag.store(1);
  PolyMeshPrepareTriangles(node_);
  TheRuntime().render->abort_flag.store(0);
  // The face sizes must survive, since the next attempt starts from them, and no partly built
  // lookup table may be left for a reader to find.
  EXPECT_NE(mesh_->nsides, nullptr);
  EXPECT_NE(mesh_->prep_state, kMeshTriangulated);
  EXPECT_EQ(mesh_->ngon_tri_base, nullptr);
  EXPECT_EQ(mesh_->tri_corners, nullptr);

  PolyMeshPrepareTriangles(node_);
  EXPECT_EQ(mesh_->prep_state, kMeshTriangulated);
  // The same order as for a mesh that was never interrupted. Faces that had been moved before the
  // abort would end up in another one.
  EXPECT_EQ(Values(mesh_->uniform_idxs), (std::vector<uint32_t>{1, 3, 0, 2}));
  const std::vector<uint32_t> vidxs = Values(mesh_->vidxs);
  PolyMeshPrepareTriangles(node_);  // a prepared mesh stays as it is
  EXPECT_EQ(Values(mesh_->vidxs), vidxs);
  EXPECT_EQ(mesh_->num_triangles, 9u);
}

}  // namespace
}  // namespace kivrel::testing
