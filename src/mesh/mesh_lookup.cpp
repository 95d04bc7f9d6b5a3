// Lookups from a triangle back to its polygon, and the rule by which a shadow ray leaving a
// smoothly shaded face passes through the faces beside it.
#include <cmath>

#include "math/vector.h"
#include "mesh/mesh_intersect.h"
#include "mesh/triangle_lookup.h"
#include "scene/compressed_arrays.h"
#include "scene/options.h"

namespace kivrel {
namespace {

// The key below a relative time and the weight of the key after it, kept within the keys.
struct KeyBlend {
  uint32_t key;
  float f;
};

KeyBlend BlendAt(float time, uint32_t keys) {
  const float s = float(keys - 1) * time;
  float i = std::floor(s);
  if (!(i >= 0)) i = 0;  // also a time that is not a number
  if (i > float(keys - 2)) i = float(keys - 2);
  return {uint32_t(i), s - i};
}

uint32_t PolygonCornerCount(const MeshTriangle* c) {
  const PolyMesh* m = c->mesh;
  if (m->face_size) return m->face_size;
  if (c->triangle < m->first_tri_triangle) return 4;
  if (c->triangle < m->first_ngon_triangle) return 3;
  // The polygon's triangles are consecutive and name its corner offset; the next polygon
  // starts at the first entry that names another.
  const PackedIdxReader base(m->ngon_tri_base);
  const uint32_t n = m->ngon_tri_base->count;
  for (uint32_t j = c->triangle - m->first_ngon_triangle + 1; j < n; ++j) {
    const uint32_t next = base[j];
    if (next != c->first_corner) return next - c->first_corner;
  }
  return m->vidxs->count - c->first_corner;
}

}  // namespace

uint32_t PolyMeshGetPolygon(const MeshTriangle* triangle, KtPoint* positions, float time) {
  const PolyMesh* m = triangle->mesh;
  const uint32_t count = PolygonCornerCount(triangle);
  if (!positions) return count;
  const PackedIdxReader vidxs(m->vidxs);
  const uint32_t nv = m->num_vertices;
  if (m->num_keys < 2) {
    for (uint32_t k = 0; k < count; ++k) positions[k] = m->vlist[vidxs[triangle->first_corner + k]];
    return count;
  }
  const KeyBlend b = BlendAt(time, m->num_keys);
  const KtPoint* a = m->vlist + uint64_t(b.key) * nv;
  const KtPoint* c = a + nv;
  const float g = 1.0f - b.f;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t v = vidxs[triangle->first_corner + k];
    positions[k] = {g * a[v].x + b.f * c[v].x, g * a[v].y + b.f * c[v].y, g * a[v].z + b.f * c[v].z};
  }
  return count;
}

namespace {

// The shading normal the terminator rule compares at a shared corner: a flat quad's face
// normal from the first key, or the packed vertex normal of the corner.
KtVector RuleNormal(const PolyMesh* m, const PackedIdxReader& vidxs, const PackedIdxReader& nidxs, uint32_t t,
                    const uint32_t corners[3], uint32_t corner, bool ccw) {
  if (t < 2 * m->num_flat_quads) {
    const KtPoint p0 = m->vlist[vidxs[corners[0]]], p1 = m->vlist[vidxs[corners[1]]],
                  p2 = m->vlist[vidxs[corners[2]]];
    const KtVector n = Normalize(Cross(p1 - p0, p2 - p1));
    return ccw ? n : -n;
  }
  return PackedNormal::FromCode(m->packed_nlist[nidxs[corner - 4 * m->num_flat_quads]]).get();
}

}  // namespace

bool PolyMeshSelfShadowPasses(const KtNode* node, uint32_t origin, uint32_t hit) {
  return MeshShadowPassesThrough(PolyMeshOf(node), origin, hit, !g_options || g_options->CCW_points);
}

bool MeshShadowPassesThrough(const PolyMesh* m, uint32_t origin, uint32_t hit, bool ccw) {
  if (!m || !m->packed_nlist || !m->nidxs || !m->num_normals || origin >= m->num_triangles ||
      hit >= m->num_triangles)
    return false;
  const uint32_t quads = 2 * m->num_quads;
  if ((origin ^ hit) <= 1 && origin < quads && hit < quads) return true;  // the two halves of one quad
  uint32_t cs[3], ch[3];
  PolyMeshTriangleCorners(m, origin, cs);
  PolyMeshTriangleCorners(m, hit, ch);
  const PackedIdxReader vidxs(m->vidxs), nidxs(m->nidxs);
  for (uint32_t a = 0; a < 3; ++a)
    for (uint32_t b = 0; b < 3; ++b) {
      if (vidxs[cs[a]] != vidxs[ch[b]]) continue;
      const uint32_t flat = 2 * m->num_flat_quads, skip = 4 * m->num_flat_quads;
      if (origin >= flat && hit >= flat) return nidxs[cs[a] - skip] == nidxs[ch[b] - skip];
      const KtVector d = RuleNormal(m, vidxs, nidxs, origin, cs, cs[a], ccw) -
                         RuleNormal(m, vidxs, nidxs, hit, ch, ch[b], ccw);
      return Dot(d, d) < 1.7463365e-06f;
    }
  return false;
}

}  // namespace kivrel
