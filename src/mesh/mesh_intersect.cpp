// The mesh primitive set: boxes, key times and the store of the build's primitive order.
#include "mesh/mesh_intersect.h"

#include <algorithm>

#include "accel/bvh_build.h"
#include "core/stats.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "shapes/shape_common.h"

namespace kivrel {

MeshPrims::MeshPrims(PolyMesh* m)
    : mesh(m), index(m), order(m->prim_order), quads(m->num_quads), prims(m->num_triangles - m->num_quads) {}

KtBBox MeshPrims::bounds(uint32_t p, uint32_t key) const {
  return PolyMeshPrimitiveBounds(mesh, index, p, key);
}

KeyTimes MeshPrims::keyTimes(const ObjectRef* obj) const {
  const KtArray* s = obj && obj->node ? ShapeHead(obj->node)->deform_time_samples : nullptr;
  if (!s || !s->data || s->type != KI_TYPE_FLOAT) return {};
  return {s->nelements, static_cast<const float*>(s->data)};
}

bool MeshPrims::commit(std::span<const uint32_t> list) {
  const uint64_t n = list.size(), bytes = n * sizeof(uint32_t);
  auto* table = static_cast<uint32_t*>(KiMalloc_func(bytes ? bytes : 4, "?", 0, "?"));
  if (!table) return false;
  AdviseHugePages(table, bytes);
  // Tree s of a multi-key hierarchy names primitive i as s * P + i.
  for (uint64_t j = 0; j < n; ++j) table[j] = list[j] % prims;
  if (ThreadStats* stats = GetThreadStats())
    std::atomic_ref<uint64_t>(stats->accel_memory).fetch_add(bytes, std::memory_order_relaxed);
  KiFree(mesh->prim_order);
  mesh->prim_order = table;
  order = table;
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
