// The cubic bases of curve segments: weights, derivative weights and the conversion of a
// segment's control points to Bezier form. The evaluation and bounds that the accelerators
// share are declared in curves.h.
#pragma once

#include <cstdint>

#include "curves/curves.h"

namespace kivrel {

// The four weights of the control points at local parameter t.
void CurveWeights(int basis, float t, float w[4]);
// The weights of the tangent (derivative in t) at local parameter t.
void CurveDerivativeWeights(int basis, float t, float d[4]);
// The tangent of a segment at local parameter t: the derivative weights applied to cp.
KtVector EvalCurveTangent(int basis, const float cp[12], float t);
// C = A * M(basis): row i gives Bezier control point i as a combination of the four points.
void ComputeBasisToBezier(int basis, float c[4][4]);
// Applies a basis-to-Bezier matrix to four control points (x, y, z each).
void ApplyBasisToBezier(const float c[4][4], const float in[12], float out[12]);

}  // namespace kivrel
