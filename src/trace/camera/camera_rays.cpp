// Camera rays as the renderer asks for them: the type's generator, with derivatives by finite
// differences when the generator gives none, and the lens aperture that the cameras with
// depth of field sample.
#include <cmath>
#include <numbers>

#include "math/fast_math.h"
#include "trace/camera_record.h"

namespace kivrel {
namespace {

using Generator = void (*)(const KtNode*, const KtCameraInput*, KtCameraOutput*, uint32_t);

Generator GeneratorOf(const KtNode* camera) {
  const KtCameraMethods* m = CameraMethodsOf(camera);
  if (!m) return nullptr;
  return m->createRayLegacy ? m->createRayLegacy : m->createRay;
}

bool IsZero(const KtVector& v) { return v.x == 0 && v.y == 0 && v.z == 0; }

bool HasDerivatives(const KtCameraOutput& o) {
  return !IsZero(o.dOdx) || !IsZero(o.dOdy) || !IsZero(o.dDdx) || !IsZero(o.dDdy);
}

// A step of a thousandth of the screen step, scaled back up: the change over one step.
constexpr float kFraction = 1000;

KtVector Difference(const KtVector& moved, const KtVector& base) {
  return {(moved.x - base.x) * kFraction, (moved.y - base.y) * kFraction, (moved.z - base.z) * kFraction};
}

void FiniteDifferences(Generator generate, const KtNode* camera, const KtCameraInput& input,
                       KtCameraOutput* out, uint32_t tid) {
  KtCameraInput moved = input;
  KtCameraOutput second;
  moved.sx = input.sx + input.dsx / kFraction;
  PresetCameraOutput(&second);
  generate(camera, &moved, &second, tid);
  out->dOdx = Difference(second.origin, out->origin);
  out->dDdx = Difference(second.dir, out->dir);
  moved.sx = input.sx;
  moved.sy = input.sy + input.dsy / kFraction;
  PresetCameraOutput(&second);
  generate(camera, &moved, &second, tid);
  out->dOdy = Difference(second.origin, out->origin);
  out->dDdy = Difference(second.dir, out->dir);
}

// The concentric map of the square [-1, 1]^2 onto the unit disk, as a radius and an angle in
// half turns.
void ConcentricDisk(float a, float b, float* r, float* p) {
  if (a > -b) {
    if (a > b) {
      *r = a;
      *p = (b / a) / 4;
    } else {
      *r = b;
      *p = (2 - a / b) / 4;
    }
  } else if (b > a) {
    *r = -a;
    *p = (4 + b / a) / 4;
  } else {
    *r = -b;
    *p = b != 0 ? (6 - a / b) / 4 : 0;
  }
}

constexpr float kPi = std::numbers::pi_v<float>;

// Bends a disk point into a polygon of n blades: the angle is warped so that the points
// spread evenly along the straight edges, and the radius drawn in towards the middle of each
// blade. Curvature 1 keeps the circle.
KtPoint2 Blades(int n, float x0, float y0, float rotation, float curvature) {
  const float sector = 2 * kPi / float(n), half = kPi / float(n);
  const float c = std::tan(half) / half;
  const float theta = fast_atan2f(x0, y0) + kPi;
  const float k = std::floor(theta / sector);
  const float delta = std::fmod(theta, sector) - half;
  const float alpha =
      sector * k + curvature * delta + (1 - curvature) * fast_atanf(c * delta) + rotation * kPi / 180;
  const float cos_half = fast_sinpif(1 / float(n) + 0.5f);
  const float cos_delta = fast_sinpif((kPi / 2 + delta) / kPi);
  const float rho = std::sqrt(x0 * x0 + y0 * y0) * (curvature + (1 - curvature) * (cos_half + 1 - cos_delta));
  return {rho * fast_sinpif((kPi / 2 + alpha) / kPi), rho * fast_sinpif(alpha / kPi)};
}

}  // namespace

void PresetCameraOutput(KtCameraOutput* o) {
  *o = KtCameraOutput{};
  o->dir = {0, 0, -1};
  o->weight = 1;
}

void CameraRayWithDifferentials(const KtNode* camera, const KtCameraInput* input, KtCameraOutput* output,
                                uint32_t tid) {
  const Generator generate = GeneratorOf(camera);
  if (!generate) {
    output->weight = 0;
    return;
  }
  generate(camera, input, output, tid);
  if (!HasDerivatives(*output)) FiniteDifferences(generate, camera, *input, output, tid);
}

KtPoint2 SampleLensAperture(int blades, float u, float v, float size, float rotation, float curvature,
                            float aspect) {
  float r, p;
  ConcentricDisk(2 * u - 1, 2 * v - 1, &r, &p);
  const float x0 = r * fast_sinpif(p + 0.5f), y0 = r * fast_sinpif(p);
  if (blades < 3) return {x0 * -size, y0 * (-size * aspect)};
  const KtPoint2 q = Blades(blades, x0, y0, rotation, curvature);
  return {q.x * -size, q.y * (-size * aspect)};
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiCameraCreateRayDeprecated(const KtNode* node, const KtCameraInput* input,
                                            KtCameraOutput* output, uint32_t tid) {
  const KtCameraMethods* m = CameraMethodsOf(node);
  if (m && m->createRayLegacy)
    m->createRayLegacy(node, input, output, tid);
  else if (m && m->createRay)
    m->createRay(node, input, output, tid);
}

KI_END_DECLS
