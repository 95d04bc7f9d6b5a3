// The life of a mesh record: its release, its memory by category, and the collapse of
// deformation keys that carry no motion.
#include <cstring>

#include "core/stats.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "mesh/mesh_buffer.h"
#include "mesh/polymesh.h"
#include "scene/array.h"
#include "scene/user_params.h"
#include "shapes/shape_common.h"
#include "trace/user_data.h"

namespace kivrel {
namespace {

// The object, and its bytes when it owns them: a view of another array's data counts once.
uint64_t PackedBytes(const PackedIdxArray* a) {
  if (!a) return 0;
  return sizeof(PackedIdxArray) + (a->borrowed ? 0 : PackedIdxArrayDataSize(a->count, a->packing));
}

// Bytes of the corner numbers in tri_corners, worked out from the storage mode because the block
// is a bare pointer without a size of its own.
uint64_t TriangulationBytes(const PolyMesh* m) {
  if (!m->tri_corners) return 0;
  // Triangles before first_ngon_triangle add nothing here. Comparing before subtracting keeps the
  // unsigned difference from wrapping: 10 triangles with a first index of 12 give 0, not a huge
  // count.
  const uint64_t n =
      m->num_triangles > m->first_ngon_triangle ? m->num_triangles - m->first_ngon_triangle : 0;
  // Three corners per triangle, rounded up to whole bytes where a byte holds several. For n = 5,
  // which is 15 corners, mode 1 gives 18 / 4 = 4 bytes, mode 2 gives 16 / 2 = 8, mode 3 gives 15
  // and mode 4 gives 30.
  switch (m->tri_corners_mode) {
    case 1:
      return (3 * n + 3) / 4;
    case 2:
      return (3 * n + 1) / 2;
    case 3:
      return 3 * n;
    case 4:
      return 6 * n;
    default:
      return 0;
  }
}

// The count may be non-zero while the array is absent, so a null pointer decides for 0 bytes
// whatever the count says.
template <class T>
uint64_t Bytes(const void* p, uint64_t count) {
  return p ? count * sizeof(T) : 0;
}

uint64_t UserArrayBytes(const KtArray* a) { return a ? sizeof(KtArray) + ArrayDataBytes(a) : 0; }

uint64_t SubstituteBytes(const UserDataSubstitutes* s) {
  if (!s) return 0;
  uint64_t bytes = sizeof *s + s->count * sizeof(UserDataArrays);
  for (uint32_t i = 0; i < s->count; ++i)
    bytes += UserArrayBytes(s->arrays[i].values) + UserArrayBytes(s->arrays[i].indices);
  return bytes;
}

// Takes the pointer by reference and nulls it, so the record keeps no dangling pointer. The arrays
// go first, since they are reached through the block freed after them.
void FreeSubstitutes(UserDataSubstitutes*& s) {
  if (!s) return;
  for (uint32_t i = 0; i < s->count; ++i) {
    KiArrayDestroy(s->arrays[i].values);
    KiArrayDestroy(s->arrays[i].indices);
  }
  KiFree(s->arrays);
  KiFree(s);
  s = nullptr;
}

// One memory category of the statistics and what the mesh holds of it.
struct MemoryPart {
  uint64_t ThreadStats::*field;  // null: counted in the total only
  uint64_t bytes;
};

// The record keeps 64-bit counts throughout: corner and key products overflow 32 bits on
// meshes that are still well within memory.
void MemoryParts(const KtNode* node, const PolyMesh* m, MemoryPart (&parts)[17]) {
  // Widened before any product is formed: 100,000,000 corners with 50 keys make 5,000,000,000
  // elements, which 32 bits cannot hold.
  const uint64_t k = m->num_keys, nv = m->num_vertices, nn = m->num_normals, nuv = m->num_uvs;
  const uint64_t corners = m->vidxs ? m->vidxs->count : 0;
  // Packed and unpacked coordinates are both added, and whichever is absent counts as 0. The
  // tangents are stored per corner and key, not per UV.
  const uint64_t uv = Bytes<uint32_t>(m->packed_uvlist.data, nuv) + Bytes<KtPoint2>(m->uvlist, nuv) +
                      Bytes<KtVector>(m->corner_dpdu, corners * k) +
                      Bytes<KtVector>(m->corner_dpdv, corners * k);
  const MemoryPart list[17] = {
      {&ThreadStats::polymesh_vertex_memory, Bytes<KtPoint>(m->vlist, nv * k)},
      {&ThreadStats::polymesh_vertex_index_memory, PackedBytes(m->vidxs)},
      {&ThreadStats::polymesh_face_size_memory, PackedBytes(m->nsides)},
      {&ThreadStats::polymesh_polygon_offset_memory, PackedBytes(m->ngon_tri_base)},
      {&ThreadStats::polymesh_polygon_id_memory, PackedBytes(m->ngon_tri_face)},
      {&ThreadStats::polymesh_triangulation_memory, TriangulationBytes(m)},
      {&ThreadStats::polymesh_normal_memory, Bytes<KtVector>(m->nlist, nn * k)},
      {&ThreadStats::polymesh_packed_normal_memory, Bytes<uint32_t>(m->packed_nlist, nn * k)},
      {&ThreadStats::polymesh_normal_index_memory, PackedBytes(m->nidxs)},
      {&ThreadStats::polymesh_shader_index_memory, Bytes<uint8_t>(m->shidxs, m->num_polygons)},
      {&ThreadStats::polymesh_uv_memory, uv},
      {&ThreadStats::polymesh_uv_index_memory, PackedBytes(m->uvidxs)},
      {&ThreadStats::polymesh_pref_memory, Bytes<KtPoint>(m->ref_vlist, nv * k)},
      {&ThreadStats::polymesh_nref_memory, Bytes<uint32_t>(m->ref_packed_nlist, nn * k)},
      {&ThreadStats::polymesh_crease_memory,
       PackedBytes(m->crease_idxs) + Bytes<float>(m->crease_sharpness, m->num_creases)},
      {&ThreadStats::polymesh_uniform_index_memory, PackedBytes(m->uniform_idxs)},
      {&ThreadStats::polymesh_user_data_memory,
       NodeUserParamBytes(node) + PackedBytes(m->source_corners) + SubstituteBytes(m->user_data)},
  };
  std::memcpy(parts, list, sizeof list);
}

}  // namespace

// Empties the record but does not free it: BuildRecord frees it afterwards, while
// LeaveNothingToHit keeps it as the node's empty mesh. A half-filled record may come here because
// MakeRecord zeroes it first.
void PolyMeshRelease(PolyMesh* mesh) {
  if (!mesh) return;
  for (PackedIdxArray** p : {&mesh->nsides, &mesh->vidxs, &mesh->nidxs, &mesh->uvidxs, &mesh->crease_idxs})
    DeletePacked(*p);
  FreeBlock(mesh->crease_sharpness);
  FreeBlock(mesh->shidxs);
  FreeBlock(mesh->vlist);
  FreeBlock(mesh->ref_vlist);
  FreeBlock(mesh->nlist);
  FreeBlock(mesh->uvlist);
  DeletePacked(mesh->uniform_idxs);
  DeletePacked(mesh->ngon_tri_base);
  FreeBlock(mesh->tri_corners);
  DeletePacked(mesh->ngon_tri_face);
  FreeBlock(mesh->corner_dpdu);
  FreeBlock(mesh->corner_dpdv);
  FreeBlock(mesh->packed_nlist);
  FreeBlock(mesh->ref_packed_nlist);
  FreeBlock(mesh->packed_uvlist.data);
  DeletePacked(mesh->source_corners);
  FreeSubstitutes(mesh->user_data);
  // The wipe below would lose this pointer, and nothing here frees what it points to, so it is
  // carried across.
  void* const disp_work = mesh->disp_work;
  std::memset(static_cast<void*>(mesh), 0, sizeof *mesh);
  mesh->num_keys = 1;
  mesh->disp_work = disp_work;
}

// A substitute held by the mesh wins over the node's own array, even when its values are null. The
// result still belongs to the mesh or the node.
const KtArray* PolyMeshUserValues(const PolyMesh* mesh, const KtUserParamEntry* e) {
  if (!e) return nullptr;
  const UserDataArrays* own = mesh ? FindUserDataSubstitute(mesh->user_data, e) : nullptr;
  return own ? own->values : e->value.ARRAY;
}

// Returns the total in either case; with null stats nothing is recorded, which is how
// RecordStatistics obtains a figure for init_memory.
uint64_t PolyMeshMemoryUsage(const KtNode* node, ThreadStats* stats) {
  const PolyMesh* mesh = PolyMeshOf(node);
  if (!mesh) return 0;
  MemoryPart parts[17];
  MemoryParts(node, mesh, parts);
  uint64_t total = sizeof(PolyMesh);
  for (const MemoryPart& p : parts) {
    total += p.bytes;
    if (stats && p.bytes) StatAdd<uint64_t>(stats, stats->*p.field, p.bytes);
  }
  if (stats) StatAdd<uint64_t>(stats, stats->polymesh_memory, total);
  return total;
}

namespace {

// A new block holding the first `count` elements of `list`, which it replaces; false (the
// list unchanged) when the block cannot be had.
template <class T>
bool KeepFirstKey(T*& list, uint64_t count) {
  // Nothing to shorten counts as success.
  if (!list || count == 0) return true;
  T* kept = static_cast<T*>(KiMalloc(count * sizeof(T)));
  if (!kept) return false;
  std::memcpy(kept, list, count * sizeof(T));
  KiFree(list);
  list = kept;
  return true;
}

// Compares bytes, not numbers, so 0.0 and -0.0 count as different. With 8 elements and k = 2,
// elements 16 to 23 are held against 0 to 7.
template <class T>
bool KeyEqualsFirst(const T* list, uint64_t count, uint32_t k) {
  return std::memcmp(list + k * count, list, count * sizeof(T)) == 0;
}

}  // namespace

// Key 0 must already hold the geometry to keep, which is why SettleKeys blends into it first. With
// 4 vertices and 3 keys, 12 points shrink to 4.
void PolyMeshCollapseKeys(PolyMesh* mesh) {
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint32_t>(s, s->static_motion_meshes, 1);
  // On a failed allocation the longer list stays: key 0 is its first block either way.
  KeepFirstKey(mesh->vlist, mesh->num_vertices);
  KeepFirstKey(mesh->nlist, mesh->num_normals);
  mesh->num_keys = 1;
}

// All or nothing: one key that differs from key 0 in points or normals keeps every key, since both
// lists share num_keys.
void RemoveDuplicateKeys(KtNode* node) {
  PolyMesh* mesh = PolyMeshOf(node);
  if (!mesh || mesh->num_keys < 2 || !mesh->vlist) return;
  for (uint32_t k = 1; k < mesh->num_keys; ++k) {
    if (!KeyEqualsFirst(mesh->vlist, mesh->num_vertices, k)) return;
    if (mesh->nlist && !KeyEqualsFirst(mesh->nlist, mesh->num_normals, k)) return;
  }
  // Reported before the collapse, which sets num_keys to 1; three equal keys are reported as 2
  // discarded.
  KiMsgWarning("[polymesh] %s: discarded %d duplicate deformation keys", NodeName(node),
               int(mesh->num_keys - 1));
  PolyMeshCollapseKeys(mesh);
}

}  // namespace kivrel
