// Object intersection: the rules by which a member of an object list takes part in a ray, the
// member's transform at the ray's time, the box test before its accelerator exists, the lazy
// creation of accelerators and the ray counters.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "accel/accel.h"
#include "context/render_context.h"
#include "core/mutex_pool.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "ki/shader_globals.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "math/time_samples.h"
#include "math/transform.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "trace/hit_data.h"
#include "trace/object_rules.h"
#include "trace/ray_stats.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

bool IsAggregate(const KtShapeData* data) {
  return data && (data->kind == KI_SHAPE_PROCEDURAL || data->kind == KI_SHAPE_LIST_AGGREGATE);
}

const KtNode* Effective(const ObjectRef& ref, CommonParam param) {
  return ref.depth ? EffectiveParamNode(ref, param) : ref.node;
}

bool ArrayHoldsString(const KtArray* a, KtString s) {
  const auto* items = static_cast<const KtString*>(a->data);
  return std::find(items, items + a->nelements, s) != items + a->nelements;
}

// Groups are kept sorted by node address without repeats, so membership is a binary search.
bool GroupHolds(const KtArray* group, const KtNode* light) {
  if (!group || !group->data) return false;
  const auto* nodes = static_cast<KtNode* const*>(group->data);
  const auto* end = nodes + group->nelements;
  const auto* at = std::lower_bound(nodes, end, light, std::less<const KtNode*>());
  return at != end && *at == light;
}

std::atomic<bool> g_self_exclusive_warned{false};

// Trace sets restrict a ray to the objects that list its set (inclusive) or to those that do
// not (exclusive); objects without trace sets take every ray. The member's record is its
// node's own.
[[gnu::always_inline]] inline bool PassesTraceSet(const ObjectRef* member, const KtShapeData* data,
                                                  const IsectRay* ray) {
  const KtString set = KtString::fromHandle(ray->trace_set.handle());
  if (set.empty()) return true;
  if (set == ks::_self) {
    if (!ray->inclusive) {
      if (!g_self_exclusive_warned.exchange(true))
        KiMsgWarning(
            "[trace_set] exclusive mode not supported for built-in \"_self\" trace set at node \"%s\"",
            ray->origin_ref ? NodeName(ray->origin_ref->node) : "");
    } else if (ray->origin_ref && !IsAggregate(data) && !ray->origin_ref->sameAs(*member)) {
      return false;
    }
  }
  const KtArray* sets = ShapeHead(Effective(*member, CommonParam::kTraceSets))->trace_sets;
  if (!sets || !sets->nelements || !sets->data || sets->type != KI_TYPE_STRING) return true;
  return ArrayHoldsString(sets, set) == (ray->inclusive != 0);
}

// Shadow rays: the object a ray leaves casts on itself only with self_shadows, other leaves
// only onto an object that receives shadows; shadow groups (or light groups, when shadows obey
// light linking) pick the lights an object blocks.
[[gnu::always_inline]] inline bool PassesShadowRules(const ObjectRef* member, const KtShapeData* data,
                                                     const IsectRay* ray) {
  if (const ObjectRef* origin = ray->origin_ref) {
    if (origin->sameAs(*member)) {
      if (!EffectiveFlag(*member, CommonParam::kSelfShadows, KI_SHAPE_FLAG_SELF_SHADOWS)) return false;
    } else if (!IsAggregate(data) &&
               !EffectiveFlag(*origin, CommonParam::kReceiveShadows, KI_SHAPE_FLAG_RECEIVE_SHADOWS)) {
      return false;
    }
  }
  if (!ray->light) return true;
  if (EffectiveFlag(*member, CommonParam::kUseShadowGroup, KI_SHAPE_FLAG_USE_SHADOW_GROUP))
    return GroupHolds(ShapeHead(Effective(*member, CommonParam::kShadowGroup))->shadow_group, ray->light);
  if (g_options && g_options->shadows_obey_light_linking &&
      EffectiveFlag(*member, CommonParam::kUseLightGroup, KI_SHAPE_FLAG_USE_LIGHT_GROUP))
    return GroupHolds(ShapeHead(Effective(*member, CommonParam::kLightGroup))->light_group, ray->light);
  return true;
}

[[gnu::always_inline]] inline bool MemberTakesPart(const ObjectRef* member, const KtShapeData* data,
                                                   const IsectRay* ray) {
  if (NodeDisabled(member->node)) return false;
  if (!(ShapeHead(Effective(*member, CommonParam::kVisibility))->visibility & ray->type)) return false;
  if (!PassesTraceSet(member, data, ray)) return false;
  return !(ray->type & KI_RAY_SHADOW) || PassesShadowRules(member, data, ray);
}

// The relative time of the ray within the member's transform keys.
float TransformKeyFraction(const ObjectRef* member, float time) {
  const KtArray* s =
      ShapeHead(Effective(*member, CommonParam::kTransformTimeSamples))->transform_time_samples;
  static const float kDefault[2] = {0, 1};
  if (!s || s->nelements < 1 || !s->data || s->type != KI_TYPE_FLOAT)
    return TimeToKeyFraction(time, 2, kDefault);
  return TimeToKeyFraction(time, s->nelements, static_cast<const float*>(s->data));
}

// The member's world-to-object transform at the time; null for a singular one. A member of one
// key hands back its stored inverse, others the blend of their keys in *blended.
const KtMatrix* WorldToObjectAt(const ObjectRef* member, const KtShapeData* data, float time,
                                KtMatrix* blended) {
  const float* keys = data->matrix_keys;
  if (data->nkeys < 2) return reinterpret_cast<const KtMatrix*>(keys + 16);
  const KeyInterval k = KeyIntervalAt(TransformKeyFraction(member, time), data->nkeys - 1u);
  const float* a = keys + 16 * k.index;
  const float* b = a + 16;
  KtMatrix m;
  if (data->decomposed) {
    return InterpolateDecomposed(reinterpret_cast<const DecomposedTransform*>(a),
                                 reinterpret_cast<const DecomposedTransform*>(b), &m, blended, k.fraction)
               ? blended
               : nullptr;
  }
  const float g = 1.0f - k.fraction;
  for (int i = 0; i < 16; ++i) (&m[0][0])[i] = a[i] * g + b[i] * k.fraction;
  return M4Invert(m, *blended) ? blended : nullptr;
}

// A shadow ray must not reach a transformed object it ends on (a mesh light): the far limit
// is pulled in by the rounding the transform may add at the ray's origin.
float ShadowShrink(const KtPoint& o, const KtMatrix w) {
  // Column j in lane j: |w[3][j]| + |x w[0][j]| + |y w[1][j]| + |z w[2][j]|, summed in that order.
  alignas(16) float column[4];
  (((abs(FloatSIMD::load(w[3])) + abs(FloatSIMD(o.x) * FloatSIMD::load(w[0]))) +
    abs(FloatSIMD(o.y) * FloatSIMD::load(w[1]))) +
   abs(FloatSIMD(o.z) * FloatSIMD::load(w[2])))
      .store(column);
  float m = 0;
  for (int j = 0; j < 3; ++j) m = std::max(m, column[j]);
  return 4.76837158203125e-07f * m;
}

Accel* LoadAccel(KtShapeData* data) {
  return std::atomic_ref<Accel*>(data->accel).load(std::memory_order_acquire);
}

// Makes the accelerator for the first ray that meets the box, and walks it.
[[gnu::noinline]] void IntersectShapeFirst(ObjectRef* obj, KtShapeData* data, const IsectRay* ray,
                                           HitList* list) {
  GetOrCreateAccel(obj->node, ray->tid);
  if (Accel* accel = LoadAccel(data)) accel->intersect(obj, ray, list);
}

// Walks the accelerator of a shape whose box the ray meets. Once the accelerator exists, as it
// does for nearly every ray, a call is one load and the accelerator's own.
[[gnu::always_inline]] inline void WalkShape(ObjectRef* obj, KtShapeData* data, const IsectRay* ray,
                                             HitList* list) {
  if (Accel* accel = LoadAccel(data))
    accel->intersect(obj, ray, list);
  else
    IntersectShapeFirst(obj, data, ray, list);
}

// The box is tested on every ray, not only until the accelerator exists: else which rays walk
// it, and so the statistics, would depend on the moment when the first ray made it. The test
// rounds as the walks do, so that it turns away no ray that the accelerator would answer.
[[gnu::always_inline]] inline void IntersectShape(ObjectRef* obj, KtShapeData* data, const IsectRay* ray,
                                                  HitList* list) {
  if (data && RayMeetsBox(*ray, data->local_bounds, list->max_t)) WalkShape(obj, data, ray, list);
}

// The node whose accelerator an instance shares, or null.
KtNode* InstanceTarget(const KtNode* node) {
  if (node->state.load(std::memory_order_acquire) >= uint8_t(NodeState::kInitialized))
    return NodeInstanceSource(node);
  const KtNodeEntry* entry = node->getNodeEntry();
  if (!entry || entry->name != ks::ginstance) return nullptr;
  const KtParamEntry* p = NodeEntryFindParam(entry, ks::node);
  if (!p || p->type != KI_TYPE_NODE) return nullptr;
  return *static_cast<KtNode* const*>(ParamAddress(node, entry, p));
}

// The calling thread's statistics block: a bucket worker's own for the rays it traces under
// its index (every ray of a sample), else the block the thread is asked for.
ThreadStats* CallerStats(uint8_t tid) {
  const ThreadShadingRecord* record = ThreadRecord(tid);
  ThreadStats* own = record ? WorkerOwnStats(*record) : nullptr;
  return own ? own : GetThreadStats();
}

}  // namespace

IsectRay BuildIsectRay(const KtRay* ray) {
  const KtShaderGlobals* psg = ray->psg;
  const bool from_surface = psg && psg->context_kind == KI_CTX_SURFACE;
  // A context made for a point without an object (a lighting call without a camera ray)
  // leaves nothing for the object rules to compare with.
  const ObjectRef* origin_ref =
      from_surface && psg->hit_data && psg->hit_data->hit_ref.node ? &psg->hit_data->hit_ref : nullptr;
  // The shadow ray of the light sample being finished ends on the sample's primitive.
  const LightTarget* target = psg && psg->hit_data && (ray->type & KI_RAY_SHADOW) && ray->light
                                  ? &psg->hit_data->light_loop.target
                                  : nullptr;
  const bool aimed = target && target->light == ray->light;
  // Every field is named, so that the ray is written once, field by field, and not cleared first.
  return IsectRay{.dir = ray->dir,
                  .origin = ray->origin,
                  .inv_dir = {0, 0, 0},
                  .inv_dir_up = {0, 0, 0},
                  .mindist = float(ray->mindist),
                  .time = ray->time,
                  .self_prim = from_surface ? psg->prim_id : 0xFFFFFFFFu,
                  .trace_set = ray->trace_set,
                  .light = ray->light,
                  .origin_ref = origin_ref,
                  .type = ray->type,
                  .tid = ray->tid,
                  .shadow_from_point = uint8_t((ray->type & KI_RAY_SHADOW) && psg),
                  .inclusive = ray->inclusive,
                  .psg = psg,
                  .target_shape = aimed ? target->shape : nullptr,
                  .target_prim = aimed ? target->prim : 0xFFFFFFFFu,
                  .stats = CallerStats(ray->tid)};
}

void IntersectAggregateMember(ObjectRef* member, IsectRay* ray, HitList* list) {
  IntersectListMember(member, ShapeDataOf(member->node), ray, list);
}

namespace {

// A transformed member meets the ray in its own space, at the ray's time. Its box is tested
// first: most members that the list's walk reaches are passed by the ray, and they cost the
// transform and the box alone. Kept apart, so that the members without a transformation do not
// pay for its frame.
[[gnu::noinline]] void IntersectTransformedMember(ObjectRef* member, KtShapeData* data, const IsectRay* ray,
                                                  HitList* list) {
  KtMatrix blended;
  const KtMatrix* w = WorldToObjectAt(member, data, ray->time, &blended);
  if (!w) return;
  IsectRay local = *ray;
  TransformPointLanes(*w, ray->origin).store3(&local.origin.x);
  TransformVectorLanes(*w, ray->dir).store3(&local.dir.x);
  ComputeReciprocals(&local);
  float entry;
  const float exit = RayBoxExit(local, data->local_bounds, &entry);
  const float far = list->max_t;
  if (!MeetsBoxBefore(entry, exit, far)) return;
  if (!(ray->type & KI_RAY_SHADOW)) return WalkShape(member, data, &local, list);
  const float shrunk = far - ShadowShrink(ray->origin, *w);
  if (!MeetsBoxBefore(entry, exit, shrunk)) return;
  list->max_t = shrunk;
  WalkShape(member, data, &local, list);
  // A hit inside the call keeps its nearer limit.
  if (list->max_t == shrunk) list->max_t = far;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline void VisitMember(ObjectRef* member, KtShapeData* data, IsectRay* ray,
                                               HitList* list) {
  if (!data || !MemberTakesPart(member, data, ray)) return;
  if (data->matrix_keys && data->nkeys) return IntersectTransformedMember(member, data, ray, list);
  if (ray->inv_dir.x == 0) ComputeReciprocals(ray);
  IntersectShape(member, data, ray, list);
}

// The member's record as committed while the node still holds it (a reset member has a new
// one), else the node's own.
KtShapeData* CurrentRecord(const KtNode* member, KtShapeData* committed) {
  return NodeLocalData(member) == committed ? committed : ShapeDataOf(member);
}

}  // namespace

void IntersectListMember(ObjectRef* member, KtShapeData* data, IsectRay* ray, HitList* list) {
  VisitMember(member, data, ray, list);
}

// The loop is kept beside the member rules, so that they inline into it.
void IntersectListMembers(KtNode* const* objects, KtShapeData* const* records, uint64_t begin, uint64_t end,
                          ObjectRef* obj, const IsectRay* ray, HitList* hits, float entry) {
  KtNode* const self = obj->node;
  for (uint64_t e = begin; e < end; ++e) {
    KtNode* member = objects[e];
    const uint16_t flags = ShapeFlags(member);
    obj->node = member;
    const bool curves = flags & KI_SHAPE_FLAG_CURVES;
    const bool defer = curves && (!(flags & KI_SHAPE_FLAG_OPAQUE) || ray->shadow_from_point);
    if (!defer || !HitListDefer(hits, entry, ray, obj)) {
      KtShapeData* data = records ? CurrentRecord(member, records[e]) : ShapeDataOf(member);
      VisitMember(obj, data, const_cast<IsectRay*>(ray), hits);
    }
    if (hits->done) break;
  }
  obj->node = self;
}

uint32_t IntersectObject(ObjectRef* obj, const KtMatrix* world_to_object, const KtRay* ray, HitList* list) {
  IsectRay r = BuildIsectRay(ray);
  if (world_to_object) {
    r.origin = TransformPoint(*world_to_object, ray->origin);
    r.dir = TransformVector(*world_to_object, ray->dir);
  }
  ComputeReciprocals(&r);
  IntersectShape(obj, ShapeDataOf(obj->node), &r, list);
  CountTracedRay(ray, list);
  return list->count;
}

void GetOrCreateAccel(KtNode* node, uint8_t tid) {
  KtShapeData* data = ShapeDataOf(node);
  if (!data) return;
  KtNode* target = InstanceTarget(node);
  KtShapeData* target_data = target ? ShapeDataOf(target) : nullptr;
  // The target first, before this record's mutex is taken: a thread never holds two.
  if (target_data && !LoadAccel(target_data)) GetOrCreateAccel(target, tid);
  const KtShapeMethods* methods = ShapeMethodsOf(node);
  PoolLock lock(data);
  if (LoadAccel(data)) return;
  Accel* accel = nullptr;
  if (target_data)
    accel = LoadAccel(target_data);
  else if (methods && methods->createAccel)
    accel = methods->createAccel(node, tid);
  // Creation may release the mutex on its way (displacement), so another thread may have
  // stored one meanwhile: never overwrite it, and delete only a second one, not the one stored
  // that creation may have handed back.
  Accel* expected = nullptr;
  if (!std::atomic_ref<Accel*>(data->accel)
           .compare_exchange_strong(expected, accel, std::memory_order_acq_rel) &&
      !target_data && accel != expected)
    delete accel;
}

void CountTracedRay(const KtRay* ray, const HitList* list) {
  ThreadStats* s = RayStatsBlock(ray->tid);
  if (!s) return;
  const uint32_t n = list->count;
  if (s->shared) {
    ForEachRayRecord(s, ray, list->collect_all, [&](RayTypeCounts& r) {
      StatAdd(s, r.rays, uint64_t(1));
      StatAdd(s, r.hits, uint64_t(n));
      StatMax(s, r.max_hits, n);
    });
    return;
  }
  // A worker's own block, whose sharing is asked once and not again after every store.
  ForEachRayRecord(
      s, ray, list->collect_all, [&](RayTypeCounts & r) __attribute__((always_inline)) {
        r.rays += 1;
        r.hits += n;
        r.max_hits = std::max(r.max_hits, n);
      });
}

void AddVolumeRayStats(const KtRay* ray, int rays, int segments, int samples) {
  ThreadStats* s = RayStatsBlock(ray->tid);
  if (!s) return;
  // Marches count in the ray's depth row also where its shading point counts its rays apart:
  // the ray-marching report reads the depth rows alone.
  ForEachDepthRecord(s, ray, false, [&](RayTypeCounts& r) {
    StatAdd(s, r.marched_rays, uint64_t(rays));
    StatAdd(s, r.march_segments, uint64_t(segments));
    StatAdd(s, r.march_samples, uint64_t(samples));
  });
}

}  // namespace kivrel
