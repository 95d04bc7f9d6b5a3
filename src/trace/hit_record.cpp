// Hit recording with the rules of the object that was hit: one-sided culling, the terminator
// rule of shadow rays leaving a mesh, and the opacity that decides whether a hit cuts the list.
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/object_rules.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

// A one-sided object refuses hits on its back: its geometric normal points along the ray.
bool BackFacing(const IsectRay* ray, const ObjectRef* obj, uint32_t prim, float t, float u, float v) {
  const KtShapeMethods* methods = ShapeMethodsOf(obj->node);
  if (!methods || !methods->shadingGeometry) return false;
  // A copy the shape may write: the curves' strip coordinate replaces u during the call.
  HitEntry hit{t, u, v, prim, *obj};
  const KtPoint p = {float(double(ray->origin.x) + double(t) * double(ray->dir.x)),
                     float(double(ray->origin.y) + double(t) * double(ray->dir.y)),
                     float(double(ray->origin.z) + double(t) * double(ray->dir.z))};
  KtVector ng = {0, 0, 0}, n, dpdu, dpdv;
  methods->shadingGeometry(&ray->dir, nullptr, &hit, &p, &ng, &n, &dpdu, &dpdv, ray->tid, ray->time, nullptr);
  if (ShapeFlag(obj->node, KI_SHAPE_FLAG_INVERT_NORMALS)) ng = -ng;
  return Dot(ng, ray->dir) > 0;
}

bool OneSidedFor(const IsectRay* ray, const ObjectRef* obj) {
  const KtNode* n = obj->depth ? EffectiveParamNode(*obj, CommonParam::kSidedness) : obj->node;
  return (ShapeHead(n)->sidedness & ray->type) == 0;
}

// A shadow ray toward a light from a face of this very object may pass through its neighbours.
bool PassesOwnSurface(const IsectRay* ray, const ObjectRef* obj, uint32_t prim) {
  if (!(ray->type & KI_RAY_SHADOW) || !ray->light || !ray->origin_ref) return false;
  if (!g_options || !g_options->shadow_terminator_fix) return false;
  const KtShapeMethods* methods = ShapeMethodsOf(obj->node);
  if (!methods || !methods->selfShadowPasses || !ray->origin_ref->sameAs(*obj)) return false;
  return methods->selfShadowPasses(obj->node, ray->self_prim, prim);
}

MemPool* SamplePoolOf(int32_t tid, const HitList* list) {
  const ThreadShadingRecord* record = tid >= 0 ? ThreadRecord(uint32_t(tid)) : nullptr;
  return record && record->sample_pool ? record->sample_pool : list->pool;
}

// Shadow rays take segments in any order; other rays keep them ordered by entry, a new one
// after those that start where it does.
void LinkSegment(HitList* list, VolumeIsection* s, uint16_t type) {
  if (type & KI_RAY_SHADOW) {
    s->next = list->volume_list;
    list->volume_list = s;
    return;
  }
  VolumeIsection** at = &list->volume_list;
  while (*at && !((*at)->t0 > s->t0)) at = &(*at)->next;
  s->next = *at;
  *at = s;
}

}  // namespace

void RecordSurfaceHit(HitList* list, const IsectRay* ray, ObjectRef* obj, uint32_t prim, float t, float u,
                      float v) {
  if (!(ray->mindist < t && t <= list->max_t)) return;
  if (prim == ray->target_prim && obj->node == ray->target_shape) return;
  if (OneSidedFor(ray, obj) && BackFacing(ray, obj, prim, t, u, v)) return;
  if (PassesOwnSurface(ray, obj, prim)) return;
  HitListOffer(list, ray, obj, prim, t, u, v,
               EffectiveFlag(*obj, CommonParam::kOpaque, KI_SHAPE_FLAG_OPAQUE));
}

void AddVolumeIsection(HitList* list, int32_t tid, const IsectRay* ray, ObjectRef* obj, uint32_t prim,
                       float t0, float t1, float sample_density) {
  const float a = t0 > ray->mindist ? t0 : ray->mindist;
  const float b = t1 < list->max_t ? t1 : list->max_t;
  if (!(list->max_t > a && b > a && sample_density > 0 && b > ray->mindist)) return;
  auto* s = static_cast<VolumeIsection*>(MemPoolAlloc(sizeof(VolumeIsection), SamplePoolOf(tid, list)));
  if (!s) return;  // the pool has reported the allocation failure; the segment is dropped
  // Shadow and diffuse rays march volumes at a third of the density.
  constexpr float kThird = 1.0f / 3.0f;
  if (ray->type & (KI_RAY_SHADOW | KI_RAY_DIFFUSE)) sample_density *= kThird;
  *s = VolumeIsection{a, b, sample_density, prim, *obj, nullptr};
  s->robj.capacity = 0;
  obj->capacity = 0;
  LinkSegment(list, s, ray->type);
}

}  // namespace kivrel
