// The march of a stretch. Each step shades every active volume once at its middle; a volume
// answers either with coefficients (extinction, emission, scattering) or, the older way, with
// the light it lets through and the light it adds.
#include "trace/volumes/volume_march.h"

#include <cmath>

#include "math/fast_math.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/trace.h"
#include "trace/volumes/scatter_distributions.h"
#include "trace/volumes/volume_steps.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr KtRGB kWhite = {1, 1, 1};

// Below this transmittance in every channel nothing behind can be seen.
constexpr float kOpaqueTransmittance = 0.001f;

float& At(KtRGB& c, int i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; }
float At(const KtRGB& c, int i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; }
bool IsBlack(const KtRGB& c) { return c.r == 0 && c.g == 0 && c.b == 0; }
KtRGB Exp(const KtRGB& x) { return {fast_expf(x.r), fast_expf(x.g), fast_expf(x.b)}; }

float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }  // NaN gives 0

// The sums of one step over its volumes.
struct StepSums {
  KtRGB t_step = kWhite;  // transmittance of the step
  KtRGB t_nonmatte = kWhite;
  KtRGB sigma = kBlack;       // summed extinction
  KtRGB scattering = kBlack;  // summed scattering of the non-matte volumes
  KtRGB e_sigma = kBlack;     // emission where there is extinction, as a density times sigma
  KtRGB e_pure = kBlack;      // emission where there is none
  KtRGB e_opaque = kBlack;    // emission of legacy volumes that block the channel
  int opaque_count[3] = {0, 0, 0};
  float g = 0;
  bool emitted = false;
};

// A volume that set its coefficients.
void AddCoefficients(const HitData& hd, bool matte, float dt, StepSums& s) {
  const KtRGB& sigma = hd.volume_attenuation;
  if (!IsBlack(sigma)) {
    s.sigma += sigma;
    const KtRGB t = Exp(-dt * sigma);
    s.t_step *= t;
    if (matte) return;
    s.t_nonmatte *= t;
  } else if (matte) {
    return;
  }
  const KtRGB& e = hd.volume_emission;
  if (!IsBlack(e)) {
    for (int c = 0; c < 3; ++c) At(At(sigma, c) != 0 ? s.e_sigma : s.e_pure, c) += At(e, c);
    s.emitted = true;
  }
  s.scattering += hd.volume_scattering;
  s.g += hd.volume_anisotropy;
}

// A volume that said what it lets through (out less what it adds) and what it adds.
void AddLegacy(const KtShaderGlobals* sg, bool matte, float dt, StepSums& s) {
  const KtRGB pass = sg->out.RGB - sg->volume_added;
  const KtRGB t = {Clamp01(pass.r), Clamp01(pass.g), Clamp01(pass.b)};
  s.t_step *= t;
  if (matte) return;
  s.t_nonmatte *= t;
  const KtRGB& e = sg->volume_added;
  const bool emits = !IsBlack(e);
  for (int c = 0; c < 3; ++c) {
    const float l = std::log(At(t, c)) / dt;
    At(s.sigma, c) -= l;
    if (!emits) continue;
    if (l != 0)
      At(s.e_sigma, c) -= l * At(e, c) / (1 - At(t, c));
    else
      At(s.e_pure, c) += At(e, c) / dt;
    if (l <= -1e30f) {
      At(s.e_opaque, c) += At(e, c);
      s.opaque_count[c] += 1;
    }
  }
  s.emitted = s.emitted || emits;
}

// The light the step emits towards its front. Where there is extinction, emission and
// extinction share the step's falloff; emission of volumes without extinction there is spread
// the same way, so that it is not lost where it overlaps an absorbing volume.
KtRGB StepEmission(const StepSums& s, float dt) {
  KtRGB e = kBlack;
  for (int c = 0; c < 3; ++c) {
    const float sigma = At(s.sigma, c);
    if (sigma == 0)
      At(e, c) = At(s.e_pure, c) * dt;
    else if (s.opaque_count[c] > 0)
      At(e, c) = At(s.e_opaque, c) / float(s.opaque_count[c]);
    else
      At(e, c) = (At(s.e_sigma, c) + At(s.e_pure, c)) * (1 - At(s.t_step, c)) / sigma;
  }
  return e;
}

// The step's scattering for the light gathering, weighted by what it can send back.
void AddScatterSegment(const VolumeMarch& m, const StepSums& s, const VolumeStep& step, const KtRGB& tb,
                       int count) {
  const KtRGB sw = s.scattering * tb;
  if (IsBlack(sw)) return;
  const float dt = step.length();
  float w = 0;
  for (int c = 0; c < 3; ++c)
    w += At(s.t_step, c) >= 1 ? dt * At(sw, c) : (1 - At(s.t_step, c)) * At(sw, c) / At(s.sigma, c);
  w /= 3;
  if (!(w > 0)) return;
  ScatterSegmentList* list = m.segments;
  const float before = list->count ? list->data[list->count - 1].cdf : 0.0f;
  const int32_t deep_index = m.deep ? int32_t(m.deep->size()) : -1;
  AppendScatterSegment(list, {step.a, step.b, deep_index, s.g / float(count), w + before, s.sigma, sw},
                       m.pool);
}

// Shades every active volume at the step's point and sums their answers.
StepSums ShadeStep(const VolumeMarch& m, VolumeObject* const* active, int count, const VolumeStep& step) {
  KtShaderGlobals* sg = m.sg;
  const KtRay* ray = m.ray;
  const KtPoint o = sg->ray_origin;
  sg->ray_length = step.length();
  sg->ray_origin = o + step.a * sg->ray_dir;
  sg->point = o + step.t * sg->ray_dir;
  sg->dp_dx = ray->dOdx + step.t * ray->dDdx;
  sg->dp_dy = ray->dOdy + step.t * ray->dDdy;
  StepSums s;
  for (int k = 0; k < count; ++k) {
    const VolumeObject& v = *active[k];
    if (count > 1) AimAtVolume(sg, v);
    ShadeVolumeSample(sg, v);
    if (sg->hit_data->volume_set)
      AddCoefficients(*sg->hit_data, v.matte, step.length(), s);
    else
      AddLegacy(sg, v.matte, step.length(), s);
  }
  sg->ray_origin = o;
  return s;
}

float SmallestStep(VolumeObject* const* active, int count) {
  float step = INFINITY;
  for (int k = 0; k < count; ++k)
    if (active[k]->step < step) step = active[k]->step;
  return step;
}

}  // namespace

bool MarchVolumeInterval(const VolumeMarch& m, VolumeObject* const* active, int count, float a0, float b0) {
  const OptionsData& o = *g_options;
  if (o.ignore_atmosphere || o.ignore_shaders) return true;
  KtShaderGlobals* sg = m.sg;
  VolumeContextSave saved(sg);
  sg->context_kind = KI_CTX_VOLUME;
  if (count == 1) AimAtVolume(sg, *active[0]);
  const VolumeSteps steps(a0, b0, SmallestStep(active, count), VolumeStepJitter(sg));
  VolumeResult* r = m.result;
  KtRGB tb = kWhite - r->opacity;
  bool opaque = false;
  steps.each([&](const VolumeStep& step) {
    const StepSums s = ShadeStep(m, active, count, step);
    AddScatterSegment(m, s, step, tb, count);
    const KtRGB emission = s.emitted ? StepEmission(s, step.length()) * tb : kBlack;
    const KtRGB nonmatte = (kWhite - s.t_nonmatte) * tb;
    r->direct += emission;
    r->nonmatte_opacity += nonmatte;
    if (m.deep) m.deep->push_back({emission, kBlack, (kWhite - s.t_step) * tb, nonmatte, step.a, step.b});
    const KtRGB behind = tb * s.t_step;
    opaque =
        behind.r < kOpaqueTransmittance && behind.g < kOpaqueTransmittance && behind.b < kOpaqueTransmittance;
    tb = opaque ? kBlack : behind;
    return !opaque;
  });
  r->opacity = kWhite - tb;
  AddVolumeRayStats(m.ray, 0, 0, int(steps.count()));
  return opaque;
}

}  // namespace kivrel
