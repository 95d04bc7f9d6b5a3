// What every light type shares: the head of its local data, the common update that derives the
// light head from the common parameters, the light time mapping, the world keys of its
// position-like arrays and the checked reads of its array parameters.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "ki/array.h"
#include "ki/types.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "trace/light_record.h"

struct KtShaderGlobals;

namespace kivrel {

// The start of every built-in light type's local data: what the light owns. The value block
// only borrows from it, so that a copied node owns nothing of the original's.
struct LightLocal {
  KtArray* local_matrix;  // the light's own matrix keys while a procedural places it
};

// The first step of every light type's update: placement under procedurals, key collapse of
// "matrix", the derived fields and flags of the light head, the log line of the first render,
// the time_samples check and an unbounded influence box. local is the type's local data, or
// null for a type without one (a plug-in), which is then placed by its own matrix only.
void UpdateLightCommon(KtNode* light, bool area_sampled, bool diffuse_no_mis, LightLocal* local);
// The common update of a plug-in light type, whose own update cannot call it: neither
// area-sampled nor without diffuse MIS. The update pass runs it before the type's update.
void UpdatePluginLight(KtNode* light);

// The node metadata every light type declares: the size of its value block and of the head.
void DeclareLightTypeMetadata(KtMetaDataStore* mds, int struct_size);
// The "decay_type" parameter of the lights that have one: "constant" or "quadratic" (default),
// a byte at offset.
void DeclareDecayType(KtList* params, int offset);
// The local data of a built-in light: made zeroed by initialize (LightLocal first), freed by
// finish with the light's own matrix keys; null when there is none.
void* LightLocalCreate(KtNode* light, uint32_t bytes);
void LightLocalDestroy(KtNode* light);
template <class Local>
Local* LightLocalOf(const KtNode* light) {
  return static_cast<Local*>(light->getLocalData());
}

// The initialize of a built-in light: the derived fields of the head cleared (a copied node
// must not keep the original's), the kind set. The type clears its own derived fields.
void ResetLightHead(LightData* data, LightKind kind);
// The light's value block as the type's structure.
template <class Values>
Values* LightValues(const KtNode* light) {
  return static_cast<Values*>(light->values);
}
// Whether the parameter of that name was changed since the light's last update.
bool LightParamModified(const KtNode* light, const char* name);
// A record for one shading point from the thread's shading pool, zeroed; null without one.
void* LightPointRecord(const KtShaderGlobals* sg, uint32_t bytes);
// The same, not zeroed, for a type that writes every field before it is read.
void* LightPointScratch(const KtShaderGlobals* sg, uint32_t bytes);
// The loop's area-sampled byte of the shading point, which prepare may clear: the samples of
// a cone too small to sample are then recorded as those of a delta light.
void LightClearAreaSampled(const KtShaderGlobals* sg);

// The key parameter s in [0, 1) of the shading time over the light's time_samples.
float LightKeyFraction(const LightData* light, float time);

// sin(pi x) by the light types' fast polynomial: the sine of 2 pi v is FastSinPi(2 v), its
// cosine FastSinPi(2 v + 0.5).
inline float FastSinPi(float x) { return fast_sinpif(x); }

// A frame around the unit vector w: a = normalize(cross(h, w)) with h = w whose
// smallest-magnitude component is replaced by 1 (a zero length leaves a unnormalised), and
// b = cross(w, a).
void LightConeFrame(const KtVector& w, KtVector* a, KtVector* b);
// A direction drawn uniformly from the cone around w whose half-angle has 1 - cos of
// one_minus_cos, for the pair (u, v).
inline KtVector SampleLightCone(const KtVector& w, const KtVector& a, const KtVector& b, float one_minus_cos,
                                float u, float v) {
  const float cos_t = 1.0f - one_minus_cos * u;
  const float sin_t = std::sqrt(std::fmax(0.0f, 1.0f - cos_t * cos_t));
  const float s = FastSinPi(2.0f * v), c = FastSinPi(2.0f * v + 0.5f);
  return w * cos_t + b * (sin_t * s) + a * (sin_t * c);
}
// Below this solid angle (steradians) a sphere or disc is lit as a point: its cone is too small
// to sample.
inline constexpr float kSmallestLightCone = 0.0001f;
// The solid angle of that cone, and the density of its uniform samples (1 for a cone too small
// to sample).
inline float LightConeSolidAngle(float one_minus_cos) {
  return 2.0f * std::numbers::pi_v<float> * one_minus_cos;
}
inline float LightConeDensity(float one_minus_cos) {
  const float area = LightConeSolidAngle(one_minus_cos);
  return area > kSmallestLightCone ? 1.0f / area : 1.0f;
}
// The direction of a sample toward a sphere or disc seen as the cone around w: drawn from the
// cone, with its density, when the light is sampled by its area; otherwise w itself, and the
// density is left as it is.
inline KtVector SampleLightConeOrCentre(bool area_sampled, const KtVector& w, const KtVector& a,
                                        const KtVector& b, float one_minus_cos, KtPoint2 pair,
                                        float* density) {
  if (!area_sampled) return w;
  *density = LightConeDensity(one_minus_cos);
  return SampleLightCone(w, a, b, one_minus_cos, pair.x, pair.y);
}
// The roots near <= far of the ray origin + t dir on the sphere of squared radius r2 around
// centre; false when the ray misses it, it lies behind the origin or starts beyond length.
bool LightReachSphere(const KtPoint& origin, const KtVector& dir, const KtPoint& centre, float r2,
                      float length, float* near, float* far);

// How a light's array is carried into world space by its matrix keys.
enum class LightArrayKind : uint8_t { kPoints, kVectors };

// The world keys of a light's POINT or VECTOR array under its "matrix" keys: K = the larger key
// count, each key combining the array's key j and the matrix key k, where j (k) advances only
// when that array has K keys. collapse: when every key equals the first, one key remains. A
// null, empty or wrongly typed array is reported against the light's parameter by name and
// gives null.
KtArray* TransformLightArray(const KtNode* light, const char* param, const KtArray* values,
                             const KtArray* matrix, LightArrayKind kind, bool collapse);

// Whether every key of the array equals its first, byte for byte; true for one key.
bool LightKeysAlike(const KtArray* array);

// The key count of an array parameter; a null array counts as one key.
uint32_t LightKeyCount(const KtArray* array);
// Checked reads of one element of key min(key, last) of a POINT, VECTOR or MATRIX array
// parameter; false, with an error naming the light and the parameter, for a null, empty, short
// or wrongly typed array.
bool LightArrayPoint(const KtNode* light, const char* param, const KtArray* array, uint32_t element,
                     uint32_t key, KtPoint* out);
bool LightArrayMatrix(const KtNode* light, const char* param, const KtArray* array, uint32_t key,
                      KtMatrix* out);

}  // namespace kivrel
