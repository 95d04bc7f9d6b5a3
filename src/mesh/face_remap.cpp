// Moving a mesh's faces: every array that follows a face or one of its corners is rebuilt in
// the new order by one routine, so face removal, the sort of mixed meshes and the flat-quad
// move cannot disagree about which arrays travel with a face.
#include <cstring>

#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "mesh/polymesh.h"
#include "scene/array.h"
#include "scene/options.h"
#include "scene/user_params.h"

namespace kivrel {
namespace {

// An array of the same packing as `like` for count values, zeroed; null when memory runs out.
PackedIdxArray* PackedLike(const PackedIdxArray* like, uint32_t count) {
  PackedIdxArray* a = NewPackedIdxArray(like->packing);
  if (!a) return nullptr;
  a->packing = like->packing;
  a->count = count;
  const uint64_t bytes = PackedIdxArrayDataSize(count, like->packing);
  if (count && bytes) {
    a->data = static_cast<uint8_t*>(KiMalloc(bytes));
    if (!a->data) {
      delete a;
      return nullptr;
    }
    std::memset(a->data, 0, bytes);
  }
  return a;
}

// new[i] = old[from[i]] for i < count; a null `old` gives null and no failure.
bool Gather(const PackedIdxArray* old, const uint32_t* from, uint32_t count, PackedIdxArray** out,
            uint32_t skip_old = 0, uint32_t skip_new = 0) {
  *out = nullptr;
  if (!old) return true;
  const uint32_t n = count > skip_new ? count - skip_new : 0;
  PackedIdxArray* a = PackedLike(old, n);
  if (!a) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t src = from[i + skip_new];
    a->set(i, src >= skip_old && src - skip_old < old->count ? old->get(src - skip_old) : 0);
  }
  *out = a;
  return true;
}

template <class T>
bool GatherBlocks(const T* old, const uint32_t* from, uint32_t count, uint32_t block, T** out) {
  *out = nullptr;
  if (!old || count == 0) return true;
  T* a = static_cast<T*>(KiMalloc(uint64_t(count) * block * sizeof(T)));
  if (!a) return false;
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(a + uint64_t(i) * block, old + uint64_t(from[i]) * block, block * sizeof(T));
  *out = a;
  return true;
}

// The index array of one indexed user parameter, and its rewritten copy.
struct Companion {
  KtUserParamEntry* entry;
  KtArray* copy;
};

// The new order as two maps: new face to old face and new corner to old corner.
struct FaceOrder {
  uint32_t* faces = nullptr;
  uint32_t* corners = nullptr;
  uint32_t num_faces = 0, num_corners = 0, old_corners = 0;
  ~FaceOrder() {
    KiFree(faces);
    KiFree(corners);
  }
};

uint32_t OldCornerCount(const PolyMesh* m) {
  if (m->vidxs) return m->vidxs->count;
  uint64_t n = 0;
  for (uint32_t f = 0; m->nsides && f < m->num_polygons; ++f) n += m->nsides->get(f);
  return uint32_t(n);
}

// Corner offsets of the old faces, from their sizes; false without sizes or memory.
bool OldOffsets(const PolyMesh* m, FaceRemap how, uint32_t** out) {
  const uint32_t nf = m->num_polygons;
  uint32_t* off = static_cast<uint32_t*>(KiMalloc((uint64_t(nf) + 1) * sizeof(uint32_t)));
  if (!off) return false;
  const uint32_t uniform = m->face_size ? m->face_size : how == FaceRemap::kFlatQuads ? 4 : 0;
  if (!m->nsides && !uniform) {
    KiFree(off);
    return false;
  }
  uint64_t at = 0;
  for (uint32_t f = 0; f < nf; ++f) {
    off[f] = uint32_t(at);
    at += m->nsides ? m->nsides->get(f) : uniform;
  }
  off[nf] = uint32_t(at);
  *out = off;
  return true;
}

bool BuildOrder(const PolyMesh* m, const uint32_t* order, uint32_t new_count, FaceRemap how, FaceOrder* o) {
  o->old_corners = OldCornerCount(m);
  uint32_t* off = nullptr;
  if (!OldOffsets(m, how, &off)) return false;
  // A flat-quad move reorders the leading quads only; every face after them keeps its slot.
  const bool tail = how == FaceRemap::kFlatQuads;
  o->num_faces = tail ? m->num_polygons : new_count;
  o->faces = static_cast<uint32_t*>(KiMalloc(uint64_t(o->num_faces ? o->num_faces : 1) * sizeof(uint32_t)));
  uint64_t corners = 0;
  for (uint32_t i = 0; i < new_count; ++i) {
    if (order[i] >= m->num_polygons) {
      KiFree(off);
      return false;
    }
    corners += off[order[i] + 1] - off[order[i]];
  }
  const uint32_t tail_start = tail ? off[new_count] : o->old_corners;
  if (tail) corners += o->old_corners - tail_start;
  o->num_corners = uint32_t(corners);
  o->corners = static_cast<uint32_t*>(KiMalloc((corners ? corners : 1) * sizeof(uint32_t)));
  if (!o->faces || !o->corners) {
    KiFree(off);
    return false;
  }
  uint32_t c = 0;
  for (uint32_t i = 0; i < new_count; ++i) {
    o->faces[i] = order[i];
    for (uint32_t k = off[order[i]]; k < off[order[i] + 1]; ++k) o->corners[c++] = k;
  }
  for (uint32_t f = new_count; f < o->num_faces; ++f) o->faces[f] = f;
  for (uint32_t k = tail_start; tail && k < o->old_corners; ++k) o->corners[c++] = k;
  KiFree(off);
  return true;
}

// The new arrays of the mesh, made before any old one is let go.
struct Rebuilt {
  PackedIdxArray *vidxs = nullptr, *nidxs = nullptr, *uvidxs = nullptr, *nsides = nullptr,
                 *uniform_idxs = nullptr, *source_corners = nullptr;
  uint8_t* shidxs = nullptr;
  KtVector *dpdu = nullptr, *dpdv = nullptr;
  Companion* companions = nullptr;
  uint32_t num_companions = 0;

  void discard() {
    for (PackedIdxArray* a : {vidxs, nidxs, uvidxs, nsides, uniform_idxs, source_corners}) delete a;
    KiFree(shidxs);
    KiFree(dpdu);
    KiFree(dpdv);
    for (uint32_t i = 0; i < num_companions; ++i) KiArrayDestroy(companions[i].copy);
    KiFree(companions);
  }
};

bool KeepsSceneAsGiven() { return g_options && g_options->preserve_scene_data; }

// The index array of an indexed user parameter of this very node, or null.
KtUserParamEntry* CompanionOf(KtNode* node, const KtUserParamEntry& p) {
  if (p.category != KI_USERDEF_INDEXED || p.name.empty()) return nullptr;
  KtUserParamEntry* c = NodeFindUserParam(node, IndexedCompanionName(p.name));
  if (!c || c->owner != node || !UserParamHoldsArray(c)) return nullptr;
  const KtArray* a = c->value.ARRAY;
  return a && a->data && a->type == KI_TYPE_UINT ? c : nullptr;
}

// Copies of the companion arrays with the new corners' entries; entries past the new corner
// count keep their old values, so the arrays keep their length.
bool RebuildCompanions(KtNode* node, const FaceOrder& o, Rebuilt* r) {
  if (!node || !node->m_num_user_entries || KeepsSceneAsGiven()) return true;
  r->companions = static_cast<Companion*>(KiMalloc(node->m_num_user_entries * sizeof(Companion)));
  if (!r->companions) return false;
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    KtUserParamEntry* c = CompanionOf(node, node->m_user_entries[i]);
    if (!c) continue;
    KtArray* copy = CopyArray(c->value.ARRAY, nullptr);
    if (!copy) return false;
    r->companions[r->num_companions++] = {c, copy};
    const uint32_t* old = static_cast<const uint32_t*>(c->value.ARRAY->data);
    uint32_t* dst = static_cast<uint32_t*>(copy->data);
    const uint32_t n = copy->nelements;
    for (uint32_t k = 0; k < o.num_corners && k < n; ++k)
      if (o.corners[k] < n) dst[k] = old[o.corners[k]];
  }
  return true;
}

// Where each new corner stood in the host's order, for the indexed user data of a scene that
// stays as given.
bool RebuildSourceCorners(const PolyMesh* m, const FaceOrder& o, Rebuilt* r) {
  if (!KeepsSceneAsGiven() && !m->source_corners) return true;
  PackedIdxArray* a = m->source_corners
                          ? PackedLike(m->source_corners, o.num_corners)
                          : CreatePackedIdxArray(o.num_corners, o.old_corners ? o.old_corners - 1 : 0, false);
  if (!a || (o.num_corners && !a->data)) {
    delete a;
    return false;
  }
  for (uint32_t k = 0; k < o.num_corners; ++k) a->set(k, PolyMeshSourceCorner(m, o.corners[k]));
  r->source_corners = a;
  return true;
}

bool Rebuild(KtNode* node, const PolyMesh* m, const FaceOrder& o, FaceRemap how, uint32_t flat, Rebuilt* r) {
  const uint32_t old_flat = 4 * m->num_flat_quads;
  const uint32_t new_flat = 4 * (how == FaceRemap::kFlatQuads ? flat : m->num_flat_quads);
  const uint32_t keys = m->num_keys ? m->num_keys : 1;
  return Gather(m->vidxs, o.corners, o.num_corners, &r->vidxs) &&
         Gather(m->nidxs, o.corners, o.num_corners, &r->nidxs, old_flat, new_flat) &&
         Gather(m->uvidxs, o.corners, o.num_corners, &r->uvidxs) &&
         Gather(m->nsides, o.faces, o.num_faces, &r->nsides) &&
         Gather(m->uniform_idxs, o.faces, o.num_faces, &r->uniform_idxs) &&
         GatherBlocks(m->shidxs, o.faces, o.num_faces, 1, &r->shidxs) &&
         GatherBlocks(m->corner_dpdu, o.corners, o.num_corners, keys, &r->dpdu) &&
         GatherBlocks(m->corner_dpdv, o.corners, o.num_corners, keys, &r->dpdv) &&
         RebuildSourceCorners(m, o, r) && RebuildCompanions(node, o, r);
}

template <class T>
void Replace(T*& field, T* value) {
  delete field;
  field = value;
}
template <class T>
void ReplaceBlock(T*& field, T* value) {
  KiFree(field);
  field = value;
}

void Install(PolyMesh* m, Rebuilt* r) {
  Replace(m->vidxs, r->vidxs);
  Replace(m->nidxs, r->nidxs);
  Replace(m->uvidxs, r->uvidxs);
  Replace(m->nsides, r->nsides);
  Replace(m->uniform_idxs, r->uniform_idxs);
  if (r->source_corners) Replace(m->source_corners, r->source_corners);
  ReplaceBlock(m->shidxs, r->shidxs);
  ReplaceBlock(m->corner_dpdu, r->dpdu);
  ReplaceBlock(m->corner_dpdv, r->dpdv);
  for (uint32_t i = 0; i < r->num_companions; ++i) {
    KiArrayDestroy(r->companions[i].entry->value.ARRAY);
    r->companions[i].entry->value.ARRAY = r->companions[i].copy;
  }
  KiFree(r->companions);
}

}  // namespace

PackedIdxArray* PolyMeshSourceCornersForEdit(PolyMesh* mesh) {
  if (mesh->source_corners || !KeepsSceneAsGiven()) return mesh->source_corners;
  const uint32_t n = OldCornerCount(mesh);
  PackedIdxArray* a = CreatePackedIdxArray(n, n ? n - 1 : 0, false);
  if (!a || (n && !a->data)) {
    delete a;
    return nullptr;
  }
  for (uint32_t c = 0; c < n; ++c) a->set(c, c);
  mesh->source_corners = a;
  return a;
}

bool PolyMeshRemapFaces(KtNode* node, PolyMesh* mesh, const uint32_t* order, uint32_t new_count,
                        FaceRemap how, uint32_t flat) {
  if (!mesh || (new_count && !order)) return false;
  FaceOrder o;
  if (!BuildOrder(mesh, order, new_count, how, &o)) return false;
  Rebuilt r;
  if (!Rebuild(node, mesh, o, how, flat, &r)) {
    r.discard();
    return false;
  }
  Install(mesh, &r);
  if (how == FaceRemap::kRemove) mesh->num_polygons = new_count;
  if (how == FaceRemap::kFlatQuads) mesh->num_flat_quads = flat;
  return true;
}

void PolyMeshRemoveFaces(KtNode* node, const uint8_t* keep, bool by_uniform) {
  PolyMesh* mesh = PolyMeshOf(node);
  if (!keep || !mesh || mesh->num_polygons == 0) return;
  const uint32_t n = mesh->num_polygons;
  uint32_t* order = static_cast<uint32_t*>(KiMalloc(uint64_t(n) * sizeof(uint32_t)));
  if (!order) return;
  const PackedIdxArray* uniform = by_uniform ? mesh->uniform_idxs : nullptr;
  uint32_t kept = 0;
  for (uint32_t f = 0; f < n; ++f)
    if (keep[uniform ? uniform->get(f) : f]) order[kept++] = f;
  // A face that cannot be dropped for want of memory would reach stages that cannot take it:
  // the mesh is given up instead.
  if (kept == 0 || (kept < n && !PolyMeshRemapFaces(node, mesh, order, kept, FaceRemap::kRemove)))
    PolyMeshRelease(mesh);
  KiFree(order);
}

}  // namespace kivrel
