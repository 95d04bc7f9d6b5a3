// The exported MIS families, one line of models each.
#include "bsdf/ashikhmin_shirley.h"
#include "bsdf/mis_record.h"
#include "bsdf/phong.h"
#include "bsdf/ward.h"
#include "ki/bsdf.h"

using kivrel::AshikhminShirleyBsdf;
using kivrel::PhongBsdf;
using kivrel::WardBsdf;

KI_BEGIN_DECLS

KI_BRDF_MIS_FAMILY(KiStretchedPhongMIS, PhongBsdf, (const KtShaderGlobals* sg, float exponent), sg, exponent)
KI_BRDF_MIS_FAMILY(KiWardDuerMIS, WardBsdf,
                   (const KtShaderGlobals* sg, const KtVector* u, const KtVector* v, float rx, float ry), sg,
                   1, nullptr, u, v, rx, ry)
KI_BRDF_MIS_FAMILY(KiAshikhminShirleyMIS, AshikhminShirleyBsdf,
                   (const KtShaderGlobals* sg, const KtVector* u, const KtVector* v, float nu, float nv), sg,
                   nullptr, u, v, nu, nv)

KI_END_DECLS
