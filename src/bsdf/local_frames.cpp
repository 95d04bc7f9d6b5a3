// Tangent frames around a shading normal.
#include "bsdf/bsdf.h"
#include "ki/bsdf.h"
#include "math/fast_math.h"
#include "math/vector.h"

namespace kivrel {

// Builds tangent frames around a normal in two ways, from its smallest component or from its
// azimuth about z, and can also straighten a given tangent. In each case the second axis comes
// from a cross product with the normal.
void ShirleyFrame(const KtVector& n, KtVector* u, KtVector* v) {
  const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  KtVector a = n;
  if (az <= ax && az <= ay)
    a.z = 1.0f;
  else if (ay <= az && ay <= ax)
    a.y = 1.0f;
  else
    a.x = 1.0f;
  *u = Normalize(Cross(a, n));
  *v = Cross(n, *u);
}

void OrthonormalFrame(const KtVector& n, const KtVector* u, const KtVector* v, KtVector* u_axis,
                      KtVector* v_axis) {
  // Crossing twice removes the part of u along n. The given v never enters the result, so its
  // handedness is not kept.
  if (u && v && Dot(*u, *u) != 0.0f) {
    *v_axis = Normalize(Cross(n, *u));
    *u_axis = Cross(*v_axis, n);
    return;
  }
  ShirleyFrame(n, u_axis, v_axis);
}

}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE void KiBuildLocalFrameShirley(KtVector* u, KtVector* v, const KtVector* N) {
  if (!u || !v || !N) return;
  ShirleyFrame(*N, u, v);
}

// u lies in the xy plane at right angles to N: N = (1, 0, 0) gives phi = 0.5, u = (0, -1, 0) and v
// = (0, 0, -1).
KI_VISIBLE void KiBuildLocalFramePolar(KtVector* u, KtVector* v, const KtVector* N) {
  if (!u || !v || !N) return;
  // In half turns, so that one fast sine gives both components.
  const float phi = fast_atan2f(N->x, N->y) / fast_detail::kPi;
  *u = {fast_sinpif(phi + 0.5f), -fast_sinpif(phi), 0};
  *v = Cross(*N, *u);
}
