// The ray-primitive layer of the mesh accelerators: the triangle test, the leaf test over a run
// of build primitives (one template over a vertex fetcher, static or blended between two
// keys), the primitive boxes, and the primitive set that the list and hierarchy templates
// take. A build primitive is a whole quad (both of its triangles are tested when its slot is
// visited) or a single triangle; hits always name the triangle.
//
// Every edge is tested relative to its midpoint, as d . ((o - m) x e). Both triangles of a
// shared edge evaluate that expression with the same midpoint and the edge negated, which
// negates the value exactly, so a ray can never fall outside both: the mesh is watertight.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "accel/bvh_traverse.h"
#include "accel/prim_set.h"
#include "ki/memory.h"
#include "math/simd.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "trace/trace.h"

namespace kivrel {

namespace mesh_isect {

constexpr uint32_t kNoTriangle = 0xFFFFFFFFu;

// The ray as the triangle tests use it, splatted once per leaf.
struct RayLanes {
  FloatSIMD ox, oy, oz, dx, dy, dz;
  explicit RayLanes(const IsectRay& r)
      : ox(r.origin.x), oy(r.origin.y), oz(r.origin.z), dx(r.dir.x), dy(r.dir.y), dz(r.dir.z) {}
};

// Four edge values d . ((o - m) x e), edge k from a[k] to b[k], m its midpoint.
inline FloatSIMD EdgeValues(const RayLanes& r, FloatSIMD ax, FloatSIMD ay, FloatSIMD az, FloatSIMD bx,
                            FloatSIMD by, FloatSIMD bz) {
  const FloatSIMD half(0.5f);
  const FloatSIMD ex = bx - ax, ey = by - ay, ez = bz - az;
  const FloatSIMD px = r.ox - (ax + bx) * half, py = r.oy - (ay + by) * half, pz = r.oz - (az + bz) * half;
  const FloatSIMD cx = py * ez - pz * ey, cy = pz * ex - px * ez, cz = px * ey - py * ex;
  return r.dx * cx + r.dy * cy + r.dz * cz;
}

// The same for one edge, with the same operations in the same order as a lane above.
inline float EdgeValue(const IsectRay& r, const KtPoint& a, const KtPoint& b) {
  const float ex = b.x - a.x, ey = b.y - a.y, ez = b.z - a.z;
  const float px = r.origin.x - (a.x + b.x) * 0.5f, py = r.origin.y - (a.y + b.y) * 0.5f,
              pz = r.origin.z - (a.z + b.z) * 0.5f;
  const float cx = py * ez - pz * ey, cy = pz * ex - px * ez, cz = px * ey - py * ex;
  return r.dir.x * cx + r.dir.y * cy + r.dir.z * cz;
}

// All three values of a triangle on one side (0 counting as both).
inline bool SameSide(float w0, float w1, float w2) {
  return (w0 >= 0 && w1 >= 0 && w2 >= 0) || (w0 <= 0 && w1 <= 0 && w2 <= 0);
}

// Distance and the weights of v1 and v2 from edge values that passed, recorded when t lies in
// the ray's range (checked here first: most candidates fail it).
inline void FinishHit(const IsectRay& r, HitList* hits, ObjectRef* obj, uint32_t triangle, const KtPoint& v0,
                      const KtPoint& v1, const KtPoint& v2, float w1, float w2) {
  const KtVector e1 = {v1.x - v0.x, v1.y - v0.y, v1.z - v0.z}, e2 = {v0.x - v2.x, v0.y - v2.y, v0.z - v2.z};
  const KtVector n = {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
  const float den = r.dir.x * n.x + r.dir.y * n.y + r.dir.z * n.z;
  const float t = ((v0.x - r.origin.x) * n.x + (v0.y - r.origin.y) * n.y + (v0.z - r.origin.z) * n.z) / den;
  if (!(r.mindist < t && t <= hits->max_t)) return;
  RecordSurfaceHit(hits, &r, obj, triangle, t, w1 / den, w2 / den);
}

}  // namespace mesh_isect

// Tests one triangle and records its hit; `self` is the ray's origin triangle when the ray
// leaves this very instance of the mesh (kNoTriangle otherwise), which it never hits. The
// triangle's number comes from `number()`, asked only once the edges pass, so that a leaf need
// not wait for its slot's primitive to be known.
template <class Number>
[[gnu::always_inline]] inline void PolyMeshIntersectTriangleNumbered(ObjectRef* obj, const Number& number,
                                                                     const IsectRay* ray, HitList* hits,
                                                                     const KtPoint& v0, const KtPoint& v1,
                                                                     const KtPoint& v2, uint32_t self) {
  using namespace mesh_isect;
  const RayLanes r(*ray);
  // Lane k is the edge opposite corner k.
  const FloatSIMD w = EdgeValues(r, FloatSIMD(v1.x, v2.x, v0.x, 0), FloatSIMD(v1.y, v2.y, v0.y, 0),
                                 FloatSIMD(v1.z, v2.z, v0.z, 0), FloatSIMD(v2.x, v0.x, v1.x, 0),
                                 FloatSIMD(v2.y, v0.y, v1.y, 0), FloatSIMD(v2.z, v0.z, v1.z, 0));
  const int ge = (w >= FloatSIMD(0.0f)).BitVector() & 7, le = (w <= FloatSIMD(0.0f)).BitVector() & 7;
  if (ge != 7 && le != 7) return;
  const uint32_t triangle = number();
  if (triangle == self) return;
  alignas(16) float lanes[4];
  w.store(lanes);
  FinishHit(*ray, hits, obj, triangle, v0, v1, v2, lanes[1], lanes[2]);
}

[[gnu::always_inline]] inline void PolyMeshIntersectTriangle(ObjectRef* obj, uint32_t triangle,
                                                             const IsectRay* ray, HitList* hits,
                                                             const KtPoint& v0, const KtPoint& v1,
                                                             const KtPoint& v2,
                                                             uint32_t self = mesh_isect::kNoTriangle) {
  PolyMeshIntersectTriangleNumbered(
      obj, [triangle] { return triangle; }, ray, hits, v0, v1, v2, self);
}

// Tests both triangles of a quad, (q0, q1, q2) as triangle `first` and (q0, q2, q3) as first + 1,
// with first = number() asked as above. The four outer edges are one four-wide evaluation and
// the diagonal, which the two triangles share, is evaluated once.
template <class Number>
[[gnu::always_inline]] inline void PolyMeshIntersectQuad(ObjectRef* obj, const Number& number,
                                                         const IsectRay* ray, HitList* hits,
                                                         const mesh_isect::RayLanes& r, const KtPoint& q0,
                                                         const KtPoint& q1, const KtPoint& q2,
                                                         const KtPoint& q3, uint32_t self) {
  using namespace mesh_isect;
  // Lanes: (q1, q2) and (q0, q1) of the first triangle, (q2, q3) and (q3, q0) of the second.
  const FloatSIMD w = EdgeValues(r, FloatSIMD(q1.x, q0.x, q2.x, q3.x), FloatSIMD(q1.y, q0.y, q2.y, q3.y),
                                 FloatSIMD(q1.z, q0.z, q2.z, q3.z), FloatSIMD(q2.x, q1.x, q3.x, q0.x),
                                 FloatSIMD(q2.y, q1.y, q3.y, q0.y), FloatSIMD(q2.z, q1.z, q3.z, q0.z));
  const int ge = (w >= FloatSIMD(0.0f)).BitVector(), le = (w <= FloatSIMD(0.0f)).BitVector();
  // Neither triangle can pass unless both of its outer edges agree.
  const bool first_may = (ge & 3) == 3 || (le & 3) == 3, second_may = (ge & 12) == 12 || (le & 12) == 12;
  if (!first_may && !second_may) return;
  const uint32_t first = number();
  const float diagonal = EdgeValue(*ray, q2, q0);  // edge opposite q1 in the first triangle
  alignas(16) float lanes[4];
  w.store(lanes);
  if (first_may && first != self && SameSide(lanes[0], diagonal, lanes[1])) {
    FinishHit(*ray, hits, obj, first, q0, q1, q2, diagonal, lanes[1]);
    if (hits->done) return;
  }
  if (second_may && first + 1 != self && SameSide(lanes[2], lanes[3], -diagonal))
    FinishHit(*ray, hits, obj, first + 1, q0, q2, q3, lanes[3], -diagonal);
}

// Vertex positions at key 0.
struct StaticVertices {
  const KtPoint* v;
  KtPoint operator()(uint32_t i) const { return v[i]; }
  void prefetch(uint32_t i) const { __builtin_prefetch(v + i); }
};

// Vertex positions blended between two keys: (1 - f) a + f b.
struct BlendedVertices {
  const KtPoint* a;
  const KtPoint* b;
  float f, g;  // g = 1 - f
  KtPoint operator()(uint32_t i) const {
    const KtPoint p = a[i], q = b[i];
    return {g * p.x + f * q.x, g * p.y + f * q.y, g * p.z + f * q.z};
  }
  void prefetch(uint32_t i) const {
    __builtin_prefetch(a + i);
    __builtin_prefetch(b + i);
  }
};

// Where the leaf slots of a mesh's accelerator keep their primitives, one record a slot in slot
// order: the build primitive's number, its first vertex index and the other corners' indices
// as signed differences from it, each field as narrow as the mesh needs, the record rounded up
// to whole bytes. Neighbouring corners of a mesh have near indices, so a triangle of a mesh of
// a million usually takes 8 bytes, and a leaf reaches its vertices in one step from its slot.
// A field is read with one unaligned 64-bit load, so the block keeps 8 bytes of padding.
class SlotRecords {
 public:
  SlotRecords() = default;
  ~SlotRecords() { KiFree(block_); }
  SlotRecords(const SlotRecords&) = delete;
  SlotRecords& operator=(const SlotRecords&) = delete;

  // Records for `n` slots of `corners` corners (3, or 4 once the mesh has quads), with fields
  // of the given widths (1 to 32 bits; differences of 32 bits wrap); false when the block
  // cannot be had.
  bool make(uint64_t n, uint32_t corners, uint32_t prim_bits, uint32_t vertex_bits, uint32_t delta_bits);
  void put(uint64_t slot, uint32_t prim, const uint32_t* vertices);
  uint64_t bytes() const { return block_ ? count_ * stride_ + 8 : 0; }
  uint32_t corners() const { return corners_; }

  const uint8_t* at(uint32_t slot) const { return block_ + uint64_t(slot) * stride_; }
  uint32_t prim(const uint8_t* r) const { return Field(r, 0, prim_mask_); }
  // The first `C` vertex indices of a record.
  template <uint32_t C>
  [[gnu::always_inline]] void vertices(const uint8_t* r, uint32_t v[4]) const {
    v[0] = Field(r, vertex_at_, vertex_mask_);
    for (uint32_t c = 1; c < C; ++c) {
      const uint32_t d = Field(r, delta_at_ + (c - 1) * delta_bits_, delta_mask_);
      v[c] = v[0] + uint32_t(int32_t(d << delta_shift_) >> delta_shift_);
    }
  }

 private:
  [[gnu::always_inline]] static uint32_t Field(const uint8_t* r, uint32_t bit, uint32_t mask) {
    uint64_t u;
    std::memcpy(&u, r + (bit >> 3), sizeof u);
    return uint32_t(u >> (bit & 7)) & mask;
  }

  uint8_t* block_ = nullptr;
  uint64_t count_ = 0;
  uint32_t stride_ = 0, corners_ = 0;
  uint32_t prim_mask_ = 0, vertex_at_ = 0, vertex_mask_ = 0;
  uint32_t delta_at_ = 0, delta_bits_ = 0, delta_mask_ = 0, delta_shift_ = 0;
};

// The mesh as a primitive set of the accelerator templates. It reads the record, which stays
// unchanged while an accelerator over it lives, through index readers made once, and keeps the
// primitives of its leaf slots as SlotRecords.
struct MeshPrims {
  static constexpr uint32_t kPacket = 1;
  static constexpr uint32_t kMaxLeaf = 1;  // two or more primitives always get a hierarchy
  static constexpr float kTraversalCost = 1.5f;
  static constexpr bool kPrefetch = true;
  static constexpr bool kLogListBuild = false;

  explicit MeshPrims(PolyMesh* m);

  uint32_t count() const { return prims; }
  uint32_t keys() const { return mesh->num_keys; }
  KtBBox bounds(uint32_t p, uint32_t key) const;
  KeyTimes keyTimes(const ObjectRef* obj) const;
  // Takes the build's order as the slots' records, in place of those of an earlier build. A
  // hierarchy's build has the records made and filled already, by all its participants.
  bool commit(std::span<const uint32_t> order);
  // Makes the records of n slots; false (after its message) when they cannot be had.
  bool prepareSlots(uint64_t n);
  // Fills the records of slots begin .. end - 1 from the order; ranges may be filled at once.
  void fillSlots(const uint32_t* order, uint64_t begin, uint64_t end);
  // The bytes of the slots' records.
  uint64_t slotBytes() const { return slots.bytes(); }
  // The build primitive of slot j of the last commit.
  uint32_t slotPrimitive(uint32_t j) const { return slots.prim(slots.at(j)); }
  void prefetchLeaf(uint32_t first, uint32_t count) const {
    const uint8_t* a = slots.at(first);
    const uint8_t* b = slots.at(first + count) - 1;
    __builtin_prefetch(a);
    if ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) >= 64) __builtin_prefetch(b);
  }

  // What the slots of a mesh hold: only triangles or only quads, or both (each slot's
  // primitive tells which test it takes).
  enum class Kind { kTriangles, kQuads, kMixed };

  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    if (quads == 0) return leafOfKind<Kind::kTriangles>(first, count, leaf);
    if (quads == prims) return leafOfKind<Kind::kQuads>(first, count, leaf);
    leafOfKind<Kind::kMixed>(first, count, leaf);
  }

  template <Kind K>
  void leafOfKind(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    const IsectRay& ray = *leaf.ray;
    const uint32_t self =
        ray.origin_ref && ray.origin_ref->sameAs(*leaf.obj) ? ray.self_prim : mesh_isect::kNoTriangle;
    if (mesh->num_keys < 2) {
      intersect<K>(first, count, leaf, StaticVertices{mesh->vlist}, self);
      return;
    }
    const KtPoint* a = mesh->vlist + uint64_t(leaf.interval) * mesh->num_vertices;
    intersect<K>(first, count, leaf,
                 BlendedVertices{a, a + mesh->num_vertices, leaf.fraction, 1.0f - leaf.fraction}, self);
  }

  // The leaf test over slots first .. first + count - 1. The vertices of a few primitives are
  // asked for together, so that their cache misses overlap.
  static constexpr uint32_t kBatch = 4;

  template <Kind K, class Vertices>
  void intersect(uint32_t first, uint32_t count, const LeafRay& leaf, const Vertices& vertex,
                 uint32_t self) const {
    constexpr uint32_t kCorners = K == Kind::kTriangles ? 3 : 4;
    const mesh_isect::RayLanes lanes(*leaf.ray);
    for (uint32_t j = first, end = first + count; j < end;) {
      const uint32_t n = end - j < kBatch ? end - j : kBatch;
      uint32_t v[kBatch][4];
      for (uint32_t b = 0; b < n; ++b) {
        slots.vertices<kCorners>(slots.at(j + b), v[b]);
        for (uint32_t c = 0; c < kCorners; ++c) vertex.prefetch(v[b][c]);
      }
      for (uint32_t b = 0; b < n; ++b) {
        const uint8_t* r = slots.at(j + b);
        const KtPoint p0 = vertex(v[b][0]), p1 = vertex(v[b][1]), p2 = vertex(v[b][2]);
        if constexpr (K == Kind::kTriangles) {
          PolyMeshIntersectTriangleNumbered(
              leaf.obj, [&] { return slots.prim(r); }, leaf.ray, leaf.hits, p0, p1, p2, self);
        } else if constexpr (K == Kind::kQuads) {
          PolyMeshIntersectQuad(
              leaf.obj, [&] { return 2 * slots.prim(r); }, leaf.ray, leaf.hits, lanes, p0, p1, p2,
              vertex(v[b][3]), self);
        } else {
          const uint32_t p = slots.prim(r);
          if (p < quads)
            PolyMeshIntersectQuad(
                leaf.obj, [p] { return 2 * p; }, leaf.ray, leaf.hits, lanes, p0, p1, p2, vertex(v[b][3]),
                self);
          else
            PolyMeshIntersectTriangleNumbered(
                leaf.obj, [&] { return p + quads; }, leaf.ray, leaf.hits, p0, p1, p2, self);
        }
        if (leaf.hits->done) return;
      }
      j += n;
    }
  }

  PolyMesh* mesh;
  MeshIndex index;
  uint32_t quads, prims;
  SlotRecords slots;
  bool filled = false;  // the records were made and filled for the order that commit takes
};

// The terminator rule of shadow rays that leave triangle `origin` of a mesh with vertex
// normals: they pass through triangle `hit` of the same instance when the two are the halves
// of one quad, or share a vertex whose shading normal is the same on both faces (the same
// normal index, or, beside a flat quad, the same direction within the packing's precision).
// ccw: the winding that the face normals of flat quads follow.
bool MeshShadowPassesThrough(const PolyMesh* m, uint32_t origin, uint32_t hit, bool ccw);

// The box of build primitive p at a deformation key: its quad's four vertices or its
// triangle's three.
KtBBox PolyMeshPrimitiveBounds(const PolyMesh* mesh, const MeshIndex& index, uint32_t p, uint32_t key);

}  // namespace kivrel
