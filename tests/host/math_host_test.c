/* A C host uses the math of the public interface: the exported constants, the inline vector
 * and box functions, and a few of the exported calls. */
#include <ki.h>
#include <stdio.h>

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    printf("failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  KtMatrix m;
  KtPoint p = {1, 0, 0}, q;
  KtRGB grey = KI_RGB_50GREY;
  Check(KiM4IsIdentity(KI_M4_IDENTITY), "identity constant");
  Check(KiBBoxVolume(KI_BBOX_UNIT) == 1.0f && KiBBoxArea(KI_BBOX_ZERO) == 0.0f, "box constants");
  Check(KiV3Dot(KI_V3_X, KI_V3_Z) == 0.0f && KiV3Length(KI_V3_NEGZ) == 1.0f, "vector constants");
  Check(KI_RGBA_BLACK.a == 0.0f && KI_RGBA_50GREY.a == 1.0f, "colour constants");
  KiM4RotationZ(m, 90.0f);
  KiM4PointByMatrixMult(&q, m, &p);
  Check(q.y > 0.999999f && q.x < 1e-6f && q.x > -1e-6f, "rotation about z");
  KiColorGamma(&grey, 2.2f);
  Check(grey.r > 0.7296f && grey.r < 0.7298f, "gamma");
  Check(KiQuantize8bit(0, 0, 0, 1.0f, true) == 255 && KiQuantize16bit(0, 0, 0, KI_FLOAT_NAN, false) == 0,
        "quantisation");
  Check(fast_exp(0.0f) == 1.0f && KiIsFinite(KI_INFINITE) && !KiIsFinite(KI_FLOAT_POSITIVE_INFINITY),
        "scalars");
  return failures == 0 ? 0 : 1;
}
