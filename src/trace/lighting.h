// The lighting services behind the exported light loop and integrators: they turn the lights
// of a shading point and a reflectance object into light. All run on the calling thread's
// context and pools.
#pragma once

#include "bsdf/bsdf.h"
#include "ki/light.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

class MicrofacetBsdf;
struct LightData;

// Finishes one raw light sample in the context: runs the light's filters, traces the shadow
// ray when it can matter, and writes light_radiance and light_shadow. density is the one the
// light's sample or evalRay wrote.
void ApplyLightFiltersAndShadows(KtNode* light, KtShaderGlobals* sg, float density);
// The same for a caller that holds the light's head d already (null for a light without one).
void ApplyLightFiltersAndShadows(KtNode* light, const LightData* d, KtShaderGlobals* sg, float density);

// A light filter that runs the light loop itself would filter its own light again without
// end: while a filter runs, the light loop on its thread gives no lights and the filters of
// nested samples are left out. The loop calls this at its entries; true means it is inside a
// filter and must yield nothing (the filter is then skipped, with a warning once).
bool InsideLightFilter();

// The contribution of the light loop's current sample to the object, already divided by the
// light's sample count; area lights combine light and BSDF samples.
KtRGB EvaluateLightSample(KtShaderGlobals* sg, Bsdf* b);
// The indirect light the object gathers with its own sampled rays (diffuse or glossy).
KtRGB IntegrateBsdf(KtShaderGlobals* sg, Bsdf* b);
// Light transmitted through a microfacet object in transmission mode; transmittance is what one
// unit of distance inside the medium lets through. The loop reads the object's smoothness and
// dispersion, and hands a dispersive one each sample's wavelength.
KtRGB IntegrateMicrofacetBtdf(KtShaderGlobals* sg, MicrofacetBsdf* b, KtRGB transmittance);

// The radiance along an indirect ray; a hit between the falloff distances start and stop fades
// toward the background (inv_range = 1 / (stop - start)).
KtRGB TraceFalloffRay(const KtRay& ray, float start, float stop, float inv_range);

// Direct light on a Lambertian surface around N (light loop), and indirect diffuse light
// (cosine-distributed rays, cached per point).
KtRGB IntegrateDirectDiffuse(KtShaderGlobals* sg, const KtVector* N);
KtRGB IntegrateIndirectDiffuse(KtShaderGlobals* sg, const KtVector* N);

// The blocked share of a cone of directions, against the scene or the point's own object.
KtRGB ComputeOcclusion(const KtVector* N, const KtVector* Ng, KtShaderGlobals* sg, float mint, float maxt,
                       float spread, float falloff, const KtSampler* sampler, KtVector* bent_normal,
                       bool self_only);

}  // namespace kivrel
