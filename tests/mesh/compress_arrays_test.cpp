// Packing of a mesh's shading data: flat quads lose their normal indices and lead, the other
// corners keep their normals, equal values are merged, and a uv range too wide for 16 bits
// is reported.
#include <cmath>
#include <string>

#include "mesh/unprepared_mesh.h"
#include "scene/compressed_arrays.h"

namespace kivrel::testing {
namespace {

using CompressArrays = UnpreparedMeshTest;

KtVector Unit(KtVector v) {
  const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / l, v.y / l, v.z / l};
}

// The normal a corner reads after packing, by the flat-quad rule of the readers.
KtVector CornerNormal(const PolyMesh* m, uint32_t corner, uint32_t key) {
  const uint32_t flat_corners = 4 * m->num_flat_quads;
  EXPECT_GE(corner, flat_corners);
  const uint32_t n = m->nidxs->get(corner - flat_corners);
  return PackedNormal::FromCode(m->packed_nlist[key * m->num_normals + n]).get();
}

TEST_F(CompressArrays, FlatQuadsLeadAndTheOthersKeepTheirNormals) {
  // Four unit quads in z = 0. Quads 0 and 2 carry the face normal at every corner; quads 1
  // and 3 lean their normals outwards. At key 1 quad 2's normal leans too.
  const KtVector up{0, 0, 1};
  std::vector<KtVector> key0 = {up, up};  // normal 0 for quad 0, normal 1 for quad 2
  for (int i = 0; i < 8; ++i) key0.push_back(Unit({i & 1 ? 0.3f : -0.3f, i & 2 ? 0.3f : -0.2f, 1}));
  const std::vector<uint32_t> nidxs = {0, 0, 0, 0, 2, 3, 4, 5, 1, 1, 1, 1, 6, 7, 8, 9};
  const struct {
    uint8_t keys;
    bool ccw;
    uint32_t flat;
    std::vector<uint32_t> order;  // the quads as given, in their new slots
  } kCases[] = {
      {1, true, 2, {0, 2, 3, 1}},
      {2, true, 1, {0, 3, 2, 1}},
      {1, false, 0, {0, 1, 2, 3}},  // the face normals point down
  };
  for (const auto& c : kCases) {
    PolyMeshRelease(mesh_);
    g_options->CCW_points = c.ccw;
    std::vector<KtPoint> points;
    std::vector<uint32_t> vidxs;
    for (uint8_t k = 0; k < c.keys; ++k)
      for (float x0 : {0.0f, 2.0f, 4.0f, 6.0f})
        for (KtPoint p : {KtPoint{x0, 0, 0}, KtPoint{x0 + 1, 0, 0}, KtPoint{x0 + 1, 1, 0}, KtPoint{x0, 1, 0}})
          points.push_back(p);
    for (uint32_t i = 0; i < 16; ++i) vidxs.push_back(i);
    Build({4, 4, 4, 4}, vidxs, points, c.keys);
    std::vector<KtVector> nlist = key0;
    if (c.keys == 2) {
      nlist.insert(nlist.end(), key0.begin(), key0.end());
      nlist[10 + 1] = Unit({0.5f, 0, 1});
    }
    Normals(nidxs, nlist);
    mesh_->shidxs = HeapCopy(std::vector<uint8_t>{0, 1, 2, 3});
    const std::string what = std::to_string(c.keys) + " keys" + (c.ccw ? "" : ", clockwise");
    PolyMeshPrepareTriangles(node_);
    CompressMeshArrays(node_);

    const PolyMesh* m = mesh_;
    EXPECT_EQ(m->nlist, nullptr);
    EXPECT_EQ(m->num_flat_quads, c.flat) << what;
    EXPECT_EQ(Values(m->uniform_idxs), c.order) << what;
    EXPECT_EQ(std::vector<uint8_t>(m->shidxs, m->shidxs + 4),
              std::vector<uint8_t>(c.order.begin(), c.order.end()))
        << what;
    EXPECT_EQ(m->nidxs->count, 16 - 4 * c.flat) << what;
    for (uint32_t s = 0; s < 4; ++s)
      for (uint32_t corner = 0; corner < 4; ++corner) {
        const uint32_t given = 4 * c.order[s] + corner;
        EXPECT_EQ(m->vidxs->get(4 * s + corner), given) << what;
        if (s < c.flat) continue;
        for (uint32_t k = 0; k < c.keys; ++k) {
          const KtVector want = nlist[k * 10 + nidxs[given]];
          const KtVector got = CornerNormal(m, 4 * s + corner, k);
          EXPECT_NEAR(got.x, want.x, 1e-4) << what;
          EXPECT_NEAR(got.y, want.y, 1e-4) << what;
          EXPECT_NEAR(got.z, want.z, 1e-4) << what;
        }
      }
  }
}

TEST_F(CompressArrays, EqualPackedValuesAreMerged) {
  // Two triangles whose six normals and uvs hold three distinct values each.
  const std::vector<KtPoint> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  Build({3, 3}, {0, 1, 2, 2, 1, 3}, points);
  const KtVector a = Unit({0, 0, 1}), b = Unit({1, 0, 1}), c = Unit({0, 1, 1});
  Normals({0, 1, 2, 3, 4, 5}, {a, b, c, c, b, a});
  UVs({0, 1, 2, 3, 4, 5}, {{0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {0, 0}});
  PolyMeshPrepareTriangles(node_);
  CompressMeshArrays(node_);
  EXPECT_EQ(mesh_->num_normals, 3u);
  EXPECT_EQ(mesh_->num_uvs, 3u);
  EXPECT_EQ(mesh_->uvlist, nullptr);
  const KtVector want[6] = {a, b, c, c, b, a};
  const KtPoint2 uv[6] = {{0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {0, 0}};
  for (uint32_t i = 0; i < 6; ++i) {
    const KtVector n = PackedNormal::FromCode(mesh_->packed_nlist[mesh_->nidxs->get(i)]).get();
    EXPECT_NEAR(n.x, want[i].x, 1e-4);
    EXPECT_NEAR(n.z, want[i].z, 1e-4);
    const uint32_t q = mesh_->packed_uvlist.data[mesh_->uvidxs->get(i)];
    EXPECT_EQ(DecodeUV(uint16_t(q), mesh_->packed_uvlist.umin, mesh_->packed_uvlist.umax), uv[i].x);
    EXPECT_EQ(DecodeUV(uint16_t(q >> 16), mesh_->packed_uvlist.vmin, mesh_->packed_uvlist.vmax), uv[i].y);
  }
}

TEST_F(CompressArrays, UVRangeTooWideForSixteenBitsIsReported) {
  const struct {
    KtPoint2 lo, hi;
    const char* warning;
  } kCases[] = {
      {{0, 0},
       {16, 16},
       "[polymesh] m: UV array compression may have lost too much precision to resolve a 4.0k texture: "
       "UV-range is [0,0] to [16, 16]"},
      {{0, 0}, {8, 8}, nullptr},
      {{3, 0},
       {3, 16},
       "[polymesh] m: UV array compression may have lost too much precision to resolve a 4.0k texture: "
       "UV-range is [3,0] to [3, 16]"},  // a constant u counts as fully resolved
      {{0, 0}, {8, 0.5f}, nullptr},
  };
  for (const auto& c : kCases) {
    PolyMeshRelease(mesh_);
    Build({3}, {0, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    UVs({0, 1, 2}, {c.lo, c.hi, c.lo});
    Forget();
    CompressMeshArrays(node_);
    EXPECT_EQ(LineCount(), c.warning ? 1u : 0u) << c.hi.x;
    if (c.warning) {
      EXPECT_EQ(Warnings(c.warning), 1) << CapturedLines()[0].text;
    }
    EXPECT_EQ(mesh_->packed_uvlist.umax, c.hi.x);
  }
}

}  // namespace
}  // namespace kivrel::testing
