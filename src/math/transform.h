// Transforms split for motion blur: each key matrix becomes a rotation, a symmetric stretch and
// a translation, which interpolate separately and recompose as M3 = S*R with T in row 3.
#pragma once

#include "ki/math.h"

namespace kivrel {

struct DecomposedTransform {
  float rotation[4];     // unit quaternion x, y, z, w (w the scalar part)
  float stretch[9];      // symmetric 3x3 S, row by row
  float translation[3];  // row 3 of the matrix
};
static_assert(sizeof(DecomposedTransform) == 16 * sizeof(float));

// Splits m by a polar decomposition in double precision; the fourth column is ignored. A
// singular upper 3x3 gives infinities or NaNs, which SanitizeDecomposed repairs.
void DecomposeMatrix(DecomposedTransform* out, const KtMatrix* m);

// Recomposes d: out3 = S*R, last column (0, 0, 0, 1), row 3 = (T, 1).
void QuatTranslationToMatrix(const DecomposedTransform* d, KtMatrix* out);

// Interpolates at t (0 gives a, 1 gives b): stretch and translation linearly, the quaternion
// linearly and renormalised (signs are the caller's to align). Writes the matrix and its
// inverse; false when the interpolated stretch has a determinant of 0, and the inverse then
// holds infinities or NaNs.
bool InterpolateDecomposed(const DecomposedTransform* a, const DecomposedTransform* b, KtMatrix* out,
                           KtMatrix* out_inverse, float t);
// The same interpolation, matrix only.
void InterpolateDecomposedMatrix(const DecomposedTransform* a, const DecomposedTransform* b, KtMatrix* out,
                                 float t);

// Repairs d in place: a non-finite translation component becomes 0, a quaternion whose squared
// length is 0.001 or more from 1 becomes the identity, and a stretch without a finite inverse
// becomes diag(1e-10). True when nothing needed repair.
bool SanitizeDecomposed(DecomposedTransform* d);

// The inverse of a symmetric 3x3 matrix (9 floats, row by row) by cofactors divided by the
// determinant, which is not checked.
void InvertSymmetric3x3(const float* s, float* out);

}  // namespace kivrel
