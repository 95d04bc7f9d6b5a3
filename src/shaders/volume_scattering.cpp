// volume_scattering: a medium that fills the scene, homogeneous unless its density is linked.
// As the atmosphere of a ray segment it attenuates what lies behind and adds the light it
// scatters toward the viewer from every light that takes part in volumes. Within each light's
// reach it marches a fixed number of samples, placed equi-angularly about the light (uniformly
// for lights without decay), and runs the light loop at each with a Henyey-Greenstein phase.
#include <cmath>
#include <cstdint>
#include <span>

#include "context/render_context.h"
#include "ki/link.h"
#include "ki/node_entry.h"
#include "math/fast_math.h"
#include "math/simd.h"
#include "math/vector.h"
#include "sampling/hashes.h"
#include "sampling/patterns.h"
#include "shaders/shader_frame.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"
#include "trace/sample_site.h"
#include "trace/shading_point.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Flt("density", 0),
    param::Int("samples", 5).Fixed(),
    param::Flt("eccentricity", 0),
    param::Flt("attenuation", 0),
    param::Flt("affect_camera", 1),
    param::Flt("affect_diffuse", 0),
    param::Flt("affect_reflection", 1),
    param::Rgb("rgb_density", 1, 1, 1),
    param::Rgb("rgb_attenuation", 1, 1, 1),
};
enum Param {
  kDensity = ParamIndex(kParams, "density"),
  kSamples = ParamIndex(kParams, "samples"),
  kEccentricity = ParamIndex(kParams, "eccentricity"),
  kAttenuation = ParamIndex(kParams, "attenuation"),
  kAffectCamera = ParamIndex(kParams, "affect_camera"),
  kAffectDiffuse = ParamIndex(kParams, "affect_diffuse"),
  kAffectReflection = ParamIndex(kParams, "affect_reflection"),
  kRgbDensity = ParamIndex(kParams, "rgb_density"),
  kRgbAttenuation = ParamIndex(kParams, "rgb_attenuation"),
};

struct VolumeScatteringData {
  uint8_t density_linked;      // density or rgb_density: read again at every march sample
  uint8_t attenuation_linked;  // attenuation or rgb_attenuation: likewise
  KtPoint2* pattern;           // `samples` points per pixel sample; null when it could not be had
  uint32_t pattern_size;
  int32_t samples;  // per light and pixel sample
};

constexpr uint32_t kMarchSeed = 47;
constexpr uint32_t kPatternSeed = 5;
constexpr float kInvFourPi = 0.07957747f;
// A phase of eccentricity 1 is a delta, and beyond it negative.
constexpr float kMaxEccentricity = 0.999f;
KtRGB ExpRGB(const KtRGB& x) {
  const FloatSIMD e = fast_expf(FloatSIMD(x.r, x.g, x.b, 0));
  return {e[0], e[1], e[2]};
}

bool Finite(const KtRGB& c) { return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b); }

// ---------------------------------------------------------------------------------------------
// Update: the linked inputs, the sample count and the pattern

// The pixel samples that share the pattern: AA x AA when there are two or more per axis.
uint64_t PixelSamples() {
  const uint64_t aa = g_options && g_options->AA_samples > 1 ? uint64_t(g_options->AA_samples) : 1;
  return aa * aa;
}

void RebuildPattern(VolumeScatteringData* data) {
  FreeElements(data->pattern);
  data->pattern = nullptr;
  data->pattern_size = 0;
  const uint64_t size = uint64_t(data->samples) * PixelSamples();
  auto* points = static_cast<KtPoint2*>(AllocateElements(size, sizeof(KtPoint2)));
  if (!points) return;
  const uint32_t aa_seed = g_options ? uint32_t(g_options->AA_seed) : 0;
  PoissonBestCandidate2D(kPatternSeed, std::span(points, size_t(size)), aa_seed);
  data->pattern = points;
  data->pattern_size = uint32_t(size);
}

void Update(KtNode* node, void*) {
  auto* data = BlockOf<VolumeScatteringData>(node);
  if (!data) return;
  data->density_linked = KiNodeIsLinked(node, "density") || KiNodeIsLinked(node, "rgb_density");
  data->attenuation_linked = KiNodeIsLinked(node, "attenuation") || KiNodeIsLinked(node, "rgb_attenuation");
  const int32_t samples = ShaderParamSlot(node, kSamples)->INT;
  data->samples = samples > 0 ? samples : 1;
  KiMsgInfo("%s: %d samples (%s)", KiNodeGetName(node), data->samples,
            KiNodeEntryGetName(KiNodeGetNodeEntry(node)));
  RebuildPattern(data);
}

void Finish(KtNode* node) {
  if (auto* data = BlockOf<VolumeScatteringData>(node)) {
    FreeElements(data->pattern);
    ReleaseAllocatorMemory();
  }
  FinishBlock<VolumeScatteringData>(node);
}

// ---------------------------------------------------------------------------------------------
// The march toward one light

// The inputs of the medium, read once per light unless linked.
struct Medium {
  float d = 0;
  KtRGB rgb_d = {1, 1, 1};
  float a = 0;
  KtRGB rgb_a = {1, 1, 1};

  void readDensity(KtShaderGlobals* sg, const KtNode* node) {
    d = EvalFlt(sg, node, kDensity);
    rgb_d = EvalRGB(sg, node, kRgbDensity);
  }
  void readAttenuation(KtShaderGlobals* sg, const KtNode* node) {
    a = EvalFlt(sg, node, kAttenuation);
    rgb_a = EvalRGB(sg, node, kRgbAttenuation);
  }
};

// Where along the segment the samples go: uniformly over [t0, t1], or equi-angularly as seen
// from the light, which cancels the inverse-square falloff.
struct Distances {
  float t0, t1;
  bool uniform;
  float tc = 0, h = 0, a0 = 0, a1 = 0;  // equi-angular: nearest approach, its distance, angles

  // The distance of sample xi and its weight, the inverse of its density.
  void at(float xi, float* t, float* w) const {
    if (uniform) {
      *t = (1 - xi) * t0 + xi * t1;
      *w = t1 - t0;
      return;
    }
    const float q = std::tan((1 - xi) * a0 + xi * a1);
    *t = h * q + tc;
    *w = (q * q + 1) * (a1 - a0) * h;
  }
};

Distances PlaceSamples(const KtShaderGlobals* sg, const LightData* light, float t0, float t1,
                       const KtPoint& pos) {
  Distances s{t0, t1, (light->light_flags & LIGHT_NO_DECAY) != 0};
  if (s.uniform) return s;
  const KtVector Q = pos - sg->ray_origin;
  s.tc = Dot(Q, sg->ray_dir);
  s.h = Length(Cross(Q, sg->ray_dir));
  s.a0 = std::atan2(t0 - s.tc, s.h);
  s.a1 = std::atan2(t1 - s.tc, s.h);
  // Only a light on the ray's line (h = 0) has no angles to spread the samples over. However
  // long the reach, even the unbounded one of a light without a low-light threshold, the angles
  // stay within ±pi/2 and the samples gather about the light; samples whose light is beyond
  // what floats can hold come back infinite and are dropped.
  s.uniform = !(s.h > 0) || !(s.a1 > s.a0);
  return s;
}

// Samples per light: a loop spread over the pixel's samples takes fewer at each bounce.
int32_t MarchCount(const VolumeScatteringData& data, const KtShaderGlobals* sg) {
  int32_t n = data.samples;
  if (sg->hit_data && sg->hit_data->split_count > 0) n = sg->depth < 31 ? n >> sg->depth : 0;
  return n > 0 ? n : 1;
}

// The shift of the pattern for this camera sample and bounce, in [0, 1)^2.
KtPoint2 PatternShift(const KtShaderGlobals* sg) {
  const uint32_t h1 =
      sg->depth + sg->layer_index == 0 ? kMarchSeed : HashInts3(kMarchSeed, sg->depth, sg->layer_index);
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  const uint32_t h2 = HashInts3(record ? record->sample_seed : 0, h1, 0);
  return {float(h2 & 0xffff) / 65536.0f, float(h2 >> 16) / 65536.0f};
}

float Wrap(float x) { return x >= 1 ? x - 1 : x; }

// The Henyey-Greenstein phase toward the viewer for cos_theta between the ray and the light
// direction. Its base 1 + g^2 - 2 g cos_theta is written as a sum of two squares, which no
// rounding can make negative however close g comes to 1 or -1.
float Phase(float g, float cos_theta) {
  const float c = std::fmax(-1.0f, std::fmin(1.0f, cos_theta));
  const float base = (1 - g * c) * (1 - g * c) + g * g * (1 - c * c);
  return (1 - g * g) / (base * std::sqrt(base)) * kInvFourPi;
}

struct March {
  const KtNode* node;
  const VolumeScatteringData& data;
  KtShaderGlobals* sg;
  Medium medium;
  float g;  // eccentricity, 0 for isotropic
  int32_t n;
  KtPoint2 shift;
  KtVector dp_dx, dp_dy;  // of the segment's start

  void moveTo(float t) {
    sg->point = sg->ray_origin + sg->ray_dir * t;
    sg->object_point = sg->point;
    sg->dp_dx = dp_dx + sg->ddir_dx * t;
    sg->dp_dy = dp_dy + sg->ddir_dy * t;
  }

  // The pair with which area lights place the light sample of march sample j.
  void placeLightSample(int32_t j) const {
    KtPoint2 p = {0, 0};
    if (data.pattern)
      p = data.pattern[(uint64_t(sg->sample_index) * uint64_t(data.samples) + uint64_t(j)) %
                       data.pattern_size];
    sg->hit_data->light_loop.fixed_light_uv = {Wrap(p.x + shift.x), Wrap(p.y + shift.y)};
  }

  // The light reaching the viewer from the sample at t, of weight w.
  KtRGB scatterAt(float t, float w) {
    if (data.density_linked) medium.readDensity(sg, node);
    if (data.attenuation_linked) medium.readAttenuation(sg, node);
    KtRGB S = medium.rgb_d * (w * medium.d * (g == 0 ? kInvFourPi : 1.0f));
    if (medium.a > 0) S = S * ExpRGB(medium.rgb_a * -(t * medium.a * medium.d));
    KiLightsPrepare(sg);
    KtRGB sum = {0, 0, 0};
    while (KiLightsGetSample(sg)) {
      float f = KiLightGetVolume(sg->light) * sg->light_sample_weight;
      if (g != 0) f *= Phase(g, Dot(sg->ray_dir, sg->light_dir));
      sum += sg->light_radiance * S * f;
    }
    return sum;
  }
};

KtRGB ScatterFromLight(March& m, KtNode* light, const LightData* data) {
  KtShaderGlobals* sg = m.sg;
  const KtLightMethods* methods = LightMethodsOf(light);
  float t0 = 0, t1 = 0;
  KtPoint pos = {0, 0, 0};
  if (!methods || !methods->volumeSegment ||
      !methods->volumeSegment(light, sg->tid, &sg->ray_origin, &sg->ray_dir, &t0, &t1, &pos,
                              float(sg->ray_length), sg->time) ||
      !(t1 > t0))
    return {0, 0, 0};
  if (!m.data.density_linked) m.medium.readDensity(sg, m.node);
  if (!m.data.attenuation_linked) m.medium.readAttenuation(sg, m.node);
  m.g = std::fmax(-kMaxEccentricity, std::fmin(kMaxEccentricity, EvalFlt(sg, m.node, kEccentricity)));
  m.n = MarchCount(m.data, sg);
  sg->light_sample_count = uint16_t(m.n > 0xffff ? 0xffff : m.n);
  sg->lights = &light;
  sg->light_count = 1;
  const Distances distances = PlaceSamples(sg, data, t0, t1, pos);
  SampleSite site;
  const bool sampled = SampleSiteOf(sg, &site);
  KtRGB acc = {0, 0, 0};
  for (int32_t j = 0; j < m.n; ++j) {
    sg->light_sample_index = uint16_t(j);
    const float xi =
        sampled ? StratifiedSample1D(site, j, m.n, kMarchSeed, true) : (float(j) + 0.5f) / float(m.n);
    float t, w;
    distances.at(xi, &t, &w);
    m.moveTo(t);
    m.placeLightSample(j);
    // A sample on the light itself, where the falloff is infinite, is dropped.
    const KtRGB s = m.scatterAt(t, w);
    if (Finite(s)) acc += s;
  }
  return acc / float(m.n);
}

// The light scattered toward the viewer over the segment, from every light lighting volumes.
KtRGB InScattering(const KtNode* node, const VolumeScatteringData& data, KtShaderGlobals* sg) {
  if (!sg->lights || sg->light_count <= 0) return {0, 0, 0};
  ShaderGlobalsEnsureHitData(sg);
  if (!sg->hit_data) return {0, 0, 0};
  ContextRestore restore(sg->lights, sg->light_count, sg->point, sg->object_point, sg->dp_dx, sg->dp_dy,
                         sg->light_sample_count, sg->light_sample_index);
  KtNode* const* lights = sg->lights;
  const int32_t count = sg->light_count;
  March m{node, data, sg, {}, 0, 1, PatternShift(sg), sg->dp_dx, sg->dp_dy};
  KtRGB v = {0, 0, 0};
  for (int32_t i = 0; i < count; ++i) {
    const LightData* ld = LightDataOf(lights[i]);
    if (ld && (ld->light_flags & LIGHT_VOLUMES)) v += ScatterFromLight(m, lights[i], ld);
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Evaluate

// How much the medium adds on camera, diffuse and reflected (or glossy) rays.
struct Affect {
  float camera, diffuse, reflection;

  static bool Reflected(uint16_t type) { return type & (KI_RAY_REFLECTION | KI_RAY_GLOSSY); }
  KtRGB scale(uint16_t type, KtRGB v) const {
    if (type & KI_RAY_CAMERA) v = v * camera;
    if (type & KI_RAY_DIFFUSE) v = v * diffuse;
    if (Reflected(type)) v = v * reflection;
    return v;
  }
};

// False when the ray is of a kind the medium leaves alone.
bool ReadAffect(KtShaderGlobals* sg, const KtNode* node, Affect* affect) {
  const uint16_t type = sg->ray_type;
  affect->camera = EvalFlt(sg, node, kAffectCamera);
  if (affect->camera == 0 && (type & KI_RAY_CAMERA)) return false;
  affect->diffuse = EvalFlt(sg, node, kAffectDiffuse);
  if (affect->diffuse == 0 && (type & KI_RAY_DIFFUSE)) return false;
  affect->reflection = EvalFlt(sg, node, kAffectReflection);
  return !(affect->reflection == 0 && Affect::Reflected(type));
}

// What comes through the segment from behind. A linked density has no closed form.
KtRGB Transmitted(KtShaderGlobals* sg, const KtNode* node, const VolumeScatteringData& data, float d) {
  const KtRGB in = sg->volume_incoming;
  const float a = EvalFlt(sg, node, kAttenuation);
  if (!(a > 0) || data.density_linked) return in;
  const auto x = float(-(double(a) * sg->ray_length * double(d)));
  return in * ExpRGB(EvalRGB(sg, node, kRgbAttenuation) * x);
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  sg->volume_added = {0, 0, 0};
  sg->out.RGB = sg->volume_incoming;
  const auto* data = BlockOf<VolumeScatteringData>(node);
  Affect affect;
  if (!data || !ReadAffect(sg, node, &affect)) return;
  const float d = EvalFlt(sg, node, kDensity);
  if (!(d > 0) && !data->density_linked) return;
  const KtRGB through = Transmitted(sg, node, *data, d);
  if (IsShadowRay(sg)) {
    sg->out.RGB = through;
    return;
  }
  const KtRGB v = affect.scale(sg->ray_type, InScattering(node, *data, sg));
  sg->out.RGB = through + v;
  sg->volume_added = v;
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<VolumeScatteringData>, Update,
                                 Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kVolumeScatteringMethods;
const KtNodeMethods kVolumeScatteringMethods = {&kCommon, &kShader};

}  // namespace kivrel
