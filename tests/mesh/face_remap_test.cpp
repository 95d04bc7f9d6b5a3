// Faces that move or go take all that belongs to them: sizes, shader indices, uniform
// indices, vertex and normal indices and the index arrays of indexed user data.
#include <vector>

#include "mesh/polymesh_fixture.h"
#include "scene/user_params.h"

namespace kivrel::testing {
namespace {

using FaceRemapTest = MeshTest;

// Per face and corner, what a face must still have wherever it ends up.
struct Faces {
  std::vector<uint32_t> sizes, vidxs, first;  // first: corner offset of each face
};

Faces Given(const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& vidxs) {
  Faces f{sizes, vidxs, {}};
  uint32_t at = 0;
  for (uint32_t s : sizes) {
    f.first.push_back(at);
    at += s;
  }
  return f;
}

const uint32_t* CompanionData(const KtNode* n, const char* name) {
  const KtUserParamEntry* p = NodeFindUserParam(n, KtString(name));
  return p && p->value.ARRAY ? static_cast<const uint32_t*>(p->value.ARRAY->data) : nullptr;
}

// Every face of the mesh is the given face its uniform index names, with the shader index
// f % 3 and, corner by corner, its vertices and its entries in "cidxs".
void ExpectFacesFollow(const KtNode* n, const Faces& given) {
  const PolyMesh* m = PolyMeshOf(n);
  ASSERT_NE(m, nullptr);
  const uint32_t* cid = CompanionData(n, "cidxs");
  uint32_t corner = 0;
  for (uint32_t f = 0; f < m->num_polygons; ++f) {
    const uint32_t g = m->uniform_idxs->get(f);
    ASSERT_LT(g, given.sizes.size());
    ASSERT_EQ(m->nsides->get(f), given.sizes[g]) << f;
    EXPECT_EQ(m->shidxs[f], g % 3) << f;
    for (uint32_t k = 0; k < given.sizes[g]; ++k, ++corner) {
      const uint32_t old = given.first[g] + k;
      EXPECT_EQ(m->vidxs->get(corner), given.vidxs[old]) << f;
      const uint32_t src = PolyMeshSourceCorner(m, corner);
      if (cid) {
        EXPECT_EQ(cid[src], old) << f;
      }
    }
  }
}

// 256 quads of a 16 x 16 grid with a face of two corners between quads 99 and 100: 257 faces.
KtNode* GridWithSliver(Faces* given) {
  std::vector<uint32_t> sizes(256, 4), v = GridQuads(16, 16);
  sizes.insert(sizes.begin() + 100, 2);
  v.insert(v.begin() + 400, {0, 1});
  *given = Given(sizes, v);
  KtNode* n = Mesh("grid", UIntVector(sizes), UIntVector(v), Points(Grid(16, 16)));
  std::vector<uint8_t> sh(257);
  for (uint32_t f = 0; f < 257; ++f) sh[f] = uint8_t(f % 3);
  KiNodeSetArray(n, "shidxs", KiArrayConvert(257, 1, KI_TYPE_BYTE, sh.data()));
  std::vector<KtNode*> shaders = {KiNode("utility"), KiNode("utility"), KiNode("utility")};
  KiNodeSetArray(n, "shader", KiArrayConvert(3, 1, KI_TYPE_NODE, shaders.data()));
  // Indexed data whose value is each corner's given number.
  std::vector<uint32_t> corner(v.size());
  std::vector<float> values(v.size());
  for (uint32_t c = 0; c < corner.size(); ++c) corner[c] = c, values[c] = float(c);
  KiNodeDeclare(n, "c", "indexed FLOAT");
  KiNodeSetArray(n, "c", KiArrayConvert(uint32_t(values.size()), 1, KI_TYPE_FLOAT, values.data()));
  KiNodeSetArray(n, "cidxs", UIntVector(corner));
  return n;
}

TEST_F(FaceRemapTest, RemovalsKeepEveryFaceWithItsData) {
  Faces given;
  KtNode* n = GridWithSliver(&given);
  Init(n);
  const PolyMesh* m = Rec(n);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->num_polygons, 256u);  // the face of two corners is gone
  ExpectFacesFollow(n, given);
  // A second removal, by uniform index as face visibility asks, after which given face 256
  // must still read as 256 although fewer faces remain than it needs bits for.
  // Per-corner derivatives, as subdivision leaves them, must move with their corners.
  PolyMesh* rec = PolyMeshOf(n);
  rec->corner_dpdu = static_cast<KtVector*>(KiMalloc(1024 * sizeof(KtVector)));
  rec->corner_dpdv = static_cast<KtVector*>(KiMalloc(1024 * sizeof(KtVector)));
  for (uint32_t c = 0; c < 1024; ++c) {
    const float given_corner = float(PolyMeshSourceCorner(rec, c) + (c >= 400 ? 2 : 0));
    rec->corner_dpdu[c] = {given_corner, 0, 0};
    rec->corner_dpdv[c] = {0, given_corner, 0};
  }
  std::vector<uint8_t> visible(257, 1);
  visible[5] = visible[200] = 0;
  PolyMeshRemoveFaces(n, visible.data(), true);
  ASSERT_EQ(m->num_polygons, 254u);
  EXPECT_EQ(m->uniform_idxs->get(253), 256u);
  ExpectFacesFollow(n, given);
  for (uint32_t f = 0, c = 0; f < m->num_polygons; ++f)
    for (uint32_t k = 0; k < 4; ++k, ++c) {
      const float expected = float(given.first[m->uniform_idxs->get(f)] + k);
      ASSERT_EQ(m->corner_dpdu[c].x, expected) << f;
      ASSERT_EQ(m->corner_dpdv[c].y, expected) << f;
    }
  // The companion keeps its length; only the kept corners were rewritten.
  const KtUserParamEntry* c = NodeFindUserParam(n, KtString("cidxs"));
  EXPECT_EQ(c->value.ARRAY->nelements, 1026u);
}

TEST_F(FaceRemapTest, SceneDataStaysAsGivenWhenPreserved) {
  KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
  Faces given;
  KtNode* n = GridWithSliver(&given);
  const std::vector<uint32_t> nidxs(given.vidxs.size(), 0);
  const KtVector up = {0, 0, 1};
  KiNodeSetArray(n, "nidxs", UIntVector(nidxs));
  KiNodeSetArray(n, "nlist", KiArrayConvert(1, 1, KI_TYPE_VECTOR, &up));
  Init(n);
  ASSERT_NE(Rec(n), nullptr);
  EXPECT_EQ(Rec(n)->num_polygons, 256u);
  EXPECT_EQ(Rec(n)->nlist, nullptr);  // "smoothing" is off: the mesh renders without them
  for (const char* p : {"nsides", "vidxs", "nidxs", "nlist", "vlist", "shidxs"}) {
    const KtArray* a = KiNodeGetArray(n, p);
    ASSERT_NE(a, nullptr) << p;
    EXPECT_GT(a->nelements, 0u) << p;
  }
  EXPECT_EQ(KiNodeGetArray(n, "nsides")->nelements, 257u);
  const uint32_t* cid = CompanionData(n, "cidxs");
  for (uint32_t c = 0; c < 1026; ++c) ASSERT_EQ(cid[c], c);
  ExpectFacesFollow(n, given);  // through the record's own map of corners
}

TEST_F(FaceRemapTest, ReorderAndFlatQuadsMoveTheSameArrays) {
  // Triangle, quad, hexagon, quad.
  const std::vector<uint32_t> sizes = {3, 4, 6, 4};
  std::vector<uint32_t> v;
  for (uint32_t c = 0; c < 17; ++c) v.push_back(c);
  const Faces given = Given(sizes, v);
  std::vector<KtPoint> p;
  for (uint32_t i = 0; i < 17; ++i) p.push_back({float(i), float(i * i % 7), float(i % 3)});
  KtNode* n = Mesh("mixed", UIntVector(sizes), UIntVector(v), Points(p));
  const uint8_t sh[4] = {0, 1, 2, 0};
  KiNodeSetArray(n, "shidxs", KiArrayConvert(4, 1, KI_TYPE_BYTE, sh));
  std::vector<KtNode*> shaders = {KiNode("utility"), KiNode("utility"), KiNode("utility")};
  KiNodeSetArray(n, "shader", KiArrayConvert(3, 1, KI_TYPE_NODE, shaders.data()));
  std::vector<float> values(17, 0);
  KiNodeDeclare(n, "c", "indexed FLOAT");
  KiNodeSetArray(n, "c", KiArrayConvert(17, 1, KI_TYPE_FLOAT, values.data()));
  KiNodeSetArray(n, "cidxs", UIntVector(v));
  Init(n);
  PolyMesh* m = PolyMeshOf(n);
  ASSERT_NE(m, nullptr);
  const uint32_t order[4] = {1, 3, 0, 2};
  ASSERT_TRUE(PolyMeshRemapFaces(n, m, order, 4, FaceRemap::kReorder));
  EXPECT_EQ(m->nsides->get(0), 4u);
  EXPECT_EQ(m->nsides->get(2), 3u);
  EXPECT_EQ(m->vidxs->get(4), 13u);  // the second quad's first corner
  ExpectFacesFollow(n, given);

  // With normal indices, the quads swap and the first loses its normal indices.
  std::vector<uint32_t> normals(17);
  for (uint32_t c = 0; c < 17; ++c) normals[c] = 100 + c;
  m->nidxs = CreatePackedIdxArray(17, 200, false);
  for (uint32_t c = 0; c < 17; ++c) m->nidxs->set(c, normals[c]);
  const uint32_t swap[2] = {1, 0};
  ASSERT_TRUE(PolyMeshRemapFaces(n, m, swap, 2, FaceRemap::kFlatQuads, 1));
  EXPECT_EQ(m->num_flat_quads, 1u);
  ASSERT_EQ(m->nidxs->count, 13u);
  EXPECT_EQ(m->nidxs->get(0), 100u);  // corner 4, now the first quad's: its own normal
  EXPECT_EQ(m->nidxs->get(4), 108u);  // the triangle keeps its corners
  EXPECT_EQ(m->vidxs->get(0), 13u);   // the given last quad, now flat and first
  EXPECT_EQ(m->uniform_idxs->get(0), 3u);
  EXPECT_EQ(m->uniform_idxs->get(2), 0u);
  ExpectFacesFollow(n, given);
}

}  // namespace
}  // namespace kivrel::testing
