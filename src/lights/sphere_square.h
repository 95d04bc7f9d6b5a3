// The equal-area octahedral mapping between the unit square and the sphere of directions,
// z the polar axis: equal areas of the square cover equal solid angles, 4 pi per unit area.
#pragma once

#include "ki/types.h"

namespace kivrel {

// The direction of (u, v): (0.5, 0.5) is the pole (0, 0, 1) and the corners are (0, 0, -1).
KtVector SquareToSphere(float u, float v);
// The inverse, for unit directions; directions a little longer than 1 and angles that round
// to 2 pi stay inside the square.
void SphereToSquare(const KtVector& d, float* u, float* v);

}  // namespace kivrel
