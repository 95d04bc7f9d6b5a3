// The exported integrators: each builds one reflectance model for the shading point and runs an
// integration loop over it. The diffuse ones keep their result in the point's one-entry cache.
#include <bit>
#include <cstring>

#include "bsdf/ashikhmin_shirley.h"
#include "bsdf/custom_bsdf.h"
#include "bsdf/diffuse.h"
#include "bsdf/microfacet.h"
#include "bsdf/phong.h"
#include "bsdf/ward.h"
#include "ki/bsdf.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/directions.h"
#include "trace/hit_data.h"
#include "trace/light_loop.h"
#include "trace/lighting.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};

// The cache key of the Lommel-Seeliger entries: a signalling NaN, which no arithmetic produces,
// so that no roughness a caller computes shares it and neither model is served the other's
// result.
constexpr uint32_t kLommelSeeligerKey = 0x7FA00001u;

bool SameBits(const KtVector& a, const KtVector& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The point's cached result for the key, when it was stored for this very point and normals.
bool CachedDiffuse(const KtShaderGlobals* sg, const KtVector& N, uint32_t key, KtRGB* value) {
  const IndirectDiffuseCache& c = sg->hit_data->indirect_diffuse;
  if (!c.valid) return false;
  // Past the depth or sample limits the loop would give black; so does the cache.
  if (int32_t(sg->diffuse_depth) >= g_options->GI_diffuse_depth || g_options->GI_diffuse_samples < 1) {
    *value = kBlack;
    return true;
  }
  if (!SameBits(c.normal, N) || !SameBits(c.geometric_normal, sg->geo_normal_facing) || c.key != key ||
      !SameBits(c.position, sg->point))
    return false;
  *value = c.value;
  return true;
}

void StoreDiffuse(KtShaderGlobals* sg, const KtVector& N, uint32_t key, const KtRGB& value) {
  sg->hit_data->indirect_diffuse = {sg->point, N, sg->geo_normal_facing, key, value, 1};
}

// A diffuse model through the cache: make() builds it only when the cache cannot answer.
template <class Make>
KtRGB CachedDiffuseIntegral(const KtVector* N, KtShaderGlobals* sg, uint32_t key, Make make) {
  if (!N || !sg || !g_options) return kBlack;
  if (!LightingHitData(sg)) return kBlack;
  KtRGB value;
  if (CachedDiffuse(sg, *N, key, &value)) return value;
  auto bsdf = make();
  value = IntegrateBsdf(sg, &bsdf);
  StoreDiffuse(sg, *N, key, value);
  return value;
}

// The refraction index ratio from the indices inside (eta_i) and outside (eta_t); light passes
// unbent between equal media or without an outside index.
float IndexRatio(float eta_i, float eta_t) { return eta_i == eta_t || eta_t == 0.0f ? 1.0f : eta_i / eta_t; }

// The transmission lobe of the export: around N itself, whatever the context's normals, in the
// Shirley frame of N, with a Beckmann distribution and no dispersion.
void BuildBtdf(MicrofacetBsdf* b, const KtShaderGlobals* sg, const KtVector& N, float eta_i, float eta_t) {
  b->normal = N;
  b->geo_normal = sg->geo_normal_facing;
  ShirleyFrame(N, &b->u_axis, &b->v_axis);
  // The ratio is inside over outside; a ray coming in from the front takes its inverse.
  b->setTransmission(IndexRatio(eta_i, eta_t), Dot(sg->normal, sg->ray_dir) < 0.0f);
}

}  // namespace

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE KtRGB KiOrenNayarIntegrate(const KtVector* N, KtShaderGlobals* sg, float roughness) {
  return CachedDiffuseIntegral(N, sg, std::bit_cast<uint32_t>(roughness), [&] {
    return OrenNayarBsdf(*N, sg->geo_normal_facing, roughness, FrameKind::kShirley);
  });
}

KI_VISIBLE KtRGB KiLommelSeeligerIntegrate(const KtVector* N, KtShaderGlobals* sg) {
  return CachedDiffuseIntegral(N, sg, kLommelSeeligerKey,
                               [&] { return LommelSeeligerBsdf(*N, sg->geo_normal_facing); });
}

KI_VISIBLE KtRGB KiStretchedPhongIntegrate(const KtVector* N, KtShaderGlobals* sg, float exponent) {
  if (!sg) return kBlack;
  PhongBsdf b =
      N ? PhongBsdf(sg, exponent, ReflectSafe(sg->ray_dir, *N, sg->geo_normal)) : PhongBsdf(sg, exponent);
  return IntegrateBsdf(sg, &b);
}

KI_VISIBLE KtRGB KiCookTorranceIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u,
                                         const KtVector* v, float rx, float ry) {
  if (!sg) return kBlack;
  MicrofacetBsdf b(sg, uint32_t(MicrofacetDistribution::kBeckmann), N, u, v, rx, ry);
  return IntegrateBsdf(sg, &b);
}

KI_VISIBLE KtRGB KiWardIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u, const KtVector* v,
                                 float rx, float ry) {
  if (!sg) return kBlack;
  WardBsdf b(sg, 0, N, u, v, rx, ry);
  return IntegrateBsdf(sg, &b);
}

KI_VISIBLE KtRGB KiWardDuerIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u,
                                     const KtVector* v, float rx, float ry) {
  if (!sg) return kBlack;
  WardBsdf b(sg, 1, N, u, v, rx, ry);
  return IntegrateBsdf(sg, &b);
}

KI_VISIBLE KtRGB KiAshikhminShirleyIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u,
                                             const KtVector* v, float nu, float nv) {
  if (!sg) return kBlack;
  AshikhminShirleyBsdf b(sg, N, u, v, nu, nv);
  return IntegrateBsdf(sg, &b);
}

KI_VISIBLE KtRGB KiMicrofacetBTDFIntegrate(const KtVector* N, KtShaderGlobals* sg, float rx, float ry,
                                           float eta_i, float eta_t, KtRGB transmittance) {
  if (!N || !sg) return kBlack;
  MicrofacetBsdf b(sg, uint32_t(MicrofacetDistribution::kBeckmann), N, nullptr, nullptr, rx, ry);
  BuildBtdf(&b, sg, *N, eta_i, eta_t);
  return IntegrateMicrofacetBtdf(sg, &b, transmittance);
}

KI_VISIBLE KtRGB KiBRDFIntegrate(KtShaderGlobals* sg, void* data, KtBrdfSampleFunc sample_fn,
                                 KtBrdfEvalFunc eval_fn, KtBrdfPdfFunc pdf_fn, uint16_t ray_type) {
  LegacyCustomBsdf adapter(ray_type, sample_fn, eval_fn, pdf_fn, data);
  Bsdf* model = CustomModel(adapter);
  return sg && model ? IntegrateBsdf(sg, model) : kBlack;
}

KI_VISIBLE KtRGB KiEvaluateLightSample(KtShaderGlobals* sg, void* data, KtBrdfSampleFunc sample_fn,
                                       KtBrdfEvalFunc eval_fn, KtBrdfPdfFunc pdf_fn) {
  LegacyCustomBsdf adapter(LightSampleRayType(sample_fn), sample_fn, eval_fn, pdf_fn, data);
  Bsdf* model = CustomModel(adapter);
  return sg && model ? EvaluateLightSample(sg, model) : kBlack;
}

KI_END_DECLS
