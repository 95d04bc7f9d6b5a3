// 4x4 matrices inside the library: the checked inverse and the repair of singular matrices,
// beside the exported KiM4 family of the public header.
#pragma once

#include "ki/math.h"
#include "math/simd.h"

namespace kivrel {

// The inverse by cofactors in single precision. False, with minv untouched, when the
// determinant is exactly 0; no tolerance, since repaired matrices have determinants near 1e-36.
bool M4Invert(const KtMatrix m, KtMatrix minv);

// Nudges the three leading diagonal entries until M4Invert succeeds, at most five times: an
// entry of magnitude below 1e-10 gets 1e-10 added, any other grows by one unit in the last
// place. The changes stay in m. False after five failures.
bool M4MakeInvertible(KtMatrix m, KtMatrix minv);

// (p, 1)*M and (v, 0)*M, without division by w.
[[gnu::always_inline]] inline KtPoint TransformPoint(const KtMatrix m, const KtPoint& p) {
  return {((p.x * m[0][0] + p.y * m[1][0]) + p.z * m[2][0]) + m[3][0],
          ((p.x * m[0][1] + p.y * m[1][1]) + p.z * m[2][1]) + m[3][1],
          ((p.x * m[0][2] + p.y * m[1][2]) + p.z * m[2][2]) + m[3][2]};
}
[[gnu::always_inline]] inline KtVector TransformVector(const KtMatrix m, const KtVector& v) {
  return {(v.x * m[0][0] + v.y * m[1][0]) + v.z * m[2][0], (v.x * m[0][1] + v.y * m[1][1]) + v.z * m[2][1],
          (v.x * m[0][2] + v.y * m[1][2]) + v.z * m[2][2]};
}

// The same, four lanes at once with the same rounding (lane 3 is to be ignored): a transform
// that is a few instructions, not a dozen scalar steps.
[[gnu::always_inline]] inline FloatSIMD TransformPointLanes(const KtMatrix m, const KtPoint& p) {
  return ((FloatSIMD(p.x) * FloatSIMD::load(m[0]) + FloatSIMD(p.y) * FloatSIMD::load(m[1])) +
          FloatSIMD(p.z) * FloatSIMD::load(m[2])) +
         FloatSIMD::load(m[3]);
}
[[gnu::always_inline]] inline FloatSIMD TransformVectorLanes(const KtMatrix m, const KtVector& v) {
  return (FloatSIMD(v.x) * FloatSIMD::load(m[0]) + FloatSIMD(v.y) * FloatSIMD::load(m[1])) +
         FloatSIMD(v.z) * FloatSIMD::load(m[2]);
}

}  // namespace kivrel
