// spherical_camera: a latitude-longitude panorama of the whole sphere; screen x spans the
// longitudes from -pi to pi, and the image's height the latitudes from -pi/2 to pi/2.
#include <cmath>

#include "cameras/camera_type.h"
#include "math/fast_math.h"

namespace kivrel {
namespace {

void Parameters(KtList*, KtMetaDataStore*) {}

void CreateRay(const KtNode*, const KtCameraInput* in, KtCameraOutput* out, uint32_t) {
  const float f = 1 / ScreenAspect();
  const float lambda = in->sx * kCameraPi, beta = in->sy * (kCameraPi / 2) * f;
  const float sl = std::sin(lambda), cl = std::cos(lambda), sb = std::sin(beta), cb = std::cos(beta);
  out->dir = {sl * cb, sb, -cl * cb};
  const float ax = kCameraPi * in->dsx * cb, ay = (kCameraPi / 2) * f * in->dsy;
  out->dDdx = {ax * cl, 0, ax * sl};
  out->dDdy = {ay * (-sl * sb), ay * cb, ay * (cl * sb)};
}

bool ProjectPoint(const KtNode*, const KtShaderGlobals*, const KtPoint* p, KtPoint2* screen, float) {
  const float f = 1 / ScreenAspect();
  const float len2 = p->x * p->x + p->y * p->y + p->z * p->z;
  const float inv = len2 > 0 ? 1 / std::sqrt(len2) : 1;
  *screen = {fast_atan2f(p->x * inv, -p->z * inv) / kCameraPi,
             fast_asinf(p->y * inv) / ((kCameraPi / 2) * f)};
  return true;
}

using Plain = PlainCamera<CameraKind::kSpherical, false>;
const KtCommonMethods kCommon = {Parameters, Plain::Initialize, Plain::Update, Plain::Finish};
const KtCameraMethods kCamera = {nullptr, CreateRay, ProjectPoint};

}  // namespace

extern const KtNodeMethods kSphericalCameraMethods;
const KtNodeMethods kSphericalCameraMethods = {&kCommon, &kCamera};

}  // namespace kivrel
