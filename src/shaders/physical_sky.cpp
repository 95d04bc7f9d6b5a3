// physical_sky: a daylight sky from the spectral sky model, for a sun given by elevation and
// azimuth or by a direction, with an optional sun disc. Update cooks the model once; a lookup
// then costs the sky formula over eight bands and, inside the disc, eight polynomials.
#include <cmath>

#include "core/strings.h"
#include "ki/msg.h"
#include "ki/node_entry.h"
#include "math/vector.h"
#include "scene/node.h"
#include "shaders/shader_frame.h"
#include "shaders/sky_frame.h"
#include "shaders/sky_model.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Flt("turbidity", 3).Fixed(),       param::Rgb("ground_albedo", 0.1f, 0.1f, 0.1f).Fixed(),
    param::Bool("use_degrees", true).Fixed(), param::Flt("elevation", 45).Fixed(),
    param::Flt("azimuth", 90).Fixed(),        param::Vec("sun_direction", 0, 1, 0).Fixed(),
    param::Bool("enable_sun", true).Fixed(),  param::Flt("sun_size", 0.51f).Fixed(),
    param::Rgb("sun_tint", 1, 1, 1).Fixed(),  param::Rgb("sky_tint", 1, 1, 1).Fixed(),
    param::Flt("intensity", 1).Fixed(),       param::Vec("X", 1, 0, 0).Fixed(),
    param::Vec("Y", 0, 1, 0).Fixed(),         param::Vec("Z", 0, 0, 1).Fixed(),
};
constexpr int kAxisX = ParamIndex(kParams, "X");
constexpr float kDegrees = 0.017453292f;
constexpr int kPacks = kSkyUsedBands / 4;

struct PhysicalSkyData {
  SkyBandState bands[kSkyUsedBands];
  FloatSIMD weights[3][kPacks];  // per channel, the band weights four at a time
  SkyBandPack packs[kPacks];
  const SkyTables* tables;  // null: the library has no tables and the sky is black
  float cos_sun_radius;
  KtVector sun_dir;  // towards the sun, in the sky frame, never below the horizon
  uint8_t enable_sun;
  float intensity;
  KtRGB sky_tint;
  KtRGB sun_tint;
  float size_ratio;  // the model's solar radius over the requested one
  KtMatrix frame;
  uint8_t frame_is_custom;
};

float Clamp(float x, float lo, float hi) { return x > lo ? (x < hi ? x : hi) : lo; }

KtVector NormalizeOrZero(const KtVector& v) {
  const float length = Length(v);
  return length > 0 && std::isfinite(length) ? v / length : KtVector{0, 0, 0};
}

// The direction to the sun in the sky frame, lifted to the horizon when below it.
KtVector SunDirection(const KtNode* node, const PhysicalSkyData& data) {
  float e, a;
  if (KiNodeGetBoolKtString(node, ks::use_degrees)) {
    e = KiNodeGetFltKtString(node, ks::elevation) * kDegrees;
    a = KiNodeGetFltKtString(node, ks::azimuth) * kDegrees;
  } else {
    KtVector s = NormalizeOrZero(KiNodeGetVecKtString(node, ks::sun_direction)) * -1.0f;
    if (data.frame_is_custom) s = NormalizeOrZero(SkyDirection(data.frame, s));
    e = std::asin(Clamp(s.y, -1, 1));
    a = std::atan2(s.z, s.x);
  }
  const float ce = std::cos(e);
  const float up = std::sin(e);
  return NormalizeOrZero({ce * std::cos(a), up > 0 ? up : 0, ce * std::sin(a)});
}

float Turbidity(const KtNode* node) {
  const float t = KiNodeGetFltKtString(node, ks::turbidity);
  return t > 1 ? (t < 10 ? t : 10) : 1;
}

void CookBands(const KtNode* node, PhysicalSkyData* data) {
  const float elevation = std::asin(Clamp(data->sun_dir.y, 0, 1));
  const float turbidity = Turbidity(node);
  const KtRGB albedo = KiNodeGetRGBKtString(node, ks::ground_albedo);
  float w[3][kSkyUsedBands];
  for (int i = 0; i < kSkyUsedBands; ++i) {
    const int band = kSkyFirstBand + i;
    data->bands[i] = SkyCook(*data->tables, band, turbidity, SkyAlbedoSpectrum(albedo, band), elevation);
    const KtRGB weight = SkyBandWeight(band);
    w[0][i] = weight.r;
    w[1][i] = weight.g;
    w[2][i] = weight.b;
  }
  for (int p = 0; p < kPacks; ++p) {
    data->packs[p] = SkyPack(data->bands + 4 * p);
    for (int c = 0; c < 3; ++c) data->weights[c][p] = FloatSIMD::load(w[c] + 4 * p);
  }
}

void Update(KtNode* node, void*) {
  PhysicalSkyData* data = BlockOf<PhysicalSkyData>(node);
  if (!data) return;
  data->tables = SkyModelTables();
  if (!data->tables)
    KiMsgError("[physical_sky] %s: %s; the sky is black", NodeLabel(node).c_str(), SkyModelMissing());
  SkyAxisMatrix(node, kAxisX, data->frame);
  data->frame_is_custom = !KiM4IsIdentity(data->frame);
  data->sun_dir = SunDirection(node, *data);
  if (data->tables) CookBands(node, data);
  data->enable_sun = KiNodeGetBoolKtString(node, ks::enable_sun);
  data->intensity = KiNodeGetFltKtString(node, ks::intensity);
  data->sky_tint = KiNodeGetRGBKtString(node, ks::sky_tint);
  data->sun_tint = KiNodeGetRGBKtString(node, ks::sun_tint);
  data->size_ratio = kSkySolarRadius / (KiNodeGetFltKtString(node, ks::sun_size) * kDegrees * 0.5f);
  data->cos_sun_radius = std::cos(kSkySolarRadius / data->size_ratio);
}

// Band values weighted into RGB.
KtRGB ToRGB(const PhysicalSkyData& data, const FloatSIMD (&v)[kPacks]) {
  float rgb[3];
  for (int c = 0; c < 3; ++c) {
    FloatSIMD sum = data.weights[c][0] * v[0];
    for (int p = 1; p < kPacks; ++p) sum += data.weights[c][p] * v[p];
    rgb[c] = sum[0] + sum[1] + sum[2] + sum[3];
  }
  return {rgb[0], rgb[1], rgb[2]};
}

KtRGB SunDisc(const PhysicalSkyData& data, float cos_theta, float gamma, float cos_gamma) {
  const bool resized = data.size_ratio != 1;
  const float cos_scaled = resized ? std::cos(gamma * data.size_ratio) : cos_gamma;
  const SolarPosition at = SolarPositionAt(cos_theta);
  alignas(16) float values[kSkyUsedBands];
  for (int i = 0; i < kSkyUsedBands; ++i)
    values[i] = SolarRadiance(*data.tables, data.bands[i], kSkyFirstBand + i, at, cos_scaled);
  FloatSIMD v[kPacks];
  for (int p = 0; p < kPacks; ++p) v[p] = FloatSIMD::load(values + 4 * p);
  const KtRGB sun = ToRGB(data, v);
  return resized ? sun * (data.size_ratio * data.size_ratio) : sun;
}

// The radiance along d, a direction in the sky frame above the horizon.
KtRGB Radiance(const PhysicalSkyData& data, const KtVector& d) {
  const float cos_gamma = Clamp(Dot(d, data.sun_dir), -1, 1);
  const float gamma = std::acos(cos_gamma);
  FloatSIMD v[kPacks];
  for (int p = 0; p < kPacks; ++p) v[p] = SkyRadiance4(data.packs[p], d.y, gamma, cos_gamma);
  KtRGB color = data.sky_tint * ToRGB(data, v);
  if (data.enable_sun && cos_gamma > data.cos_sun_radius)
    color += data.sun_tint * SunDisc(data, d.y, gamma, cos_gamma);
  return color;
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  if (sg->ray_type & (KI_RAY_DIFFUSE | KI_RAY_GLOSSY)) return;
  const PhysicalSkyData* data = BlockOf<PhysicalSkyData>(node);
  if (!data) return;
  KtVector d = sg->ray_dir;
  if (data->frame_is_custom) d = SkyDirection(data->frame, d);
  KtRGB color = {0, 0, 0};
  // Below the horizon, NaN, or a direction the axes take to zero: black.
  if (data->tables && d.y >= 0 && Dot(d, d) > 0) color = Radiance(*data, d) * data->intensity;
  sg->out.RGBA = {color.r, color.g, color.b, 1};
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<PhysicalSkyData>, Update,
                                 FinishBlock<PhysicalSkyData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kPhysicalSkyMethods;
const KtNodeMethods kPhysicalSkyMethods = {&kCommon, &kShader};

}  // namespace kivrel
