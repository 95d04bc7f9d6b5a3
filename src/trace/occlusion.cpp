// Ambient occlusion: how much of a cone of directions above a shading point is blocked, by the
// whole scene or by the point's own object. Directions are cosine-distributed within the cone
// and drawn from the caller's sampler; each traces one ray.
#include <cmath>

#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/light.h"
#include "ki/sampler.h"
#include "ki/session.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "sampling/hashes.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/lighting.h"
#include "trace/object_rules.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};

// A normal that gives directions: finite, and not vanishingly short.
bool UsableNormal(const KtVector* n) {
  if (!std::isfinite(n->x) || !std::isfinite(n->y) || !std::isfinite(n->z)) return false;
  return std::fabs(n->x) >= 0.0001f || std::fabs(n->y) >= 0.0001f || std::fabs(n->z) >= 0.0001f;
}

// A tangent pair around N from N with its smallest component replaced by 1 (z wins ties, then y).
void TangentFrame(const KtVector& N, KtVector* U, KtVector* V) {
  const float ax = std::fabs(N.x), ay = std::fabs(N.y), az = std::fabs(N.z);
  KtVector a = N;
  if (az <= ax && az <= ay)
    a.z = 1.0f;
  else if (ay <= ax)
    a.y = 1.0f;
  else
    a.x = 1.0f;
  *U = Normalize(Cross(a, N));
  *V = Cross(N, *U);
}

// A host's call after a free render has no pixel loop to seed the thread's samplers; the point's
// pixel and sample seed them as the loop would.
void SeedHostCall(const KtShaderGlobals* sg, ThreadShadingRecord* record) {
  const RenderContext* context = TheRenderContext();
  if (!g_options || sg->depth != 0 || context->render_mode != KI_RENDER_MODE_FREE) return;
  record->sample_seed =
      HashInts6(uint32_t(g_options->AA_seed), sg->pixel_x, sg->pixel_y, sg->sample_index, 0, 1);
}

// One call's rays and what they have found so far.
struct OcclusionWalk {
  KtShaderGlobals* sg;
  ThreadShadingRecord* record;
  KtRay ray;
  float falloff;
  bool self_only;
  KtRGB sum = kBlack;
  int counted = 0;
  KtVector open = {0, 0, 0};  // the directions that found nothing
};

// The distance of the nearest hit along the walk's ray, within its distance range.
bool NearestHit(OcclusionWalk& w, float* t) {
  MemPoolScope scope(w.record->sample_pool);
  HitList* list = HitListCreate(w.record->sample_pool, 1, float(w.ray.maxdist), true);
  if (!list) return false;
  if (w.self_only) {
    ObjectRef own = w.sg->hit_data->hit_ref;
    IntersectObject(&own, &w.sg->world_to_object, &w.ray, list);
  } else {
    TraceHitList(&w.ray, list);
  }
  if (list->count == 0) return false;
  *t = list->entries()[0].t;
  return true;
}

// Falloff weighs each hit by its distance; shadow rays give the blocked share, coloured by
// transparent blockers.
void TraceDirection(OcclusionWalk& w, const KtVector& D) {
  w.ray.dir = D;
  ++w.counted;
  if (w.falloff > 0.0f) {
    float t;
    if (NearestHit(w, &t))
      w.sum += Gray(fast_expf(-t * w.falloff));
    else
      w.open += D;
    return;
  }
  const KtRGB opacity = TraceShadowRay(&w.ray, w.self_only);
  if (opacity.r > 0.0f || opacity.g > 0.0f || opacity.b > 0.0f)
    w.sum += opacity;
  else
    w.open += D;
}

// Whether the terminator blend applies: to a point without an object, or on an object that the
// occlusion rays see and that shadows itself.
bool BlendsTerminator(const KtShaderGlobals* sg, uint16_t ray_type) {
  const HitData* hd = sg->hit_data;
  if (!hd || !hd->hit_ref.node) return true;
  const ObjectRef& ref = hd->hit_ref;
  const KtNode* visibility = ref.depth ? EffectiveParamNode(ref, CommonParam::kVisibility) : ref.node;
  return (ShapeHead(visibility)->visibility & ray_type) &&
         EffectiveFlag(ref, CommonParam::kSelfShadows, KI_SHAPE_FLAG_SELF_SHADOWS);
}

// Around a normal that leans away from the surface's smooth normal, part of the cone lies below
// the surface, and its directions are dropped rather than counted. The blend stands in for them
// as blocked, the more so the further the normal leans.
KtRGB BlendTerminator(const KtShaderGlobals* sg, const KtVector& N, float s, KtRGB result) {
  KtVector ns = sg->normal_unbumped;
  if (Dot(N, ns) <= 0.0f) ns = -ns;
  const float d = Dot(N, ns);
  if (!(d < s)) return result;
  float w = (1.0f - d / s) * 0.5f;
  if (w > 1.0f) w = 1.0f;
  if (!(w > 0.0f)) return result;
  return result * (1.0f - w) + Gray(w);
}

}  // namespace

KtRGB ComputeOcclusion(const KtVector* N, const KtVector* Ng, KtShaderGlobals* sg, float mint, float maxt,
                       float spread, float falloff, const KtSampler* sampler, KtVector* bent_normal,
                       bool self_only) {
  if (!N || !Ng || !sg) return kBlack;
  if (self_only && !sg->hit_data) return kBlack;
  if (!UsableNormal(N) || !UsableNormal(Ng)) return kBlack;
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || !record->sample_pool || !record->shading_pool) return kBlack;
  MemPoolScope shading_scope(record->shading_pool);
  MemPoolScope sample_scope(record->sample_pool);
  SeedHostCall(sg, record);
  if (bent_normal) *bent_normal = {0, 0, 0};

  KtVector U, V;
  TangentFrame(*N, &U, &V);
  OcclusionWalk w{sg, record, {}, falloff, self_only};
  const uint16_t ray_type = falloff > 0.0f ? KI_RAY_DIFFUSE : KI_RAY_SHADOW;
  KiMakeRay(&w.ray, ray_type, &sg->point, nullptr, maxt, sg);
  if (double(mint) > w.ray.mindist) w.ray.mindist = mint;

  const float s = fast_sinpif(spread * fast_detail::kOneOverPi);
  KtSamplerIterator* it = sampler ? KiSamplerIterator(sampler, sg) : nullptr;
  float u[2];
  while (it && KiSamplerGetSample(it, u)) {
    const float sin_t = s * std::sqrt(1.0f - u[0]);
    const float cos_t = std::sqrt(std::fmax(0.0f, 1.0f - s * s * (1.0f - u[0])));
    const KtVector D =
        cos_t * *N + sin_t * (fast_sinpif(2.0f * u[1] + 0.5f) * U + fast_sinpif(2.0f * u[1]) * V);
    if (Dot(D, *Ng) <= 0.0f) continue;
    TraceDirection(w, D);
  }

  if (bent_normal && Dot(w.open, w.open) > 0.0f) *bent_normal = Normalize(w.open);
  KtRGB result = w.counted >= 2 ? w.sum / float(w.counted) : w.sum;
  if (mint == 0.0f && BlendsTerminator(sg, ray_type)) result = BlendTerminator(sg, *N, s, result);
  return result;
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE KtRGB KiOcclusion(const KtVector* N, const KtVector* Ng, KtShaderGlobals* sg, float mint,
                             float maxt, float spread, float falloff, const KtSampler* sampler,
                             KtVector* bent_normal) {
  return ComputeOcclusion(N, Ng, sg, mint, maxt, spread, falloff, sampler, bent_normal, false);
}

KI_VISIBLE KtRGB KiSelfOcclusion(const KtVector* N, const KtVector* Ng, KtShaderGlobals* sg, float mint,
                                 float maxt, float spread, float falloff, const KtSampler* sampler,
                                 KtVector* bent_normal) {
  return ComputeOcclusion(N, Ng, sg, mint, maxt, spread, falloff, sampler, bent_normal, true);
}

KI_END_DECLS
