// What shaders may ask of the hit triangle of a mesh through the shading context: its vertices,
// vertex normals and uvs, its polygon, and where a nearby point lies on it. The context's hit
// data keeps the triangle, loaded by the first of these that a shading point asks.
#include "ki/shader_globals.h"
#include "mesh/hit_shading.h"
#include "mesh/mesh_triangle.h"
#include "trace/hit_data.h"

namespace kivrel {
namespace {

// A mesh of several keys answers only for its keys or for a time; one of one key ignores the key.
bool HasKey(const PolyMesh* mesh, int32_t key) {
  return mesh->num_keys < 2 || (key >= kKeyAtTime && key < int32_t(mesh->num_keys));
}

const MeshTriangle* QueriedTriangle(KtShaderGlobals* sg, int32_t key) {
  const PolyMesh* mesh = sg ? PolyMeshOf(sg->object) : nullptr;
  return mesh && HasKey(mesh, key) ? HitTriangle(sg, mesh) : nullptr;
}

KeyBlend QueryKeys(const KtShaderGlobals* sg, const PolyMesh* mesh, int32_t key, float time) {
  return KeyBlendOf(mesh, key, key == kKeyAtTime ? MeshRelativeTime(sg->object, mesh, time) : 0.0f);
}

}  // namespace

bool PolyMeshTriangleVertices(KtShaderGlobals* sg, int32_t key, float time, KtPoint out[3]) {
  const MeshTriangle* c = QueriedTriangle(sg, key);
  if (!c) return false;
  TriangleGetVertexPositions(*c, c->mesh->vlist, QueryKeys(sg, c->mesh, key, time), out);
  return true;
}

bool PolyMeshTriangleVertexNormals(KtShaderGlobals* sg, int32_t key, float time, KtVector out[3]) {
  const MeshTriangle* c = QueriedTriangle(sg, key);
  if (!c || !HasPackedNormals(c->mesh)) return false;
  TriangleGetVertexNormals(*c, QueryKeys(sg, c->mesh, key, time), out);
  return true;
}

bool PolyMeshTriangleVertexUVs(KtShaderGlobals* sg, KtPoint2 out[3]) {
  const MeshTriangle* c = QueriedTriangle(sg, kKeyAtTime);
  return c && TriangleGetVertexUVs(*c, out);
}

uint32_t PolyMeshPolygonCorners(KtShaderGlobals* sg, int32_t key, KtPoint* corners) {
  const MeshTriangle* c = QueriedTriangle(sg, key);
  if (!c) return 0;
  const uint32_t n = PolyMeshGetPolygon(c, nullptr, 0);
  if (!corners) return n;
  const PolyMesh* m = c->mesh;
  const KeyBlend b = QueryKeys(sg, m, key, sg->time);
  const PackedIdxReader vidxs(m->vidxs);
  for (uint32_t k = 0; k < n; ++k)
    corners[k] = BlendKeys(m->vlist, m->num_vertices, vidxs[c->first_corner + k], b);
  return n;
}

bool PolyMeshPointBarycentrics(KtShaderGlobals* sg, const double point[3], bool use_reference, float* bary_u,
                               float* bary_v) {
  const PolyMesh* mesh = sg ? PolyMeshOf(sg->object) : nullptr;
  const MeshTriangle* c = HitTriangle(sg, mesh);
  if (!c) return false;
  PolyMeshTrianglePoint(MeshRelativeTime(sg->object, mesh, sg->time), nullptr, c, use_reference, point,
                        bary_u, bary_v);
  return true;
}

}  // namespace kivrel
