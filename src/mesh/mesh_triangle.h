// The corner data of a loaded mesh triangle: positions and normals at a deformation key or at a
// relative time, uvs, and the triangle a shading point keeps in its hit data. Hit shading, the
// mesh queries and the terminator rule of shadow rays all read their corners through here.
#pragma once

#include <cmath>
#include <cstdint>

#include "math/time_samples.h"
#include "math/vector.h"
#include "mesh/triangle_lookup.h"
#include "scene/compressed_arrays.h"
#include "scene/options.h"
#include "scene/packed_idx_reader.h"
#include "trace/hit_data.h"

typedef struct KtShaderGlobals KtShaderGlobals;

namespace kivrel {

// The key argument that asks for the position of a relative time among the keys.
constexpr int32_t kKeyAtTime = -1;

// The keys to read: key k alone (f = 0), or keys k and k + 1 blended with weight f of the second.
struct KeyBlend {
  uint32_t k;
  float f;
};

// A mesh of one key reads key 0 whatever was asked. The callers check that a key exists.
inline KeyBlend KeyBlendOf(const PolyMesh* m, int32_t key, float time) {
  if (m->num_keys < 2) return {0, 0};
  if (key >= 0) return {uint32_t(key), 0};
  const KeyInterval i = KeyIntervalAt(time, m->num_keys - 1u);
  return {i.index, i.fraction};
}

template <class T>
inline T BlendKeys(const T* list, uint32_t per_key, uint32_t index, KeyBlend b) {
  const T* at = list + uint64_t(b.k) * per_key + index;
  if (b.f == 0) return at[0];
  return (1 - b.f) * at[0] + b.f * at[per_key];
}

// The three corner positions from `list` (the positions or the reference positions).
inline void TriangleGetVertexPositions(const MeshTriangle& c, const KtPoint* list, KeyBlend b,
                                       KtPoint out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = BlendKeys(list, c.mesh->num_vertices, c.vertices[i], b);
}

inline bool CounterClockwise() { return !g_options || g_options->CCW_points; }

// The face normal of a triangle, not normalised, turned by the winding option.
inline KtVector TriangleFaceNormal(const KtPoint p[3]) {
  const KtVector e1 = p[1] - p[0], e2 = p[2] - p[0];
  return CounterClockwise() ? Cross(e1, e2) : Cross(e2, e1);
}

inline KtVector DecodePackedNormal(uint32_t bits) { return PackedNormal::FromCode(bits).get(); }

inline bool IsFlatQuadTriangle(const PolyMesh* m, uint32_t triangle) {
  return triangle < 2 * m->num_flat_quads;
}

inline bool HasPackedNormals(const PolyMesh* m) { return m->num_normals && m->packed_nlist && m->nidxs; }

// The three corner normals at the keys: a flat quad's unit face normal at every corner, else the
// stored normals, each decoded to unit length (a blend of two keys is not normalised again).
inline void TriangleGetVertexNormals(const MeshTriangle& c, KeyBlend b, KtVector out[3]) {
  const PolyMesh* m = c.mesh;
  if (IsFlatQuadTriangle(m, c.triangle)) {
    KtPoint p[3];
    TriangleGetVertexPositions(c, m->vlist, b, p);
    out[0] = out[1] = out[2] = Normalize(TriangleFaceNormal(p));
    return;
  }
  // The flat quads at the front keep no normal indices.
  const PackedIdxReader nidxs(m->nidxs);
  const uint32_t skip = 4 * m->num_flat_quads;
  for (int i = 0; i < 3; ++i) {
    const uint64_t n = nidxs[c.corners[i] - skip];
    const uint32_t* at = m->packed_nlist + uint64_t(b.k) * m->num_normals + n;
    out[i] = DecodePackedNormal(at[0]);
    if (b.f != 0) out[i] = (1 - b.f) * out[i] + b.f * DecodePackedNormal(at[m->num_normals]);
  }
}

// The uv pair of a uv index: from the quantised block when the mesh is packed, else as given.
inline KtPoint2 MeshUV(const PolyMesh* m, uint32_t index) {
  const PackedUVList& q = m->packed_uvlist;
  if (!q.data) return m->uvlist[index];
  const uint32_t bits = q.data[index];
  return {DecodeUV(uint16_t(bits & 0xFFFFu), q.umin, q.umax), DecodeUV(uint16_t(bits >> 16), q.vmin, q.vmax)};
}

inline bool HasUVs(const PolyMesh* m) { return m->uvidxs && (m->packed_uvlist.data || m->uvlist); }

// False for a mesh without uvs.
inline bool TriangleGetVertexUVs(const MeshTriangle& c, KtPoint2 out[3]) {
  const PolyMesh* m = c.mesh;
  if (!HasUVs(m)) return false;
  const PackedIdxReader uvidxs(m->uvidxs);
  for (int i = 0; i < 3; ++i) out[i] = MeshUV(m, uvidxs[c.corners[i]]);
  return true;
}

// Whether the triangle numbering exists, so that a triangle can be loaded.
inline bool MeshTrianglesReady(const PolyMesh* m) {
  return m && m->prep_state >= kMeshTriangulated && m->vidxs && m->vlist;
}

// Loads triangle t into `c`; false, with `c` unchanged, for a number past the triangles.
inline bool LoadMeshTriangle(const PolyMesh* m, uint32_t t, MeshTriangle* c) {
  if (!MeshTrianglesReady(m) || t >= m->num_triangles) return false;
  TriangleLoadIndices(m, t, c);
  return true;
}

// What the hit data keeps of its point's triangle: the triangle, loaded at the first ask, and
// the corner normals at the keys they were last read for. The normals name their own triangle,
// so that a triangle stored into the cache by other means never meets another's normals.
struct HitTriangleRecord {
  MeshTriangle triangle;
  const PolyMesh* normals_mesh;  // null: no normals kept
  KeyBlend normals_keys;
  uint32_t normals_triangle;
  KtVector normals[3];
};

static_assert(sizeof(HitTriangleRecord) <= sizeof(HitData::triangle_cache) && alignof(HitTriangleRecord) <= 8,
              "the hit data keeps room for the triangle of its point");

// Triangle `triangle` of a hit on the mesh, kept in the hit data and loaded at the first ask
// for it, so that the steps that shade one point decode its indices once; without hit data it
// is loaded into `local` when one is given. Null for a primitive the mesh does not have.
inline const MeshTriangle* HitTriangle(HitData* hd, const PolyMesh* mesh, uint32_t triangle,
                                       MeshTriangle* local) {
  if (!mesh) return nullptr;
  if (!hd) return local && LoadMeshTriangle(mesh, triangle, local) ? local : nullptr;
  auto* cache = reinterpret_cast<MeshTriangle*>(hd->triangle_cache);
  if (cache->mesh == mesh && cache->triangle == triangle) return cache;
  return LoadMeshTriangle(mesh, triangle, cache) ? cache : nullptr;
}

// The corner normals of triangle c at the keys, as TriangleGetVertexNormals gives them; the
// steps that shade one point with hit data decode them once.
inline void HitTriangleNormals(HitData* hd, const MeshTriangle& c, KeyBlend b, KtVector out[3]) {
  auto* kept = hd ? reinterpret_cast<HitTriangleRecord*>(hd->triangle_cache) : nullptr;
  if (kept && kept->normals_mesh == c.mesh && kept->normals_triangle == c.triangle &&
      kept->normals_keys.k == b.k && kept->normals_keys.f == b.f) {
    for (int i = 0; i < 3; ++i) out[i] = kept->normals[i];
    return;
  }
  TriangleGetVertexNormals(c, b, out);
  if (!kept) return;
  kept->normals_mesh = c.mesh;
  kept->normals_keys = b;
  kept->normals_triangle = c.triangle;
  for (int i = 0; i < 3; ++i) kept->normals[i] = out[i];
}

// The triangle of the context's hit as above; null without hit data.
const MeshTriangle* HitTriangle(KtShaderGlobals* sg, const PolyMesh* mesh);

// The relative deformation time of a time for a mesh node: 0 for a mesh of one key.
float MeshRelativeTime(const KtNode* node, const PolyMesh* mesh, float time);

}  // namespace kivrel
