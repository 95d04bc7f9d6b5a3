// The mesh primitive set: boxes, key times and the store of the build's primitive order.
#include "mesh/mesh_intersect.h"

#include <algorithm>

#include "accel/bvh_build.h"
#include "core/stats.h"
#include "core/sysinfo.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "shapes/shape_common.h"

namespace kivrel {

MeshPrims::MeshPrims(PolyMesh* m)
    : mesh(m),
      index(m),
      order(m->prim_order),
      quads(m->num_quads),
      prims(m->num_triangles - m->num_quads),
      stride(m->num_quads ? 4 : 3) {}

MeshPrims::~MeshPrims() { delete slots; }

uint64_t MeshPrims::slotBytes() const {
  return slots && slots->data ? PackedIdxArrayDataSize(slots->count, slots->packing) : 0;
}

KtBBox MeshPrims::bounds(uint32_t p, uint32_t key) const {
  return PolyMeshPrimitiveBounds(mesh, index, p, key);
}

KeyTimes MeshPrims::keyTimes(const ObjectRef* obj) const {
  const KtArray* s = obj && obj->node ? ShapeHead(obj->node)->deform_time_samples : nullptr;
  if (!s || !s->data || s->type != KI_TYPE_FLOAT) return {};
  return {s->nelements, static_cast<const float*>(s->data)};
}

namespace {

// The vertex indices of every slot of `order`, `stride` a slot, in an array as narrow as the
// mesh's own; null when it cannot be had.
PackedIdxArray* SlotVertexIndices(const PolyMesh* mesh, const MeshIndex& index, const uint32_t* order,
                                  uint64_t n, uint32_t stride) {
  const uint64_t values = n * stride;
  if (values > 0xFFFFFFFFu) return nullptr;
  PackedIdxArray* slots =
      CreatePackedIdxArray(uint32_t(values), mesh->num_vertices ? mesh->num_vertices - 1 : 0, false);
  if (values && !slots->data) {
    delete slots;
    return nullptr;
  }
  AdviseHugePages(slots->data, PackedIdxArrayDataSize(slots->count, slots->packing));
  const uint32_t quads = mesh->num_quads;
  for (uint64_t j = 0; j < n; ++j) {
    const uint32_t p = order[j], at = uint32_t(j * stride);
    uint32_t corners[4];
    if (p < quads) {
      for (uint32_t c = 0; c < 4; ++c) corners[c] = 4 * p + c;
    } else {
      index.triangleCorners(p + quads, corners);
      corners[3] = corners[2];
    }
    for (uint32_t c = 0; c < stride; ++c) slots->set(at + c, index.vidxs[corners[c]]);
  }
  return slots;
}

}  // namespace

bool MeshPrims::commit(std::span<const uint32_t> list) {
  const uint64_t n = list.size(), bytes = n * sizeof(uint32_t);
  auto* table = static_cast<uint32_t*>(KiMalloc_func(bytes ? bytes : 4, "?", 0, "?"));
  if (!table) return false;
  AdviseHugePages(table, bytes);
  // Tree s of a multi-key hierarchy names primitive i as s * P + i, in block s of the list.
  for (uint64_t begin = 0, base = 0; begin < n; begin += prims, base += prims)
    for (uint64_t j = begin, end = std::min<uint64_t>(n, begin + prims); j < end; ++j)
      table[j] = uint32_t(list[j] - base);
  PackedIdxArray* vertices = SlotVertexIndices(mesh, index, table, n, stride);
  if (!vertices) {
    const int code = ChoosePackedIdxCode(mesh->num_vertices ? mesh->num_vertices - 1 : 0, false);
    KiMsgError("can't allocate %llu bytes (virtual memory : %llu Mb)",
               (unsigned long long)PackedIdxArrayDataSize(
                   uint32_t(std::min<uint64_t>(n * stride, 0xFFFFFFFFu)), code),
               (unsigned long long)(GetVirtualMemory() >> 20));
    KiFree(table);
    return false;
  }
  KiFree(mesh->prim_order);
  mesh->prim_order = table;
  order = table;
  delete slots;
  slots = vertices;
  slot_vidxs = PackedIdxReader(slots);
  if (ThreadStats* stats = GetThreadStats())
    std::atomic_ref<uint64_t>(stats->accel_memory).fetch_add(bytes + slotBytes(), std::memory_order_relaxed);
  return true;
}

KtBBox PolyMeshPrimitiveBounds(const PolyMesh* mesh, const MeshIndex& index, uint32_t p, uint32_t key) {
  const KtPoint* v = mesh->vlist + uint64_t(key) * mesh->num_vertices;
  uint32_t corners[4];
  uint32_t n = 3;
  if (p < mesh->num_quads) {
    for (uint32_t i = 0; i < 4; ++i) corners[i] = 4 * p + i;
    n = 4;
  } else {
    index.triangleCorners(p + mesh->num_quads, corners);
  }
  KtBBox box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  for (uint32_t i = 0; i < n; ++i) {
    const KtPoint& q = v[index.vidxs[corners[i]]];
    box.min = {std::min(box.min.x, q.x), std::min(box.min.y, q.y), std::min(box.min.z, q.z)};
    box.max = {std::max(box.max.x, q.x), std::max(box.max.y, q.y), std::max(box.max.z, q.z)};
  }
  return box;
}

}  // namespace kivrel
