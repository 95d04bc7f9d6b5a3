// What every light type shares: the head of its local data, the common update that derives the
// light head from the common parameters, the light time mapping, the world keys of its
// position-like arrays and the checked reads of its array parameters.
#pragma once

#include <cstdint>

#include "ki/array.h"
#include "ki/types.h"
#include "math/fast_math.h"
#include "trace/light_record.h"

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

// The key parameter s in [0, 1) of the shading time over the light's time_samples.
float LightKeyFraction(const LightData* light, float time);

// sin(pi x) by the light types' fast polynomial: the sine of 2 pi v is FastSinPi(2 v), its
// cosine FastSinPi(2 v + 0.5).
inline float FastSinPi(float x) { return fast_sinpif(x); }

// How a light's array is carried into world space by its matrix keys.
enum class LightArrayKind : uint8_t { kPoints, kVectors };

// The world keys of a light's POINT or VECTOR array under its "matrix" keys: K = the larger key
// count, each key combining the array's key j and the matrix key k, where j (k) advances only
// when that array has K keys. collapse: when every key equals the first, one key remains. A
// null, empty or wrongly typed array is reported against the light's parameter by name and
// gives null.
KtArray* TransformLightArray(const KtNode* light, const char* param, const KtArray* values,
                             const KtArray* matrix, LightArrayKind kind, bool collapse);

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
