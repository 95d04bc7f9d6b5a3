// A camera's matrices at a time, its screen projection, and the shutter of the options'
// camera. Matrices are blended element by element between neighbouring motion keys, as every
// motion-blurred matrix of the renderer is.
#include <cmath>
#include <cstring>
#include <numbers>

#include "context/render_context.h"
#include "core/strings.h"
#include "ki/math.h"
#include "math/time_samples.h"
#include "scene/options.h"
#include "trace/camera/camera_values.h"

namespace kivrel {
namespace {

// Half of pi/180, so a full field of view in degrees becomes half its angle in radians: 90 gives
// pi/4, whose tangent is 1.
constexpr float kDegreesToHalfRadians = std::numbers::pi_v<float> / 360;

void Identity(KtMatrix out) { KiM4Identity(out); }

// The field of view of a perspective projection, or 0 for an orthographic one.
float ProjectionFov(const KtNode* node, const CameraRecord& r, float time) {
  // Other kinds answer from their record; a negative value counts as 0, which the caller takes as
  // orthographic.
  if (r.kind != CameraKind::kPerspective) return r.fov > 0 ? r.fov : 0;
  const KtParamEntry* p = NodeEntryFindParam(node->getNodeEntry(), ks::fov);
  if (!p) return 0;
  if (p->type == KI_TYPE_FLOAT) return CameraSlot(node, p->index)->FLT;
  const KtArray* a = p->type == KI_TYPE_ARRAY ? CameraSlot(node, p->index)->ARRAY : nullptr;
  // The time matters only when the field of view has several keys; a single one is read at 0.
  const float at = a && a->nkeys > 1 ? CameraRelativeTime(node, time) : 0;
  return FloatAt(a, at, 0);
}

// The screen window reduced to what both projections need: a scale and a centre per axis, and the
// clip range.
struct ScreenWindow {
  float sx, sy;  // NDC units per screen unit
  float cx, cy;  // the window centre, in screen units (y before the aspect factor)
  float aspect;
  float near_clip, far_clip;
};

ScreenWindow WindowOf(const KtNode* node) {
  const KtPoint2 lo = CameraParamValue(node, CameraParam::kScreenWindowMin).PNT2;
  const KtPoint2 hi = CameraParamValue(node, CameraParam::kScreenWindowMax).PNT2;
  ScreenWindow w;
  w.aspect = ScreenAspect();
  // A window from -1 to 1 gives a scale of 1. In y the aspect shrinks the visible extent: at
  // 0.5625 the scale is about 1.78, so y = 0.5625 lands on 1.
  w.sx = 2 / (hi.x - lo.x);
  w.sy = 2 / ((hi.y - lo.y) * w.aspect);
  w.cx = (lo.x + hi.x) / 2;
  w.cy = (lo.y + hi.y) / 2;
  w.near_clip = CameraParamValue(node, CameraParam::kNearClip).FLT;
  w.far_clip = CameraParamValue(node, CameraParam::kFarClip).FLT;
  return w;
}

void PerspectiveProjection(const ScreenWindow& w, float fov, KtMatrix p) {
  const float c = 1 / std::tan(fov * kDegreesToHalfRadians);
  const float n = w.near_clip, f = w.far_clip;
  // Laid out for row vectors, so w becomes -z and the third row shifts the window centre in
  // proportion to depth, leaving a constant shift after the divide. Depth runs from 0 at the near
  // plane to 1 at the far one: with near 1 and far 101, z = -101 gives 102.01 - 1.01 = 101, over w
  // = 101.
  const KtMatrix m = {{c * w.sx, 0, 0, 0},
                      {0, c * w.sy, 0, 0},
                      {w.sx * w.cx, w.sy * w.aspect * w.cy, -f / (f - n), -1},
                      {0, 0, -n * f / (f - n), 0}};
  std::memcpy(p, m, sizeof m);
}

// The window centre is subtracted here as the perspective divide subtracts it above, so the
// centre of any window lands on (0, 0), where the camera's rays put it.
void OrthographicProjection(const ScreenWindow& w, KtMatrix p) {
  const float n = w.near_clip, f = w.far_clip;
  // Here w stays 1, so depth is linear: z = -n gives 0 and z = -f gives 1.
  const KtMatrix m = {{w.sx, 0, 0, 0},
                      {0, w.sy, 0, 0},
                      {0, 0, -1 / (f - n), 0},
                      {-w.sx * w.cx, -w.sy * w.aspect * w.cy, -n / (f - n), 1}};
  std::memcpy(p, m, sizeof m);
}

// Null without options, without a camera, or when the node set there is not a camera.
const KtNode* OptionsCamera() {
  KtNode* camera = g_options ? g_options->camera : nullptr;
  const KtNodeEntry* e = camera ? camera->getNodeEntry() : nullptr;
  return e && e->type == KI_NODE_CAMERA ? camera : nullptr;
}

}  // namespace

float ScreenAspect() {
  const RenderContext* c = TheRenderContext();
  const float aspect = g_options ? g_options->aspect_ratio : 1;
  // A render context with a resolution takes precedence; otherwise the options' height over width
  // is used, 1080 / 1920 = 0.5625, and without a width there the plain aspect ratio.
  if (c && c->xres > 0) return c->pixel_aspect * aspect;
  if (g_options && g_options->xres > 0) return float(g_options->yres) / float(g_options->xres) * aspect;
  return aspect;
}

float CameraRelativeTime(const KtNode* node, float time) {
  const KtArray* s = CameraParamValue(node, CameraParam::kTimeSamples).ARRAY;
  // Without a float array of time samples, every time maps to the first key.
  if (!ArrayHolds(s, KI_TYPE_FLOAT)) return 0;
  return TimeToKeyFraction(time, s->nelements, static_cast<const float*>(s->data));
}

void CameraToWorldAt(const CameraRecord& r, const KtNode* node, float time, KtMatrix out) {
  CameraToWorldAtFraction(r, r.key_count > 1 ? CameraRelativeTime(node, time) : 0, out);
}

void CameraToWorldAtFraction(const CameraRecord& r, float f, KtMatrix out) {
  if (r.key_count == 0 || !r.matrices) return Identity(out);
  if (r.key_count == 1 || f <= 0) return KiM4Copy(out, r.matrices[0]);
  // The ends are clamped before the interval lookup, so f is strictly between 0 and 1 below and
  // the key after the found one exists.
  if (f >= 1) return KiM4Copy(out, r.matrices[r.key_count - 1]);
  const KeyInterval k = KeyIntervalAt(f, r.key_count - 1u);
  KiM4Lerp(out, r.matrices[k.index], r.matrices[k.index + 1], k.fraction);
}

float CameraDepthAtTime(const KtNode* camera, const KtPoint& p, float time) {
  const CameraRecord* r = CameraRecordOf(camera);
  if (!r) return -p.z;
  KtMatrix m;
  CameraToWorldAt(*r, camera, time, m);
  // Row 3 of the matrix is the camera's position and row 2 its z axis. The camera looks down -z,
  // hence the sign: from the origin, unrotated, a point at z = -5 has depth 5. Projecting on the
  // axis replaces an inversion and relies on unit, perpendicular axes.
  const KtVector d = {p.x - m[3][0], p.y - m[3][1], p.z - m[3][2]};
  return -(d.x * m[2][0] + d.y * m[2][1] + d.z * m[2][2]);
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiCameraToWorldMatrix(const KtNode* node, float time, KtMatrix out) {
  const CameraRecord* r = CameraRecordOf(node);
  if (!r) return Identity(out);
  CameraToWorldAt(*r, node, time, out);
}

KI_VISIBLE void KiWorldToCameraMatrix(const KtNode* node, float time, KtMatrix out) {
  KtMatrix m;
  // The blended matrix is inverted, not the keys, so this undoes exactly what
  // KiCameraToWorldMatrix gives for the same time.
  KiCameraToWorldMatrix(node, time, m);
  KiM4Invert(m, out);
}

KI_VISIBLE void KiWorldToScreenMatrix(const KtNode* node, float time, KtMatrix out) {
  const CameraRecord* r = CameraRecordOf(node);
  if (!r) return Identity(out);
  KtMatrix to_camera, projection;
  KiWorldToCameraMatrix(node, time, to_camera);
  const ScreenWindow w = WindowOf(node);
  const float fov = ProjectionFov(node, *r, time);
  // A camera of another kind is projected in perspective too when its record holds a positive
  // field of view.
  if (fov > 0 || r->kind == CameraKind::kPerspective)
    PerspectiveProjection(w, fov, projection);
  else
    OrthographicProjection(w, projection);
  // Row vectors meet the camera matrix first, then the projection. The result is homogeneous: the
  // caller divides by w.
  KiM4Mult(out, to_camera, projection);
}

KI_VISIBLE float KiCameraGetShutterStart(void) {
  const KtNode* camera = OptionsCamera();
  return camera ? CameraParamValue(camera, CameraParam::kShutterStart).FLT : 0;
}

KI_VISIBLE float KiCameraGetShutterEnd(void) {
  const KtNode* camera = OptionsCamera();
  if (!camera) return 0;
  const float start = CameraParamValue(camera, CameraParam::kShutterStart).FLT;
  const float end = CameraParamValue(camera, CameraParam::kShutterEnd).FLT;
  // An empty or reversed interval, or ignored motion blur, collapses to the start: 0.5 to 0.25
  // returns 0.5. A camera was found, so g_options is not null here.
  return start >= end || g_options->ignore_motion_blur ? start : end;
}

KI_END_DECLS
