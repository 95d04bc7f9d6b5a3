// Volumes along a shadow ray: each segment is marched in jittered steps and its shader says
// how much of the light passes, as an optical depth or as a transmitted fraction.
#include "trace/shadow_volumes.h"

#include <immintrin.h>

#include <cmath>

#include "context/render_context.h"
#include "core/stats.h"
#include "math/fast_math.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "scene/node_jobs.h"
#include "scene/node_queries.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/object_rules.h"
#include "trace/sample_site.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

constexpr KtRGB kWhite = {1, 1, 1};

// The log-transmittance below which a path through volumes counts as blocked.
const float kShadowLogCutoff = std::log(0.001f);

// A segment of a degenerate or enormous length must still end: the step grows so that at most
// this many samples are taken.
constexpr float kMaxSteps = 1 << 20;

struct ShaderTable {
  void (*evaluate)(KtNode* node, KtShaderGlobals* sg);
};

float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }

// The shader runs only once the node is ready; one that no update reached is updated here.
void WaitReady(KtNode* shader) {
  for (int spins = 0; shader->state.load(std::memory_order_acquire) != uint8_t(NodeState::kUpdated);
       ++spins) {
    if (spins == 1024) UpdateNode(shader);
    _mm_pause();
  }
}

void RunVolumeShader(KtNode* shader, KtShaderGlobals* sg) {
  WaitReady(shader);
  if (ThreadStats* s = GetThreadStats()) {
    auto& kinds = s->shaderCallsAtDepth(sg->depth).kinds;
    StatAdd(s, kinds[ShaderCallRecord::kVolume], uint64_t(1));
  }
  const KtNodeEntry* entry = shader->getNodeEntry();
  const auto* table = entry ? static_cast<const ShaderTable*>(entry->tmethods) : nullptr;
  if (table && table->evaluate) table->evaluate(shader, sg);
}

// Points the volume context at the segment's object: its matrices, shader and user data.
KtNode* PointAt(KtShaderGlobals* sg, VolumeIsection* seg) {
  HitData* hd = sg->hit_data;
  sg->context_kind = KI_CTX_VOLUME;
  seg->robj.capacity = 0;
  hd->hit_ref = seg->robj;
  const ObjectPath path{seg->robj.node, seg->robj.parents, seg->robj.depth};
  ComposeObjectMatrixAtTime(&path, &sg->object_to_world, &sg->world_to_object, sg->time);
  const KtArray* shaders = ShapeHead(seg->robj.node)->shader;
  KtNode* shader = shaders && shaders->nelements ? FindInheritedShader(&seg->robj, seg->prim)
                                                 : TheUniverse()->default_shader;
  // Plug-in volumes sample their data through the context's object and shader.
  sg->object = seg->robj.node;
  sg->shader = shader;
  sg->prim_id = seg->prim;
  const KtShapeMethods* methods = ShapeMethodsOf(seg->robj.node);
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  hd->user_data_context = methods && methods->userDataContext && record
                              ? methods->userDataContext(seg->robj.node, seg->prim, record->sample_pool, 0, 0)
                              : nullptr;
  return shader;
}

struct Step {
  float start, length, t;
};

// The transmission of one segment, folded into tv; false once the path is blocked.
class SegmentMarch {
 public:
  SegmentMarch(const KtRay* ray, KtShaderGlobals* sg, KtNode* shader) : ray_(ray), sg_(sg), shader_(shader) {}

  bool sample(const Step& s, KtRGB& tv) {
    const KtPoint& o = ray_->origin;
    sg_->ray_origin = o + s.start * ray_->dir;
    sg_->ray_length = s.length;
    sg_->point = o + s.t * ray_->dir;
    sg_->object_point = TransformPoint(sg_->world_to_object, sg_->point);
    sg_->dp_dx = ray_->dOdx + s.t * ray_->dDdx;
    sg_->dp_dy = ray_->dOdy + s.t * ray_->dDdy;
    sg_->volume_incoming = kWhite;
    sg_->out_opacity = {0, 0, 0};
    HitData* hd = sg_->hit_data;
    hd->volume_attenuation = hd->volume_emission = hd->volume_scattering = hd->volume_absorption = {0, 0, 0};
    hd->volume_anisotropy = 0;
    hd->volume_set = hd->absorption_set = 0;
    RunVolumeShader(shader_, sg_);
    if (hd->volume_set) {
      tau_ = tau_ - s.length * hd->volume_attenuation;
      return !(tau_.r < kShadowLogCutoff && tau_.g < kShadowLogCutoff && tau_.b < kShadowLogCutoff);
    }
    const KtRGB pass = sg_->out.RGB - sg_->volume_added;
    tv = tv * KtRGB{Clamp01(pass.r), Clamp01(pass.g), Clamp01(pass.b)};
    return !(tv.r < 0.001f && tv.g < 0.001f && tv.b < 0.001f);
  }
  void finish(KtRGB& tv) const {
    if (tau_.r != 0 || tau_.g != 0 || tau_.b != 0)
      tv = tv * KtRGB{fast_expf(tau_.r), fast_expf(tau_.g), fast_expf(tau_.b)};
  }

 private:
  const KtRay* ray_;
  KtShaderGlobals* sg_;
  KtNode* shader_;
  KtRGB tau_ = {0, 0, 0};
};

// Marches [a, b] of one segment; false when the path is blocked.
bool MarchSegment(const KtRay* ray, KtShaderGlobals* sg, VolumeIsection* seg, float a, float b, KtRGB& vo) {
  KtNode* shader = PointAt(sg, seg);
  if (!shader) return true;
  const float len = b - a;
  float h = Length(TransformVector(sg->object_to_world, ray->dir)) / seg->sample_density;
  if (!(h > 0)) return true;  // a singular transform gives no usable step
  SampleSite site;
  const float u = SampleSiteOf(sg, &site) ? StratifiedSample1D(site, 0, 1, 43, true) : 0.0f;
  uint32_t n = 1;
  if (len > h) {
    if (len / h > kMaxSteps) h = len / kMaxSteps;
    n = uint32_t(std::ceil(len / h + u));
  }
  SegmentMarch march(ray, sg, shader);
  KtRGB tv = kWhite - vo;
  for (uint32_t k = 0; k < n; ++k) {
    Step s;
    if (n == 1) {
      s = {a, len, a + (0.99999994f - u) * len};
    } else {
      const float lo = a + (float(k) - u) * h;
      const float start = lo > a ? lo : a, end = lo + h < b ? lo + h : b;
      s = {start, end - start, 0.5f * (start + end)};
    }
    if (!(s.length > 0)) continue;
    if (!march.sample(s, tv)) return false;
  }
  march.finish(tv);
  vo = kWhite - tv;
  AddVolumeRayStats(ray, 0, 0, int(n));
  return true;
}

}  // namespace

bool ShadowThroughVolumes(const KtRay* ray, HitList* list, KtRGB* vo) {
  if (!list->volume_list) return true;
  KtShaderGlobals sg;
  ShaderGlobalsFromRay(&sg, ray);
  const OptionsData& o = *g_options;
  const float maxdist = float(ray->maxdist);
  int visited = 0;
  bool open = true;
  for (VolumeIsection* seg = list->volume_list; seg && open; seg = seg->next) {
    if (seg->t0 > maxdist || seg->t1 < 0) continue;
    if (o.ignore_atmosphere || o.ignore_shaders) break;
    ++visited;
    open = MarchSegment(ray, &sg, seg, seg->t0 > 0 ? seg->t0 : 0, seg->t1 < maxdist ? seg->t1 : maxdist, *vo);
  }
  AddVolumeRayStats(ray, 1, visited, 0);
  return open;
}

}  // namespace kivrel
