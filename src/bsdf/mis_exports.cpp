// The exported MIS families, one line of models each.
#include "bsdf/ashikhmin_shirley.h"
#include "bsdf/diffuse.h"
#include "bsdf/microfacet.h"
#include "bsdf/mis_record.h"
#include "bsdf/phong.h"
#include "bsdf/ward.h"
#include "ki/bsdf.h"

using kivrel::AshikhminShirleyBsdf;
using kivrel::FrameKind;
using kivrel::MicrofacetBsdf;
using kivrel::OrenNayarBsdf;
using kivrel::PhongBsdf;
using kivrel::WardBsdf;

KI_BEGIN_DECLS

// The light-sample evaluator recognises the diffuse family by the address of its sampler, so
// that address must stay the one plug-ins see: the library links without -Bsymbolic and
// without identical-code folding.
KI_BRDF_MIS_FAMILY(KiOrenNayarMIS, OrenNayarBsdf, (const KtShaderGlobals* sg, float roughness),
                   sg->normal_facing, sg->geo_normal_facing, roughness, FrameKind::kPolar)
KI_BRDF_MIS_FAMILY(KiCookTorranceMIS, MicrofacetBsdf,
                   (const KtShaderGlobals* sg, const KtVector* u, const KtVector* v, float rx, float ry),
                   const_cast<KtShaderGlobals*>(sg), uint32_t(kivrel::MicrofacetDistribution::kBeckmann),
                   nullptr, u, v, rx, ry)
KI_BRDF_MIS_FAMILY(KiStretchedPhongMIS, PhongBsdf, (const KtShaderGlobals* sg, float exponent), sg, exponent)
KI_BRDF_MIS_FAMILY(KiWardDuerMIS, WardBsdf,
                   (const KtShaderGlobals* sg, const KtVector* u, const KtVector* v, float rx, float ry), sg,
                   1, nullptr, u, v, rx, ry)
KI_BRDF_MIS_FAMILY(KiAshikhminShirleyMIS, AshikhminShirleyBsdf,
                   (const KtShaderGlobals* sg, const KtVector* u, const KtVector* v, float nu, float nv), sg,
                   nullptr, u, v, nu, nv)

KI_END_DECLS
