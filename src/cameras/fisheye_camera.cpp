// fisheye_camera: an equidistant fisheye, whose angle from the view axis grows in proportion
// to the distance from the image centre up to half its fov at the rim of the unit circle.
// Outside the circle no ray leaves the camera; "autocrop" shrinks the screen so that the
// image's corners reach the rim.
#include <cmath>

#include "cameras/camera_type.h"
#include "math/fast_math.h"

namespace kivrel {
namespace {

enum Param { kFov, kAutocrop };

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, -1, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 90.0));
  KiNodeParamBool(params, -1, "autocrop", false);
  DeclareLensParams(params, mds);
}

// The screen's half diagonal, in units of its half width.
float HalfDiagonal() {
  const float a = ScreenAspect();
  return std::sqrt(a * a + 1);
}

// The derivatives of direction (sx s / r, sy s / r, -c) with theta = h r.
void Derivatives(float sx, float sy, float r, float theta, float h, float s, float c, float dsx, float dsy,
                 KtCameraOutput* out) {
  const float r3 = r * r * r;
  const float cross = sx * sy * (theta * c - s) / r3;
  out->dDdx = {dsx * ((sx * sx * theta * c + sy * sy * s) / r3), dsx * cross, dsx * (sx * s * h / r)};
  out->dDdy = {dsy * cross, dsy * ((sy * sy * theta * c + sx * sx * s) / r3), dsy * (sy * s * h / r)};
}

void CreateRay(const KtNode* node, const KtCameraInput* in, KtCameraOutput* out, uint32_t) {
  float sx = in->sx, sy = in->sy, dsx = in->dsx, dsy = in->dsy;
  if (CameraSlot(node, kAutocrop)->BOOL) {
    const float k = 1 / HalfDiagonal();
    sx *= k, sy *= k, dsx *= k, dsy *= k;
  }
  const float h = CameraFloat(node, kFov, in->relative_time, 90) * kCameraPi / 360;
  const float aperture = CameraFloat(node, kApertureSize, in->relative_time, 0);
  const float r = std::sqrt(sx * sx + sy * sy);
  const float theta = h * r;
  if (r > 0) {
    const float s = std::sin(theta), c = std::cos(theta);
    out->dir = {sx * s / r, sy * s / r, -c};
    // At the centre the closed form is 0/0; the caller's finite differences take over there.
    Derivatives(sx, sy, r, theta, h, s, c, dsx, dsy, out);
  }
  if (theta > h) {
    out->weight = 0;
    return;
  }
  if (LensOpen(aperture)) {
    const KtPoint lens = LensPoint(node, in, aperture);
    const float f = CameraFloat(node, kFocusDistance, in->relative_time, 1);
    out->origin = lens;
    out->dir = Normalize(out->dir * f - lens);
  }
}

bool ProjectPoint(const KtNode* node, const KtShaderGlobals*, const KtPoint* p, KtPoint2* screen,
                  float time) {
  const float len2 = p->x * p->x + p->y * p->y + p->z * p->z;
  const float inv = len2 > 0 ? 1 / std::sqrt(len2) : 1;
  const KtVector n = {p->x * inv, p->y * inv, p->z * inv};
  const float theta = fast_acosf(-n.z);
  const float s = std::sin(theta);
  const float h = CameraFloat(node, kFov, time, 90) * kCameraPi / 360;
  const float g = s != 0 ? theta / (h * s) : 0;
  *screen = {n.x * g, n.y * g};
  if (CameraSlot(node, kAutocrop)->BOOL) {
    const float k = HalfDiagonal();
    *screen = {screen->x * k, screen->y * k};
  }
  return true;
}

using Plain = PlainCamera<CameraKind::kFisheye, false>;
const KtCommonMethods kCommon = {Parameters, Plain::Initialize, Plain::Update, Plain::Finish};
const KtCameraMethods kCamera = {nullptr, CreateRay, ProjectPoint};

}  // namespace

extern const KtNodeMethods kFisheyeCameraMethods;
const KtNodeMethods kFisheyeCameraMethods = {&kCommon, &kCamera};

}  // namespace kivrel
