// Meshes built by hand in the prepared and packed state that the first ray leaves them in, on
// nodes of a test shape type whose table holds the mesh's shading methods; and shading points
// built on them as the trace builds them.
#pragma once

#include <memory>
#include <vector>

#include "accel/hit_list.h"
#include "mesh/hit_shading.h"
#include "mesh/mesh_triangle.h"
#include "scene/compressed_arrays.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"
#include "trace/shape_record.h"

namespace kivrel::testing {

inline void HandMeshParams(KtList*, KtMetaDataStore* mds) {
  KiMetaDataSetInt(mds, nullptr, "_struct_size", int(sizeof(KtShapeValueHead)));
}

inline KtShapeMethods HandMeshShape() {
  KtShapeMethods m{PolyMeshShadingGeometry, nullptr, PolyMeshUvAtHit, PolyMeshUserDataContext, nullptr};
  m.hitDerivatives = PolyMeshHitGeometry;
  m.triangleVertices = PolyMeshTriangleVertices;
  m.triangleVertexNormals = PolyMeshTriangleVertexNormals;
  m.triangleVertexUVs = PolyMeshTriangleVertexUVs;
  m.polygonCorners = PolyMeshPolygonCorners;
  m.pointBarycentrics = PolyMeshPointBarycentrics;
  return m;
}

// A mesh record and everything it points to.
struct HandMesh {
  PolyMesh mesh{};
  std::vector<std::unique_ptr<PackedIdxArray>> arrays;
  std::vector<KtPoint> vlist;
  std::vector<uint32_t> packed_normals;
  std::vector<uint32_t> packed_uvs;
  std::vector<uint8_t> table;

  PackedIdxArray* Packed(const std::vector<uint32_t>& values) {
    uint32_t max = 0;
    for (uint32_t v : values) max = v > max ? v : max;
    arrays.emplace_back(CreatePackedIdxArray(uint32_t(values.size()), max, false));
    for (uint32_t i = 0; i < values.size(); ++i) arrays.back()->set(i, values[i]);
    return arrays.back().get();
  }
  // Positions of every key, key after key.
  void Positions(std::vector<KtPoint> p, uint8_t keys = 1) {
    vlist = std::move(p);
    mesh.vlist = vlist.data();
    mesh.num_keys = keys;
    mesh.num_vertices = uint32_t(vlist.size() / keys);
  }
  void Normals(const std::vector<KtVector>& n, const std::vector<uint32_t>& nidxs) {
    uint32_t* packed = CompressNormalArray(uint32_t(n.size()), n.data());
    packed_normals.assign(packed, packed + n.size());
    KiFree_func(packed);
    mesh.packed_nlist = packed_normals.data();
    mesh.num_normals = uint32_t(n.size()) / mesh.num_keys;
    mesh.nidxs = Packed(nidxs);
  }
  void UVs(const std::vector<KtPoint2>& uv, const std::vector<uint32_t>& uvidxs) {
    CompressedUVs c;
    CompressUVArray(c, uint32_t(uv.size()), uv.data());
    const auto* words = reinterpret_cast<const uint32_t*>(c.data);
    packed_uvs.assign(words, words + uv.size());
    KiFree_func(c.data);
    mesh.packed_uvlist = {packed_uvs.data(), c.min.x, c.min.y, c.max.x, c.max.y};
    mesh.num_uvs = uint32_t(uv.size());
    mesh.uvidxs = Packed(uvidxs);
  }
  // Faces of one size, as given.
  void Uniform(uint16_t size, const std::vector<uint32_t>& vidxs) {
    mesh.face_size = size;
    mesh.vidxs = Packed(vidxs);
    mesh.num_polygons = uint32_t(vidxs.size()) / size;
    mesh.num_triangles = mesh.num_polygons * (size - 2u);
    mesh.num_quads = size == 4 ? mesh.num_polygons : 0;
    mesh.prep_state = kMeshTriangulated;
  }
};

class HandMeshTest : public ShadingTest {
 protected:
  void SetUp() override {
    ShadingTest::SetUp();
    static const KtShapeMethods shape = HandMeshShape();
    static const KtCommonMethods common = {HandMeshParams, nullptr, nullptr, nullptr};
    static const KtNodeMethods methods = {&common, &shape};
    KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "hand_mesh", nullptr, &methods, nullptr);
  }
  void TearDown() override {
    for (KtNode* n : nodes_) n->local_data &= kLowBit;
    ShadingTest::TearDown();
  }

  // A node whose shape record holds the mesh.
  KtNode* Node(HandMesh& m) {
    KtNode* node = KiNode("hand_mesh");
    records_.push_back(std::make_unique<KtShapeData>());
    KtShapeData* data = records_.back().get();
    data->kind = KI_SHAPE_POLYMESH;
    data->kind_data = &m.mesh;
    node->local_data = (node->local_data & kLowBit) | reinterpret_cast<uintptr_t>(data);
    nodes_.push_back(node);
    return node;
  }

  // The shading point of a hit on a triangle, for a camera ray from `origin` along `dir`.
  // The fixture keeps one context: each call replaces the one before.
  KtShaderGlobals* Shade(KtNode* node, uint32_t prim, float u, float v, KtPoint origin, KtVector dir,
                         float t) {
    KiShaderGlobalsDestroy(sg_);
    sg_ = KiShaderGlobals();
    KtRay ray{};
    ray.type = KI_RAY_CAMERA;
    ray.origin = origin;
    ray.dir = dir;
    ray.maxdist = 1e30;
    ray.dOdx = {0.01f, 0, 0};
    ray.dOdy = {0, 0.01f, 0};
    HitEntry hit{};
    hit.t = t;
    hit.u = u;
    hit.v = v;
    hit.prim = prim;
    hit.robj.node = node;
    HitBuildShadingPoint(sg_, &ray, &hit, false);
    return sg_;
  }

  std::vector<std::unique_ptr<KtShapeData>> records_;
  std::vector<KtNode*> nodes_;
};

}  // namespace kivrel::testing
