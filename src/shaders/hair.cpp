// hair: thin fibres lit along their tangent, the v direction of the surface. A diffuse term
// follows the sine of the angle between light and fibre, two highlights sit on cones around
// tangents tilted by their own shifts, a transmission lobe scatters light forward through the
// fibre, and indirect diffuse light may be added; all are coloured by a gradient from root
// (v = 0) to tip (v = 1). The shader runs its own light loop, so that lights behind the
// fibre's "normal" count: a fibre has no side.
#include <cmath>

#include "core/strings.h"
#include "ki/light.h"
#include "ki/node_entry.h"
#include "ki/user_data.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "scene/options.h"
#include "shaders/shader_frame.h"
#include "trace/light_record.h"
#include "trace/lighting.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Rgb("rootcolor", 0.1f, 0.1f, 0.1f),
    param::Rgb("tipcolor", 0.5f, 0.5f, 0.5f),
    param::Rgb("opacity", 1, 1, 1),
    param::Flt("ambdiff", 0.6f),
    param::Flt("spec", 1),
    param::Rgb("spec_color", 1, 1, 1),
    param::Flt("spec_shift", 0),
    param::Flt("gloss", 10),
    param::Flt("spec2", 0),
    param::Rgb("spec2_color", 1, 0.4f, 0.1f),
    param::Flt("spec2_shift", 0),
    param::Flt("gloss2", 7),
    param::Flt("transmission", 0),
    param::Rgb("transmission_color", 1, 0.4f, 0.1f),
    param::Flt("transmission_spread", 1),
    param::Flt("kd_ind", 0),
    param::Str("uparam", "").Fixed(),
    param::Str("vparam", "").Fixed(),
    param::Bool("diffuse_cache", false),
    param::Str("aov_direct_diffuse", "direct_diffuse").Fixed(),
    param::Str("aov_direct_specular", "direct_specular").Fixed(),
    param::Str("aov_direct_transmission", "direct_transmission").Fixed(),
    param::Str("aov_indirect_diffuse", "indirect_diffuse").Fixed(),
};
enum Param {
  kRootColor = ParamIndex(kParams, "rootcolor"),
  kTipColor = ParamIndex(kParams, "tipcolor"),
  kOpacity = ParamIndex(kParams, "opacity"),
  kAmbDiff = ParamIndex(kParams, "ambdiff"),
  kSpec = ParamIndex(kParams, "spec"),
  kSpecColor = ParamIndex(kParams, "spec_color"),
  kSpecShift = ParamIndex(kParams, "spec_shift"),
  kGloss = ParamIndex(kParams, "gloss"),
  kSpec2 = ParamIndex(kParams, "spec2"),
  kSpec2Color = ParamIndex(kParams, "spec2_color"),
  kSpec2Shift = ParamIndex(kParams, "spec2_shift"),
  kGloss2 = ParamIndex(kParams, "gloss2"),
  kTransmission = ParamIndex(kParams, "transmission"),
  kTransmissionColor = ParamIndex(kParams, "transmission_color"),
  kTransmissionSpread = ParamIndex(kParams, "transmission_spread"),
  kKdInd = ParamIndex(kParams, "kd_ind"),
  kDiffuseCache = ParamIndex(kParams, "diffuse_cache"),
};

enum Aov { kAovDiffuse, kAovSpecular, kAovTransmission, kAovIndirect };

// The user parameters that stand in for u and v while the inputs are read, and the AOV names
// in declaration order: direct diffuse, direct specular, direct transmission, indirect diffuse.
struct HairData {
  KtString uparam, vparam;
  KtString aov[AovCount(kParams)];
};
static_assert(AovCount(kParams) == 4);

constexpr KtRGB kBlack = {0, 0, 0};
constexpr float kDegree = 0.017453292f;
constexpr float kPi = 3.14159265f;
constexpr float kTransmissionTilt = 0.06981317f;     // 4 degrees: the lobe sits below the mirror cone
constexpr float kTransmissionAzimuth = 0.17453292f;  // 10 degrees

void Update(KtNode* node, void*) {
  HairData* data = BlockOf<HairData>(node);
  if (!data) return;
  data->uparam = KiNodeGetStrKtString(node, KtString("uparam"));
  data->vparam = KiNodeGetStrKtString(node, KtString("vparam"));
  UpdateAovNames<kParams>(node, data->aov);
}

// ---------------------------------------------------------------------------------------------
// Inputs

// One highlight: its strength, colour, tangent tilt (radians) and exponent.
struct Highlight {
  float weight;
  KtRGB color;
  float shift, gloss;
  KtVector tangent;  // the fibre tangent turned by the shift

  // An exponent of -1 or less has no normalisation: such a lobe stays black.
  bool Lit() const { return weight > 0 && gloss > -1; }
};

struct HairInputs {
  float ambdiff;
  Highlight h1, h2;
  float transmission;
  KtRGB transmission_color;
  float spread;       // the lobe widths
  float spread_norm;  // the normalisation, widened on bounces
  KtRGB color;        // root to tip

  // A spread of 0 gives lobes of no width, which hold no light.
  bool Transmits() const { return transmission > 0 && spread != 0; }
};

// The user parameter of that name replaces the coordinate when the object has it.
void ReplaceCoordinate(const KtString& name, KtShaderGlobals* sg, float* coordinate) {
  if (!name.empty()) KiUserGetFltFuncKtString(name, sg, coordinate);
}

Highlight ReadHighlight(KtShaderGlobals* sg, const KtNode* node, int weight, int color, int shift,
                        int gloss) {
  Highlight h{};
  h.weight = EvalFlt(sg, node, weight);
  h.color = EvalRGB(sg, node, color);
  h.shift = EvalFlt(sg, node, shift);
  h.gloss = EvalFlt(sg, node, gloss);
  return h;
}

// The inputs in their reading order, linked ones seeing the u and v of the user parameters.
HairInputs ReadInputs(const HairData& data, KtShaderGlobals* sg, const KtNode* node) {
  HairInputs in{};
  KtRGB root, tip;
  {
    ContextRestore<float, float> uv(sg->u, sg->v);
    ReplaceCoordinate(data.uparam, sg, &sg->u);
    ReplaceCoordinate(data.vparam, sg, &sg->v);
    in.ambdiff = EvalFlt(sg, node, kAmbDiff);
    in.h1 = ReadHighlight(sg, node, kSpec, kSpecColor, kSpecShift, kGloss);
    in.h2 = ReadHighlight(sg, node, kSpec2, kSpec2Color, kSpec2Shift, kGloss2);
    in.transmission = EvalFlt(sg, node, kTransmission);
    in.transmission_color = EvalRGB(sg, node, kTransmissionColor);
    in.spread = EvalFlt(sg, node, kTransmissionSpread);
    root = EvalRGB(sg, node, kRootColor);
    tip = EvalRGB(sg, node, kTipColor);
  }
  in.spread_norm = in.spread;
  if (sg->diffuse_depth || sg->glossy_depth) {
    // Bounces see blurred highlights and a wider lobe: cheaper to sample, hardly visible.
    in.h1.gloss = std::fmin(in.h1.gloss, 100);
    in.h2.gloss = std::fmin(in.h2.gloss, 100);
    in.spread_norm = std::fmax(in.spread, 2);
  }
  in.h1.shift *= kDegree;
  in.h2.shift *= kDegree;
  in.color = root * (1 - sg->v) + tip * sg->v;
  return in;
}

// ---------------------------------------------------------------------------------------------
// Geometry of the fibre

// T turned about the unit axis B by angle s.
KtVector Turn(const KtVector& T, const KtVector& B, float s) {
  if (s == 0) return T;
  const float c = fast_cosf(s);
  return c * T + fast_sinf(s) * Cross(B, T) + ((1 - c) * Dot(B, T)) * B;
}

// The angle of a direction above the plane normal to the fibre: positive towards T.
float ElevationOf(const KtVector& T, const KtVector& dir, KtVector* across) {
  const float d = Dot(T, dir);
  *across = Normalize(dir - d * T);
  const float a = fast_acosf(Dot(*across, dir));
  return d < 0 ? -a : a;
}

struct FibreFrame {
  KtVector V, T;      // towards the viewer; along the fibre
  KtVector across_V;  // V projected into the plane normal to the fibre
  float elevation_V;  // of V
};

FibreFrame FrameOf(const KtShaderGlobals* sg, HairInputs* in) {
  FibreFrame f;
  f.V = -sg->ray_dir;
  f.T = Normalize(sg->dp_dv);
  const KtVector B = in->h1.shift != 0 || in->h2.shift != 0 ? Normalize(Cross(f.T, f.V)) : KtVector{0, 0, 0};
  in->h1.tangent = Turn(f.T, B, in->h1.shift);
  in->h2.tangent = Turn(f.T, B, in->h2.shift);
  f.elevation_V = ElevationOf(f.T, f.V, &f.across_V);
  return f;
}

// ---------------------------------------------------------------------------------------------
// The light loop

struct HairLight {
  KtRGB diffuse = kBlack, spec1 = kBlack, spec2 = kBlack, transmission = kBlack;
};

// The Gaussian lobes' exponent factors, -1 / (2 sigma^2), from the spread.
struct TransmissionLobe {
  float tilt, azimuth;
  explicit TransmissionLobe(float w)
      : tilt(-0.5f / ((kTransmissionTilt * w) * (kTransmissionTilt * w))),
        azimuth(-0.5f / ((kTransmissionAzimuth * w) * (kTransmissionAzimuth * w))) {}
};

float DiffuseFactor(const KtVector& T, const KtVector& L, float ambdiff) {
  const float d = Dot(L, T);
  const float s2 = 1 - d * d;
  const float s = s2 > 0 ? std::sqrt(s2) : 0;
  return s * ambdiff + (1 - ambdiff);
}

// Brightest where the half vector is normal to the highlight's tangent.
float HighlightFactor(const Highlight& h, const KtVector& H) {
  const float d = Dot(h.tangent, H);
  const float s2 = 1 - d * d;
  return s2 > 0 ? powf(s2, h.gloss / 2) : 0;
}

float TransmissionFactor(const FibreFrame& f, const TransmissionLobe& lobe, const KtVector& L) {
  KtVector across_L;
  const float elevation_L = ElevationOf(f.T, L, &across_L);
  const float phi = fast_acosf(Dot(across_L, f.across_V));
  const float th = (elevation_L + f.elevation_V) / 2 - kTransmissionTilt;
  const float g1 = fast_expf(lobe.tilt * (th * th));
  const float g2 = fast_expf(lobe.azimuth * ((kPi - phi) * (kPi - phi)));
  return Dot(L, across_L) * g1 * g2;
}

void AddSample(const HairInputs& in, const FibreFrame& f, const TransmissionLobe& lobe,
               const LightData& light, const KtShaderGlobals* sg, HairLight* sum) {
  const KtLightValueHead& p = light.params;
  const KtVector& L = sg->light_dir;
  const KtRGB Li = sg->light_radiance * sg->light_sample_weight;
  if (p.affect_diffuse && p.diffuse > 0) sum->diffuse += (p.diffuse * DiffuseFactor(f.T, L, in.ambdiff)) * Li;
  if (!p.affect_specular || !(p.specular > 0)) return;
  const KtVector H = Normalize(L + f.V);
  if (in.h1.Lit()) sum->spec1 += Li * (HighlightFactor(in.h1, H) * p.specular * in.h1.weight) * in.h1.color;
  if (in.h2.Lit()) sum->spec2 += Li * (HighlightFactor(in.h2, H) * p.specular * in.h2.weight) * in.h2.color;
  if (in.Transmits())
    sum->transmission +=
        Li * (TransmissionFactor(f, lobe, L) * p.specular * in.transmission) * in.transmission_color;
}

HairLight LightLoop(KtShaderGlobals* sg, const HairInputs& in, const FibreFrame& f) {
  HairLight sum;
  const TransmissionLobe lobe(in.Transmits() ? in.spread : 1);
  // A fibre has no back: lights on either side of the context's normal reach it.
  sg->hemisphere_lighting = 0;
  KiLightsPrepare(sg);
  while (KiLightsGetSample(sg))
    if (const LightData* light = LightDataOf(sg->light)) AddSample(in, f, lobe, *light, sg, &sum);
  return sum;
}

// ---------------------------------------------------------------------------------------------
// Normalisation

// The integral of the highlight over the sphere, fitted over three ranges of the exponent.
struct LobeFit {
  float top;
  double c[7];
};
constexpr LobeFit kLobeFits[] = {
    {200, {12.7098, 0.0774412, -0.000594754, 3.14251e-06, -8.96841e-09, 1.03084e-11, -3.22274}},
    {2000, {6.55751, 0.00246085, -1.88593e-06, 1.04889e-09, -3.30183e-13, 4.35727e-17, -1.05105}},
    {20000, {2.87606, 8.02527e-05, -6.19131e-09, 3.45588e-13, -1.09032e-17, 1.441e-22, -0.337655}},
};

KtRGB NormalizeHighlight(const KtRGB& x, float g) {
  // At -1 or below the fit's logarithm fails, and beyond the fits there is none: such a lobe
  // is black.
  if (!(g > -1)) return kBlack;
  if (Negligible(x)) return x;
  for (const LobeFit& fit : kLobeFits) {
    if (!(g <= fit.top)) continue;
    const double* c = fit.c;
    const double G = g;
    const double I =
        c[0] + G * (c[1] + G * (c[2] + G * (c[3] + G * (c[4] + G * c[5])))) + c[6] * std::log(G + 1);
    return x * float(1 / I);
  }
  return kBlack;
}

// The transmission lobe's integral, fitted over the spread.
float TransmissionNorm(float w) {
  const float s = std::fmax(0.3f, w);
  return (4.68833f * s * s - 3.07839f * s + 414.874f) /
         (-0.109058f * s * s * s + 63.0203f * s * s + 0.258081f * s - 0.0343318f);
}

void NormalizeLobes(const HairInputs& in, HairLight* l) {
  // pi^2 for the pure sine term, 4 pi for the constant one.
  l->diffuse = l->diffuse * (1 / (in.ambdiff * 9.869605f + (1 - in.ambdiff) * 12.566371f));
  l->spec1 = NormalizeHighlight(l->spec1, in.h1.gloss);
  l->spec2 = NormalizeHighlight(l->spec2, in.h2.gloss);
  l->transmission = l->transmission * TransmissionNorm(in.spread_norm);
}

// ---------------------------------------------------------------------------------------------
// Evaluate

// The opacity input times the object's "geo_opacity" (which thins fibres drawn wider than
// they are), always handed to the opacity decision. True when nothing is left to shade.
bool OpacitySkips(KtShaderGlobals* sg, const KtNode* node) {
  const KtRGB in = EvalOpacity(sg, node, kOpacity);
  KtRGB o = {ClampOpacity(in.r), ClampOpacity(in.g), ClampOpacity(in.b)};
  float geo = 1;
  if (KiUserGetFltFuncKtString(ks::geo_opacity, sg, &geo)) o = o * geo;
  return KiShaderGlobalsApplyOpacity(sg, o) || IsShadowRay(sg) || Negligible(sg->out_opacity);
}

// Indirect diffuse light, written to its AOV when the depth and "kd_ind" ask for it.
KtRGB IndirectDiffuse(const HairData& data, KtShaderGlobals* sg, const KtNode* node, const FibreFrame& f,
                      const KtRGB& color) {
  if (!g_options || int32_t(sg->diffuse_depth) >= g_options->GI_diffuse_depth) return kBlack;
  const float k = EvalFlt(sg, node, kKdInd);
  if (!(k > 0)) return kBlack;
  // The fibre has no normal: the hemisphere faces the viewer.
  const KtRGB indirect = IntegrateIndirectDiffuse(sg, &f.V) * (color * k);
  WriteAov(sg, data.aov[kAovIndirect], indirect);
  return indirect;
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const HairData* data = BlockOf<HairData>(node);
  if (!data || OpacitySkips(sg, node)) return;
  const KtRGB opacity = sg->out_opacity;
  HairInputs in = ReadInputs(*data, sg, node);
  const FibreFrame f = FrameOf(sg, &in);
  HairLight light;
  // A diffuse bounce only needs the slowly varying diffuse light, which the curve keeps at its
  // segment ends; highlights and transmission are left out there.
  if ((sg->ray_type & KI_RAY_DIFFUSE) && EvalBool(sg, node, kDiffuseCache)) {
    light.diffuse = KiHairDirectDiffuseCache(sg);
  } else {
    light = LightLoop(sg, in, f);
    NormalizeLobes(in, &light);
  }
  light.diffuse = light.diffuse * in.color;
  WriteAov(sg, data->aov[kAovDiffuse], light.diffuse);
  WriteAov(sg, data->aov[kAovSpecular], light.spec1 + light.spec2);
  WriteAov(sg, data->aov[kAovTransmission], light.transmission);
  const KtRGB indirect = IndirectDiffuse(*data, sg, node, f, in.color);
  sg->out.RGB = light.diffuse + indirect + light.spec1 + light.spec2 + light.transmission;
  sg->out_opacity = opacity;
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<HairData>, Update,
                                 FinishBlock<HairData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kHairMethods;
const KtNodeMethods kHairMethods = {&kCommon, &kShader};

}  // namespace kivrel
