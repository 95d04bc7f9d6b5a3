// Curves thinner than "min_pixel_width" pixels on the render camera's screen are widened to
// it, and the widened ends get the lost coverage back as opacity: "geo_opacity" falls by the
// ratio of the radii, so a strand covers the same fraction of a pixel on average while the
// samples find it far more reliably.
#include <cmath>
#include <cstdint>

#include "core/scheduler.h"
#include "core/strings.h"
#include "curves/curve_basis.h"
#include "curves/curves_node.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "math/vector.h"
#include "scene/array.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "scene/user_params.h"
#include "shapes/shape_common.h"
#include "trace/camera_record.h"

namespace kivrel {
namespace {

// The reasons to leave the curves as they are, in the order they are checked.
bool Applicable(const KtNode* node, const char* name) {
  const char* refusal = nullptr;
  const KtNode* camera = g_options ? g_options->camera : nullptr;
  if (CurvesValues(node)->mode == kCurveThick)
    refusal = "[curves] %s: pixel-width optimization requires ribbon mode curves; disabling optimization";
  else if (ShapeHead(node)->visibility == 0)
    refusal =
        "[curves] %s: pixel-width optimization is not compatible with instancing; disabling optimization";
  else if (!camera || !CameraRecordOf(camera))
    refusal = "[curves] %s: pixel-width optimization requires a camera; disabling optimization";
  else if (!CameraCanProject(camera))
    refusal =
        "[curves] %s: pixel-width optimization is not supported for current camera, disabling optimization";
  if (refusal) KiMsgWarning(refusal, name);
  return refusal == nullptr;
}

// The opacity values to scale: an existing varying FLOAT "geo_opacity" of the right count, or
// a new one of ones; null when an existing one cannot be used.
float* Opacities(KtNode* node, const char* name, uint32_t varying) {
  const KtUserParamEntry* e = NodeFindUserParam(node, ks::geo_opacity);
  if (!e) {
    KtArray* ones = ArrayAllocate(varying, 1, KI_TYPE_FLOAT, nullptr);
    if (!ones) return nullptr;
    for (uint32_t i = 0; i < varying; ++i) static_cast<float*>(ones->data)[i] = 1.0f;
    if (!NodeDeclareUserParam(node, ks::geo_opacity, "varying FLOAT") ||
        !NodeSetArrayValue(node, ks::geo_opacity, ones)) {
      KiArrayDestroy(ones);
      return nullptr;
    }
    const KtUserParamEntry* made = NodeFindUserParam(node, ks::geo_opacity);
    return made && made->value.ARRAY ? static_cast<float*>(made->value.ARRAY->data) : nullptr;
  }
  if (e->category != KI_USERDEF_VARYING) {
    KiMsgWarning(
        "[curves] %s: pixel-width optimization found an existing non-varying userdata %s; disabling "
        "optimization",
        name, "geo_opacity");
    return nullptr;
  }
  const KtArray* a = e->value.ARRAY;
  if (!a || !a->data || a->type != KI_TYPE_FLOAT) {
    KiMsgWarning(
        "[curves] %s: pixel-width optimization found existing userdata %s of the wrong type; disabling "
        "optimization",
        name, "geo_opacity");
    return nullptr;
  }
  if (a->nelements != varying) {
    KiMsgWarning(
        "[curves] %s: pixel-width optimization found existing userdata %s with the wrong number of values "
        "(found "
        "%d, expected %d); disabling optimization",
        name, "geo_opacity", int(a->nelements), int(varying));
    return nullptr;
  }
  KiMsgInfo("[curves] %s: pixel-width optimization found existing userdata %s; modifying in place", name,
            "geo_opacity");
  return static_cast<float*>(a->data);
}

uint32_t CurveCount(const KtArray* num_points, uint32_t c) {
  const auto* n = static_cast<const uint32_t*>(num_points->data);
  return num_points->nelements == 1 ? n[0] : n[c];
}

// One radius for every segment end, spread from the constant or per-curve values.
bool MakeVarying(KtNode* node, const char* name, Curves& c) {
  CurvesNodeData* v = CurvesValues(node);
  if (CurvesArrayCount(v->radius) == c.num_varying) return true;
  KiMsgInfo(
      "[curves] %s: pixel-width optimization requires varying radius specification; upgrading to varying",
      name);
  KtArray* spread = ArrayAllocate(c.num_varying, 1, KI_TYPE_FLOAT, nullptr);
  if (!spread) return false;
  auto* out = static_cast<float*>(spread->data);
  const auto* in = static_cast<const float*>(v->radius->data);
  for (uint32_t curve = 0, slot = 0; curve < c.num_curves; ++curve) {
    const uint32_t n = CurveCount(v->num_points, curve);
    if (n == 0) continue;
    const float r = in[curve * c.radius_curve_stride];
    for (uint32_t e = 0; e <= (n - 4) / c.segment_step + 1; ++e) out[slot++] = r;
  }
  if (!NodeSetArrayValue(node, KtString("radius"), spread)) {
    KiArrayDestroy(spread);
    return false;
  }
  c.radius = static_cast<float*>(v->radius->data);
  c.radius_point_stride = 1;
  c.radius_curve_stride = 0;
  return true;
}

// The size of one pixel across the curve at X, whose centre line runs along D there.
float PixelAcross(CameraProjection* projection, const KtPoint& x, const KtVector& d, uint32_t tid) {
  if (projection->linear_projection)
    return PixelWidthAtPoint(projection->to_camera, projection->from_camera, x);
  KtVector u, w;
  CameraProjectPoint(projection, &u, &w, x, tid);
  const KtVector across = Normalize(Cross(Cross(u, w), d));
  const float a = Dot(across, u), b = Dot(across, w);
  return a == 0 && b == 0 ? 0.0f : std::sqrt(a * a + b * b);
}

struct Widening {
  CameraProjection* projection;
  double half_width;  // in pixels
  uint32_t tid;
  float* radius;
  float* opacity;
  bool widened = false;

  void at(uint32_t slot, const KtPoint& x, const KtVector& d) {
    const float w = float(double(PixelAcross(projection, x, d, tid)) * half_width);
    if (!(w > radius[slot])) return;
    opacity[slot] *= radius[slot] / w;
    radius[slot] = w;
    widened = true;
  }
};

KtPoint P(const float* b, int j) { return {b[3 * j], b[3 * j + 1], b[3 * j + 2]}; }

// The record does not hold the node's arrays yet: it sees them through a copy.
void WidenEnds(const Curves& c, const CurvesNodeData* v, Widening* w) {
  Curves view = c;
  view.points = static_cast<float(*)[3]>(v->points->data);
  view.points_per_key = v->points->nelements;
  view.num_points = static_cast<uint32_t*>(v->num_points->data);
  uint32_t slot = 0;
  float b[12];
  for (uint32_t s = 0; s < c.num_segments; ++s) {
    const CurveSegment seg = SegmentOf(view, s);
    SegmentBezierPoints(view, seg, 0, b);
    w->at(slot++, P(b, 0), P(b, 1) - P(b, 0));
    if (seg.position + 1 == seg.count) w->at(slot++, P(b, 3), P(b, 3) - P(b, 2));
  }
}

}  // namespace

void CurvesPixelWidth(KtNode* node, Curves& record) {
  const char* name = NodeName(node);
  if (!Applicable(node, name)) return;
  float* opacity = Opacities(node, name, record.num_varying);
  if (!opacity || !MakeVarying(node, name, record)) return;
  CameraProjection projection;
  CameraProjectionInit(&projection, g_options->camera, node);
  const int worker = CurrentWorkerIndex();
  Widening w{&projection, double(CurvesValues(node)->min_pixel_width) * 0.5,
             uint32_t(worker < 0 ? 0 : worker), record.radius, opacity};
  WidenEnds(record, CurvesValues(node), &w);
  if (w.widened) ShapeHead(node)->flags &= uint16_t(~KI_SHAPE_FLAG_OPAQUE);
}

}  // namespace kivrel
