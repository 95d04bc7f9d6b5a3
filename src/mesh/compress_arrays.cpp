// Packing of a mesh's shading data: float normals become 32-bit octahedral codes, uv pairs
// 16-bit steps within the mesh's uv range, quads whose every normal is their face normal lose
// their normal indices and move to the front, equal packed values are merged, and the normal
// index array is re-packed at the narrowest width for what is left.
#include <algorithm>
#include <cmath>

#include "ki/msg.h"
#include "math/vector.h"
#include "mesh/dedupe.h"
#include "mesh/mesh_buffer.h"
#include "mesh/polymesh.h"
#include "scene/compressed_arrays.h"
#include "scene/options.h"

namespace kivrel {
namespace {

// Squared distance within which a decoded corner normal counts as the face normal.
constexpr float kFlatQuadTolerance = 1.7463365e-06f;
// Below this many uv steps across the range a texture of that many texels is not resolved.
constexpr int kUVResolutionWarning = 8192;

bool PackNormals(PolyMesh* m) {
  if (!m->nlist) return false;
  KiFree_func(m->packed_nlist);
  m->packed_nlist = CompressNormalArray(uint32_t(uint64_t(m->num_keys) * m->num_normals), m->nlist);
  KiFree_func(m->nlist);
  m->nlist = nullptr;
  return true;
}

// The face normal of quad q from the first key, unit unless it has no length.
KtVector QuadFaceNormal(const PolyMesh* m, uint32_t q, bool ccw) {
  const KtPoint* p = m->vlist;
  const KtPoint p0 = p[m->vidxs->get(4 * q)], p1 = p[m->vidxs->get(4 * q + 1)],
                p2 = p[m->vidxs->get(4 * q + 2)];
  KtVector g = Cross(p1 - p0, p2 - p1);
  const float d = Dot(g, g);
  if (d != 0.0f) g = g * (1.0f / std::sqrt(d));
  return ccw ? g : -g;
}

// At every key the four corners share one packed normal, and it decodes to the face normal.
bool QuadIsFlat(const PolyMesh* m, uint32_t q, bool ccw) {
  uint32_t normal[4];
  for (uint32_t c = 0; c < 4; ++c) normal[c] = m->nidxs->get(4 * q + c);
  const KtVector g = QuadFaceNormal(m, q, ccw);
  for (uint32_t k = 0; k < m->num_keys; ++k) {
    const uint32_t* codes = m->packed_nlist + uint64_t(k) * m->num_normals;
    const uint32_t code = codes[normal[0]];
    if (codes[normal[1]] != code || codes[normal[2]] != code || codes[normal[3]] != code) return false;
    const KtVector e = PackedNormal::FromCode(code).get() - g;
    if (!(Dot(e, e) < kFlatQuadTolerance)) return false;
  }
  return true;
}

// Renumbers the normals in order of first use along the normal indices, dropping the ones no
// index names any more.
bool CompactNormals(PolyMesh* m) {
  if (m->nidxs->borrowed) return false;
  const uint32_t n = m->nidxs->count, keys = m->num_keys, old_count = m->num_normals;
  MeshBuffer<uint32_t> renumber(old_count);
  if (!renumber.ok()) return false;
  std::fill(renumber.get(), renumber.get() + old_count, ~0u);
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t& to = renumber[m->nidxs->get(i)];
    if (to == ~0u) to = used++;
  }
  MeshBuffer<uint32_t> codes(uint64_t(used) * keys);
  if (!codes.ok()) return false;
  for (uint32_t j = 0; j < old_count; ++j)
    if (renumber[j] != ~0u)
      for (uint32_t k = 0; k < keys; ++k)
        codes[uint64_t(k) * used + renumber[j]] = m->packed_nlist[uint64_t(k) * old_count + j];
  for (uint32_t i = 0; i < n; ++i) m->nidxs->set(i, renumber[m->nidxs->get(i)]);
  KiFree_func(m->packed_nlist);
  m->packed_nlist = codes.release();
  m->num_normals = used;
  return true;
}

// Flat quads first, in their order; the others after them, from the last one back.
void MoveFlatQuadsFirst(KtNode* node, PolyMesh* m) {
  if (!m->packed_nlist || m->ref_packed_nlist || !m->nidxs || m->num_quads == 0 || m->num_flat_quads != 0)
    return;
  const bool ccw = !g_options || g_options->CCW_points;
  MeshBuffer<uint32_t> order(m->num_quads);
  if (!order.ok()) return;
  uint32_t front = 0, back = m->num_quads;
  for (uint32_t q = 0; q < m->num_quads; ++q) order[QuadIsFlat(m, q, ccw) ? front++ : --back] = q;
  if (front == 0) return;
  if (!PolyMeshRemapFaces(node, m, order.get(), m->num_quads, FaceRemap::kFlatQuads, front)) return;
  m->num_flat_quads = front;
  CompactNormals(m);
}

// uv steps across an axis: 65536 over its range, truncated.
int Resolution(float lo, float hi) {
  const float range = hi - lo;
  if (!(range > 0.0f)) return 65536;
  const float steps = 65536.0f / range;
  return steps >= 65536.0f ? 65536 : int(steps);
}

void PackUVs(const KtNode* node, PolyMesh* m) {
  if (!m->uvlist) return;
  CompressedUVs out;
  CompressUVArray(out, m->num_uvs, m->uvlist);
  if (m->num_uvs != 0 && !out.data) return;
  KiFree_func(m->packed_uvlist.data);
  m->packed_uvlist = {reinterpret_cast<uint32_t*>(out.data), out.min.x, out.min.y, out.max.x, out.max.y};
  KiFree_func(m->uvlist);
  m->uvlist = nullptr;
  const int r = std::min(Resolution(out.min.x, out.max.x), Resolution(out.min.y, out.max.y));
  if (r < kUVResolutionWarning)
    KiMsgWarning(
        "[polymesh] %s: UV array compression may have lost too much precision to resolve a %.1fk texture: "
        "UV-range is [%.3g,%.3g] to [%.3g, %.3g]",
        NodeName(node), double(float(r) * (1.0f / 1024.0f)), double(out.min.x), double(out.min.y),
        double(out.max.x), double(out.max.y));
}

// The normal index array at the width of the normal count, when that is narrower. A view of
// the vertex indices already has the narrowest width for them and costs nothing; it stays.
void RepackNormalIndices(PolyMesh* m) {
  PackedIdxArray* old = m->nidxs;
  if (m->num_normals == 0) {
    delete old;
    m->nidxs = nullptr;
    return;
  }
  if (old->borrowed) return;
  const int fresh = ChoosePackedIdxCode(m->num_normals - 1, false);
  const bool valid = old->packing >= 1 && old->packing <= 27;
  if (valid && PackedIdxArrayDataSize(old->count, fresh) >= PackedIdxArrayDataSize(old->count, old->packing))
    return;
  PackedIdxArray* rebuilt = NewIndexArray(old->count, m->num_normals - 1);
  if (!rebuilt) return;
  for (uint32_t i = 0; i < old->count; ++i) rebuilt->set(i, old->get(i));
  delete old;
  m->nidxs = rebuilt;
}

}  // namespace

void CompressMeshArrays(KtNode* node) {
  PolyMesh* m = PolyMeshOf(node);
  if (!m) return;
  if (PackNormals(m)) MoveFlatQuadsFirst(node, m);
  PackUVs(node, m);
  // Autobump's reference normals share the normal indices, so these stay as they are.
  if (m->nidxs && !m->ref_packed_nlist) {
    DedupePackedValues(m->packed_nlist, m->num_normals, m->num_keys, m->nidxs);
    RepackNormalIndices(m);
  }
  if (m->packed_uvlist.data && m->uvidxs) DedupePackedValues(m->packed_uvlist.data, m->num_uvs, 1, m->uvidxs);
}

}  // namespace kivrel
