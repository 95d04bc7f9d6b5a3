// What the analytic shapes share: their data-less accelerators, the creation of one, the
// user-data context of a shape with one primitive, their initialisation and statistics, and
// the test for a ray that leaves the very object it is tested against.
#pragma once

#include <cstdint>
#include <new>

#include "accel/accel.h"
#include "accel/hit_list.h"
#include "accel/ray.h"
#include "core/stats.h"
#include "ki/node_entry.h"
#include "shapes/shape_common.h"
#include "trace/shape_record.h"

namespace kivrel {

// An accelerator that holds nothing: Shape::Intersect reads the shape's values through the
// reference it is given.
template <class Shape>
class SimpleAccel final : public Accel {
 public:
  const char* name() const override { return "simple"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    Shape::Intersect(obj, ray, hits);
  }
};

void CountSimpleAccel(uint64_t bytes);

template <class Shape>
Accel* SimpleCreateAccel(KtNode*, uint8_t) {
  CountSimpleAccel(sizeof(SimpleAccel<Shape>));
  return new (std::nothrow) SimpleAccel<Shape>;
}

void* SimpleUserDataContext(const KtNode* node, uint32_t prim, MemPool* pool, float u, float v);
// The initialize of the family: the common initialisation with one uniform element, and the
// statistics of the "simple" row.
void SimpleInitialize(KtNode* node, uint8_t kind);
void NoUvAtHit(const KtNode*, uint32_t, float*, float*, float, float, HitData*);

// The ray leaves this very object: same node reached through the same chain.
inline bool StartsOnObject(const ObjectRef* obj, const IsectRay* ray) {
  return ray->origin_ref && ray->origin_ref->sameAs(*obj);
}

inline KtVector Sub(const KtVector& a, const KtVector& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline KtVector Add(const KtVector& a, const KtVector& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline KtVector Scale(const KtVector& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float Dot(const KtVector& a, const KtVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline KtVector Cross(const KtVector& a, const KtVector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
KtVector Normalize(const KtVector& v);  // a zero vector stays zero
// The box of a circle of radius r about the centre c, facing the direction n, rounded outward:
// its reach along axis i, r sqrt(1 - n_i^2 / |n|^2), is worked out in double from the other
// two components of n, which keeps its precision where n_i is near 1. A negative radius gives
// an empty box.
KtBBox CircleBox(const KtPoint& c, const KtVector& n, double r);
// o + t d in double, rounded per component.
inline KtPoint PointAlong(const KtPoint& o, const KtVector& d, double t) {
  return {float(o.x + t * d.x), float(o.y + t * d.y), float(o.z + t * d.z)};
}

}  // namespace kivrel
