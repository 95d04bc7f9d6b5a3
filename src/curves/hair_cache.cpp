// The hair direct-diffuse cache. A curve is filled whole by the first thread that needs it,
// under one of 64 spin locks; its done flag is published with release ordering after its
// colours, so readers that see the flag with acquire ordering read finished values without a
// lock. The cache itself is made once under the pool mutex of the shape record and published
// the same way.
#include "curves/hair_cache.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/memory.h"
#include "core/mutex_pool.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "curves/curve_basis.h"
#include "curves/curves_node.h"
#include "ki/light.h"
#include "ki/msg.h"
#include "ki/universe.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "sampling/hashes.h"
#include "scene/universe.h"
#include "scene/universe_queries.h"
#include "shapes/transform_keys.h"
#include "trace/hit_data.h"
#include "trace/messages.h"
#include "trace/shading_point.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kivrel {
namespace {

constexpr int kLocks = 64;
constexpr int32_t kHairCacheMode = 2;
// 1/pi^2 as the cache has always stored it: one unit in the last place below the nearest
// single-precision value.
constexpr float kInvPiSquared = 0.10132117569f;

struct alignas(64) SpinLock {
  std::atomic<uint32_t> word{0};
  char pad[60];
};

struct alignas(64) HairDiffuseCache {
  KtRGB* colors;         // one per segment end of every curve, in radius-slot order
  uint32_t* curve_done;  // one flag per curve, set once its colours are final
  float time;
  KtMatrix object_to_world;
  SpinLock curve_locks[kLocks];
  // The colours and the flags follow in the same block.
};

std::atomic_ref<void*> CacheSlot(KtShapeData* shape) { return std::atomic_ref<void*>(shape->hair_cache); }

void Pause() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

class CurveLock {
 public:
  explicit CurveLock(SpinLock& lock) : lock_(lock) {
    for (;;) {
      if (lock_.word.load(std::memory_order_relaxed) == 0 &&
          lock_.word.exchange(1, std::memory_order_acquire) == 0)
        return;
      Pause();
    }
  }
  ~CurveLock() { lock_.word.store(0, std::memory_order_release); }
  CurveLock(const CurveLock&) = delete;
  CurveLock& operator=(const CurveLock&) = delete;

 private:
  SpinLock& lock_;
};

float FirstDeformTime(const KtNode* node) {
  const KtArray* s = static_cast<const KtShapeValueHead*>(node->values)->deform_time_samples;
  return s && s->data && s->type == KI_TYPE_FLOAT && s->nelements ? static_cast<const float*>(s->data)[0]
                                                                  : 0.0f;
}

HairDiffuseCache* MakeCache(const KtShaderGlobals* sg, const Curves& c) {
  const size_t bytes = sizeof(HairDiffuseCache) + sizeof(KtRGB) * size_t(c.num_varying) +
                       sizeof(uint32_t) * size_t(c.num_curves);
  void* block = AllocAligned(bytes, 64);
  if (!block) {
    KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", (unsigned long)bytes, 64L, "?",
               "?", 0);
    return nullptr;
  }
  std::memset(block, 0, bytes);
  auto* cache = new (block) HairDiffuseCache;
  cache->colors = reinterpret_cast<KtRGB*>(cache + 1);
  cache->curve_done = reinterpret_cast<uint32_t*>(cache->colors + c.num_varying);
  cache->time = FirstDeformTime(sg->object);
  const ObjectRef& ref = sg->hit_data->hit_ref;
  KtMatrix inverse;
  WorldMatrixAtTime(sg->object, ref.depth ? ref.parents[0] : nullptr, cache->object_to_world, inverse,
                    cache->time);
  if (ThreadStats* s = GetThreadStats()) {
    StatAdd<uint32_t>(s, s->hair_caches, 1);
    StatAdd<uint64_t>(s, s->hair_cache_memory, bytes);
    StatAdd<uint64_t>(s, s->hair_points_generated, c.num_varying);
  }
  return cache;
}

HairDiffuseCache* CacheOf(const KtShaderGlobals* sg, KtShapeData* shape, const Curves& c) {
  if (void* p = CacheSlot(shape).load(std::memory_order_acquire)) return static_cast<HairDiffuseCache*>(p);
  PoolLock lock(shape);
  void* p = CacheSlot(shape).load(std::memory_order_acquire);
  if (!p) {
    p = MakeCache(sg, c);
    if (p) CacheSlot(shape).store(p, std::memory_order_release);
  }
  return static_cast<HairDiffuseCache*>(p);
}

// The world-space position and tangent of a segment end: the start of segment `s`, or with
// `last` its end.
void EndPoint(const KtNode* node, const Curves& c, const HairDiffuseCache& cache, const CurveSegment& s,
              bool last, KtPoint* p, KtVector* t) {
  float cp[12], bz[12];
  CurvesSegmentAtTime(node, c, s, cache.time, cp, nullptr);
  if (c.convert_basis)
    ApplyBasisToBezier(c.basis_to_bezier, cp, bz);
  else
    std::memcpy(bz, cp, sizeof bz);
  auto at = [&](int j) {
    return TransformPoint(cache.object_to_world, KtPoint{bz[3 * j], bz[3 * j + 1], bz[3 * j + 2]});
  };
  *p = last ? at(3) : at(0);
  *t = last ? at(3) - at(2) : at(1) - at(0);
}

// Any unit vector across the fibre, for a context that has no surface to face.
KtVector Across(const KtVector& t) {
  const KtVector axis = std::fabs(t.x) < 0.9f ? KtVector{1, 0, 0} : KtVector{0, 1, 0};
  const KtVector a = Normalize(Cross(t, axis));
  return a.x == 0 && a.y == 0 && a.z == 0 ? KtVector{0, 0, 1} : a;
}

// The direct diffuse light on a fibre through p along t, 1/pi^2 of the cosine-free sum.
KtRGB LightAtEnd(const KtShaderGlobals* sg, float time, uint32_t segment, float v, uint32_t index,
                 const KtPoint& p, const KtVector& t) {
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || !record->sample_pool || !record->shading_pool) return {0, 0, 0};
  SampleScope scope(record, HashInts3(index, 0, 0));
  const KtVector tangent = Normalize(t);
  KtRay ray{};
  ray.tid = sg->tid;
  ray.origin = p;
  ray.dir = Across(tangent) * -1.0f;
  ray.time = time;
  HitEntry hit{0, 0, v, segment, sg->hit_data->hit_ref};
  KtShaderGlobals ctx;
  ShaderGlobalsAtSurfacePoint(&ctx, &ray, &hit, sg->footprint_area);
  if (!ctx.hit_data) return {0, 0, 0};
  ctx.hit_data->stats_mode = kHairCacheMode;
  ctx.point = p;
  ctx.dp_dv = t;
  ctx.pixel_x = index;
  ctx.hemisphere_lighting = 0;
  KtRGB sum = {0, 0, 0};
  KiLightsPrepare(&ctx);
  while (KiLightsGetSample(&ctx)) {
    if (!ctx.light || !KiLightGetAffectDiffuse(ctx.light)) continue;
    const float cosine = Dot(ctx.light_dir, tangent), sine2 = 1 - cosine * cosine;
    if (!(sine2 > 0)) continue;
    sum = sum + ctx.light_radiance * (ctx.light_sample_weight * std::sqrt(sine2));
  }
  return sum * kInvPiSquared;
}

void FillCurve(const KtShaderGlobals* sg, const Curves& c, HairDiffuseCache& cache, uint32_t first_segment,
               const CurveSegment& s) {
  const uint64_t start = WallClockMicros();
  const uint32_t n = s.count, base = s.radius_slot - s.position;
  const uint32_t segment0 = first_segment - s.position;
  const float span = SegmentSpan(c, s);
  for (uint32_t j = 0; j <= n; ++j) {
    const uint32_t g = segment0 + (j < n ? j : n - 1);
    const CurveSegment seg = SegmentOf(c, g);
    KtPoint p;
    KtVector t;
    EndPoint(sg->object, c, cache, seg, j == n, &p, &t);
    cache.colors[base + j] = LightAtEnd(sg, cache.time, g, float(j) * span, base + j, p, t);
  }
  if (ThreadStats* st = GetThreadStats()) {
    StatAdd<uint64_t>(st, st->hair_cache_time, WallClockMicros() - start);
    StatAdd<uint64_t>(st, st->hair_points_computed, n + 1);
  }
}

void EnsureCurve(const KtShaderGlobals* sg, const Curves& c, HairDiffuseCache& cache, uint32_t prim,
                 const CurveSegment& s) {
  std::atomic_ref<uint32_t> done(cache.curve_done[s.curve]);
  if (done.load(std::memory_order_acquire)) return;
  CurveLock lock(cache.curve_locks[s.curve % kLocks]);
  if (done.load(std::memory_order_acquire)) return;
  FillCurve(sg, c, cache, prim, s);
  done.store(1, std::memory_order_release);
}

}  // namespace

void HairDiffuseCacheRelease(KtShapeData* shape) {
  if (!shape || !shape->hair_cache) return;
  FreeAligned(shape->hair_cache);
  shape->hair_cache = nullptr;
}

namespace {

// Runs outside a render only, so no ray reads a cache while it goes.
void FlushHairCaches(int flags) {
  if (!(flags & KI_CACHE_HAIR_DIFFUSE)) return;
  for (KtNode* node : UniverseNodeSnapshot(TheUniverse())) {
    KtShapeData* shape = ShapeMethodsOf(node) ? ShapeDataOf(node) : nullptr;
    if (shape && shape->kind == KI_SHAPE_CURVES) HairDiffuseCacheRelease(shape);
  }
}

}  // namespace

void InstallHairCacheFlush() { TheShapeCacheFlushHook() = FlushHairCaches; }

}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE KtRGB KiHairDirectDiffuseCache(const KtShaderGlobals* sg) {
  constexpr KtRGB kBlack = {0, 0, 0};
  if (!sg || !sg->object || !sg->hit_data || sg->hit_data->stats_mode == kHairCacheMode) return kBlack;
  KtShapeData* shape = ShapeDataOf(sg->object);
  const Curves* c =
      shape && shape->kind == KI_SHAPE_CURVES ? static_cast<const Curves*>(shape->kind_data) : nullptr;
  if (!c || sg->prim_id >= c->num_segments) return kBlack;
  HairDiffuseCache* cache = CacheOf(sg, shape, *c);
  if (!cache) return kBlack;
  const CurveSegment s = SegmentOf(*c, sg->prim_id);
  EnsureCurve(sg, *c, *cache, sg->prim_id, s);
  if (ThreadStats* st = GetThreadStats()) StatAdd<uint64_t>(st, st->hair_cache_lookups, 1);
  const float f = float(s.count) * sg->bary_v - float(s.position);
  const KtRGB* at = cache->colors + s.radius_slot;
  return at[0] * (1 - f) + at[1] * f;
}
