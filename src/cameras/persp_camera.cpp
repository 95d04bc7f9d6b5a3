// persp_camera: a pinhole, or a thin lens focused on a plane (or a sphere) at focus_distance,
// whose screen positions a linked shader may remap through uv_remap.
#include <cmath>
#include <new>

#include "cameras/camera_type.h"
#include "ki/memory.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"

namespace kivrel {
namespace {

enum Param { kFov, kPlaneDistance, kUvRemap = 8, kFlatFieldFocus };

struct PerspCameraData {
  uint8_t uv_remap_linked = 0;
  uint8_t flat_field_focus = 1;
  KtShaderGlobals remap_sg;  // the context that a linked uv_remap is evaluated on, copied per ray
  float xres = 0, yres = 0;
  float frame_aspect = 0;
  float half_pixel_u = 0, half_pixel_v = 0;
};

const PerspCameraData& DataOf(const KtNode* node) {
  return *static_cast<const PerspCameraData*>(KiCameraGetLocalData(node));
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, -1, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 60.0));
  KiNodeParamBool(params, -1, "plane_distance", true);
  DeclareLensParams(params, mds);
  KiNodeParamRGBA(params, -1, "uv_remap", 0, 0, 0, 0);
  KiNodeParamBool(params, -1, "flat_field_focus", true);
}

void Initialize(KtNode* node, void*) {
  if (CameraRecordOf(node)) return;
  void* block = KiMalloc(sizeof(PerspCameraData));
  if (!block) return;
  auto* data = new (block) PerspCameraData();
  ShaderGlobalsReset(&data->remap_sg);
  data->remap_sg.ray_type = KI_RAY_CAMERA;
  KiCameraInitialize(node, data);
  CameraRecord* r = CameraRecordOf(node);
  if (!r) {
    KiFree(block);
    return;
  }
  r->kind = CameraKind::kPerspective;
}

void Update(KtNode* node, void*) {
  KiCameraUpdate(node, CameraSlot(node, kPlaneDistance)->BOOL);
  auto* data = static_cast<PerspCameraData*>(KiCameraGetLocalData(node));
  if (!data) return;
  data->uv_remap_linked = ParamIsLinked(node, kUvRemap);
  data->flat_field_focus = CameraSlot(node, kFlatFieldFocus)->BOOL;
  data->xres = g_options ? float(g_options->xres) : 0;
  data->yres = g_options ? float(g_options->yres) : 0;
  const float aspect = g_options ? g_options->aspect_ratio : 0;
  const bool sized = data->xres > 0 && data->yres > 0 && aspect > 0;
  data->frame_aspect = sized ? (data->xres / data->yres) / aspect : 0;
  data->half_pixel_u = data->xres > 0 ? 0.5f / data->xres : 0;
  data->half_pixel_v = data->yres > 0 ? 0.5f / data->yres : 0;
}

void Finish(KtNode* node) {
  auto* data = static_cast<PerspCameraData*>(KiCameraGetLocalData(node));
  KiCameraDestroy(node);
  if (data) {
    data->~PerspCameraData();
    KiFree(data);
  }
}

// The image-plane point of the screen position, through the remapping shader when one is
// linked: the shader sees the pixel's texture coordinates and returns new ones in r and g.
KtPoint2 ImagePlane(const KtNode* node, const PerspCameraData& d, const KtCameraInput* in, float t,
                    uint32_t tid) {
  if (!d.uv_remap_linked) return {in->sx * t, in->sy * t};
  KtShaderGlobals sg = d.remap_sg;
  sg.tid = uint8_t(tid);
  sg.u = (in->sx + 1) / 2 + d.half_pixel_u;
  sg.v = (in->sy * d.frame_aspect + 1) / 2 + d.half_pixel_v;
  const KtRGBA uv = EvalParamValue<KI_TYPE_RGBA>(&sg, node, kUvRemap).RGBA;
  const float y_scale = d.frame_aspect != 0 ? 1 / d.frame_aspect : 0;
  return {(2 * uv.r - 1) * t, (2 * uv.g - 1) * y_scale * t};
}

// The derivatives of the pinhole direction normalize(x, y, -1); a lens moves the ray but
// keeps these, which describe the footprint at the focus.
void PinholeDerivatives(const KtCameraInput* in, float x, float y, float t, KtCameraOutput* out) {
  const float l2 = x * x + y * y + 1;
  const float inv_l3 = 1 / (l2 * std::sqrt(l2));
  const float ax = in->dsx * t * inv_l3, ay = in->dsy * t * inv_l3;
  out->dDdx = {ax * (l2 - x * x), ax * (-x * y), ax * x};
  out->dDdy = {ay * (-x * y), ay * (l2 - y * y), ay * y};
}

void CreateRay(const KtNode* node, const KtCameraInput* in, KtCameraOutput* out, uint32_t tid) {
  const PerspCameraData& d = DataOf(node);
  const float rt = in->relative_time;
  const float t = std::tan(CameraFloat(node, kFov, rt, 60) * kCameraPi / 360);
  const float aperture = CameraFloat(node, kApertureSize, rt, 0);
  const KtPoint2 p = ImagePlane(node, d, in, t, tid);
  const KtVector pinhole = Normalize(KtVector{p.x, p.y, -1});
  if (LensOpen(aperture)) {
    const KtPoint lens = LensPoint(node, in, aperture);
    const float f = CameraFloat(node, kFocusDistance, rt, 1);
    const KtVector focus = d.flat_field_focus ? KtVector{p.x * f, p.y * f, -f} : pinhole * f;
    out->origin = lens;
    out->dir = Normalize(focus - lens);
  } else {
    out->origin = {0, 0, 0};
    out->dir = pinhole;
  }
  if (!d.uv_remap_linked) PinholeDerivatives(in, p.x, p.y, t, out);
}

// Points behind the camera project too, mirrored through the centre, as callers expect.
bool ProjectPoint(const KtNode* node, const KtShaderGlobals*, const KtPoint* p, KtPoint2* screen,
                  float time) {
  const float t = std::tan(CameraFloat(node, kFov, time, 60) * kCameraPi / 360);
  const float a = std::fabs(t * p->z);
  const float g = a > 0.001f ? 1 / a : 999.99994f;
  *screen = {p->x * g, p->y * g};
  return true;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtCameraMethods kCamera = {nullptr, CreateRay, ProjectPoint};

}  // namespace

extern const KtNodeMethods kPerspCameraMethods;
const KtNodeMethods kPerspCameraMethods = {&kCommon, &kCamera};

}  // namespace kivrel
