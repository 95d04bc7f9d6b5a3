// The object-space ray that accelerators receive, and the reference to the object a ray
// reached through instances and procedurals. Tracing builds both on its stack; accelerators
// only read the ray.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ki/ray.h"
#include "ki/types.h"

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
  // The calling thread's statistics block, where the walks of the ray count; null: looked up
  // by each walk.
  ThreadStats* stats = nullptr;

  float invDirUp(int axis) const {
    float f;
    std::memcpy(&f, &inv_dir_up[axis], sizeof f);
    return f;
  }
  // Origin and direction are finite numbers; the hierarchies answer no other ray.
  bool finite() const {
    return std::isfinite(origin.x) && std::isfinite(origin.y) && std::isfinite(origin.z) &&
           std::isfinite(dir.x) && std::isfinite(dir.y) && std::isfinite(dir.z);
  }
};

// The reciprocal direction and its outward-rounded copy for conservative exit distances. A
// direction that is not finite, or an origin whose x is not, leaves both zero.
inline void ComputeReciprocals(IsectRay* ray) {
  const float d[3] = {ray->dir.x, ray->dir.y, ray->dir.z};
  if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]) || !std::isfinite(ray->origin.x)) {
    ray->inv_dir = {0, 0, 0};
    for (uint32_t& u : ray->inv_dir_up) u = 0;
    return;
  }
  float inv[3];
  for (int a = 0; a < 3; ++a) {
    inv[a] = 1.0f / d[a];
    uint32_t bits;
    std::memcpy(&bits, &inv[a], sizeof bits);
    // Adding to the bit pattern moves away from zero for either sign; a step past the largest
    // float lands on infinity, never on a NaN pattern.
    uint32_t up = bits;
    if (std::isfinite(inv[a])) {
      up = bits + 2;
      if ((up & 0x7F800000u) == 0x7F800000u) up = (bits & 0x80000000u) | 0x7F800000u;
    }
    ray->inv_dir_up[a] = up;
  }
  ray->inv_dir = {inv[0], inv[1], inv[2]};
}

}  // namespace kivrel
