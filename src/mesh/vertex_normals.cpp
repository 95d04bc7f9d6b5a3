// Smooth vertex normals: every triangle adds its normal, weighted by its area and by its angle
// at the corner, to the normal of each of its three corners, key by key. Weighting by the
// angle makes the result independent of how a face was split into triangles: each face adds
// its full corner angle whatever its diagonal.
#include <cmath>
#include <cstring>

#include "math/fast_math.h"
#include "math/simd.h"
#include "math/vector.h"
#include "mesh/mesh_buffer.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "scene/options.h"

namespace kivrel {
namespace {

// A zeroed list of num_keys blocks of `count` normals.
bool ClearNormalList(PolyMesh* m, uint32_t count) {
  const uint64_t n = uint64_t(m->num_keys) * count;
  void* grown = KiRealloc_func(m->nlist, n * sizeof(KtVector), nullptr, 0, nullptr);
  if (!grown) return false;
  m->nlist = static_cast<KtVector*>(grown);
  std::memset(m->nlist, 0, n * sizeof(KtVector));
  return true;
}

// A mesh without normals gets one per vertex, named by the vertex indices themselves: the
// normal index array views the vertex index array's data.
void NormalsPerVertex(PolyMesh* m) {
  PackedIdxArray* view = NewPackedIdxArray(m->vidxs->packing);
  view->data = m->vidxs->data;
  view->count = m->vidxs->count;
  view->packing = m->vidxs->packing;
  view->borrowed = true;
  delete m->nidxs;
  m->nidxs = view;
  m->num_normals = m->num_vertices;
}

// The corners of one triangle: where to read its positions and where to add its normals.
struct Corners {
  uint32_t vertex[3];
  uint32_t normal[3];
};

void AddComponentwise(KtVector& sum, const KtVector& v) {
  // A component that is not a number (an edge of length 0) adds nothing.
  if (!std::isnan(v.x)) sum.x += v.x;
  if (!std::isnan(v.y)) sum.y += v.y;
  if (!std::isnan(v.z)) sum.z += v.z;
}

// Adds one triangle of key k. Each corner takes its cross product from its own two edges, so
// that the three agree with the corner's angle in rounding too.
void AddTriangle(const KtPoint* p, const Corners& c, KtVector* normals) {
  const KtPoint p0 = p[c.vertex[0]], p1 = p[c.vertex[1]], p2 = p[c.vertex[2]];
  const KtVector a = p2 - p1, b = p0 - p2, e = p1 - p0;
  const FloatSIMD inv = FloatSIMD(1.0f) / sqrt(FloatSIMD(Dot(a, a), Dot(b, b), Dot(e, e), 1.0f));
  const float ia = inv[0], ib = inv[1], ie = inv[2];
  const FloatSIMD cosines(-Dot(e, b) * ie * ib, -Dot(a, e) * ia * ie, -Dot(b, a) * ib * ia, 0.0f);
  const FloatSIMD angles = fast_acosf(cosines);
  AddComponentwise(normals[c.normal[0]], Cross(b, e) * angles[0]);
  AddComponentwise(normals[c.normal[1]], Cross(e, a) * angles[1]);
  AddComponentwise(normals[c.normal[2]], Cross(a, b) * angles[2]);
}

void AddTriangleAllKeys(const PolyMesh* m, const Corners& c) {
  for (uint32_t k = 0; k < m->num_keys; ++k)
    AddTriangle(m->vlist + uint64_t(k) * m->num_vertices, c, m->nlist + uint64_t(k) * m->num_normals);
}

Corners Lookup(const PolyMesh* m, const uint32_t (&corner)[3]) {
  Corners c;
  for (int i = 0; i < 3; ++i) {
    c.vertex[i] = m->vidxs->get(corner[i]);
    c.normal[i] = m->nidxs->get(corner[i]);
  }
  return c;
}

// Quads read their four corners once for both triangles, (0, 1, 2) and (0, 2, 3).
void AccumulateQuads(const PolyMesh* m, uint32_t quads) {
  for (uint32_t q = 0; q < quads; ++q) {
    const uint32_t b = 4 * q;
    const Corners four = Lookup(m, {b, b + 1, b + 2});
    const uint32_t v3 = m->vidxs->get(b + 3), n3 = m->nidxs->get(b + 3);
    AddTriangleAllKeys(m, four);
    AddTriangleAllKeys(m, {{four.vertex[0], four.vertex[2], v3}, {four.normal[0], four.normal[2], n3}});
  }
}

void Accumulate(const PolyMesh* m) {
  const uint32_t quad_triangles = m->face_size == 4   ? m->num_triangles
                                  : m->face_size == 0 ? m->first_tri_triangle
                                                      : 0;
  AccumulateQuads(m, quad_triangles / 2);
  for (uint32_t t = quad_triangles & ~1u; t < m->num_triangles; ++t) {
    uint32_t corner[3];
    PolyMeshTriangleCorners(m, t, corner);
    AddTriangleAllKeys(m, Lookup(m, corner));
  }
}

void Finish(PolyMesh* m) {
  const bool ccw = !g_options || g_options->CCW_points;
  const uint64_t count = uint64_t(m->num_keys) * m->num_normals;
  for (uint64_t i = 0; i < count; ++i) {
    KtVector& n = m->nlist[i];
    if (!ccw) n = -n;
    const float d = Dot(n, n);
    if (d > 0.0f) n = n * (1.0f / std::sqrt(d));
  }
}

}  // namespace

void PolyMeshComputeNormals(KtNode* node) {
  PolyMesh* m = PolyMeshOf(node);
  if (!m || !m->vidxs || !m->vlist || m->num_vertices == 0 || m->prep_state < kMeshTriangulated) return;
  const bool own = m->num_normals == 0;
  if (!own && !m->nidxs) return;
  if (!ClearNormalList(m, own ? m->num_vertices : m->num_normals)) return;
  if (own) NormalsPerVertex(m);
  Accumulate(m);
  Finish(m);
}

}  // namespace kivrel
