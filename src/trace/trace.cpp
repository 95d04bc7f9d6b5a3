// The trace of one ray: the hits of the whole scene, shaded front to back through transparent
// surfaces, with the atmosphere in front of each layer and the background behind the last.
#include "ki/trace.h"

#include <cstring>
#include <new>

#include "context/render_context.h"
#include "core/crash.h"
#include "core/mem_pool.h"
#include "math/vector.h"
#include "sampling/dither.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/object_rules.h"
#include "trace/sample_site.h"
#include "trace/shader_eval.h"
#include "trace/shading_point.h"
#include "trace/trace.h"
#include "trace/trace_aovs.h"
#include "trace/volume_integrate.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr KtRGB kWhite = {1, 1, 1};

float Mean(const KtRGB& c) { return (c.r + c.g + c.b) / 3.0f; }
bool IsBlack(const KtRGB& c) { return c.r == 0 && c.g == 0 && c.b == 0; }

// The scratch pool of a free call; null before the first render or for a thread index with
// no record, when the call gives nothing.
MemPool* SamplePool(uint8_t tid) {
  const ThreadShadingRecord* record = ThreadRecord(tid);
  return record ? record->sample_pool : nullptr;
}

void ClearResult(KtTraceResult* r, double maxdist) {
  *r = KtTraceResult{};
  r->point = {1e30f, 1e30f, 1e30f};
  r->z = maxdist;
}

// Bounce limits of the options; a ray from a volume point counts diffuse bounces against the
// volume limit.
bool WithinDepthLimits(const KtRay* ray, const OptionsData& o) {
  const int diffuse_limit =
      ray->psg && ray->psg->context_kind == KI_CTX_VOLUME ? o.GI_volume_depth : o.GI_diffuse_depth;
  if (int(ray->depth) > o.GI_total_depth) return false;
  if ((ray->type & KI_RAY_DIFFUSE) && int(ray->diffuse_depth) > diffuse_limit) return false;
  if ((ray->type & KI_RAY_GLOSSY) && int(ray->glossy_depth) > o.GI_glossy_depth) return false;
  if ((ray->type & KI_RAY_REFLECTION) && int(ray->reflection_depth) > o.GI_reflection_depth) return false;
  return !(ray->type & KI_RAY_REFRACTION) || int(ray->refraction_depth) <= o.GI_refraction_depth;
}

bool AlwaysTransparent(const OptionsData& o) {
  return o.auto_transparency_mode == uint8_t(AutoTransparencyMode::kAlways);
}

// Transparent layers beyond the first need a slot each; a negative depth still leaves one.
uint32_t LayerSlots(int32_t depth) { return depth < 0 ? 1u : uint32_t(int64_t(depth) + 1); }

bool HasBackground(const KtRay* ray, const OptionsData& o) {
  return o.background && (o.background_visibility & ray->type);
}

// The two numbers each layer's context gets for stochastic opacity: for camera rays stratified
// over the pixel's samples, for other rays from the pattern of the context that made them.
void OpacitySamples(const KtRay* ray, const OptionsData& o, float out[2]) {
  if (ray->type == KI_RAY_CAMERA) {
    const RenderContext* context = TheRenderContext();
    const uint32_t e = context && context->aa_per_axis > 0 ? uint32_t(context->aa_per_axis) : 1;
    const uint32_t seed = uint32_t(o.AA_seed);
    out[0] = DitheredPixelSample(ray->x, ray->y, seed ^ 0xDE1A13AAu, 1, ray->px, ray->py);
    out[1] = DitheredPixelSample(ray->x, ray->y, seed ^ 0xCC0CA123u, e * e, ray->px, ray->py);
  } else if (SampleSite site; ray->psg && SampleSiteOf(ray->psg, &site)) {
    const KtPoint2 p = PatternSample2D(site, 0, 1, 521, true);
    out[0] = p.x;
    out[1] = p.y;
  }
}

// One layer's colour, alpha per channel and opacity, before the segment in front of it.
struct Layer {
  KtRGB c = kBlack, a = kBlack, op = kBlack;
};

// The background shader by its output type: colour and opacity, and the alpha that is then
// weighted by the opacity once more.
Layer EvaluateBackground(KtNode* background, KtShaderGlobals* sg) {
  EvaluateShaderNode(background, sg);
  const KtRGB op = sg->out_opacity;
  const KtNodeEntry* entry = background->getNodeEntry();
  KtRGB colour = kBlack;
  float alpha = 0;
  switch (entry ? entry->outputType() : KI_TYPE_NONE) {
    case KI_TYPE_RGBA:
      colour = KtRGB{sg->out.RGBA.r, sg->out.RGBA.g, sg->out.RGBA.b} * op;
      alpha = sg->out.RGBA.a;
      break;
    case KI_TYPE_RGB:
      colour = sg->out.RGB * op;
      alpha = Mean(op);
      break;
    case KI_TYPE_FLOAT:
      colour = KtRGB{sg->out.FLT, sg->out.FLT, sg->out.FLT} * op;
      alpha = Mean(op);
      break;
    default:
      break;
  }
  return {colour, alpha * op, op};
}

// The atmosphere over [t_prev, ...) of a context that starts at the ray's origin.
void AtmosphereFrom(KtShaderGlobals* sg, const KtRay* ray, float t_prev, KtRGB* ac, KtRGB* ao, float* aa) {
  const KtVector dpdx = sg->dp_dx, dpdy = sg->dp_dy;
  sg->dp_dx = ray->dOdx + t_prev * sg->ddir_dx;
  sg->dp_dy = ray->dOdy + t_prev * sg->ddir_dy;
  ShadeAtmosphere(sg, ac, ao, aa);
  sg->dp_dx = dpdx;
  sg->dp_dy = dpdy;
}

// The state of one trace: what has been composited so far, and what it writes into the AOVs.
struct TraceState : TraceComposite {
  uint32_t layers = 0;
  float opacity_samples[2] = {0, 0};
  // The ray whose opacity samples are still to be drawn; null once drawn or when it hit nothing.
  const KtRay* opacity_ray = nullptr;
  TraceAOVState aov;
};

struct SurfaceLayer {
  Layer layer;
  bool stop = false;
  bool skipped = false;
};

SurfaceLayer ShadeSurface(const KtRay* ray, HitEntry* hit, uint32_t index, TraceState& st,
                          KtShaderGlobals* sg, const OptionsData& o) {
  HitBuildShadingPoint(sg, ray, hit, false);
  sg->layer_index = st.layers;
  if (HitData* hd = sg->hit_data) {
    hd->opacity_samples[0] = st.opacity_samples[0];
    hd->opacity_samples[1] = st.opacity_samples[1];
    hd->opacity_ray = st.opacity_ray;
    hd->opacity_in_front = st.O;
  }
  const bool opaque = EffectiveFlag(hit->robj, CommonParam::kOpaque, KI_SHAPE_FLAG_OPAQUE);
  const bool hit_matte = sg->hit_data && EffectiveFlag(hit->robj, CommonParam::kMatte, KI_SHAPE_FLAG_MATTE);
  const bool matte = TakeLayerMatte(&st.aov, ray, hit_matte);
  // An opaque matte object hides what lies behind it without being seen: its shader need not run.
  const KtRGBA shaded = opaque && matte ? KtRGBA{0, 0, 0, 0} : ShadeHit(sg);
  if (const HitData* hd = sg->hit_data) {
    st.opacity_samples[0] = hd->opacity_samples[0];
    st.opacity_samples[1] = hd->opacity_samples[1];
    st.opacity_ray = hd->opacity_ray;
  }
  const KtRGB& oo = sg->out_opacity;
  const float threshold = o.auto_transparency_threshold;
  SurfaceLayer s;
  s.stop = int64_t(index) >= int64_t(o.auto_transparency_depth) || opaque ||
           (st.O.r + (1 - st.O.r) * oo.r >= threshold && st.O.g + (1 - st.O.g) * oo.g >= threshold &&
            st.O.b + (1 - st.O.b) * oo.b >= threshold);
  const KtRGB op = s.stop ? kWhite : oo;
  s.skipped = IsBlack(op) && !s.stop && AlwaysTransparent(o);
  // A matte layer still covers what lies behind it, but adds no colour and no alpha.
  if (matte)
    s.layer = {kBlack, kBlack, op};
  else
    s.layer = {KtRGB{shaded.r, shaded.g, shaded.b} * op, shaded.a * op, op};
  return s;
}

// What the volumes and the atmosphere of a segment put in front of the layer behind it:
// colour V (direct Vd, indirect Vi), opacity Vo and alpha Va.
struct SegmentLight {
  KtRGB v = kBlack, vd = kBlack, vi = kBlack, vo = kBlack, va = kBlack;
};

// The volumes of [t_prev, t_layer], integrated on a context of their own.
SegmentLight SegmentVolumes(const KtRay* ray, HitList* list, float t_prev, float t_layer, TraceState& st,
                            bool deep) {
  SegmentLight s;
  KtShaderGlobals vsg;
  ShaderGlobalsFromRay(&vsg, ray);
  if (deep) {
    WriteDeepVolumes(&st.aov, st, &vsg, ray, list->volume_list, t_prev, t_layer);
    return s;
  }
  VolumeResult r{};
  VolumeIntegrate(&vsg, ray, list->volume_list, &r, t_prev, t_layer);
  s.vd = r.direct;
  s.vi = r.indirect;
  s.v = r.direct + r.indirect;
  s.vo = r.opacity;
  s.va = r.nonmatte_opacity;
  return s;
}

// The atmosphere of the segment, behind its volumes: folded into the segment, or for deep
// output a depth row of its own, composited straight into the trace.
void SegmentAtmosphere(SegmentLight& s, KtShaderGlobals* sg, const KtRay* ray, float t_prev, float t_layer,
                       TraceState& st, bool deep) {
  sg->ray_origin = {float(double(sg->ray_origin.x) + double(t_prev) * double(sg->ray_dir.x)),
                    float(double(sg->ray_origin.y) + double(t_prev) * double(sg->ray_dir.y)),
                    float(double(sg->ray_origin.z) + double(t_prev) * double(sg->ray_dir.z))};
  sg->ray_length -= t_prev;
  if (deep) BeginDeepAtmosphere(&st.aov);
  KtRGB ac, ao;
  float aa = 0;
  AtmosphereFrom(sg, ray, t_prev, &ac, &ao, &aa);
  if (deep) {
    WriteDeepAtmosphere(&st.aov, st, ac, ao, t_prev, t_layer);
    return;
  }
  s.v = s.v + (kWhite - s.vo) * ac;
  s.va = s.va + (kWhite - s.vo) * ao * aa;
  s.vo = s.vo + (kWhite - s.vo) * ao;
}

// Puts the volumes and then the atmosphere of the segment [t_prev, t_layer] in front of the
// layer. For deep output each merged volume sample and the atmosphere take depth rows of their
// own in front of the layer's and composite straight into the trace.
void AddSegment(Layer& layer, KtShaderGlobals* sg, const KtRay* ray, HitList* list, float t_prev,
                float t_layer, bool atmosphere, TraceState& st) {
  const bool deep = DeepTraceOutput(st.aov);
  SegmentLight s;
  if (list->volume_list) s = SegmentVolumes(ray, list, t_prev, t_layer, st, deep);
  if (atmosphere) SegmentAtmosphere(s, sg, ray, t_prev, t_layer, st, deep);
  if (!deep) WriteSegmentVolumeAOVs(&st.aov, st, s.v, s.vd, s.vi, s.vo, s.va);
  layer.c = s.v + (kWhite - s.vo) * layer.c;
  layer.a = s.va + (kWhite - s.vo) * layer.a;
  layer.op = s.vo + (kWhite - s.vo) * layer.op;
}

void Composite(TraceState& st, const Layer& l) {
  const KtRGB t = kWhite - st.O;
  st.C += t * l.c;
  st.A += t * l.a;
  st.O += t * l.op;
}

// Outside mode "always" the single layer is given unpremultiplied; a channel the layer does
// not cover at all is left as it is rather than divided by zero.
void Unpremultiply(KtRGB& c, const KtRGB& op) {
  if (op.r != 0) c.r /= op.r;
  if (op.g != 0) c.g /= op.g;
  if (op.b != 0) c.b /= op.b;
}

// Serves the thread's sample-pool allocations from its shading pool for a scope.
class PoolSwap {
 public:
  explicit PoolSwap(ThreadShadingRecord* record) : record_(record), sample_pool_(record->sample_pool) {
    record_->sample_pool = record_->shading_pool;
  }
  ~PoolSwap() { record_->sample_pool = sample_pool_; }
  PoolSwap(const PoolSwap&) = delete;
  PoolSwap& operator=(const PoolSwap&) = delete;

 private:
  ThreadShadingRecord* record_;
  MemPool* sample_pool_;
};

// Gives the cursor back as the trace found it however the trace ends, a shader's exception
// included.
class TraceAOVGuard {
 public:
  explicit TraceAOVGuard(TraceAOVState* state) : state_(state) {}
  ~TraceAOVGuard() { LeaveTraceAOVs(state_); }
  TraceAOVGuard(const TraceAOVGuard&) = delete;
  TraceAOVGuard& operator=(const TraceAOVGuard&) = delete;

 private:
  TraceAOVState* state_;
};

void NoteFirstSurface(KtTraceResult* r, const HitEntry& hit, const KtShaderGlobals& sg) {
  r->z = double(hit.t);
  r->point = sg.point;
  r->object = hit.robj.node;
  r->prim = hit.prim;
}

void ShadeLayers(const KtRay* ray, HitList* list, TraceState& st, KtTraceResult* result,
                 const OptionsData& o) {
  HitEntry* entries = list->entries();
  float t_prev = float(ray->mindist);
  for (uint32_t i = 0;; ++i) {
    const bool background_layer = i == list->count;
    const bool atmosphere = o.atmosphere && !(background_layer && o.skip_background_atmosphere);
    KtShaderGlobals sg;
    Layer layer;
    bool stop = false;
    float t_layer = float(ray->maxdist);
    if (!background_layer) {
      const SurfaceLayer s = ShadeSurface(ray, &entries[i], i, st, &sg, o);
      if (s.skipped) {
        DiscardTraceLayer(&st.aov);
        continue;
      }
      if (st.layers++ == 0) NoteFirstSurface(result, entries[i], sg);
      layer = s.layer;
      stop = s.stop;
      t_layer = entries[i].t;
      WriteHitAOVs(&st.aov, &sg);
    } else {
      ClearBackgroundMatte(&st.aov, ray);
      const bool background = HasBackground(ray, o);
      if (background || atmosphere || list->volume_list) ShaderGlobalsFromRay(&sg, ray);
      if (background) layer = EvaluateBackground(o.background, &sg);
    }
    if (atmosphere || list->volume_list) AddSegment(layer, &sg, ray, list, t_prev, t_layer, atmosphere, st);
    WriteLayerAOVs(&st.aov, st, layer.c, layer.a, layer.op, t_layer);
    Composite(st, layer);
    if (background_layer) return;
    if (!AlwaysTransparent(o)) {
      Unpremultiply(st.C, layer.op);
      return;
    }
    if (stop) return;
    t_prev = entries[i].t;
  }
}

}  // namespace

void EnsureOpacitySamples(HitData* hd) {
  if (!hd || !hd->opacity_ray || !g_options) return;
  OpacitySamples(hd->opacity_ray, *g_options, hd->opacity_samples);
  hd->opacity_ray = nullptr;
}

uint32_t TraceHitList(const KtRay* ray, HitList* list) {
  IsectRay r = BuildIsectRay(ray);
  const Universe* universe = TheUniverse();
  if (universe && universe->root) {
    MemPool* pool = SamplePool(ray->tid);
    ObjectRef root{universe->root, nullptr, 0, 0, pool ? pool : list->pool};
    // The root is a list aggregate, a shape, so its local data is its shape record.
    IntersectListMember(&root, static_cast<KtShapeData*>(NodeLocalData(universe->root)), &r, list);
    // Deferred members may defer more; the count is read again on every pass.
    for (uint32_t i = 0; i < list->deferred_count && !list->done; ++i) {
      DeferredMember& d = list->deferred()[i];
      if (!(list->max_t >= d.t)) continue;
      r.origin = d.origin;
      if (d.dir.x != r.dir.x || d.dir.y != r.dir.y || d.dir.z != r.dir.z) {
        r.dir = d.dir;
        r.inv_dir = {0, 0, 0};
      }
      IntersectAggregateMember(&d.ref, &r, list);
    }
    list->deferred_count = 0;
  }
  CountTracedRay(ray, list);
  return list->count;
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE bool KiTrace(const KtRay* ray, KtTraceResult* result) {
  *result = KtTraceResult{};
  MemPool* pool = SamplePool(ray->tid);
  // A render that is stopping traces nothing more, so that a sample which asks for a great
  // many rays (counts the scene gives) ends soon after the stop.
  if (ray->weight == 0 || !pool || !g_options || RenderStopping()) return false;
  if (ray->type & KI_RAY_SHADOW) {
    result->opacity = TraceShadowRay(ray, false);
    return !IsBlack(result->opacity);
  }
  const OptionsData& o = *g_options;
  if (!WithinDepthLimits(ray, o)) return false;
  ClearResult(result, ray->maxdist);
  MemPoolScope scope(pool);
  const uint32_t slots = AlwaysTransparent(o) ? LayerSlots(o.auto_transparency_depth) : 1;
  HitList* list = HitListCreate(pool, slots, float(ray->maxdist), true);
  if (!list) return false;
  TraceHitList(ray, list);
  TraceState st;
  st.weight = ray->weight;
  // Most surfaces never ask for their opacity samples: they are drawn at the first ask, from
  // the ray and its shading point, which do not change while the trace shades its layers.
  if (list->count) st.opacity_ray = ray;
  BeginTraceAOVs(&st.aov, ray, o);
  TraceAOVGuard guard(&st.aov);
  ShadeLayers(ray, list, st, result, o);
  result->color = ray->weight * st.C;
  result->opacity = st.O;
  result->alpha = Mean(st.A);
  FinishTraceAOVs(&st.aov, st);
  return st.layers > 0;
}

KI_VISIBLE bool KiTraceProbe(const KtRay* ray, KtShaderGlobals* sg) {
  ThreadShadingRecord* record = ThreadRecord(ray->tid);
  if (!record || !record->sample_pool || !record->shading_pool) return false;
  MemPoolScope scope(record->sample_pool);
  alignas(HitList) unsigned char storage[sizeof(HitList) + sizeof(HitEntry)];
  HitList* list =
      new (storage) HitList{0, 1, 0, 0, 0, nullptr, 0, 0, float(ray->maxdist), record->sample_pool};
  new (list->entries()) HitEntry{0, 0, 0, 0, ObjectRef{nullptr, nullptr, 0, 0, record->sample_pool}};
  TraceHitList(ray, list);
  if (list->count == 0) return false;
  if (sg) {
    // The filled context outlives this call, so what it keeps comes from the shading pool,
    // which lasts until the end of the sample; the sample pool ends where it began.
    HitEntry hit = list->entries()[0];
    const bool had_hit_data = sg->hit_data != nullptr;
    PoolSwap swap(record);
    hit.robj.pool = record->shading_pool;
    if (hit.robj.depth) {
      auto* parents =
          static_cast<KtNode**>(MemPoolAlloc(sizeof(KtNode*) * hit.robj.depth, record->shading_pool));
      if (parents) std::memcpy(parents, hit.robj.parents, sizeof(KtNode*) * hit.robj.depth);
      hit.robj.parents = parents;
      if (!parents) hit.robj.depth = 0;
    }
    HitBuildShadingPoint(sg, ray, &hit, true);
    if (!had_hit_data) sg->hit_data = nullptr;
  }
  return true;
}

KI_VISIBLE void KiTraceBackground(const KtRay* ray, KtTraceResult* result) {
  ClearResult(result, ray->maxdist);
  MemPool* pool = SamplePool(ray->tid);
  if (!pool || !g_options) return;
  const OptionsData& o = *g_options;
  const bool background = HasBackground(ray, o);
  const bool atmosphere = o.atmosphere && !o.skip_background_atmosphere;
  KtRGB alpha = kBlack;
  if (background || atmosphere) {
    MemPoolScope scope(pool);
    KtShaderGlobals sg;
    ShaderGlobalsFromRay(&sg, ray);
    if (background) {
      const Layer l = EvaluateBackground(o.background, &sg);
      result->color = l.c;
      result->opacity = l.op;
      alpha = l.a;
    }
    if (atmosphere) {
      KtRGB ac, ao;
      float aa = 0;
      AtmosphereFrom(&sg, ray, float(ray->mindist), &ac, &ao, &aa);
      result->color = ac + (kWhite - ao) * result->color;
      result->opacity = ao + (kWhite - ao) * result->opacity;
      alpha = alpha * (kWhite - ao) + aa * ao;
    }
    result->color = ray->weight * result->color;
  }
  if (AlwaysTransparent(o)) result->alpha = Mean(alpha);
}

KI_END_DECLS
