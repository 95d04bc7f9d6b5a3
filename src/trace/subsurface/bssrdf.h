// Diffuse subsurface scattering at a shading point: a sum of radial profile lobes estimated
// with probe rays through the shaded object, and the irradiance that the probes gather.
#pragma once

#include <cstdint>

#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

// Light that re-emerges at sg from lobes of the cubic profile (radius[j] is the support radius
// of lobe j) or of the Gaussian one (radius[j] is its variance), split into the part carried by
// direct and by indirect light at the probe hits. Both outputs start black; ignore_sss is the
// caller's to check.
void EvaluateCubicBssrdf(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect, const float*& radius,
                         const KtRGB* weight, uint32_t num);
void EvaluateGaussianBssrdf(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect, const float*& radius,
                            const KtRGB* weight, uint32_t num);

// Whether sg runs inside a subsurface lookup.
bool InSubsurfaceLookup(const KtShaderGlobals* sg);

// The irradiance at a completed subsurface context: the object's "sss_irradiance_shader" when it
// names a shader (all of it direct), else the diffuse light around its shading normal.
void SubsurfaceIrradiance(KtShaderGlobals* probe, KtRGB* direct, KtRGB* indirect);

}  // namespace kivrel
