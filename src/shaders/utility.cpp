// utility: colours a surface by one of many geometric or diagnostic quantities and shades
// it with a simple model; the session's default shader is one.
#include "bsdf/custom_bsdf.h"
#include "bsdf/microfacet.h"
#include "ki/bsdf.h"
#include "ki/light.h"
#include "ki/math.h"
#include "ki/node_entry.h"
#include "ki/sampler.h"
#include "sampling/sampler.h"
#include "shaders/shader_frame.h"
#include "shaders/utility_colors.h"
#include "trace/lighting.h"

namespace kivrel {
namespace {

// The place of a name in the list is the number Update stores, and BaseColor hands that number on
// to UtilityBaseColor, so a new or moved name shifts the meaning of those after it. The null entry
// ends the list.
constexpr const char* kColorModes[] = {"color",   "ng",         "ns",        "n",           "bary",
                                       "uv",      "u",          "v",         "dpdu",        "dpdv",
                                       "p",       "prims",      "uniformid", "wire",        "polywire",
                                       "obj",     "edgelength", "floatgrid", "reflectline", "bad_uvs",
                                       "nlights", "id",         "bumpdiff",  "pixelerror",  nullptr};
constexpr const char* kShadeModes[] = {"ndoteye", "lambert", "flat", "ambocc", "plastic", nullptr};
constexpr const char* kOverlayModes[] = {"none", "wire", "polywire", nullptr};

// Values follow the order of kShadeModes, so "ambocc", fourth in the list, is 3 here; the two must
// change together.
enum ShadeMode : int32_t { kNdotEye, kLambert, kFlat, kAmbOcc, kPlastic };
enum OverlayMode : int32_t { kNoOverlay, kWireOverlay, kPolywireOverlay };

constexpr ParamSpec kParams[] = {
    param::Enum("color_mode", 0, kColorModes).Fixed(),
    param::Enum("shade_mode", 0, kShadeModes).Fixed(),
    param::Enum("overlay_mode", 0, kOverlayModes).Fixed(),
    param::Rgb("color", 1, 1, 1),
    param::Flt("opacity", 1),
    param::Flt("ao_distance", 100),
};
// Only the parameters evaluated per shading point have an index; the three modes are fixed and
// Update reads them by name.
enum Param {
  kColor = ParamIndex(kParams, "color"),
  kOpacity = ParamIndex(kParams, "opacity"),
  kAoDistance = ParamIndex(kParams, "ao_distance"),
};

struct UtilityData {
  int32_t shade_mode, color_mode, overlay_mode;
  KtSampler* sampler;  // of "ambocc"; null when it could not be made
};

// Clearing the pointer lets Update and Finish both call this in any order without destroying a
// sampler twice.
void ReleaseSampler(UtilityData* data) {
  if (!data->sampler) return;
  KiSamplerDestroy(data->sampler);
  data->sampler = nullptr;
  ReleaseAllocatorMemory();
}

void Update(KtNode* node, void*) {
  UtilityData* data = BlockOf<UtilityData>(node);
  if (!data) return;
  data->color_mode = KiNodeGetInt(node, "color_mode");
  data->shade_mode = KiNodeGetInt(node, "shade_mode");
  data->overlay_mode = KiNodeGetInt(node, "overlay_mode");
  // Update can run again on the same node, so the old sampler goes before its pointer is
  // overwritten; otherwise it would leak.
  ReleaseSampler(data);
  // The count is at least 1: missing options, or a setting of 0 or less, give 1, while 4 stays 4.
  const int n = g_options && g_options->GI_diffuse_samples > 0 ? g_options->GI_diffuse_samples : 1;
  data->sampler = KiSampler(n, 2);
  if (!data->sampler) LogFailedAllocation(sizeof(KtSampler));
}

void Finish(KtNode* node) {
  // The sampler is reached through the block, so it has to be released before FinishBlock.
  if (UtilityData* data = BlockOf<UtilityData>(node)) ReleaseSampler(data);
  FinishBlock<UtilityData>(node);
  KiNodeSetLocalData(node, nullptr);
}

// Which rays the shade mode answers: the lit modes skip shadow rays, the facing ratio
// answers camera rays only.
bool ShadesRay(int32_t mode, const KtShaderGlobals* sg) {
  switch (mode) {
    case kLambert:
    case kAmbOcc:
    case kPlastic:
      return !IsShadowRay(sg);
    case kNdotEye:
      // An equality, not a mask test: a ray type with any other bit set is turned away.
      return sg->ray_type == KI_RAY_CAMERA;
    default:
      return true;
  }
}

KtRGB BaseColor(const UtilityData& data, KtNode* node, KtShaderGlobals* sg) {
  KtRGB c =
      data.color_mode == kColorInput ? EvalRGB(sg, node, kColor) : UtilityBaseColor(data.color_mode, sg);
  // Overlays multiply the base colour, so they tint whatever the colour mode produced; the two
  // differ only in the last argument.
  if (data.overlay_mode == kWireOverlay) c = c * KiWireframe(sg, 1, true, 0);
  if (data.overlay_mode == kPolywireOverlay) c = c * KiWireframe(sg, 1, true, 1);
  return c;
}

KtRGB Diffuse(KtShaderGlobals* sg) {
  const KtVector n = sg->normal_facing;
  return IntegrateDirectDiffuse(sg, &n) + IntegrateIndirectDiffuse(sg, &n);
}

KtRGB Occluded(const UtilityData& data, KtNode* node, KtShaderGlobals* sg, const KtRGB& c) {
  // Without a sampler the colour goes through unoccluded.
  if (!data.sampler) return c;
  const KtVector n = sg->normal_facing, ng = sg->geo_normal_facing;
  const float far = EvalFlt(sg, node, kAoDistance);
  const KtRGB occ = ComputeOcclusion(&n, &ng, sg, 0, far, 1.57079633f, 0, data.sampler, nullptr, false);
  // Occlusion works per channel: 0.25 leaves 0.75 of the colour.
  return c * (KtRGB{1, 1, 1} - occ);
}

// A Beckmann highlight of roughness 0.2: light samples through the exported MIS record on
// the lights that affect specular, then the model's own rays.
KtRGB Highlight(KtShaderGlobals* sg) {
  KtRGB s = {0, 0, 0};
  // If no record comes back, the light samples are left out and the result is the traced part
  // alone.
  if (void* record = KiCookTorranceMISCreateData(sg, nullptr, nullptr, 0.2f, 0.2f)) {
    LegacyCustomBsdf b(KI_RAY_GLOSSY, KiCookTorranceMISSample, KiCookTorranceMISBRDF, KiCookTorranceMISPDF,
                       record);
    KiLightsPrepare(sg);
    while (KiLightsGetSample(sg))
      if (KiLightGetAffectSpecular(sg->light)) s += EvaluateLightSample(sg, &b);
  }
  const KtVector n = sg->normal_facing;
  // The 0.2 goes in unsquared and matches the record above, so both parts describe the same lobe.
  MicrofacetBsdf m(sg, uint32_t(MicrofacetDistribution::kBeckmann), &n, nullptr, nullptr, 0.2f, 0.2f);
  return s + IntegrateBsdf(sg, &m);
}

KtRGB Shade(const UtilityData& data, KtNode* node, KtShaderGlobals* sg, const KtRGB& c) {
  switch (data.shade_mode) {
    case kNdotEye:
      // The absolute value shades both sides alike: with unit vectors, head-on gives the full
      // colour, 60 degrees off gives half, and grazing gives black.
      return c * std::fabs(Dot(sg->ray_dir, sg->normal));
    case kLambert:
      return Negligible(c) ? c : c * 0.7f * Diffuse(sg);
    case kAmbOcc:
      return Negligible(c) ? c : Occluded(data, node, sg, c);
    case kPlastic: {
      // A black base skips the diffuse integration but keeps the highlight. With c = 0.5, d = 1
      // and a highlight of 2, the sum is 0.35 + 0.2 = 0.55.
      const KtRGB d = Negligible(c) ? KtRGB{0, 0, 0} : Diffuse(sg);
      return 0.7f * c * d + 0.1f * Highlight(sg);
    }
    default:
      return c;
  }
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const UtilityData* data = BlockOf<UtilityData>(node);
  if (!data) return;
  // Volumes are answered first, with a constant and without opacity, colour or shade mode.
  if (sg->context_kind == KI_CTX_VOLUME) {
    const KtRGB c = sg->ray_type == KI_RAY_CAMERA ? KI_RGB_50GREY : KI_RGB_BLACK;
    sg->volume_added = c;
    sg->out.RGB = c;
    return;
  }
  // Opacity comes before the ray test, so it is also handled for shadow rays that the lit modes
  // then decline.
  if (FloatOpacitySkips(sg, node, kOpacity)) return;
  if (!ShadesRay(data->shade_mode, sg)) return;
  sg->out.RGB = Shade(*data, node, sg, BaseColor(*data, node, sg));
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<UtilityData>, Update, Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kUtilityMethods;
const KtNodeMethods kUtilityMethods = {&kCommon, &kShader};

}  // namespace kivrel
