// Tangent frames around a shading normal.
#include "ki/bsdf.h"
#include "math/fast_math.h"
#include "math/vector.h"

using namespace kivrel;

KI_VISIBLE void KiBuildLocalFramePolar(KtVector* u, KtVector* v, const KtVector* N) {
  if (!u || !v || !N) return;
  // In half turns, so that one fast sine gives both components.
  const float phi = fast_atan2f(N->x, N->y) / fast_detail::kPi;
  *u = {fast_sinpif(phi + 0.5f), -fast_sinpif(phi), 0};
  *v = Cross(*N, *u);
}
