// Per-face and per-corner data stay with their faces through initialisation, face removal
// (a 2-corner face, then "face_visibility") and the sort of a mixed mesh of 257 faces.
#include <cmath>
#include <string>

#include "mesh/polymesh_fixture.h"
#include "mesh/triangle_lookup.h"
#include "scene/options.h"

namespace kivrel::testing {
namespace {

using FaceData = MeshTest;

// Faces are numbered 0 to 256, and 256 does not fit in eight bits. Face 100 is hidden as well,
// because 100 % 5 is 0, so 52 faces go in all and 205 remain.
constexpr uint32_t kFaces = 257, kTwoCornerFace = 100, kShaders = 7;
// Sizes repeat as 3, 4, 6, 4, which mixes triangles, quads and hexagons; face 101 has 101 % 4 = 1
// and so 4 corners.
uint32_t Corners(uint32_t f) { return f == kTwoCornerFace ? 2 : std::vector<uint32_t>{3, 4, 6, 4}[f % 4]; }
bool Visible(uint32_t f) { return f % 5 != 0; }

TEST_F(FaceData, StaysWithItsFacesAfterRemovalsAndTheSort) {
  for (bool preserve : {false, true}) {
    g_options->preserve_scene_data = preserve;
    Forget();
    std::vector<uint32_t> nsides, vidxs, first_vertex;
    std::vector<KtPoint> points;
    std::vector<uint8_t> shidxs, visible;
    for (uint32_t f = 0; f < kFaces; ++f) {
      nsides.push_back(Corners(f));
      // No two faces share a vertex, so a vertex index alone tells the face and corner it was
      // given to: face 0 owns 0 to 2, face 1 owns 3 to 6, face 2 owns 7 to 12.
      first_vertex.push_back(uint32_t(points.size()));
      for (uint32_t k = 0; k < Corners(f); ++k) {
        const double a = 2 * M_PI * k / Corners(f);
        vidxs.push_back(uint32_t(points.size()));
        points.push_back({3.0f * float(f) + float(std::cos(a)), float(std::sin(a)), 0});
      }
      shidxs.push_back(uint8_t(f % kShaders));
      visible.push_back(Visible(f));
    }
    const std::string name = preserve ? "kept" : "moved";
    KtNode* n = Mesh(name.c_str(), UIntVector(nsides), UIntVector(vidxs), Points(points));
    std::vector<KtNode*> shaders;
    for (uint32_t s = 0; s < kShaders; ++s) shaders.push_back(KiNode("flat"));
    KiNodeSetArray(n, "shader", KiArrayConvert(kShaders, 1, KI_TYPE_NODE, shaders.data()));
    KiNodeSetArray(n, "shidxs", KiArrayConvert(kFaces, 1, KI_TYPE_BYTE, shidxs.data()));
    ASSERT_TRUE(KiNodeDeclare(n, "face_visibility", "uniform BOOL"));
    KiNodeSetArray(n, "face_visibility", KiArrayConvert(kFaces, 1, KI_TYPE_BOOLEAN, visible.data()));
    ASSERT_TRUE(KiNodeDeclare(n, "idx", "indexed FLOAT"));
    const uint32_t corners = uint32_t(vidxs.size());
    std::vector<uint32_t> per_corner(corners);
    // There are 1090 corners, and 7 has no common factor with 1090, so no index occurs twice and
    // an entry read from the wrong corner cannot match by chance.
    for (uint32_t c = 0; c < corners; ++c) per_corner[c] = c * 7 % corners;
    KiNodeSetArray(n, "idx", KiArrayConvert(corners, 1, KI_TYPE_FLOAT, std::vector<float>(corners).data()));
    KiNodeSetArray(n, "idxidxs", UIntVector(per_corner));

    Init(n);
    PolyMeshPrepareTriangles(n);

    const PolyMesh* m = Rec(n);
    ASSERT_NE(m, nullptr) << name;
    ASSERT_EQ(m->prep_state, kMeshTriangulated) << name;
    // A face of c corners is cut into c - 2 triangles, so the three sizes give 1, 2 and 4.
    uint32_t faces = 0, triangles = 0;
    for (uint32_t f = 0; f < kFaces; ++f)
      if (f != kTwoCornerFace && Visible(f)) ++faces, triangles += Corners(f) - 2;
    EXPECT_EQ(m->num_polygons, faces) << name;
    EXPECT_EQ(m->num_triangles, triangles) << name;
    const KtArray* idx = KiNodeGetArray(n, "idxidxs");
    ASSERT_NE(idx, nullptr);
    uint32_t bad = 0;
    for (uint32_t t = 0; t < m->num_triangles; ++t) {
      // uniform_idxs leads from the face's present number back to the given one, from which the
      // expected shader, vertices and indices are computed.
      const uint32_t face = PolyMeshTriangleFace(m, t), given = m->uniform_idxs->get(face);
      bad += given == kTwoCornerFace || !Visible(given) || m->shidxs[face] != given % kShaders;
      uint32_t c[3];
      PolyMeshTriangleCorners(m, t, c);
      for (uint32_t corner : c) {
        const uint32_t v = m->vidxs->get(corner);
        bad += v < first_vertex[given] || v >= first_vertex[given] + Corners(given);
        // Vertex v was given at corner v, whose index was 7v.
        bad += static_cast<const uint32_t*>(idx->data)[PolyMeshSourceCorner(m, corner)] != v * 7 % corners;
      }
    }
    EXPECT_EQ(bad, 0u) << name;
    EXPECT_EQ(LineCount(), 1u) << "only the vertices of the 2-corner face are left unused";
    if (preserve) {
      // Entry 7 belongs to the first corner of face 2 and was given as 7 * 7 = 49.
      EXPECT_EQ(static_cast<const uint32_t*>(idx->data)[7], 49u) << "the scene stays as given";
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
