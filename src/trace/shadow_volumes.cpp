// Volumes along a shadow ray: each segment is marched in jittered steps, as camera rays march
// them, and its shader says how much of the light passes, as an optical depth or as a
// transmitted fraction.
#include "trace/shadow_volumes.h"

#include <cmath>

#include "math/fast_math.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/shading_point.h"
#include "trace/trace.h"
#include "trace/volumes/volume_object.h"
#include "trace/volumes/volume_steps.h"

namespace kivrel {
namespace {

constexpr KtRGB kWhite = {1, 1, 1};

// The log-transmittance below which a path through volumes counts as blocked.
const float kShadowLogCutoff = std::log(0.001f);
constexpr float kBlockedTransmittance = 0.001f;

float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }  // NaN gives 0

// The transmission of one segment, folded into tv; false once the path is blocked.
class SegmentMarch {
 public:
  SegmentMarch(const KtRay* ray, KtShaderGlobals* sg, const VolumeObject& v) : ray_(ray), sg_(sg), v_(v) {}

  bool sample(const VolumeStep& s, KtRGB& tv) {
    const KtPoint& o = ray_->origin;
    sg_->ray_origin = o + s.a * ray_->dir;
    sg_->ray_length = s.length();
    sg_->point = o + s.t * ray_->dir;
    sg_->dp_dx = ray_->dOdx + s.t * ray_->dDdx;
    sg_->dp_dy = ray_->dOdy + s.t * ray_->dDdy;
    ShadeVolumeSample(sg_, v_);
    const HitData* hd = sg_->hit_data;
    if (hd->volume_set) {
      tau_ = tau_ - s.length() * hd->volume_attenuation;
      return !(tau_.r < kShadowLogCutoff && tau_.g < kShadowLogCutoff && tau_.b < kShadowLogCutoff);
    }
    const KtRGB pass = sg_->out.RGB - sg_->volume_added;
    tv = tv * KtRGB{Clamp01(pass.r), Clamp01(pass.g), Clamp01(pass.b)};
    return !(tv.r < kBlockedTransmittance && tv.g < kBlockedTransmittance && tv.b < kBlockedTransmittance);
  }
  void finish(KtRGB& tv) const {
    if (tau_.r != 0 || tau_.g != 0 || tau_.b != 0)
      tv = tv * KtRGB{fast_expf(tau_.r), fast_expf(tau_.g), fast_expf(tau_.b)};
  }

 private:
  const KtRay* ray_;
  KtShaderGlobals* sg_;
  const VolumeObject& v_;
  KtRGB tau_ = {0, 0, 0};
};

// Marches [a, b] of one segment; false when the path is blocked.
bool MarchSegment(const KtRay* ray, KtShaderGlobals* sg, VolumeIsection* seg, float a, float b, KtRGB& vo) {
  VolumeObject v;
  PrepareVolumeObject(sg, ray, seg, &v);
  if (!v.shader) return true;
  AimAtVolume(sg, v);
  const VolumeSteps steps(a, b, v.step, VolumeStepJitter(sg));
  SegmentMarch march(ray, sg, v);
  KtRGB tv = kWhite - vo;
  if (!steps.each([&](const VolumeStep& s) { return march.sample(s, tv); })) return false;
  march.finish(tv);
  vo = kWhite - tv;
  AddVolumeRayStats(ray, 0, 0, int(steps.count()));
  return true;
}

}  // namespace

bool ShadowThroughVolumes(const KtRay* ray, HitList* list, KtRGB* vo) {
  if (!list->volume_list) return true;
  KtShaderGlobals sg;
  ShaderGlobalsFromRay(&sg, ray);
  if (!sg.hit_data) return true;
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
