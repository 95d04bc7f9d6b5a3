// The ray-primitive layer of the mesh accelerators: the triangle test, the leaf test over a run
// of build primitives (one template over a vertex fetcher, static or blended between two
// keys), the primitive boxes, and the primitive set that the list and hierarchy templates
// take. A build primitive is a whole quad (both of its triangles are tested when its slot is
// visited) or a single triangle; hits always name the triangle.
//
// Every edge value is the triple product of the ray's direction with the edge's two vertices
// taken relative to the ray's origin, evaluated in the ray's own frame: each vertex is
// translated to the origin and sheared along the direction once, so a vertex has one rounded
// position in every triangle around it, and the edge value is the two-dimensional cross product
// of its two sheared vertices. Both triangles of a shared edge negate it exactly; rounding keeps
// the order of the two products it compares, and where they round to equal values the exact
// products decide. So the edge lines around a vertex meet in one point and a ray can never fall
// between the triangles of a closed mesh: the mesh is watertight at any distance from the origin.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "accel/bvh_traverse.h"
#include "accel/prim_set.h"
#include "core/spin_lock.h"
#include "ki/memory.h"
#include "math/simd.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "trace/trace.h"

namespace kivrel {

namespace mesh_isect {

constexpr uint32_t kNoTriangle = 0xFFFFFFFFu;

// The ray as the edge tests use it, made once for each accelerator call: z is the axis of the
// direction's largest component, the frame's x and y axes follow it cyclically (which keeps
// the sign of every triple product), the origin is split into the frame's axes and s is the
// shear that takes the direction onto z. `self` is the ray's origin triangle when the ray
// leaves this very instance of the mesh (kNoTriangle otherwise).
struct RayFrame {
  uint32_t z, self;
  float origin_extent;  // the largest magnitude of the origin's coordinates
  FloatSIMD ox, oy, oz, sx, sy;
  RayFrame(const IsectRay& r, uint32_t self_triangle);
};

inline RayFrame::RayFrame(const IsectRay& r, uint32_t self_triangle) : self(self_triangle) {
  const float ax = std::fabs(r.dir.x), ay = std::fabs(r.dir.y), az = std::fabs(r.dir.z);
  z = ax > ay ? (ax > az ? 0 : 2) : (ay > az ? 1 : 2);
  // The walk takes only finite rays, so the plain maximum serves.
  origin_extent = std::max(std::fabs(r.origin.x), std::max(std::fabs(r.origin.y), std::fabs(r.origin.z)));
  const float o[3] = {r.origin.x, r.origin.y, r.origin.z}, d[3] = {r.dir.x, r.dir.y, r.dir.z};
  const uint32_t x = (z + 1) % 3, y = (z + 2) % 3;
  ox = o[x];
  oy = o[y];
  oz = o[z];
  sx = d[x] / d[z];
  sy = d[y] / d[z];
}

// Four points side by side: lane k of axis[a] is coordinate a of point k.
struct Points4 {
  FloatSIMD axis[3];
};

// A point's coordinates in lanes 0 to 2 (lane 3 is 0).
[[gnu::always_inline]] inline FloatSIMD PointLanes(const KtPoint& p) { return FloatSIMD::load3(&p.x); }

// Four points as PointLanes gives them, turned into axes.
[[gnu::always_inline]] inline Points4 Transpose(FloatSIMD p0, FloatSIMD p1, FloatSIMD p2, FloatSIMD p3) {
  const __m128 xy01 = _mm_unpacklo_ps(p0.native(), p1.native());  // x0 x1 y0 y1
  const __m128 xy23 = _mm_unpacklo_ps(p2.native(), p3.native());
  const __m128 z01 = _mm_unpackhi_ps(p0.native(), p1.native());  // z0 z1 0 0
  const __m128 z23 = _mm_unpackhi_ps(p2.native(), p3.native());
  return {{FloatSIMD(_mm_movelh_ps(xy01, xy23)), FloatSIMD(_mm_movehl_ps(xy23, xy01)),
           FloatSIMD(_mm_movelh_ps(z01, z23))}};
}

// Four points in the ray's frame (its z axis Z): translated to the origin, then sheared so
// that the ray runs along z; their x and y.
template <int Z>
[[gnu::always_inline]] inline void Shear(const RayFrame& f, const Points4& p, FloatSIMD& x, FloatSIMD& y) {
  constexpr int X = (Z + 1) % 3, Y = (Z + 2) % 3;
  const FloatSIMD tz = p.axis[Z] - f.oz;
  x = (p.axis[X] - f.ox) - f.sx * tz;
  y = (p.axis[Y] - f.oy) - f.sy * tz;
}

template <int Z>
[[gnu::always_inline]] inline void Shear(const RayFrame& f, const KtPoint& a, const KtPoint& b,
                                         const KtPoint& c, const KtPoint& d, FloatSIMD& x, FloatSIMD& y) {
  Shear<Z>(
      f,
      Points4{{FloatSIMD(a.x, b.x, c.x, d.x), FloatSIMD(a.y, b.y, c.y, d.y), FloatSIMD(a.z, b.z, c.z, d.z)}},
      x, y);
}

// The value of an edge from p to q, in four lanes or in one, with the same rounding.
inline FloatSIMD Cross2(FloatSIMD px, FloatSIMD py, FloatSIMD qx, FloatSIMD qy) { return px * qy - py * qx; }
inline float Cross2(float px, float py, float qx, float qy) { return px * qy - py * qx; }

// The same exactly, for a value that rounded to 0: each product of two floats is exact in a
// double, so the sign of their difference is the true one.
inline float ExactCross2(float px, float py, float qx, float qy) {
  return float(double(px) * double(qy) - double(py) * double(qx));
}

// Edge values of the given lanes that rounded to 0, decided exactly.
[[gnu::noinline]] inline FloatSIMD ResolveZeros(FloatSIMD w, int zeros, FloatSIMD px, FloatSIMD py,
                                                FloatSIMD qx, FloatSIMD qy) {
  alignas(16) float lanes[4], a[4], b[4], c[4], d[4];
  w.store(lanes);
  px.store(a);
  py.store(b);
  qx.store(c);
  qy.store(d);
  for (int k = 0; k < 4; ++k)
    if (zeros >> k & 1) lanes[k] = ExactCross2(a[k], b[k], c[k], d[k]);
  return FloatSIMD::load(lanes);
}

// The edge values of lanes p -> q; lanes outside `used` are left as they come.
[[gnu::always_inline]] inline FloatSIMD EdgeValues(FloatSIMD px, FloatSIMD py, FloatSIMD qx, FloatSIMD qy,
                                                   int used) {
  const FloatSIMD w = Cross2(px, py, qx, qy);
  const int zeros = (w == FloatSIMD(0.0f)).BitVector() & used;
  return __builtin_expect(zeros != 0, 0) ? ResolveZeros(w, zeros, px, py, qx, qy) : w;
}

// All three values of a triangle on one side (0 counting as both).
inline bool SameSide(float w0, float w1, float w2) {
  return (w0 >= 0 && w1 >= 0 && w2 >= 0) || (w0 <= 0 && w1 <= 0 && w2 <= 0);
}

// Whether the origin of a ray leaving the mesh lies in the plane of triangle v0 v1 v2 (of
// normal n, with n . (v0 - o) = num), to within the rounding of the points involved. The ray
// starts on that plane, so the triangle cannot block it; but a hit point is only known to a
// few units in the last place of the larger of its and the mesh's coordinates, and the step
// off the surface is taken in units of the point's own, so near the origin of the object's
// space a ray may start a hair behind its surface and would meet a neighbour of the face it
// leaves (one that shares an edge the ray's origin lies on) at once.
inline bool StartsInPlane(const RayFrame& f, const KtPoint& v0, const KtPoint& v1, const KtPoint& v2,
                          const KtVector& n, float num) {
  float m = f.origin_extent;
  for (const KtPoint* v : {&v0, &v1, &v2})
    m = std::fmax(m, std::fmax(std::fabs(v->x), std::fmax(std::fabs(v->y), std::fabs(v->z))));
  const double eps = double(m) * 0x1p-20, nn = double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z;
  return double(num) * double(num) <= eps * eps * nn;
}

// Distance and the weights of v1 and v2 from the edge values w0, w1, w2 opposite v0, v1, v2
// that passed, recorded when t lies in the ray's range (checked here first: most candidates
// fail it). A triangle seen edge on has no area in the ray's frame and is not hit, nor one in
// whose plane a ray leaving the mesh starts.
inline void FinishHit(const IsectRay& r, HitList* hits, ObjectRef* obj, const RayFrame& f, uint32_t triangle,
                      const KtPoint& v0, const KtPoint& v1, const KtPoint& v2, float w0, float w1, float w2) {
  const KtVector e1 = {v1.x - v0.x, v1.y - v0.y, v1.z - v0.z}, e2 = {v0.x - v2.x, v0.y - v2.y, v0.z - v2.z};
  const KtVector n = {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
  const float den = r.dir.x * n.x + r.dir.y * n.y + r.dir.z * n.z;
  const float num = (v0.x - r.origin.x) * n.x + (v0.y - r.origin.y) * n.y + (v0.z - r.origin.z) * n.z;
  const float t = num / den;
  if (!(r.mindist < t && t <= hits->max_t)) return;
  const float area = w0 + w1 + w2;
  if (area == 0) return;
  if (f.self != kNoTriangle && StartsInPlane(f, v0, v1, v2, n, num)) return;
  RecordSurfaceHit(hits, &r, obj, triangle, t, w1 / area, w2 / area);
}

}  // namespace mesh_isect

// Tests one triangle in a ray frame of z axis Z and records its hit, unless it is the frame's
// `self` triangle. The triangle's number comes from `number()`, asked only once the edges
// pass, so that a leaf need not wait for its slot's primitive to be known.
template <int Z, class Number>
[[gnu::always_inline]] inline void PolyMeshIntersectTriangleNumbered(ObjectRef* obj, const Number& number,
                                                                     const IsectRay* ray, HitList* hits,
                                                                     const mesh_isect::RayFrame& f,
                                                                     const KtPoint& v0, const KtPoint& v1,
                                                                     const KtPoint& v2) {
  using namespace mesh_isect;
  FloatSIMD x, y;
  Shear<Z>(f, v0, v1, v2, v0, x, y);
  // Lane k is the edge opposite corner k, taken around the triangle.
  const FloatSIMD w = EdgeValues(x.shuffle<1, 2, 0, 0>(), y.shuffle<1, 2, 0, 0>(), x.shuffle<2, 0, 1, 0>(),
                                 y.shuffle<2, 0, 1, 0>(), 7);
  const int ge = (w >= FloatSIMD(0.0f)).BitVector() & 7, le = (w <= FloatSIMD(0.0f)).BitVector() & 7;
  if (ge != 7 && le != 7) return;
  const uint32_t triangle = number();
  if (triangle == f.self) return;
  alignas(16) float lanes[4];
  w.store(lanes);
  FinishHit(*ray, hits, obj, f, triangle, v0, v1, v2, lanes[0], lanes[1], lanes[2]);
}

// Tests the n (at most four) triangles whose corners c are corner[c], side by side, lane k for
// triangle k, with the arithmetic of a lane above, and records their hits in lane order until
// the list is done; number(k) gives triangle k's number and point(k, c) its corner c, asked
// only once its edges pass.
template <int Z, class Number, class Point>
[[gnu::always_inline]] inline void PolyMeshIntersectTriangles4(ObjectRef* obj, const Number& number,
                                                               const IsectRay* ray, HitList* hits,
                                                               const mesh_isect::RayFrame& f,
                                                               const mesh_isect::Points4* corner,
                                                               const Point& point, uint32_t n) {
  using namespace mesh_isect;
  FloatSIMD x[3], y[3];
  for (int c = 0; c < 3; ++c) Shear<Z>(f, corner[c], x[c], y[c]);
  const int used = (1 << n) - 1;
  // w[k] is the edge opposite corner k of every triangle, taken around it.
  const FloatSIMD w[3] = {EdgeValues(x[1], y[1], x[2], y[2], used), EdgeValues(x[2], y[2], x[0], y[0], used),
                          EdgeValues(x[0], y[0], x[1], y[1], used)};
  const FloatSIMD zero(0.0f);
  const int ge = (w[0] >= zero).BitVector() & (w[1] >= zero).BitVector() & (w[2] >= zero).BitVector();
  const int le = (w[0] <= zero).BitVector() & (w[1] <= zero).BitVector() & (w[2] <= zero).BitVector();
  int pass = (ge | le) & used;
  if (!pass) return;
  alignas(16) float lanes[3][4];
  for (int k = 0; k < 3; ++k) w[k].store(lanes[k]);
  for (; pass; pass &= pass - 1) {
    const int k = __builtin_ctz(pass);
    const uint32_t triangle = number(k);
    if (triangle == f.self) continue;
    FinishHit(*ray, hits, obj, f, triangle, point(k, 0), point(k, 1), point(k, 2), lanes[0][k], lanes[1][k],
              lanes[2][k]);
    if (hits->done) return;
  }
}

// Calls fn.template operator()<Z>() with the frame's z axis as a constant.
template <class Fn>
[[gnu::always_inline]] inline void WithFrameAxis(const mesh_isect::RayFrame& f, Fn&& fn) {
  if (f.z == 0)
    fn.template operator()<0>();
  else if (f.z == 1)
    fn.template operator()<1>();
  else
    fn.template operator()<2>();
}

// One triangle on its own, in a frame made for it.
inline void PolyMeshIntersectTriangle(ObjectRef* obj, uint32_t triangle, const IsectRay* ray, HitList* hits,
                                      const KtPoint& v0, const KtPoint& v1, const KtPoint& v2,
                                      uint32_t self = mesh_isect::kNoTriangle) {
  const mesh_isect::RayFrame f(*ray, self);
  WithFrameAxis(f, [&]<int Z>() {
    PolyMeshIntersectTriangleNumbered<Z>(
        obj, [triangle] { return triangle; }, ray, hits, f, v0, v1, v2);
  });
}

// Tests both triangles of a quad, (q0, q1, q2) as triangle `first` and (q0, q2, q3) as first + 1,
// with first = number() asked as above. Each corner is sheared once, the four outer edges are
// one four-wide evaluation and the diagonal, which the two triangles share, is evaluated once.
template <int Z, class Number>
[[gnu::always_inline]] inline void PolyMeshIntersectQuad(ObjectRef* obj, const Number& number,
                                                         const IsectRay* ray, HitList* hits,
                                                         const mesh_isect::RayFrame& f, const KtPoint& q0,
                                                         const KtPoint& q1, const KtPoint& q2,
                                                         const KtPoint& q3) {
  using namespace mesh_isect;
  FloatSIMD x, y;
  Shear<Z>(f, q0, q1, q2, q3, x, y);
  // Lanes: q1 -> q2 and q0 -> q1 of the first triangle, q2 -> q3 and q3 -> q0 of the second.
  const FloatSIMD w = EdgeValues(x.shuffle<1, 0, 2, 3>(), y.shuffle<1, 0, 2, 3>(), x.shuffle<2, 1, 3, 0>(),
                                 y.shuffle<2, 1, 3, 0>(), 15);
  const int ge = (w >= FloatSIMD(0.0f)).BitVector(), le = (w <= FloatSIMD(0.0f)).BitVector();
  // Neither triangle can pass unless both of its outer edges agree.
  const bool first_may = (ge & 3) == 3 || (le & 3) == 3, second_may = (ge & 12) == 12 || (le & 12) == 12;
  if (!first_may && !second_may) return;
  const uint32_t first = number();
  alignas(16) float sx[4], sy[4], lanes[4];
  x.store(sx);
  y.store(sy);
  w.store(lanes);
  // The diagonal q2 -> q0, opposite q1 in the first triangle; q0 -> q2 in the second.
  float diagonal = Cross2(sx[2], sy[2], sx[0], sy[0]);
  if (__builtin_expect(diagonal == 0, 0)) diagonal = ExactCross2(sx[2], sy[2], sx[0], sy[0]);
  const bool first_in = first_may && SameSide(lanes[0], diagonal, lanes[1]);
  if (first_in && first != f.self) {
    FinishHit(*ray, hits, obj, f, first, q0, q1, q2, lanes[0], diagonal, lanes[1]);
    if (hits->done) return;
  }
  // A ray exactly through the diagonal meets the quad once, in its first half.
  if (first_in && diagonal == 0) return;
  if (second_may && first + 1 != f.self && SameSide(lanes[2], lanes[3], -diagonal))
    FinishHit(*ray, hits, obj, f, first + 1, q0, q2, q3, lanes[2], lanes[3], -diagonal);
}

// Vertex positions at key 0.
struct StaticVertices {
  const KtPoint* v;
  KtPoint operator()(uint32_t i) const { return v[i]; }
  FloatSIMD lanes(uint32_t i) const { return mesh_isect::PointLanes(v[i]); }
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
  // The same in lanes, with the same rounding.
  FloatSIMD lanes(uint32_t i) const {
    return FloatSIMD(g) * mesh_isect::PointLanes(a[i]) + FloatSIMD(f) * mesh_isect::PointLanes(b[i]);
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
  static constexpr Prefetch kPrefetch = Prefetch::kChildren;
  static constexpr bool kLogListBuild = false;

  explicit MeshPrims(PolyMesh* m);

  uint32_t count() const { return prims; }
  uint32_t keys() const { return mesh->num_keys; }
  KtBBox bounds(uint32_t p, uint32_t key) const;
  KeyTimes keyTimes(const ObjectRef* obj) const;
  // Takes the build's order as the slots' records, in place of those of an earlier build. A
  // hierarchy's build has the records made and filled already, by all its participants.
  bool commit(std::span<const uint32_t> order);
  // Looks over primitives begin .. end - 1 for the widths of the records; ranges may be
  // surveyed at once. Once every primitive has been, prepareSlots needs no pass of its own.
  void surveySlots(uint32_t begin, uint32_t end);
  // Makes the records of n slots; false (after its message) when they cannot be had.
  bool prepareSlots(uint64_t n);
  // Fills the records of slots begin .. end - 1 from the order; ranges may be filled at once.
  void fillSlots(const uint32_t* order, uint64_t begin, uint64_t end);
  // The bytes of the slots' records.
  uint64_t slotBytes() const { return slots.bytes(); }
  // The build primitive of slot j of the last commit.
  uint32_t slotPrimitive(uint32_t j) const { return slots.prim(slots.at(j)); }
  // The records of a leaf's few slots end in the line of the first or in the next: both lines
  // are asked for, which costs less than working out whether the second is needed.
  LeafLines leafLines(uint32_t first, uint32_t) const { return {slots.at(first), 128}; }

  // What the slots of a mesh hold: only triangles or only quads, or both (each slot's
  // primitive tells which test it takes).
  enum class Kind { kTriangles, kQuads, kMixed };

  // The ray's frame and self triangle, made once for each accelerator call.
  mesh_isect::RayFrame prepareRay(const IsectRay* ray, ObjectRef* obj, HitList*) const {
    return mesh_isect::RayFrame(
        *ray, ray->origin_ref && ray->origin_ref->sameAs(*obj) ? ray->self_prim : mesh_isect::kNoTriangle);
  }
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    intersectLeaf(first, count, leaf, prepareRay(leaf.ray, leaf.obj, leaf.hits));
  }
  // The choice of test is made in the walk, which then calls the test itself: one call a leaf.
  [[gnu::always_inline]] void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf,
                                            const mesh_isect::RayFrame& f) const {
    WithFrameAxis(
        f, [&]<int Z>() __attribute__((always_inline)) {
          if (quads == 0) return leafOfKind<Kind::kTriangles, Z>(first, count, leaf, f);
          if (quads == prims) return leafOfKind<Kind::kQuads, Z>(first, count, leaf, f);
          leafOfKind<Kind::kMixed, Z>(first, count, leaf, f);
        });
  }

  template <Kind K, int Z>
  [[gnu::always_inline]] void leafOfKind(uint32_t first, uint32_t count, const LeafRay& leaf,
                                         const mesh_isect::RayFrame& f) const {
    if (mesh->num_keys < 2) {
      intersect<K, Z>(first, count, leaf, StaticVertices{mesh->vlist}, f);
      return;
    }
    const KtPoint* a = mesh->vlist + uint64_t(leaf.interval) * mesh->num_vertices;
    intersect<K, Z>(first, count, leaf,
                    BlendedVertices{a, a + mesh->num_vertices, leaf.fraction, 1.0f - leaf.fraction}, f);
  }

  // The leaf test over slots first .. first + count - 1. The vertices of a few primitives are
  // asked for together, so that their cache misses overlap.
  static constexpr uint32_t kBatch = 4;

  template <Kind K, int Z, class Vertices>
  void intersect(uint32_t first, uint32_t count, const LeafRay& leaf, const Vertices& vertex,
                 const mesh_isect::RayFrame& f) const {
    constexpr uint32_t kCorners = K == Kind::kTriangles ? 3 : 4;
    for (uint32_t j = first, end = first + count; j < end;) {
      const uint32_t n = end - j < kBatch ? end - j : kBatch;
      uint32_t v[kBatch][4];
      for (uint32_t b = 0; b < n; ++b) {
        slots.vertices<kCorners>(slots.at(j + b), v[b]);
        for (uint32_t c = 0; c < kCorners; ++c) vertex.prefetch(v[b][c]);
      }
      if constexpr (K == Kind::kTriangles) {
        // A short batch repeats its last triangle in the lanes it does not use.
        mesh_isect::Points4 corner[3];
        for (uint32_t c = 0; c < 3; ++c)
          corner[c] = mesh_isect::Transpose(vertex.lanes(v[0][c]), vertex.lanes(v[n > 1 ? 1 : n - 1][c]),
                                            vertex.lanes(v[n > 2 ? 2 : n - 1][c]),
                                            vertex.lanes(v[n > 3 ? 3 : n - 1][c]));
        PolyMeshIntersectTriangles4<Z>(
            leaf.obj, [&](int k) { return slots.prim(slots.at(j + uint32_t(k))); }, leaf.ray, leaf.hits, f,
            corner, [&](int k, int c) { return vertex(v[k][c]); }, n);
        if (leaf.hits->done) return;
        j += n;
        continue;
      }
      for (uint32_t b = 0; b < n; ++b) {
        const uint8_t* r = slots.at(j + b);
        const KtPoint p0 = vertex(v[b][0]), p1 = vertex(v[b][1]), p2 = vertex(v[b][2]);
        if constexpr (K == Kind::kQuads) {
          PolyMeshIntersectQuad<Z>(
              leaf.obj, [&] { return 2 * slots.prim(r); }, leaf.ray, leaf.hits, f, p0, p1, p2,
              vertex(v[b][3]));
        } else {
          const uint32_t p = slots.prim(r);
          if (p < quads)
            PolyMeshIntersectQuad<Z>(
                leaf.obj, [p] { return 2 * p; }, leaf.ray, leaf.hits, f, p0, p1, p2, vertex(v[b][3]));
          else
            PolyMeshIntersectTriangleNumbered<Z>(
                leaf.obj, [&] { return p + quads; }, leaf.ray, leaf.hits, f, p0, p1, p2);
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
  // What the survey found so far: the range of corner differences over `surveyed` primitives.
  SpinLock survey_lock;
  int64_t survey_lo = 0, survey_hi = 0;
  uint32_t surveyed = 0;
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
