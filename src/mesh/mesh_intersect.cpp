// The mesh primitive set: boxes, key times and the slot records of the build's primitive order.
#include "mesh/mesh_intersect.h"

#include <algorithm>
#include <mutex>

#include "accel/bvh_build.h"
#include "core/stats.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "shapes/shape_common.h"

namespace kivrel {

MeshPrims::MeshPrims(PolyMesh* m)
    : mesh(m), index(m), quads(m->num_quads), prims(m->num_triangles - m->num_quads) {}

bool SlotRecords::make(uint64_t n, uint32_t corners, uint32_t prim_bits, uint32_t vertex_bits,
                       uint32_t delta_bits) {
  const uint32_t bits = prim_bits + vertex_bits + (corners - 1) * delta_bits;
  const uint32_t stride = (bits + 7) / 8;
  // A failure says "can't allocate" with the size and the process's virtual memory.
  auto* block = static_cast<uint8_t*>(KiMalloc_func(n * stride + 8, "?", 0, "?"));
  if (!block) return false;
  AdviseHugePages(block, n * stride + 8);
  std::memset(block + n * stride, 0, 8);
  KiFree(block_);
  block_ = block;
  count_ = n;
  stride_ = stride;
  corners_ = corners;
  auto mask = [](uint32_t w) { return w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1; };
  prim_mask_ = mask(prim_bits);
  vertex_at_ = prim_bits;
  vertex_mask_ = mask(vertex_bits);
  delta_at_ = prim_bits + vertex_bits;
  delta_bits_ = delta_bits;
  delta_mask_ = mask(delta_bits);
  delta_shift_ = 32 - delta_bits;
  return true;
}

void SlotRecords::put(uint64_t slot, uint32_t prim, const uint32_t* vertices) {
  uint64_t words[3] = {0, 0, 0};  // at most 32 + 32 + 3 * 32 bits
  auto field = [&](uint32_t bit, uint32_t value) {
    words[bit / 64] |= uint64_t(value) << (bit % 64);
    if (bit % 64 > 32) words[bit / 64 + 1] |= uint64_t(value) >> (64 - bit % 64);
  };
  field(0, prim);
  field(vertex_at_, vertices[0]);
  for (uint32_t c = 1; c < corners_; ++c)
    field(delta_at_ + (c - 1) * delta_bits_, (vertices[c] - vertices[0]) & delta_mask_);
  std::memcpy(block_ + slot * stride_, words, stride_);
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

// Bits that hold every value up to max (at least 1).
uint32_t BitsFor(uint32_t max) {
  uint32_t bits = 1;
  while (bits < 32 && (max >> bits) != 0) ++bits;
  return bits;
}

// Bits of a signed field that holds d (at most 32: wider differences wrap).
uint32_t SignedBitsFor(int64_t d) {
  uint32_t bits = 1;
  while (bits < 32 && (d < -(int64_t(1) << (bits - 1)) || d >= (int64_t(1) << (bits - 1)))) ++bits;
  return bits;
}

// The vertex indices of build primitive p, `corners` of them; a triangle among quads repeats
// its first vertex.
void PrimitiveVertices(const PolyMesh* mesh, const MeshIndex& index, uint32_t p, uint32_t corners,
                       uint32_t v[4]) {
  uint32_t c[4];
  if (p < mesh->num_quads) {
    for (uint32_t i = 0; i < 4; ++i) c[i] = 4 * p + i;
  } else {
    index.triangleCorners(p + mesh->num_quads, c);
  }
  for (uint32_t i = 0; i < 3; ++i) v[i] = index.vidxs[c[i]];
  if (corners == 4) v[3] = p < mesh->num_quads ? index.vidxs[c[3]] : v[0];
}

// The lowest and highest difference between a later corner's vertex index and the first
// corner's, over build primitives begin .. end - 1, and 0.
void CornerDifferences(const PolyMesh* mesh, const MeshIndex& index, uint32_t begin, uint32_t end,
                       uint32_t corners, int64_t& lo, int64_t& hi) {
  lo = hi = 0;
  if (corners == 3 && mesh->face_size == 3) {
    // Triangle p has corners 3p to 3p + 2: one forward pass over the indices in their own form.
    index.vidxs.withForm([&](auto form) {
      for (uint32_t p = begin, c = 3 * begin; p < end; ++p, c += 3) {
        const int64_t v0 = index.vidxs.get<form()>(c);
        const int64_t d1 = int64_t(index.vidxs.get<form()>(c + 1)) - v0;
        const int64_t d2 = int64_t(index.vidxs.get<form()>(c + 2)) - v0;
        lo = std::min(lo, std::min(d1, d2));
        hi = std::max(hi, std::max(d1, d2));
      }
    });
    return;
  }
  for (uint32_t p = begin; p < end; ++p) {
    uint32_t v[4];
    PrimitiveVertices(mesh, index, p, corners, v);
    for (uint32_t c = 1; c < corners; ++c) {
      const int64_t d = int64_t(v[c]) - int64_t(v[0]);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
  }
}

}  // namespace

void MeshPrims::surveySlots(uint32_t begin, uint32_t end) {
  int64_t lo, hi;
  CornerDifferences(mesh, index, begin, end, quads ? 4 : 3, lo, hi);
  std::lock_guard<SpinLock> hold(survey_lock);
  survey_lo = std::min(survey_lo, lo);
  survey_hi = std::max(survey_hi, hi);
  surveyed += end - begin;
}

bool MeshPrims::prepareSlots(uint64_t n) {
  const uint32_t corners = quads ? 4 : 3;
  int64_t lo = survey_lo, hi = survey_hi;
  if (surveyed != prims) CornerDifferences(mesh, index, 0, prims, corners, lo, hi);
  // The next build surveys afresh.
  survey_lo = survey_hi = 0;
  surveyed = 0;
  const uint32_t delta_bits = std::max(SignedBitsFor(lo), SignedBitsFor(hi));
  const uint32_t prim_bits = BitsFor(prims ? prims - 1 : 0);
  const uint32_t vertex_bits = BitsFor(mesh->num_vertices ? mesh->num_vertices - 1 : 0);
  filled = slots.make(n, corners, prim_bits, vertex_bits, delta_bits);
  return filled;
}

void MeshPrims::fillSlots(const uint32_t* list, uint64_t begin, uint64_t end) {
  const uint32_t corners = slots.corners();
  // Tree s of a multi-key hierarchy names primitive i as s * P + i, in block s of the list.
  uint64_t base = begin / prims * prims;
  for (uint64_t j = begin; j < end; ++j) {
    if (j >= base + prims) base += prims;
    const uint32_t p = uint32_t(list[j] - base);
    uint32_t v[4];
    PrimitiveVertices(mesh, index, p, corners, v);
    slots.put(j, p, v);
  }
}

bool MeshPrims::commit(std::span<const uint32_t> list) {
  if (!filled) {
    if (!prepareSlots(list.size())) return false;
    fillSlots(list.data(), 0, list.size());
  }
  filled = false;
  if (ThreadStats* stats = GetThreadStats())
    std::atomic_ref<uint64_t>(stats->accel_memory).fetch_add(slots.bytes(), std::memory_order_relaxed);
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
