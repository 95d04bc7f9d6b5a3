// Diffuse subsurface scattering as a sum of radial profile lobes. Sample points are drawn on
// disks around the shading point in one of three projection planes; a probe segment through
// each finds the surface, the irradiance is gathered at every probe hit, and each hit is
// weighted by the profile over its density, with multiple importance sampling over the three
// projections and over all lobes. One template serves both profile shapes.
#include "trace/subsurface/bssrdf.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>

#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/crash.h"
#include "core/mem_pool.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/bsdf.h"
#include "ki/light.h"
#include "ki/msg.h"
#include "ki/ray.h"
#include "ki/shader.h"
#include "ki/user_data.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "sampling/sampler.h"
#include "scene/node.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/sample_site.h"
#include "trace/shader_calls.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr float kTwoPi = 6.2831853f;
constexpr int32_t kSubsurfaceMode = 1;
constexpr uint32_t kProbeSeed = 29;
constexpr double kProbeLength = 1e12;
constexpr float kMaxWeight = 1e12f;

// Sample radii follow the truncated Gaussian r e^(-6.23 r^2 / R^2) on [0, R].
constexpr float kFalloff = 6.23f;
constexpr float kTwiceFalloff = 12.46f;
constexpr float kTruncatedMass = 0.99803245f;  // 1 - e^-6.23

// The projection axes T, B and -Ng, and how often each is chosen.
constexpr float kAxisCdf[3] = {0.25f, 0.5f, 1.0f};
constexpr float kAxisShare[3] = {0.25f, 0.25f, 0.5f};

// Profiles with more lobes than this keep their table in the scratch pool.
constexpr uint32_t kStackLobes = 16;

// Support radius R; the profile (10 / pi) (R - d)^3 / R^5 vanishes at and beyond R.
struct CubicProfile {
  static constexpr float kTau = 1e-7f;
  static inline std::atomic<bool> curves_warned{false};

  static float samplingRadius(float radius) { return radius; }
  static float eval(float radius, float d2) {
    if (!(d2 < radius * radius)) return 0;
    const float t = radius - std::sqrt(d2);
    const float r2 = radius * radius;
    return 3.1830988f * t * t * t / (r2 * r2 * radius);
  }
};

// Variance v; sampled out to sqrt(12.46 v), where the sampling density matches the profile
// exactly, and evaluated without a cut-off.
struct GaussianProfile {
  static constexpr float kTau = 1e-5f;
  static inline std::atomic<bool> curves_warned{false};

  static float samplingRadius(float variance) { return std::sqrt(kTwiceFalloff * std::max(variance, 0.0f)); }
  static float eval(float variance, float d2) {
    if (!(variance > 0)) return 0;
    return fast_expf(-d2 / (2 * variance)) / (kTwoPi * variance);
  }
};

struct Lobe {
  float param;   // the caller's radius entry
  float radius;  // sampling radius R
  KtRGB weight;
  float p;  // chance of being sampled
  bool delta;
};

// The lobes with their cumulative sampling table (last entry exactly 1).
struct LobeTable {
  Lobe* lobes;
  float* cdf;
  uint32_t n;
  float r2max;
};

template <class P>
bool BuildLobes(LobeTable* t, const float* radius, const KtRGB* weight) {
  float sum = 0;
  for (uint32_t j = 0; j < t->n; ++j) {
    const KtRGB& w = weight[j];
    const float R = P::samplingRadius(radius[j]);
    t->lobes[j] = Lobe{radius[j], R, w, (w.r + w.g + w.b) / 3, !(R > P::kTau)};
    sum += t->lobes[j].p;
  }
  if (!(sum > 0)) return false;
  float c = 0;
  t->r2max = 0;
  for (uint32_t j = 0; j < t->n; ++j) {
    Lobe& l = t->lobes[j];
    l.p /= sum;
    c += l.p;
    t->cdf[j] = c;
    t->r2max = std::max(t->r2max, l.radius * l.radius);
  }
  t->cdf[t->n - 1] = 1.0f;
  return true;
}

// The interval of the table that x falls in (the first entry above it), and where in it.
uint32_t SelectInterval(const float* cdf, uint32_t n, float x, float* rescaled) {
  const uint32_t i = std::min(uint32_t(std::upper_bound(cdf, cdf + n, x) - cdf), n - 1);
  const float lo = i ? cdf[i - 1] : 0.0f;
  const float t = (x - lo) / (cdf[i] - lo);
  *rescaled = t - std::trunc(t);
  return i;
}

// One profile evaluation at a shading point: its probe ray, axes and what it has gathered.
struct ProbeWalk {
  KtShaderGlobals* sg = nullptr;
  ThreadShadingRecord* record = nullptr;
  const LobeTable* table = nullptr;
  KtVector axis[3] = {};
  KtRay ray = {};
  float eps = 0;
  uint32_t slots = 1;
  bool set_mode = false;
  const char* set_name = nullptr;
  const KtNode* last_object = nullptr;  // the set of the last object looked up
  bool last_in_set = false;
  KtRGB direct = kBlack, indirect = kBlack;
};

bool SameText(const char* a, const char* b) { return a == b || (a && b && std::string_view(a) == b); }

// A hit on another object counts when that object shares the shaded object's set.
bool InSet(ProbeWalk& w, const KtShaderGlobals* probe) {
  if (probe->object == w.sg->object) return true;
  if (probe->object != w.last_object) {
    const char* name = nullptr;
    w.last_object = probe->object;
    w.last_in_set = KiUserGetStrFuncKtString(ks::sss_setname, probe, &name) && SameText(name, w.set_name);
  }
  return w.last_in_set;
}

// What the probe context takes over from the shading point it serves.
void CompleteProbe(const KtShaderGlobals* sg, KtShaderGlobals* probe) {
  HitData* hd = probe->hit_data;
  hd->stats_mode = kSubsurfaceMode;
  hd->split_index = sg->hit_data->split_index;
  hd->split_count = sg->hit_data->split_count;
  probe->shader = sg->shader;
  probe->parent_context = const_cast<KtShaderGlobals*>(sg);
  probe->trace_set = sg->trace_set;
  probe->inclusive = sg->inclusive;
  probe->pixel_x = sg->pixel_x;
  probe->pixel_y = sg->pixel_y;
  probe->sample_x = sg->sample_x;
  probe->sample_y = sg->sample_y;
  probe->sample_index = sg->sample_index;
  probe->depth = sg->depth;
  probe->diffuse_depth = sg->diffuse_depth;
  probe->glossy_depth = sg->glossy_depth;
  probe->reflection_depth = sg->reflection_depth;
  probe->refraction_depth = sg->refraction_depth;
  probe->dp_dx = sg->dp_dx;
  probe->dp_dy = sg->dp_dy;
  probe->ddir_dx = sg->ddir_dx;
  probe->ddir_dy = sg->ddir_dy;
  const KtShapeData* shape = ShapeDataOf(probe->object);
  const uint8_t kind = shape ? shape->kind : uint8_t(KI_SHAPE_NONE);
  const KtShapeMethods* m = ShapeMethodsOf(probe->object);
  const bool derivatives = kind == KI_SHAPE_POINTS || kind == KI_SHAPE_POLYMESH || kind == KI_SHAPE_SPHERE;
  probe->dn_dx = probe->dn_dy = KtVector{0, 0, 0};
  if (derivatives && m && m->hitDerivatives) m->hitDerivatives(probe);
}

// The area density of a hit at offset Q with geometric normal ng, over the three projections
// and all lobes. The radial density over the disk perimeter is written with the distance
// cancelled, so a hit on an axis line is no special case.
float HitDensity(const ProbeWalk& w, const KtVector& Q, const KtVector& ng, const Lobe& selected) {
  const LobeTable& t = *w.table;
  float pdf = 0;
  if (selected.delta) {
    for (uint32_t j = 0; j < t.n; ++j)
      if (t.lobes[j].delta) pdf += 0.5f * t.lobes[j].p;
    return pdf;
  }
  float share[3], d2[3];
  for (int x = 0; x < 3; ++x) {
    const KtVector& X = w.axis[x];
    share[x] = kAxisShare[x] * std::fabs(Dot(X, ng));
    const KtVector off = Q - Dot(Q, X) * X;
    d2[x] = Dot(off, off);
  }
  for (uint32_t j = 0; j < t.n; ++j) {
    const Lobe& l = t.lobes[j];
    if (l.delta) continue;
    const float r2 = l.radius * l.radius;
    float q = 0;
    for (int x = 0; x < 3; ++x)
      if (d2[x] <= r2) q += share[x] * fast_expf(-kFalloff * d2[x] / r2);
    pdf += std::max(q * l.p * kTwiceFalloff / (kTruncatedMass * kTwoPi * r2), 0.0f);
  }
  return pdf;
}

template <class P>
void AddHit(ProbeWalk& w, const KtRay& ray, HitEntry* hit, const Lobe& selected, const KtVector* centre) {
  KtShaderGlobals probe;
  ShaderGlobalsAtSurfacePoint(&probe, &ray, hit, w.sg->footprint_area);
  if (!probe.hit_data || (w.set_mode && !InSet(w, &probe))) return;
  CompleteProbe(w.sg, &probe);
  if (g_options && g_options->sss_use_autobump) {
    const KtShapeMethods* m = ShapeMethodsOf(probe.object);
    if (m && m->autobump) m->autobump(&probe, &ray, hit);
  }
  KtRGB Ed, Ei;
  SubsurfaceIrradiance(&probe, &Ed, &Ei);
  const KtVector Q = centre ? *centre : w.sg->point - probe.point;
  const float d2 = Dot(Q, Q);
  const float W = 1 / HitDensity(w, Q, probe.geo_normal, selected);
  if (!(W > 0 && W < kMaxWeight)) return;
  const LobeTable& t = *w.table;
  for (uint32_t j = 0; j < t.n; ++j) {
    const Lobe& l = t.lobes[j];
    if (l.delta != selected.delta) continue;
    const float R = l.delta ? 1.0f : P::eval(l.param, d2);
    const KtRGB k = l.weight * (R * W);
    w.direct += Ed * k;
    w.indirect += Ei * k;
  }
}

// The hits of a probe segment through the disk point P + offset along axis A, from the shaded
// object alone or from the whole scene in set mode.
HitList* TraceProbe(ProbeWalk& w, const KtVector& A, const KtVector& offset, float r) {
  const float h = std::sqrt(std::max(w.table->r2max - r * r, 0.0f));
  w.ray.origin = w.sg->point + offset - h * A;
  w.ray.dir = A;
  w.ray.maxdist = 2 * double(h);
  HitList* list = HitListCreate(w.record->sample_pool, w.slots, float(w.ray.maxdist), w.set_mode);
  if (!list) return nullptr;
  list->collect_all = 1;
  // The probe may find the shading point's own primitive.
  const uint32_t prim = w.sg->prim_id;
  w.sg->prim_id = uint32_t(-1);
  if (w.set_mode) {
    TraceHitList(&w.ray, list);
  } else {
    ObjectRef own = w.sg->hit_data->hit_ref;
    IntersectObject(&own, &w.sg->world_to_object, &w.ray, list);
  }
  w.sg->prim_id = prim;
  return list;
}

// A sample too close to the centre to probe is the shading point itself, seen along the normal.
HitList* CentreHit(ProbeWalk& w) {
  HitList* list = HitListCreate(w.record->sample_pool, 1, 0, false);
  if (!list) return nullptr;
  const KtShaderGlobals* sg = w.sg;
  list->entries()[0] = HitEntry{0, sg->bary_u, sg->bary_v, sg->prim_id, sg->hit_data->hit_ref};
  list->count = 1;
  w.ray.origin = sg->point;
  w.ray.dir = w.axis[2];
  w.ray.maxdist = 0;
  return list;
}

template <class P>
void ProbeSample(ProbeWalk& w, const float s[2]) {
  float x, y;
  const uint32_t i = SelectInterval(kAxisCdf, 3, s[0], &x);
  const uint32_t k = SelectInterval(w.table->cdf, w.table->n, s[1], &y);
  const Lobe& lobe = w.table->lobes[k];
  const float r = lobe.radius * std::sqrt(-(2 / kTwiceFalloff) * std::log(1 - y * kTruncatedMass));
  const float a = r * fast_sinpif(2 * x + 0.5f), b = r * fast_sinpif(2 * x);
  const KtVector offset = a * w.axis[(i + 1) % 3] + b * w.axis[(i + 2) % 3];
  const bool centre = !(r > w.eps);
  if (centre && i != 2) return;
  MemPoolScope scope(w.record->sample_pool);
  HitList* list = centre ? CentreHit(w) : TraceProbe(w, w.axis[i], offset, r);
  if (!list) return;
  for (uint32_t h = 0; h < list->count; ++h)
    AddHit<P>(w, w.ray, &list->entries()[h], lobe, centre ? &offset : nullptr);
}

// The probe ray type for the shaded object's kind; 0 for the kinds that take no subsurface.
template <class P>
uint32_t ProbeRayType(const KtShaderGlobals* sg) {
  const KtShapeData* shape = ShapeDataOf(sg->object);
  if (!shape) return 0;
  if (shape->kind == KI_SHAPE_POLYMESH) return KI_RAY_SUBSURFACE;
  if (shape->kind != KI_SHAPE_CURVES) return 0;
  if (!P::curves_warned.exchange(true, std::memory_order_relaxed))
    KiMsgWarning(
        "%s: SSS used on curves node; this is not supported, and will be disabled in a future release.",
        NodeName(sg->object));
  return KI_RAY_DIFFUSE;
}

// The set the shaded object belongs to; probes see the whole scene when it has one.
void FindSet(ProbeWalk& w) {
  const char* name = nullptr;
  w.set_mode = KiUserGetStrFuncKtString(ks::sss_setname, w.sg, &name) && name && *name;
  w.set_name = w.set_mode ? name : nullptr;
}

template <class P>
void RunProbes(ProbeWalk& w, uint32_t type, int32_t n) {
  SampleSite site;
  if (!SampleSiteOf(w.sg, &site)) return;
  KiMakeRay(&w.ray, type, &w.sg->point, nullptr, kProbeLength, w.sg);
  KtSamplerIterator it{};
  it.sg = w.sg;
  SamplerIteratorInit(&it, site, n, kProbeSeed, 2);
  // Probes trace below the tracer's own stop check, and their count is the scene's: a stop
  // ends the walk.
  float s[2];
  while (SamplerIteratorNext(&it, s) && !RenderStopping()) ProbeSample<P>(w, s);
  if (it.count > 0) {
    w.direct /= float(it.count);
    w.indirect /= float(it.count);
  }
  if (ThreadStats* stats = ShaderStatsOf(w.sg->tid)) StatAdd(stats, stats->sss_lookups, uint64_t(1));
}

template <class P>
void EvaluateBssrdf(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect, const float* radius,
                    const KtRGB* weight, uint32_t num) {
  *direct = *indirect = kBlack;
  if (!sg || num == 0 || !radius || !weight || InSubsurfaceLookup(sg)) return;
  if (!sg->hit_data || !sg->hit_data->hit_ref.node || !g_options) return;
  const uint32_t type = ProbeRayType<P>(sg);
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!type || !record || !record->sample_pool) return;
  MemPoolScope scope(record->sample_pool);
  Lobe stack_lobes[kStackLobes];
  float stack_cdf[kStackLobes];
  LobeTable table{stack_lobes, stack_cdf, num, 0};
  if (num > kStackLobes) {
    table.lobes = static_cast<Lobe*>(MemPoolAlloc(sizeof(Lobe) * uint64_t(num), record->sample_pool));
    table.cdf = static_cast<float*>(MemPoolAlloc(sizeof(float) * uint64_t(num), record->sample_pool));
    if (!table.lobes || !table.cdf) return;
  }
  if (!BuildLobes<P>(&table, radius, weight)) return;
  ProbeWalk w;
  w.sg = sg;
  w.record = record;
  w.table = &table;
  const KtVector ng = sg->geo_normal;
  KiBuildLocalFrameShirley(&w.axis[0], &w.axis[1], &ng);
  w.axis[2] = -ng;
  const float extent = Length(sg->point);
  w.eps = extent < 1 ? 0x1p-19f : extent * 0x1p-19f;
  w.slots = uint32_t(std::max(g_options->auto_transparency_depth, 0)) + 1;
  FindSet(w);
  const int32_t n = g_options->sss_bssrdf_samples;
  if (n <= 0) return;
  RunProbes<P>(w, type, n);
  *direct = w.direct;
  *indirect = w.indirect;
}

}  // namespace

bool InSubsurfaceLookup(const KtShaderGlobals* sg) {
  return sg && sg->hit_data && sg->hit_data->stats_mode == kSubsurfaceMode;
}

void SubsurfaceIrradiance(KtShaderGlobals* probe, KtRGB* direct, KtRGB* indirect) {
  KtNode* shader = nullptr;
  const bool found = KiUserGetNodeFuncKtString(ks::sss_irradiance_shader, probe, &shader) && shader &&
                     shader->getNodeEntry() && shader->getNodeEntry()->type == KI_NODE_SHADER;
  if (found) {
    KiShaderEvaluate(shader, probe);
    *direct = probe->out.RGB;
    *indirect = kBlack;
    return;
  }
  const KtVector N = probe->normal;
  *direct = KiDirectDiffuse(&N, probe);
  *indirect = KiIndirectDiffuse(&N, probe);
}

void EvaluateCubicBssrdf(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect, const float*& radius,
                         const KtRGB* weight, uint32_t num) {
  EvaluateBssrdf<CubicProfile>(sg, direct, indirect, radius, weight, num);
}

void EvaluateGaussianBssrdf(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect, const float*& radius,
                            const KtRGB* weight, uint32_t num) {
  EvaluateBssrdf<GaussianProfile>(sg, direct, indirect, radius, weight, num);
}

}  // namespace kivrel
