/* Reflectance helpers for shaders: local frames around a normal, the scalar reflectance
 * models, and reflectance models with multiple importance sampling that shaders hand to the
 * integration calls as a data pointer and three callbacks. Directions are unit vectors
 * pointing away from the surface. */
#ifndef KI_BSDF_H
#define KI_BSDF_H

#include "ki/shader_globals.h"
#include "ki/types.h"

KI_BEGIN_DECLS

/* An orthonormal tangent pair perpendicular to the unit vector N, built from the axis along
 * which N is smallest; N = (0, 0, 1) gives u = (1, 0, 0), v = (0, 1, 0). */
KI_VISIBLE void KiBuildLocalFrameShirley(KtVector* u, KtVector* v, const KtVector* N);

/* An orthonormal tangent pair around the unit normal N whose first vector is horizontal (no z
 * component): u = (cos phi, -sin phi, 0) for the azimuth phi of N measured from the y axis
 * toward x, and v = N x u. N = (0, 0, +-1) gives u = (1, 0, 0). */
KI_VISIBLE void KiBuildLocalFramePolar(KtVector* u, KtVector* v, const KtVector* N);

/* The Oren-Nayar rough-diffuse reflectance (without the cosine) for light direction L, view
 * direction V and normal N; 1/pi (Lambert) whatever the directions when roughness is 0 or
 * less, 0 for a light below N otherwise. The model's angle sigma is pi times the roughness. */
KI_VISIBLE float KiOrenNayarBRDF(const KtVector* L, const KtVector* V, const KtVector* N, float roughness);

/* The Lommel-Seeliger reflectance (without the cosine), 1/(4 pi (N.L + max(0, N.V))); 0 when
 * that sum is not positive. */
KI_VISIBLE float KiLommelSeeligerBRDF(const KtVector* L, const KtVector* V, const KtVector* N);

/* The Beckmann microfacet reflectance for the directions a and b (light and view, in either
 * order), without cosine and without Fresnel, for roughnesses rx along u and ry along v. The
 * frame is u and v when both are given, else one built around N. The roughness is not clamped:
 * 0 gives 0. */
KI_VISIBLE float KiCookTorranceBRDF(const KtVector* a, const KtVector* b, const KtVector* N,
                                    const KtVector* u, const KtVector* v, float rx, float ry);

/* A shader's own reflectance model, described by three callbacks on an opaque data pointer
 * that holds the view direction and whatever else the model needs. */
/* A unit direction drawn for the sample (u, v); the zero vector when there is none. */
typedef KtVector (*KtBrdfSampleFunc)(void* data, float u, float v);
/* The model's value times the cosine for the direction wi. */
typedef KtRGB (*KtBrdfEvalFunc)(void* data, const KtVector* wi);
/* The density per steradian with which the sample callback draws wi. */
typedef float (*KtBrdfPdfFunc)(void* data, const KtVector* wi);

/* The stretched Phong lobe for light L and view V: the normalised Phong lobe divided by the
 * larger of the two cosines, 0 when neither is positive. With l_is_mirrored, L is already the
 * mirror image of the light about N. */
KI_VISIBLE float KiStretchedPhongBRDF(const KtVector* L, const KtVector* V, const KtVector* N,
                                      bool l_is_mirrored, float exponent);
/* Ward's anisotropic lobe with roughness rx along u and ry along v, for the directions a and b
 * in either order; the Shirley frame of N unless both u and v are given. 0 for a roughness at
 * or below 0, or either direction at or below N. The Ward-Duer form conserves energy. */
KI_VISIBLE float KiWardBRDF(const KtVector* a, const KtVector* b, const KtVector* N, const KtVector* u,
                            const KtVector* v, float rx, float ry);
/* The same for the Ward-Duer variant of the lobe. */
KI_VISIBLE float KiWardDuerBRDF(const KtVector* a, const KtVector* b, const KtVector* N, const KtVector* u,
                                const KtVector* v, float rx, float ry);
/* The Ashikhmin-Shirley specular lobe (without Fresnel) with exponents nu along u and nv along
 * v, for light a and view b; the Shirley frame of N unless both u and v are given. */
KI_VISIBLE float KiAshikhminShirleyBRDF(const KtVector* a, const KtVector* b, const KtVector* N,
                                        const KtVector* u, const KtVector* v, float nu, float nv);

/* Models with multiple importance sampling. CreateData builds a record for the shading point of
 * sg in the scratch memory of its thread (null when that thread has none); the record lives
 * until the thread's next camera sample and belongs to that thread. BRDF, PDF and Sample have
 * the callback signatures above and take the record as data; a record can also be handed on
 * as a model with a null sample callback. A one-entry cache makes the value and the density of
 * one direction, or a sample and then both for its direction, cost one evaluation.
 *
 * Oren-Nayar rough diffuse with the given roughness around the faced shading normal; its
 * records make diffuse rays, the others glossy ones. */
KI_VISIBLE void* KiOrenNayarMISCreateData(const KtShaderGlobals* sg, float roughness);
KI_VISIBLE KtRGB KiOrenNayarMISBRDF(void* data, const KtVector* wi);
KI_VISIBLE float KiOrenNayarMISPDF(void* data, const KtVector* wi);
KI_VISIBLE KtVector KiOrenNayarMISSample(void* data, float u, float v);
/* The Beckmann microfacet lobe with roughness rx along u and ry along v. */
KI_VISIBLE void* KiCookTorranceMISCreateData(const KtShaderGlobals* sg, const KtVector* u, const KtVector* v,
                                             float rx, float ry);
KI_VISIBLE KtRGB KiCookTorranceMISBRDF(void* data, const KtVector* wi);
KI_VISIBLE float KiCookTorranceMISPDF(void* data, const KtVector* wi);
KI_VISIBLE KtVector KiCookTorranceMISSample(void* data, float u, float v);
/* Stretched Phong with the given exponent (at most 100000) around the mirror direction. */
KI_VISIBLE void* KiStretchedPhongMISCreateData(const KtShaderGlobals* sg, float exponent);
KI_VISIBLE KtRGB KiStretchedPhongMISBRDF(void* data, const KtVector* wi);
KI_VISIBLE float KiStretchedPhongMISPDF(void* data, const KtVector* wi);
KI_VISIBLE KtVector KiStretchedPhongMISSample(void* data, float u, float v);
/* Ward-Duer with roughness rx along u and ry along v; u is made perpendicular to the normal,
 * and the Shirley frame serves when u or v is null or u is zero. */
KI_VISIBLE void* KiWardDuerMISCreateData(const KtShaderGlobals* sg, const KtVector* u, const KtVector* v,
                                         float rx, float ry);
KI_VISIBLE KtRGB KiWardDuerMISBRDF(void* data, const KtVector* wi);
KI_VISIBLE float KiWardDuerMISPDF(void* data, const KtVector* wi);
KI_VISIBLE KtVector KiWardDuerMISSample(void* data, float u, float v);
/* Ashikhmin-Shirley with exponents nu along u and nv along v around the faced shading normal;
 * the Shirley frame serves unless both u and v are given. */
KI_VISIBLE void* KiAshikhminShirleyMISCreateData(const KtShaderGlobals* sg, const KtVector* u,
                                                 const KtVector* v, float nu, float nv);
KI_VISIBLE KtRGB KiAshikhminShirleyMISBRDF(void* data, const KtVector* wi);
KI_VISIBLE float KiAshikhminShirleyMISPDF(void* data, const KtVector* wi);
KI_VISIBLE KtVector KiAshikhminShirleyMISSample(void* data, float u, float v);

/* Integrators: the indirect light that one model gathers at the shading point of sg through rays
 * it samples itself, as many as the options' GI sample counts ask for and up to their depths;
 * black past the depth limits, and for a null sg or a null normal where one is required. None of
 * them samples lights. N is the unit shading normal, faced to the viewer.
 *
 * The two diffuse ones keep their last result per shading point, with KiIndirectDiffuse (in
 * ki/light.h): a call with the same point, normals and model returns it without tracing. */
KI_VISIBLE KtRGB KiOrenNayarIntegrate(const KtVector* N, KtShaderGlobals* sg, float roughness);
KI_VISIBLE KtRGB KiLommelSeeligerIntegrate(const KtVector* N, KtShaderGlobals* sg);
/* The lobe follows the ray mirrored about N, kept above the surface; N null: about the normal
 * the context gives. */
KI_VISIBLE KtRGB KiStretchedPhongIntegrate(const KtVector* N, KtShaderGlobals* sg, float exponent);
/* Anisotropic lobes with roughness (or exponents) along u and along v; N null: the normal the
 * context gives. The frame is the Shirley frame of the normal unless both u and v are given. */
KI_VISIBLE KtRGB KiCookTorranceIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u,
                                         const KtVector* v, float rx, float ry);
KI_VISIBLE KtRGB KiWardIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u, const KtVector* v,
                                 float rx, float ry);
KI_VISIBLE KtRGB KiWardDuerIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u,
                                     const KtVector* v, float rx, float ry);
KI_VISIBLE KtRGB KiAshikhminShirleyIntegrate(const KtVector* N, KtShaderGlobals* sg, const KtVector* u,
                                             const KtVector* v, float nu, float nv);
/* The light transmitted through a rough refractive surface (rx = ry = 0: smooth, one ray), dimmed
 * by transmittance per unit of distance travelled inside. eta_i is the index behind the surface
 * (against N: 1.5 for glass seen from the air), eta_t the one in front; equal indices, or eta_t
 * 0, let light through unbent. */
KI_VISIBLE KtRGB KiMicrofacetBTDFIntegrate(const KtVector* N, KtShaderGlobals* sg, float rx, float ry,
                                           float eta_i, float eta_t, KtRGB transmittance);

/* A shader's own model in the integration loops. With a null sample_fn, data must be a model
 * itself (a record of the MIS calls above), whose own ray type decides and whose own sampling
 * serves; otherwise the three callbacks describe it, and a sample whose density is not above 0
 * is dropped. Both give black for a null sg and when there is nothing to run (null data and
 * sample_fn, or a sample_fn without the other two).
 *
 * KiBRDFIntegrate gathers the model's indirect light with rays of ray_type, KI_RAY_DIFFUSE or
 * KI_RAY_GLOSSY; any other type gives black. */
KI_VISIBLE KtRGB KiBRDFIntegrate(KtShaderGlobals* sg, void* data, KtBrdfSampleFunc sample_fn,
                                 KtBrdfEvalFunc eval_fn, KtBrdfPdfFunc pdf_fn, uint16_t ray_type);
/* The contribution of the light loop's current sample to the model, combined with the model's
 * own samples for area lights; summed over the loop, the direct light. Models sampled by
 * KiOrenNayarMISSample count as diffuse, all others as glossy. */
KI_VISIBLE KtRGB KiEvaluateLightSample(KtShaderGlobals* sg, void* data, KtBrdfSampleFunc sample_fn,
                                       KtBrdfEvalFunc eval_fn, KtBrdfPdfFunc pdf_fn);

/* Diffuse subsurface scattering: the light that re-emerges at the shading point from a profile
 * of num radially symmetric lobes, each with its own radius and colour weight. Probe rays find
 * the surface around the point (on the shaded object alone, or on every object that shares its
 * "sss_setname"), the irradiance there is gathered (the hit object's "sss_irradiance_shader"
 * when it names a shader, else the diffuse light, lights weighted by their "sss"), and each hit
 * is weighted by the profile. Only polygon meshes and curves scatter; every other shape, a call
 * made inside a subsurface lookup, "sss_bssrdf_samples" 0 and zero weights give black.
 * Cubic lobes: radius[j] is the support radius of (10 / pi) (R - d)^3 / R^5. */
KI_VISIBLE KtRGB KiBSSRDFCubic(KtShaderGlobals* sg, const float* radius, const KtRGB* weight, uint32_t num);
/* The same split into the parts carried by direct and by indirect light at the probe hits; both
 * outputs are black when "ignore_sss" is on. */
KI_VISIBLE void KiBSSRDFCubicSeparate(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect,
                                      const float* radius, const KtRGB* weight, uint32_t num);
/* Gaussian lobes: radius[j] is the variance v of e^(-d^2 / (2 v)) / (2 pi v), a squared length. */
KI_VISIBLE KtRGB KiBSSRDFGaussian(KtShaderGlobals* sg, const float* radius, const KtRGB* weight,
                                  uint32_t num);
KI_VISIBLE void KiBSSRDFGaussianSeparate(KtShaderGlobals* sg, KtRGB* direct, KtRGB* indirect,
                                         const float* radius, const KtRGB* weight, uint32_t num);
/* Whether sg is shaded inside a subsurface lookup (a probe hit, or a point of
 * KiSSSEvaluateIrradiance, and everything traced from them); false for null. */
KI_VISIBLE bool KiShaderGlobalsFromSSS(const KtShaderGlobals* sg);
/* The irradiance, direct plus indirect, at the point p of primitive face of sg's object with hit
 * coordinates (u, v), as a subsurface probe hit there would gather it. index decorrelates the
 * nested sampling of successive calls. Black inside a subsurface lookup and without a shaded
 * object; all scratch memory and messages of the call are gone when it returns. */
KI_VISIBLE KtRGB KiSSSEvaluateIrradiance(const KtShaderGlobals* sg, float u, float v, uint32_t face,
                                         const KtPoint* p, uint32_t index);
/* Light scattered exactly once inside a homogeneous, optically thick object before it leaves at
 * the shading point, for the diffuse reflectance Rd, the mean free path mfp (scene units), the
 * phase asymmetry g (clamped to [-0.99, 0.99]) and the index of refraction eta. The light loop
 * runs over sg's lights, each weighted by its "sss", without sg's own shadow rays and with
 * lights behind the surface included; "GI_single_scatter_samples" per light at camera hits, one
 * below. Black for 0 samples, with "ignore_sss", for eta 0 and under total internal reflection.
 * sg's light loop is left at its end. */
KI_VISIBLE KtRGB KiSSSTraceSingleScatter(KtShaderGlobals* sg, KtRGB Rd, KtRGB mfp, float g, float eta);

KI_END_DECLS

#endif
