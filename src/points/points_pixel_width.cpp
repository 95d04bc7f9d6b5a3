// The pixel-width optimisation of disk points: a disk narrower on screen than "min_pixel_width"
// pixels is widened to that width and made as much more transparent as it grew in area, so
// that far particles keep their coverage without aliasing into sparse dots.
#include "core/scheduler.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "points/points_internal.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/user_params.h"
#include "trace/camera_record.h"

namespace kivrel {
namespace {

const char* const kGeoOpacity = "geo_opacity";

// Why the optimisation cannot run, or null when it can.
const char* Refusal(const PointsValues* v) {
  if (v->radius->nkeys >= 2)
    return "[points] %s: pixel-width optimization is not compatible with motion blurred radius; "
           "disabling optimization";
  if (v->head.visibility == 0)
    return "[points] %s: pixel-width optimization is not compatible with instancing; disabling optimization";
  const KtNode* camera = g_options ? g_options->camera : nullptr;
  if (!camera || !CameraRecordOf(camera))
    return "[points] %s: pixel-width optimization requires a camera; disabling optimization";
  if (!CameraCanProject(camera))
    return "[points] %s: pixel-width optimization is not supported for current camera; disabling "
           "optimization";
  return nullptr;
}

// The opacity values to lower: a new "geo_opacity" of ones, or an existing one that fits.
float* GeoOpacity(KtNode* node, uint32_t n) {
  const char* name = NodeName(node);
  const KtString key(kGeoOpacity);
  const KtUserParamEntry* e = NodeFindUserParam(node, key);
  if (!e) {
    KtArray* ones = KiArrayAllocate(n, 1, KI_TYPE_FLOAT);
    if (!ones) return nullptr;
    for (uint32_t i = 0; i < n; ++i) static_cast<float*>(ones->data)[i] = 1.0f;
    if (!NodeDeclareUserParam(node, key, "uniform FLOAT") || !NodeSetArrayValue(node, key, ones)) {
      KiArrayDestroy(ones);
      return nullptr;
    }
    return static_cast<float*>(ones->data);
  }
  const KtArray* a = e->value.ARRAY;
  if (e->category != KI_USERDEF_UNIFORM) {
    KiMsgWarning(
        "[points] %s: pixel-width optimization found an existing non-uniform userdata %s; "
        "disabling optimization",
        name, kGeoOpacity);
  } else if (!a || !a->data || a->type != KI_TYPE_FLOAT) {
    KiMsgWarning(
        "[points] %s: pixel-width optimization found existing userdata %s of the wrong type; "
        "disabling optimization",
        name, kGeoOpacity);
  } else if (a->nelements != n) {
    KiMsgWarning(
        "[points] %s: pixel-width optimization found existing userdata %s with the wrong number of "
        "values (found %d, expected %d); disabling optimization",
        name, kGeoOpacity, int(a->nelements), int(n));
  } else {
    KiMsgInfo("[points] %s: pixel-width optimization found existing userdata %s; modifying in place", name,
              kGeoOpacity);
    return static_cast<float*>(a->data);
  }
  return nullptr;
}

// One radius for every point becomes a radius per point, each of which may then grow.
bool RadiusPerPoint(KtNode* node, PointsValues* v) {
  const uint32_t n = v->points->nelements;
  if (v->radius->nelements == n) return true;
  KiMsgInfo(
      "[points] %s: pixel-width optimization requires uniform radius specification; upgrading to uniform",
      NodeName(node));
  KtArray* fresh = KiArrayAllocate(n, 1, KI_TYPE_FLOAT);
  if (!fresh) return false;
  const float r = static_cast<const float*>(v->radius->data)[0];
  for (uint32_t i = 0; i < n; ++i) static_cast<float*>(fresh->data)[i] = r;
  ParamReleaseArray(v->radius);
  v->radius = fresh;
  return true;
}

}  // namespace

void PointsPixelWidth(KtNode* node) {
  PointsValues* v = PointsValuesOf(node);
  if (const char* refusal = Refusal(v)) {
    KiMsgWarning(refusal, NodeName(node));
    return;
  }
  const uint32_t n = v->points->nelements;
  float* opacity = GeoOpacity(node, n);
  if (!opacity || !RadiusPerPoint(node, v)) return;
  CameraProjection projection;
  CameraProjectionInit(&projection, g_options->camera, node);
  const int worker = CurrentWorkerIndex();
  const uint32_t tid = worker >= 0 ? uint32_t(worker) : 0;
  const double half_width = double(v->min_pixel_width) * 0.5;
  float* radius = static_cast<float*>(v->radius->data);
  bool widened = false;
  for (uint32_t i = 0; i < n; ++i) {
    const float m = float(double(PixelFootprint(&projection, PointAt(v->points, i, 0), tid)) * half_width);
    if (!(m > radius[i])) continue;
    const float ratio = radius[i] / m;
    opacity[i] *= ratio * ratio;
    radius[i] = m;
    widened = true;
  }
  if (widened) v->head.flags &= uint16_t(~KI_SHAPE_FLAG_OPAQUE);
}

}  // namespace kivrel
