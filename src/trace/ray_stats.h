// The ray records of the thread's statistics that a traced ray counts in: the total and one
// per type bit of its depth row, or the per-point records of a shading point that keeps
// counters of its own (point clouds, hair caches). Rays deeper than the rows count in the
// last one.
#pragma once

#include "context/render_context.h"
#include "core/stats.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "trace/hit_data.h"

namespace kivrel {

inline ThreadStats* RayStatsBlock(uint8_t tid) {
  const ThreadShadingRecord* record = ThreadRecord(tid);
  return record && record->stats ? record->stats : GetThreadStats();
}

// Calls f(record) for each record of the ray's depth row that its type selects; collect_all
// tells a subsurface ray that gathers every hit from a single-scatter one.
template <class F>
void ForEachDepthRecord(ThreadStats* s, const KtRay* ray, bool collect_all, F f) {
  using R = RayCountRecord;
  const KtShaderGlobals* parent = ray->psg;
  R::ByType& t = s->raysAtDepth(ray->depth).types;
  const uint16_t type = ray->type;
  f(t[R::kTotal]);
  if (type & KI_RAY_CAMERA) f(t[R::kCamera]);
  if (type & KI_RAY_SHADOW)
    f(t[parent && parent->context_kind == KI_CTX_VOLUME ? R::kVolumeShadow : R::kShadow]);
  if (type & KI_RAY_REFLECTION) f(t[R::kReflection]);
  if (type & KI_RAY_REFRACTION) f(t[R::kRefraction]);
  if (type & KI_RAY_SUBSURFACE) f(t[collect_all ? R::kBssrdf : R::kSingleScatter]);
  if (type & KI_RAY_DIFFUSE) f(t[R::kDiffuse]);
  if (type & KI_RAY_GLOSSY) f(t[R::kGlossy]);
  if (type >= 128) f(t[R::kUser]);
}

// Calls f(record) for each record a traced ray counts in: the per-point records when its
// shading point keeps counters of its own, else those of its depth row.
template <class F>
void ForEachRayRecord(ThreadStats* s, const KtRay* ray, bool collect_all, F f) {
  using R = RayCountRecord;
  const KtShaderGlobals* parent = ray->psg;
  if (parent && parent->hit_data && parent->hit_data->stats_mode == 2) {
    f(s->hair_cache_rays.types[R::kTotal]);
    f(s->hair_cache_rays.types[R::kShadow]);
    return;
  }
  ForEachDepthRecord(s, ray, collect_all, f);
}

}  // namespace kivrel
