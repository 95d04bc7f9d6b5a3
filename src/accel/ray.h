// The object-space ray that accelerators receive, and the reference to the object a ray
// reached through instances and procedurals. Tracing builds both on its stack; accelerators
// only read the ray.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ki/ray.h"
#include "ki/types.h"
#include "math/simd.h"

struct KtNode;
struct KtShaderGlobals;

namespace kivrel {

struct MemPool;
struct ThreadStats;

// The object a ray reached, with the chain of enclosing aggregates and instances that lead to
// it, outermost first. A capacity of 0 marks the parent array as shared with a recorded hit or
// a deferred member: whoever appends to it copies it first.
struct ObjectRef {
  KtNode* node = nullptr;
  KtNode** parents = nullptr;
  uint32_t depth = 0;
  uint32_t capacity = 0;
  MemPool* pool = nullptr;

  KtNode* getNode() const { return node; }
  // Appends an enclosing node, copying a shared parent array first; false when the pool
  // cannot supply a new array (nothing changes then).
  bool pushParent(KtNode* parent);
  void popParent() {
    if (depth) --depth;
  }
  // The same object reached the same way: same node and the same chain, entry by entry.
  bool sameAs(const ObjectRef& o) const {
    if (node != o.node || depth != o.depth) return false;
    for (uint32_t i = 0; i < depth; ++i)
      if (parents[i] != o.parents[i]) return false;
    return true;
  }
};

struct IsectRay {
  KtVector dir = {0, 0, 0};  // not renormalised, so distances stay world distances
  KtPoint origin = {0, 0, 0};
  KtVector inv_dir = {0, 0, 0};  // 0 in x: not computed yet
  uint32_t inv_dir_up[3] = {};   // bits of inv_dir rounded outward by two units in the last place
  float mindist = 0;
  float time = 0;
  uint32_t self_prim = 0xFFFFFFFFu;
  KtString trace_set;
  KtNode* light = nullptr;
  const ObjectRef* origin_ref = nullptr;
  uint16_t type = 0;
  uint8_t tid = 0;
  uint8_t shadow_from_point = 0;  // a shadow ray from a shading point: stop once the list is full
  uint8_t inclusive = 0;
  const KtShaderGlobals* psg = nullptr;
  // A shadow ray toward a sample on an emitter: the shape and primitive the sample lies on,
  // which cannot block it; null for none.
  const KtNode* target_shape = nullptr;
  uint32_t target_prim = 0xFFFFFFFFu;
  // The calling thread's statistics block, where the walks of the ray count; null: looked up
  // by each walk.
  ThreadStats* stats = nullptr;

  float invDirUp(int axis) const {
    float f;
    std::memcpy(&f, &inv_dir_up[axis], sizeof f);
    return f;
  }
  // Origin and direction are finite numbers; the hierarchies answer no other ray. A float is
  // finite unless its exponent bits are all set; the direction and the origin are looked at
  // three numbers at a time.
  bool finite() const {
    const IntSIMD exponent(0x7F800000);
    const IntSIMD a = IntSIMD::bits(FloatSIMD::load3(&dir.x)) & exponent;
    const IntSIMD b = IntSIMD::bits(FloatSIMD::load3(&origin.x)) & exponent;
    return None((a == exponent) | (b == exponent));
  }
};

// Where the ray leaves the box, by the slab test of the hierarchies' walks: entry distances
// through the reciprocal, exit distances through its outward-rounded copy, and a term that is
// not a number (a plane through the origin met with an infinite reciprocal) left out. *entry
// receives where it enters, no nearer than its minimum distance. A box whose contents the ray
// meets is never missed for the rounding of the test. The reciprocals must have been computed.
// The three axes' distances are worked out side by side, then taken in axis order.
inline float RayBoxExit(const IsectRay& ray, const KtBBox& box, float* entry) {
  const FloatSIMD o = FloatSIMD::load3(&ray.origin.x), r = FloatSIMD::load3(&ray.inv_dir.x);
  float up[3];
  std::memcpy(up, ray.inv_dir_up, sizeof up);
  const FloatSIMD lo = FloatSIMD::load3(&box.min.x), hi = FloatSIMD::load3(&box.max.x);
  const MaskSIMD back = r < FloatSIMD(0.0f);
  alignas(16) float in[4], out[4];
  ((select(hi, lo, back) - o) * r).store(in);
  ((select(lo, hi, back) - o) * FloatSIMD::load3(up)).store(out);
  float near = ray.mindist, far = INFINITY;
  for (int a = 0; a < 3; ++a) {
    near = in[a] > near ? in[a] : near;
    far = out[a] < far ? out[a] : far;
  }
  *entry = near;
  return far;
}

// Whether a ray that enters a box at `entry` and leaves it at `exit` (RayBoxExit) meets it
// before tmax; a far limit that is not a number meets nothing.
inline bool MeetsBoxBefore(float entry, float exit, float tmax) {
  return entry <= (exit < tmax ? exit : tmax);
}

// Whether the ray meets the box between its minimum distance and tmax.
inline bool RayMeetsBox(const IsectRay& ray, const KtBBox& box, float tmax) {
  float entry;
  const float exit = RayBoxExit(ray, box, &entry);
  return MeetsBoxBefore(entry, exit, tmax);
}

// The reciprocal direction and its outward-rounded copy for conservative exit distances. A
// direction that is not finite, or an origin whose x is not, leaves both zero. The three
// divisions are one instruction; each lane rounds as the scalar division does.
// The direction and the origin's x are the ray's first four numbers, read with one load.
static_assert(std::is_standard_layout_v<IsectRay> && offsetof(IsectRay, dir) == 0 &&
              offsetof(IsectRay, origin) == sizeof(KtVector));
[[gnu::always_inline]] inline void ComputeReciprocals(IsectRay* ray) {
  const IntSIMD exponent(0x7F800000);
  const FloatSIMD checked = FloatSIMD::load(&ray->dir.x);
  if (Any((IntSIMD::bits(checked) & exponent) == exponent)) {
    ray->inv_dir = {0, 0, 0};
    for (uint32_t& u : ray->inv_dir_up) u = 0;
    return;
  }
  const FloatSIMD inv = FloatSIMD(1.0f) / FloatSIMD(_mm_blend_ps(checked.native(), _mm_set1_ps(1.0f), 8));
  // Adding to the bit pattern of a finite reciprocal moves away from zero for either sign; a
  // step past the largest float lands on infinity, never on a NaN pattern. An infinite one
  // stays as it is.
  const IntSIMD bits = IntSIMD::bits(inv);
  const IntSIMD up = bits + (IntSIMD(2) & ~IntSIMD::bits((bits & exponent) == exponent));
  const FloatSIMD signed_infinity = ((bits & IntSIMD(INT32_MIN)) | exponent).asFloat();
  const FloatSIMD rounded_up = select(signed_infinity, up.asFloat(), (up & exponent) == exponent);
  alignas(16) float lanes[4], up_lanes[4];
  inv.store(lanes);
  rounded_up.store(up_lanes);
  ray->inv_dir = {lanes[0], lanes[1], lanes[2]};
  std::memcpy(ray->inv_dir_up, up_lanes, sizeof ray->inv_dir_up);
}

}  // namespace kivrel
