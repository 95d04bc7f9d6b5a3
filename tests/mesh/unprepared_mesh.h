// A mesh record built by hand, as validation leaves it, on a shape node whose user data the
// preparation stages read. Each stage is tested on its own from here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ki.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "scene/log_capture.h"
#include "scene/options.h"
#include "trace/shape_record.h"

namespace kivrel::testing {

// The array is created for whichever is larger, the given bound or the largest value in v: {0, 1,
// 2} with a bound of 7 asks for 7, though nothing above 2 is stored. Callers pass their highest
// legal index.
inline PackedIdxArray* Packed(const std::vector<uint32_t>& v, uint32_t max = 0) {
  for (uint32_t x : v) max = std::max(max, x);
  PackedIdxArray* a = CreatePackedIdxArray(uint32_t(v.size()), max, false);
  for (size_t i = 0; i < v.size(); ++i) a->set(uint32_t(i), v[i]);
  return a;
}

// A null array reads as an empty list, so a test can compare an index array that was not built.
inline std::vector<uint32_t> Values(const PackedIdxArray* a) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; a && i < a->count; ++i) v.push_back(a->get(i));
  return v;
}

// The copy is bytewise, so T must be trivially copyable. The block comes from KiMalloc and belongs
// to whoever receives it.
template <class T>
T* HeapCopy(const std::vector<T>& v) {
  auto* p = static_cast<T*>(KiMalloc(v.size() * sizeof(T)));
  std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// Build comes before Normals, which divides by the key count that Build stores. The node points
// into the fixture itself, so it may be used as a mesh only between SetUp and TearDown.
class UnpreparedMeshTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    node_ = KiNode("sphere");
    KiNodeSetStr(node_, "name", "m");
    mesh_ = static_cast<PolyMesh*>(KiMalloc(sizeof(PolyMesh)));
    // Zeroing leaves null arrays and zero counts, so PolyMeshRelease can run on a record that no
    // test has filled.
    std::memset(mesh_, 0, sizeof(PolyMesh));
    mesh_->num_keys = 1;
    shape_.kind_data = mesh_;
    shape_.kind = KI_SHAPE_POLYMESH;
    // The node is created as a sphere, but its local data leads to a record marked as a polygon
    // mesh.
    node_->local_data = reinterpret_cast<uintptr_t>(&shape_);
    Forget();
  }
  void TearDown() override {
    PolyMeshRelease(mesh_);
    KiFree(mesh_);
    // shape_ is a member of the fixture and the mesh is already freed, so the node must let go of
    // both before the base class tears down.
    node_->local_data = 0;
    LoggedTest::TearDown();
  }

  // Faces of the given sizes over the corner list, with identity uniform indices.
  void Build(const std::vector<uint32_t>& nsides, const std::vector<uint32_t>& vidxs,
             const std::vector<KtPoint>& points, uint8_t keys = 1) {
    PolyMesh* m = mesh_;
    m->num_polygons = uint32_t(nsides.size());
    m->num_keys = keys;
    // The points of all keys stand one key after another: 10 points with 2 keys are 5 vertices.
    // Each key needs at least one vertex, or the index bound below wraps around.
    m->num_vertices = uint32_t(points.size() / keys);
    m->nsides = Packed(nsides);
    m->vidxs = Packed(vidxs, m->num_vertices - 1);
    m->vlist = HeapCopy(points);
    std::vector<uint32_t> identity(nsides.size());
    for (uint32_t f = 0; f < identity.size(); ++f) identity[f] = f;
    m->uniform_idxs = Packed(identity);
  }
  void Normals(const std::vector<uint32_t>& nidxs, const std::vector<KtVector>& nlist) {
    mesh_->num_normals = uint32_t(nlist.size() / mesh_->num_keys);
    mesh_->nidxs = Packed(nidxs, mesh_->num_normals - 1);
    mesh_->nlist = HeapCopy(nlist);
  }
  void UVs(const std::vector<uint32_t>& uvidxs, const std::vector<KtPoint2>& uvlist) {
    // Unlike normals, UVs are not divided by the key count: one list serves all keys.
    mesh_->num_uvs = uint32_t(uvlist.size());
    mesh_->uvidxs = Packed(uvidxs, mesh_->num_uvs - 1);
    mesh_->uvlist = HeapCopy(uvlist);
  }
  // Indexed user data "idx" with its per-corner index array.
  KtArray* IndexedData(const std::vector<uint32_t>& per_corner) {
    EXPECT_TRUE(KiNodeDeclare(node_, "idx", "indexed FLOAT"));
    KtArray* a = KiArrayConvert(uint32_t(per_corner.size()), 1, KI_TYPE_UINT, per_corner.data());
    KiNodeSetArray(node_, "idxidxs", a);
    return a;
  }
  // Elements are taken as 32-bit unsigned integers, and only the first nelements are read, which
  // is one key's worth.
  static std::vector<uint32_t> Read(const KtArray* a) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < a->nelements; ++i) v.push_back(static_cast<const uint32_t*>(a->data)[i]);
    return v;
  }

  KtNode* node_ = nullptr;
  PolyMesh* mesh_ = nullptr;
  KtShapeData shape_{};
};

}  // namespace kivrel::testing
