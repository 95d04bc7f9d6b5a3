// standard: the general surface shader. Its colour is a sum of terms, each weighted by a colour
// of its own and written to an AOV of its own: emission, Oren-Nayar diffuse (lit from the front
// and, with Kb, from behind), a rotatable anisotropic Beckmann highlight, a mirror reflection, a
// refraction (smooth, rough or dispersive, absorbed inside the medium) and subsurface
// scattering. Reflection and highlight may carry Schlick Fresnel factors, whose energy the
// diffuse, refraction and subsurface terms then give up. Shadow rays take their colour and
// their absorption from it, so that glass casts a tinted shadow.
#include <cmath>
#include <optional>

#include "bsdf/diffuse.h"
#include "bsdf/microfacet.h"
#include "core/strings.h"
#include "ki/bsdf.h"
#include "ki/light.h"
#include "ki/messages.h"
#include "ki/node_entry.h"
#include "ki/shading.h"
#include "ki/trace.h"
#include "math/fast_math.h"
#include "math/ray_differentials.h"
#include "math/simd.h"
#include "math/vector.h"
#include "scene/options.h"
#include "shaders/shader_frame.h"
#include "trace/directions.h"
#include "trace/light_record.h"
#include "trace/lighting.h"
#include "trace/subsurface/bssrdf.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Flt("Kd", 0.7f),
    param::Rgb("Kd_color", 1, 1, 1),
    param::Flt("diffuse_roughness", 0),
    param::Flt("Ks", 0),
    param::Rgb("Ks_color", 1, 1, 1),
    param::Flt("specular_roughness", 0.4669047f),
    param::Flt("specular_anisotropy", 0.5f),
    param::Flt("specular_rotation", 0),
    param::Flt("Kr", 0),
    param::Rgb("Kr_color", 1, 1, 1),
    param::Rgb("reflection_exit_color", 0, 0, 0),
    param::Bool("reflection_exit_use_environment", false),
    param::Flt("Kt", 0),
    param::Rgb("Kt_color", 1, 1, 1),
    param::Rgb("transmittance", 1, 1, 1),
    param::Flt("refraction_roughness", 0),
    param::Rgb("refraction_exit_color", 0, 0, 0),
    param::Bool("refraction_exit_use_environment", false),
    param::Flt("IOR", 1),
    param::Flt("dispersion_abbe", 0),
    param::Flt("Kb", 0),
    param::Bool("Fresnel", false),
    param::Flt("Krn", 0),
    param::Bool("specular_Fresnel", false),
    param::Flt("Ksn", 0),
    param::Bool("Fresnel_use_IOR", false),
    param::Bool("Fresnel_affect_diff", true),
    param::Flt("emission", 0),
    param::Rgb("emission_color", 1, 1, 1),
    param::Flt("direct_specular", 1),
    param::Flt("indirect_specular", 1),
    param::Flt("direct_diffuse", 1),
    param::Flt("indirect_diffuse", 1),
    param::Bool("enable_glossy_caustics", false),
    param::Bool("enable_reflective_caustics", false),
    param::Bool("enable_refractive_caustics", false),
    param::Bool("enable_internal_reflections", true),
    param::Flt("Ksss", 0),
    param::Rgb("Ksss_color", 1, 1, 1),
    param::Rgb("sss_radius", 0.1f, 0.1f, 0.1f).Linear(),
    param::Flt("bounce_factor", 1),
    param::Rgb("opacity", 1, 1, 1),
    param::Str("aov_emission", "emission").Fixed(),
    param::Str("aov_direct_diffuse", "direct_diffuse").Fixed(),
    param::Str("aov_direct_specular", "direct_specular").Fixed(),
    param::Str("aov_indirect_diffuse", "indirect_diffuse").Fixed(),
    param::Str("aov_indirect_specular", "indirect_specular").Fixed(),
    param::Str("aov_reflection", "reflection").Fixed(),
    param::Str("aov_refraction", "refraction").Fixed(),
    param::Str("aov_refraction_opacity", "refraction_opacity").Fixed(),
    param::Str("aov_sss", "sss").Fixed(),
    param::Str("aov_direct_sss", "direct_sss").Fixed(),
    param::Str("aov_indirect_sss", "indirect_sss").Fixed(),
};
enum Param {
  kKd = ParamIndex(kParams, "Kd"),
  kKdColor = ParamIndex(kParams, "Kd_color"),
  kDiffuseRoughness = ParamIndex(kParams, "diffuse_roughness"),
  kKs = ParamIndex(kParams, "Ks"),
  kKsColor = ParamIndex(kParams, "Ks_color"),
  kSpecularRoughness = ParamIndex(kParams, "specular_roughness"),
  kSpecularAnisotropy = ParamIndex(kParams, "specular_anisotropy"),
  kSpecularRotation = ParamIndex(kParams, "specular_rotation"),
  kKr = ParamIndex(kParams, "Kr"),
  kKrColor = ParamIndex(kParams, "Kr_color"),
  kReflectionExitColor = ParamIndex(kParams, "reflection_exit_color"),
  kReflectionExitUseEnvironment = ParamIndex(kParams, "reflection_exit_use_environment"),
  kKt = ParamIndex(kParams, "Kt"),
  kKtColor = ParamIndex(kParams, "Kt_color"),
  kTransmittance = ParamIndex(kParams, "transmittance"),
  kRefractionRoughness = ParamIndex(kParams, "refraction_roughness"),
  kRefractionExitColor = ParamIndex(kParams, "refraction_exit_color"),
  kRefractionExitUseEnvironment = ParamIndex(kParams, "refraction_exit_use_environment"),
  kIor = ParamIndex(kParams, "IOR"),
  kDispersionAbbe = ParamIndex(kParams, "dispersion_abbe"),
  kKb = ParamIndex(kParams, "Kb"),
  kFresnel = ParamIndex(kParams, "Fresnel"),
  kKrn = ParamIndex(kParams, "Krn"),
  kSpecularFresnel = ParamIndex(kParams, "specular_Fresnel"),
  kKsn = ParamIndex(kParams, "Ksn"),
  kFresnelUseIor = ParamIndex(kParams, "Fresnel_use_IOR"),
  kFresnelAffectDiff = ParamIndex(kParams, "Fresnel_affect_diff"),
  kEmission = ParamIndex(kParams, "emission"),
  kEmissionColor = ParamIndex(kParams, "emission_color"),
  kDirectSpecular = ParamIndex(kParams, "direct_specular"),
  kIndirectSpecular = ParamIndex(kParams, "indirect_specular"),
  kDirectDiffuse = ParamIndex(kParams, "direct_diffuse"),
  kIndirectDiffuse = ParamIndex(kParams, "indirect_diffuse"),
  kEnableGlossyCaustics = ParamIndex(kParams, "enable_glossy_caustics"),
  kEnableReflectiveCaustics = ParamIndex(kParams, "enable_reflective_caustics"),
  kEnableRefractiveCaustics = ParamIndex(kParams, "enable_refractive_caustics"),
  kEnableInternalReflections = ParamIndex(kParams, "enable_internal_reflections"),
  kKsss = ParamIndex(kParams, "Ksss"),
  kKsssColor = ParamIndex(kParams, "Ksss_color"),
  kSssRadius = ParamIndex(kParams, "sss_radius"),
  kBounceFactor = ParamIndex(kParams, "bounce_factor"),
  kOpacity = ParamIndex(kParams, "opacity"),
};

// The AOV names in the order of their parameters.
enum Aov {
  kAovEmission,
  kAovDirectDiffuse,
  kAovDirectSpecular,
  kAovIndirectDiffuse,
  kAovIndirectSpecular,
  kAovReflection,
  kAovRefraction,
  kAovRefractionOpacity,
  kAovSss,
  kAovDirectSss,
  kAovIndirectSss,
};

struct StandardData {
  KtString aov[AovCount(kParams)];
};

constexpr KtRGB kBlack = {0, 0, 0};
constexpr KtRGB kWhite = {1, 1, 1};
constexpr double kRayLength = 1e12;

void Update(KtNode* node, void*) {
  if (StandardData* data = BlockOf<StandardData>(node)) UpdateAovNames<kParams>(node, data->aov);
}

KtRGB ClampRGB(const KtRGB& c) { return {ClampOpacity(c.r), ClampOpacity(c.g), ClampOpacity(c.b)}; }
KtRGB AtLeastZero(const KtRGB& c) {
  return {std::fmax(c.r, 0.0f), std::fmax(c.g, 0.0f), std::fmax(c.b, 0.0f)};
}
bool IsSecondary(const KtShaderGlobals* sg) { return sg->ray_type & (KI_RAY_DIFFUSE | KI_RAY_GLOSSY); }

// What a path of length d through a medium that lets tau through per unit length leaves, per
// channel. A black channel has the exponent -inf, and -inf times a zero length is NaN: the
// four-wide exponential counts a NaN lane as -72, so neither gives anything but a finite value.
KtRGB Absorption(const KtRGB& tau, float d) {
  const FloatSIMD sigma(std::log(tau.r), std::log(tau.g), std::log(tau.b), 0.0f);
  const FloatSIMD a = max(fast_expf(sigma * FloatSIMD(d)), FloatSIMD(0.0f));
  return {a[0], a[1], a[2]};
}

// The reflectance at normal incidence of the index eta, kept in [0, 1]: eta = -1 would divide
// by zero, and indices between -1 and 0 would reflect more than arrives.
float NormalReflectance(float eta) {
  const float q = (eta - 1) / (eta + 1);
  return ClampOpacity(q * q);
}

bool TinyVector(const KtVector& v) {
  return std::fabs(v.x) < 1e-4f && std::fabs(v.y) < 1e-4f && std::fabs(v.z) < 1e-4f;
}

// Turns the context's faced normals to the back of the surface while it lives, so that the
// light loop and the integrators gather the light that arrives from behind.
class BackFacing {
 public:
  explicit BackFacing(KtShaderGlobals* sg) : restore_(sg->normal_facing, sg->geo_normal_facing) {
    sg->normal_facing = -sg->normal_facing;
    sg->geo_normal_facing = -sg->geo_normal_facing;
  }

 private:
  ContextRestore<KtVector, KtVector> restore_;
};

// The light loop against one lobe, over the lights that affect it, each weighted by its own
// diffuse or specular multiplier.
template <bool kSpecular>
KtRGB LightLoop(KtShaderGlobals* sg, Bsdf* lobe) {
  KtRGB sum = kBlack;
  KiLightsPrepare(sg);
  while (KiLightsGetSample(sg)) {
    const LightData* light = LightDataOf(sg->light);
    if (!light) continue;
    const KtLightValueHead& p = light->params;
    const bool affects = kSpecular ? p.affect_specular : p.affect_diffuse;
    const float weight = kSpecular ? p.specular : p.diffuse;
    if (affects && weight > 0) sum += EvaluateLightSample(sg, lobe) * weight;
  }
  return sum;
}

// Shadow rays: the refraction lets light through, dimmed by the distance the ray runs inside
// the object between the point where it entered and the one where it leaves.
void ShadowOpacity(KtNode* node, KtShaderGlobals* sg) {
  const float t = EvalFlt(sg, node, kKt);
  if (!(t > 1e-4f)) return;
  sg->out_opacity = sg->out_opacity * (kWhite - t * EvalRGB(sg, node, kKtColor));
  const KtRGB tau = ClampRGB(EvalRGB(sg, node, kTransmittance));
  if (tau == kWhite) return;
  if (Dot(sg->ray_dir, sg->geo_normal) <= 0) {
    KiMessageSetPntFuncKtString(sg, ks::s_hit_previous, sg->point);
    return;
  }
  KtPoint entry;
  if (!KiMessageGetPntFuncKtString(sg, ks::s_hit_previous, &entry)) return;
  const KtRGB a = Absorption(tau, Length(sg->point - entry));
  sg->out_opacity = kWhite - (kWhite - sg->out_opacity) * a;
}

// One evaluation on a surface: the terms in their order, and what later terms need of earlier
// ones (the Fresnel factors, the energy they leave, the highlight's lobe).
class StandardPoint {
 public:
  StandardPoint(KtNode* node, KtShaderGlobals* sg, const StandardData& data)
      : node_(node), sg_(sg), data_(data) {}

  KtRGB shade() {
    emission();
    fresnel();
    colours();
    directDiffuse();
    directSpecular();
    indirectDiffuse();
    indirectSpecular();
    mirrorReflection();
    refraction();
    subsurface();
    return out_;
  }

 private:
  float flt(int i) const { return EvalFlt(sg_, node_, i); }
  bool flag(int i) const { return EvalBool(sg_, node_, i); }
  KtRGB rgb(int i) const { return EvalRGB(sg_, node_, i); }
  // IOR is read at most once, by whichever term needs it first.
  float ior() {
    if (!eta_) eta_ = flt(kIor);
    return *eta_;
  }
  void add(Aov aov, const KtRGB& term) {
    out_ += term;
    WriteAov(sg_, data_.aov[aov], term);
  }
  bool causticsAllowed(int param) const { return sg_->diffuse_depth == 0 || flag(param); }
  bool glossyAllowed() const { return glossy_caustics_ || sg_->diffuse_depth == 0; }
  bool internalAllowed() const { return internal_reflections_ || sg_->refraction_depth == 0; }

  void emission() {
    const float e = flt(kEmission);
    if (e != 0) add(kAovEmission, e * rgb(kEmissionColor));
  }

  void fresnel() {
    fresnel_diffuse_ = flag(kFresnelAffectDiff);
    fresnel_ = flag(kFresnel);
    specular_fresnel_ = flag(kSpecularFresnel);
    const bool use_ior = flag(kFresnelUseIor);
    const float r0 = use_ior && (fresnel_ || specular_fresnel_) ? NormalReflectance(ior()) : 0;
    const float c = Dot(sg_->normal_facing, sg_->ray_dir);
    if (fresnel_) fr_ = SchlickWeight(c, use_ior ? r0 : flt(kKrn));
    if (specular_fresnel_) fs_ = SchlickWeight(c, use_ior ? r0 : flt(kKsn));
  }

  void colours() {
    D_ = flt(kKd) * rgb(kKdColor);
    S_ = flt(kKs) * rgb(kKsColor);
    R_ = flt(kKr) * rgb(kKrColor);
    E_ = kWhite - fr_ * R_ - fs_ * S_;
    kb_ = Negligible(D_) ? 0 : flt(kKb);
    diffuse_roughness_ = flt(kDiffuseRoughness);
    glossy_caustics_ = flag(kEnableGlossyCaustics);
  }

  // The highlight's lobe, built when a term first needs it.
  MicrofacetBsdf* specularLobe() {
    if (!specular_) buildSpecular();
    return &*specular_;
  }

  void buildSpecular() {
    float au, av;
    specularRoughness(&au, &av);
    KtVector u = sg_->dp_du, v = sg_->dp_dv;
    if (TinyVector(u) || TinyVector(v)) KiBuildLocalFramePolar(&u, &v, &sg_->normal_facing);
    // The angle is pi times the rotation: 1 is half a turn.
    const float w = flt(kSpecularRotation);
    const float cr = fast_sinpif(w + 0.5f), sr = fast_sinpif(w);
    const KtVector ur = cr * u - sr * v, vr = sr * u + cr * v;
    floorSecondaryRoughness(&au, &av);
    lobe_roughness_ = std::fmin(au, av);
    specular_.emplace(sg_, uint32_t(MicrofacetDistribution::kBeckmann), nullptr, &ur, &vr, au, av);
  }

  // Squared roughness, narrowed along one tangent by the anisotropy: 0.5 is isotropic, and 0
  // and 1 leave one direction mirror-sharp.
  void specularRoughness(float* au, float* av) const {
    const float r = ClampOpacity(flt(kSpecularRoughness));
    const float a = flt(kSpecularAnisotropy);
    const float k = std::sqrt(std::fabs(2 * ClampOpacity(a) - 1));
    const float r2 = r * r;
    *au = a < 0.5f ? (1 - k) * r2 : r2;
    *av = a > 0.5f ? (1 - k) * r2 : r2;
  }

  // Sharp highlights seen through diffuse or glossy bounces are noise and little else; the
  // lobe is widened there, past a glossy bounce no sharper than the lobe that made the ray.
  void floorSecondaryRoughness(float* au, float* av) const {
    float f = 0;
    if (sg_->diffuse_depth > 0) {
      f = 0.1f;
    } else if (sg_->glossy_depth > 0) {
      float p = 0;
      KiMessageGetFltFuncKtString(sg_, ks::previous_roughness, &p);
      f = std::fmax(0.9f * p, *au < p ? 0.04f : 0.0f);
    }
    *au = std::fmax(*au, f);
    *av = std::fmax(*av, f);
  }

  void directDiffuse() {
    if (Negligible(D_)) return;
    KtRGB light = kBlack;
    if (kb_ > 0) light = backLight();
    OrenNayarBsdf front(sg_->normal_facing, sg_->geo_normal_facing, diffuse_roughness_, FrameKind::kPolar);
    light += LightLoop<false>(sg_, &front);
    light = light * flt(kDirectDiffuse) * D_;
    add(kAovDirectDiffuse, fresnel_diffuse_ ? light * E_ : light);
  }

  // Light through the surface from behind, for thin translucent sheets.
  KtRGB backLight() {
    KtRGB light;
    {
      BackFacing back(sg_);
      OrenNayarBsdf lobe(sg_->normal_facing, sg_->geo_normal_facing, diffuse_roughness_, FrameKind::kPolar);
      light = LightLoop<false>(sg_, &lobe) * kb_;
    }
    // The samples were drawn for the back; the front needs its own.
    KiLightsResetCache(sg_);
    return light;
  }

  void directSpecular() {
    if (Negligible(S_) || !glossyAllowed()) return;
    KtRGB light = LightLoop<true>(sg_, specularLobe()) * flt(kDirectSpecular) * S_;
    add(kAovDirectSpecular, specular_fresnel_ ? light * fs_ : light);
  }

  void indirectDiffuse() {
    const KtRGB weight = D_ * flt(kIndirectDiffuse);
    if (Negligible(weight)) return;
    const KtVector n = sg_->normal_facing;
    KtRGB light = diffuse_roughness_ <= 0 ? IntegrateIndirectDiffuse(sg_, &n)
                                          : KiOrenNayarIntegrate(&n, sg_, diffuse_roughness_);
    if (kb_ > 1e-4f) {
      BackFacing back(sg_);
      const KtVector behind = sg_->normal_facing;
      light += kb_ * IntegrateIndirectDiffuse(sg_, &behind);
    }
    light = light * weight;
    add(kAovIndirectDiffuse, fresnel_diffuse_ ? light * E_ : light);
  }

  void indirectSpecular() {
    internal_reflections_ = flag(kEnableInternalReflections);
    const KtRGB weight = S_ * flt(kIndirectSpecular);
    if (Negligible(weight) || !glossyAllowed() || !internalAllowed()) return;
    MicrofacetBsdf* lobe = specularLobe();
    KiMessageSetFltFuncKtString(sg_, ks::previous_roughness, lobe_roughness_);
    const KtRGB light = IntegrateBsdf(sg_, lobe) * weight;
    add(kAovIndirectSpecular, specular_fresnel_ ? light * fs_ : light);
  }

  void mirrorReflection() {
    if (Negligible(R_) || !causticsAllowed(kEnableReflectiveCaustics)) return;
    const KtRGB light = internalAllowed() ? reflected() * R_ : kBlack;
    add(kAovReflection, fresnel_ ? light * fr_ : light);
  }

  // The mirror ray's colour, or past the depth limit the exit colour.
  KtRGB reflected() {
    KtVector d;
    KiReflectSafe(&sg_->ray_dir, &sg_->normal_facing, &sg_->geo_normal_facing, &d);
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_REFLECTION, &sg_->point, &d, kRayLength, sg_);
    KtTraceResult result;
    if (int32_t(sg_->reflection_depth) < g_options->GI_reflection_depth) {
      KiTrace(&ray, &result);
      return result.color;
    }
    KtRGB c = rgb(kReflectionExitColor);
    if (flag(kReflectionExitUseEnvironment)) {
      KiTraceBackground(&ray, &result);
      c *= result.color;
    }
    return c;
  }

  // What the refraction brings back and how opaque it leaves the surface.
  struct Refracted {
    KtRGB color, opacity;
  };

  void refraction() {
    const KtRGB T = flt(kKt) * rgb(kKtColor);
    if (Negligible(T) || !causticsAllowed(kEnableRefractiveCaustics)) return;
    const float eta = ior();
    const float roughness = flt(kRefractionRoughness);
    const float abbe = flt(kDispersionAbbe);
    const KtRGB weight = AtLeastZero(E_ * T);
    // Cauchy's coefficients, B in square micrometres, from the Abbe number at the F, C and d
    // spectral lines.
    const float b = abbe > 0 ? (eta - 1) / abbe * 0.52345383f : 0;
    const float a = abbe > 0 ? eta - 2.8795662f * b : eta;
    const bool entering = Dot(sg_->ray_dir, sg_->normal) < 0;
    const Refracted r = roughness > 0 || b > 0 ? roughRefraction(roughness, a, b, entering)
                                               : smoothRefraction(eta, entering, weight);
    add(kAovRefraction, weight * r.color);
    WriteAov(sg_, data_.aov[kAovRefractionOpacity], r.opacity);
  }

  // A microfacet lobe in transmission, sampled by the transmission loop, which also absorbs
  // and, for dispersion, picks each sample's wavelength.
  Refracted roughRefraction(float roughness, float a, float b, bool entering) {
    const KtRGB tau = rgb(kTransmittance);
    const float rc = ClampOpacity(roughness);
    const KtVector& n = sg_->normal_facing;
    MicrofacetBsdf lobe(sg_, uint32_t(MicrofacetDistribution::kBeckmann), &n, nullptr, nullptr, rc * rc,
                        rc * rc);
    lobe.normal = n;
    lobe.geo_normal = sg_->geo_normal_facing;
    ShirleyFrame(n, &lobe.u_axis, &lobe.v_axis);
    lobe.setTransmission(a, entering);
    lobe.dispersion = b > 0;
    lobe.dispersion_b = b;
    lobe.mirror = rc == 0 && b <= 0;
    return {IntegrateMicrofacetBtdf(sg_, &lobe, tau), kWhite};
  }

  Refracted smoothRefraction(float eta, bool entering, const KtRGB& weight) {
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_REFRACTION, &sg_->point, nullptr, kRayLength, sg_);
    const float ratio = entering ? (eta == 0 || eta == 1 ? 1 : 1 / eta) : eta;
    RayDifferential d;
    const RayDifferential in = {sg_->ray_dir, sg_->ddir_dx, sg_->ddir_dy};
    if (!RefractRayDifferentials(&d, sg_->normal_facing, in, sg_->dn_dx, sg_->dn_dy, ratio)) {
      // Total internal reflection: traced along the refraction's path, counted as a reflection.
      ++ray.reflection_depth;
      --ray.refraction_depth;
    }
    ray.dir = d.dir;
    ray.dDdx = d.dDdx;
    ray.dDdy = d.dDdy;
    Refracted r;
    const double z = traceRefracted(ray, &r);
    if (z > 0) absorb(float(z), &r);
    r.opacity = ClampRGB(kWhite - weight + weight * r.opacity);
    return r;
  }

  // Traces the refracted ray, or past the depth limit takes the exit colour; the distance to
  // what it found, 0 for none.
  double traceRefracted(const KtRay& ray, Refracted* r) {
    KtTraceResult result;
    if (int32_t(sg_->refraction_depth) < g_options->GI_refraction_depth) {
      KiTrace(&ray, &result);
      *r = {result.color, result.opacity};
      return result.z;
    }
    r->color = rgb(kRefractionExitColor);
    if (!flag(kRefractionExitUseEnvironment)) {
      r->opacity = kBlack;
      return 0;
    }
    KiTraceBackground(&ray, &result);
    r->color *= result.color;
    r->opacity = result.opacity;
    return result.z;
  }

  // A ray that runs inside the object loses what the medium absorbs over its length, and what
  // it loses makes the surface that much more opaque.
  void absorb(float z, Refracted* r) {
    const KtRGB tau = ClampRGB(rgb(kTransmittance));
    if (tau == kWhite || Dot(sg_->ray_dir, sg_->geo_normal) > 0) return;
    const KtRGB a = Absorption(tau, z);
    r->color *= a;
    r->opacity = r->opacity * a + (kWhite - a);
  }

  // One cubic-profile lobe per channel, each with that channel's radius.
  void subsurface() {
    const KtRGB C = flt(kKsss) * rgb(kKsssColor);
    if (Negligible(C)) return;
    const KtRGB radius = rgb(kSssRadius);
    const KtRGB w = fresnel_diffuse_ ? C * E_ : C;
    const KtRGB weights[3] = {{w.r, 0, 0}, {0, w.g, 0}, {0, 0, w.b}};
    const float radii[3] = {radius.r, radius.g, radius.b};
    KtRGB direct = kBlack, indirect = kBlack;
    if (!g_options->ignore_sss) {
      const float* r = radii;
      EvaluateCubicBssrdf(sg_, &direct, &indirect, r, weights, 3);
    }
    add(kAovSss, direct + indirect);
    WriteAov(sg_, data_.aov[kAovDirectSss], direct);
    WriteAov(sg_, data_.aov[kAovIndirectSss], indirect);
  }

  KtNode* node_;
  KtShaderGlobals* sg_;
  const StandardData& data_;
  KtRGB out_ = kBlack;
  std::optional<float> eta_;
  bool fresnel_diffuse_ = false, fresnel_ = false, specular_fresnel_ = false;
  float fr_ = 0, fs_ = 0;  // Fresnel factors of the reflection and the highlight
  KtRGB D_, S_, R_;        // diffuse, specular and reflection colours
  KtRGB E_;                // the energy the two Fresnel-weighted terms leave
  float kb_ = 0, diffuse_roughness_ = 0;
  bool glossy_caustics_ = false, internal_reflections_ = true;
  std::optional<MicrofacetBsdf> specular_;
  float lobe_roughness_ = 0;
};

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const StandardData* data = BlockOf<StandardData>(node);
  if (!data || !g_options) return;
  KtRGB o = OpacityPrologue(sg, node, kOpacity);
  if (FastOpacitySkips(sg, &o)) return;
  if (IsShadowRay(sg)) return ShadowOpacity(node, sg);
  if (Negligible(o)) return;
  sg->out.RGB = kBlack;
  const float bounce = EvalFlt(sg, node, kBounceFactor);
  if (bounce == 0 && IsSecondary(sg)) return;
  const KtRGB c = StandardPoint(node, sg, *data).shade();
  sg->out.RGB = IsSecondary(sg) ? c * bounce : c;
  sg->out_opacity = o;
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<StandardData>, Update,
                                 FinishBlock<StandardData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kStandardMethods;
const KtNodeMethods kStandardMethods = {&kCommon, &kShader};

}  // namespace kivrel
