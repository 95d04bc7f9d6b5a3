// The subsurface calls of shaders: the two profile shapes, the query that tells a shader it
// runs inside a lookup, and the irradiance at a point that the caller picks.
#include "accel/hit_list.h"
#include "context/render_context.h"
#include "ki/bsdf.h"
#include "math/vector.h"
#include "sampling/hashes.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/messages.h"
#include "trace/shading_point.h"
#include "trace/subsurface/bssrdf.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr int32_t kSubsurfaceMode = 1;

using Core = void (*)(KtShaderGlobals*, KtRGB*, KtRGB*, const float*&, const KtRGB*, uint32_t);

// Evaluates into locals that start black, so both results are defined even when there are no
// options or ignore_sss is set and the core never runs. Either output pointer may be null, which
// drops that part.
void Separate(Core core, KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect, const float* radius,
              const KtRGB* weight, uint32_t num) {
  KtRGB d = kBlack, i = kBlack;
  // The core takes the radius pointer by reference, so it can move only this function's own copy,
  // not the caller's.
  if (g_options && !g_options->ignore_sss) core(sg, &d, &i, radius, weight, num);
  if (direct) *direct = d;
  if (indirect) *indirect = i;
}

KtRGB Combined(Core core, KtShaderGlobals* sg, const float* radius, const KtRGB* weight, uint32_t num) {
  // Left uninitialised because Separate writes through both non-null pointers on every path.
  KtRGB d, i;
  Separate(core, sg, &d, &i, radius, weight, num);
  return d + i;
}

// The context of a point on sg's object, marked as a subsurface lookup.
bool IrradianceContext(KtShaderGlobals* ctx, const KtShaderGlobals* sg, float u, float v, uint32_t face,
                       const KtPoint& p, uint32_t index) {
  // No ray is traced here: the ray carries only thread, origin and time, and the hit is put
  // together from the caller's u, v and face on the object that sg hit.
  KtRay ray{};
  ray.tid = sg->tid;
  ray.origin = p;
  ray.time = g_options->reference_time;
  HitEntry hit{0, u, v, face, sg->hit_data->hit_ref};
  ShaderGlobalsAtSurfacePoint(ctx, &ray, &hit, sg->footprint_area);
  // The subsurface mark lives in the hit data, so a context without it cannot be used.
  if (!ctx->hit_data) return false;
  // Texture lookups test this field for 1 and then add the subsurface blur, unless a fast-opacity
  // context or a diffuse or glossy depth decides first.
  ctx->hit_data->stats_mode = kSubsurfaceMode;
  // Set after the context is filled, so the caller's point stands whatever position the fill
  // derived from u, v and face.
  ctx->point = p;
  ctx->shader = sg->shader;
  ctx->parent_context = const_cast<KtShaderGlobals*>(sg);
  ctx->trace_set = sg->trace_set;
  ctx->inclusive = sg->inclusive;
  ctx->pixel_x = index;
  return true;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE KtRGB KiBSSRDFCubic(KtShaderGlobals* sg, const float* radius, const KtRGB* weight, uint32_t num) {
  return Combined(EvaluateCubicBssrdf, sg, radius, weight, num);
}

KI_VISIBLE void KiBSSRDFCubicSeparate(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect,
                                      const float* radius, const KtRGB* weight, uint32_t num) {
  Separate(EvaluateCubicBssrdf, sg, direct, indirect, radius, weight, num);
}

KI_VISIBLE KtRGB KiBSSRDFGaussian(KtShaderGlobals* sg, const float* radius, const KtRGB* weight,
                                  uint32_t num) {
  return Combined(EvaluateGaussianBssrdf, sg, radius, weight, num);
}

KI_VISIBLE void KiBSSRDFGaussianSeparate(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect,
                                         const float* radius, const KtRGB* weight, uint32_t num) {
  Separate(EvaluateGaussianBssrdf, sg, direct, indirect, radius, weight, num);
}

KI_VISIBLE bool KiShaderGlobalsFromSSS(const KtShaderGlobals* sg) { return InSubsurfaceLookup(sg); }

KI_VISIBLE KtRGB KiSSSEvaluateIrradiance(const KtShaderGlobals* sg, float u, float v, uint32_t face,
                                         const KtPoint* p, uint32_t index) {
  // Refusing calls from inside a lookup stops an irradiance shader that calls this again from
  // recursing. The options must exist because the context reads reference_time from them.
  if (!sg || !p || !g_options || InSubsurfaceLookup(sg)) return kBlack;
  if (!sg->hit_data || !sg->hit_data->hit_ref.node) return kBlack;
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || !record->sample_pool || !record->shading_pool) return kBlack;
  // The seed depends on index alone: index 7 gives HashInts3(7, 0, 0) whatever u, v, face or p
  // are, so a caller that wants different seeds must vary index. The scope stays open until the
  // irradiance has been gathered.
  SampleScope scope(record, HashInts3(index, 0, 0));
  KtShaderGlobals ctx;
  if (!IrradianceContext(&ctx, sg, u, v, face, *p, index)) return kBlack;
  KtRGB direct, indirect;
  SubsurfaceIrradiance(&ctx, &direct, &indirect);
  return direct + indirect;
}

KI_END_DECLS
