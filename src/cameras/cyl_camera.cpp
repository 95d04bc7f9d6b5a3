// cyl_camera: a panorama over horizontal_fov around the camera's y axis. Projective, equal
// steps of screen y are equal steps of height on the unit cylinder; otherwise they are equal
// steps of elevation angle, up to half of vertical_fov.
#include <cmath>

#include "cameras/camera_type.h"
#include "core/strings.h"
#include "math/fast_math.h"
#include "scene/metadata_store.h"

namespace kivrel {
namespace {

// These are positions in the parameter list, so their order must match the order of declaration in
// Parameters.
enum Param { kHorizontalFov, kVerticalFov, kProjective };

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, -1, "horizontal_fov", KiArray(1, 1, KI_TYPE_FLOAT, 60.0));
  KiNodeParamArray(params, -1, "vertical_fov", KiArray(1, 1, KI_TYPE_FLOAT, 90.0));
  KiNodeParamBool(params, -1, "projective", true);
  MetaDataSetStr(mds, KtString("horizontal_fov"), ks::_synonym, ks::fov);
}

struct HalfAngles {
  float h, v;
};

// Turns full angles in degrees into half angles in radians, hence the division by 360: a
// horizontal_fov of 60 becomes 0.524. The fallbacks repeat the declared defaults.
HalfAngles HalfAnglesAt(const KtNode* node, float relative_time) {
  return {CameraFloat(node, kHorizontalFov, relative_time, 60) * kCameraPi / 360,
          CameraFloat(node, kVerticalFov, relative_time, 90) * kCameraPi / 360};
}

// Normalises the cylinder point (sp, y, -cp), whose length l is sqrt(1 + y²). The derivatives are
// those of the normalised direction: a step in phi shrinks by 1 / l, a step in height by 1 / l³.
void Projective(const KtCameraInput* in, HalfAngles a, float f, KtCameraOutput* out) {
  const float phi = in->sx * a.h;
  const float sp = std::sin(phi), cp = std::cos(phi);
  // f rescales sy so that the top edge of the screen lands on tan(a.v). With an aspect of 0.5 and
  // a vertical_fov of 90, sy = 0.5 gives a height of 1, which is 45 degrees up.
  const float k = f * std::tan(a.v);
  const float y = in->sy * k;
  const float l = std::sqrt(sp * sp + y * y + cp * cp);
  out->dir = {sp / l, y / l, -cp / l};
  const float ax = a.h * in->dsx / l, ay = k * in->dsy / (l * l * l);
  out->dDdx = {ax * cp, 0, ax * sp};
  out->dDdy = {ay * (-sp * y), ay, ay * (cp * y)};
}

// Here the direction has unit length by construction. The horizontal derivative carries cv because
// circles of equal elevation shrink towards the poles.
void Angular(const KtCameraInput* in, HalfAngles a, float f, KtCameraOutput* out) {
  const float phi = in->sx * a.h, v = in->sy * a.v * f;
  const float sp = std::sin(phi), cp = std::cos(phi), sv = std::sin(v), cv = std::cos(v);
  out->dir = {sp * cv, sv, -cp * cv};
  const float ax = a.h * in->dsx * cv, ay = a.v * f * in->dsy;
  out->dDdx = {ax * cp, 0, ax * sp};
  out->dDdy = {ay * (-sp * sv), ay * cv, ay * (cp * sv)};
}

// Writes only the direction and its two derivatives; the origin and the weight in out keep the
// values they came with.
void CreateRay(const KtNode* node, const KtCameraInput* in, KtCameraOutput* out, uint32_t) {
  const HalfAngles a = HalfAnglesAt(node, in->relative_time);
  const float f = 1 / ScreenAspect();
  if (CameraSlot(node, kProjective)->BOOL)
    Projective(in, a, f, out);
  else
    Angular(in, a, f, out);
}

// Inverts CreateRay, so both must change together. It returns true for points outside the view as
// well: with a horizontal_fov of 60, the point (1, 0, -1) lies at 45 degrees and gets screen x =
// 1.5.
bool ProjectPoint(const KtNode* node, const KtShaderGlobals*, const KtPoint* p, KtPoint2* screen,
                  float time) {
  const HalfAngles a = HalfAnglesAt(node, time);
  const float f = 1 / ScreenAspect();
  if (CameraSlot(node, kProjective)->BOOL) {
    const float radius = std::sqrt(p->x * p->x + p->z * p->z);
    *screen = {fast_atan2f(p->x, -p->z) / a.h, p->y / (radius * std::tan(a.v) * f)};
    return true;
  }
  // The arcsine needs the sine of the elevation, so the point is scaled to unit length first; the
  // fallback of 1 avoids dividing by zero for a point at the camera.
  const float len2 = p->x * p->x + p->y * p->y + p->z * p->z;
  const float inv = len2 > 0 ? 1 / std::sqrt(len2) : 1;
  *screen = {fast_atan2f(p->x * inv, -p->z * inv) / a.h, fast_asinf(p->y * inv) / (a.v * f)};
  return true;
}

using Plain = PlainCamera<CameraKind::kCylindrical, false>;
const KtCommonMethods kCommon = {Parameters, Plain::Initialize, Plain::Update, Plain::Finish};
const KtCameraMethods kCamera = {nullptr, CreateRay, ProjectPoint};

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives the
// table external linkage so that other source files can refer to it.
extern const KtNodeMethods kCylCameraMethods;
const KtNodeMethods kCylCameraMethods = {&kCommon, &kCamera};

}  // namespace kivrel
