// How large one pixel of the render camera is at a point of a shape, for geometry that adapts
// its detail to the image. Cameras whose projection is a matrix answer in closed form; all
// others through a ray with derivatives at the point's screen position.
#include <cmath>
#include <cstring>
#include <numbers>

#include "context/render_context.h"
#include "ki/math.h"
#include "math/matrix.h"
#include "math/time_samples.h"
#include "scene/node_entry.h"
#include "scene/node_queries.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "trace/camera/camera_values.h"

namespace kivrel {
namespace {

// Measures a pixel's width in the shape's own object space. CameraProjectionInit must come first:
// it fixes one moment for shape and camera and stores the combined matrix, its inverse and the
// flag that picks the path. PixelFootprint then either compares two points half a pixel to each
// side, or fires a ray through the point and scales its derivatives by the distance. The ray path
// writes into the projection, so threads cannot share one.
constexpr float kDegreesToHalfRadians = std::numbers::pi_v<float> / 360;

bool MatrixProjection(const CameraRecord& r) {
  return r.kind == CameraKind::kPerspective || r.fov > 0 || r.kind == CameraKind::kOrthographic;
}

const KtArray* ShapeArray(const KtNode* shape, CommonParam which) {
  const KtNodeEntry* e = shape->getNodeEntry();
  const KtParamEntry* p = CommonParamEntry(e, int(which));
  return p && p->type == KI_TYPE_ARRAY ? ParamArray(shape, e, p) : nullptr;
}

// The shape's object-to-world matrix at t: its own first key, then the procedurals that made
// it, innermost first.
void ObjectToWorld(const KtNode* shape, float t, KtMatrix m) {
  KiM4Identity(m);
  if (!shape) return;
  const KtArray* own = ShapeArray(shape, CommonParam::kShapeMatrix);
  if (ArrayHolds(own, KI_TYPE_MATRIX)) std::memcpy(m, own->data, sizeof(KtMatrix));
  const ObjectMatrixHook local = TheObjectMatrixHook();
  for (const KtNode* p = shape->proc_owner; p && local; p = p->proc_owner) {
    KtMatrix pm, pinv, product;
    local(p, &pm, &pinv, t);
    // Points are row vectors, so the matrix applied first stands on the left: the shape's own,
    // then each owner outwards.
    KiM4Mult(product, m, pm);
    KiM4Copy(m, product);
  }
}

// The perspective rule of a legacy generator: the record's field of view stands for the
// camera's projection.
KtPoint2 LegacyScreen(const CameraRecord& r, const KtPoint& c) {
  // A field of view of 90 degrees gives tau 1, so the point (1, 0, -2) has g 0.5 and lands at x
  // 0.5.
  const float tau = std::tan(r.fov * kDegreesToHalfRadians);
  const float a = std::fabs(c.z * tau);
  // Near the camera plane the scale stops at about 1000 instead of dividing by almost zero.
  const float g = a <= 0.001f ? 999.99994f : 1 / a;
  return {c.x * g, c.y * g};
}

KtPoint2 ScreenOf(CameraProjection* proj, const KtPoint& c) {
  const CameraRecord* r = CameraRecordOf(proj->camera);
  const KtCameraMethods* m = CameraMethodsOf(proj->camera);
  KtPoint2 screen = {c.x, c.y};
  if (!m || !r) return screen;
  if (m->createRayLegacy && (r->kind == CameraKind::kPerspective || r->fov > 0)) return LegacyScreen(*r, c);
  if (m->projectPoint) m->projectPoint(proj->camera, nullptr, &c, &screen, proj->input.relative_time);
  return screen;
}

KtVector Add(const KtVector& a, const KtVector& b, float scale) {
  return {a.x + b.x * scale, a.y + b.y * scale, a.z + b.z * scale};
}

}  // namespace

// A legacy generator is judged by its record alone; others must project one test point, as
// projectPoint can still refuse.
bool CameraCanProject(const KtNode* camera) {
  const KtCameraMethods* m = CameraMethodsOf(camera);
  if (!m) return false;
  if (m->createRayLegacy) {
    const CameraRecord* r = CameraRecordOf(camera);
    return r && (r->kind == CameraKind::kPerspective || r->fov > 0);
  }
  if (!m->projectPoint) return false;
  const KtPoint ahead = {0, 0, 100};
  KtPoint2 screen;
  return m->projectPoint(camera, nullptr, &ahead, &screen, 0);
}

void CameraProjectionInit(CameraProjection* proj, const KtNode* camera, const KtNode* shape) {
  *proj = CameraProjection{};
  proj->camera = camera;
  proj->shape = shape;
  const CameraRecord* r = CameraRecordOf(camera);
  if (r) {
    const float xres = g_options && g_options->xres > 0 ? float(g_options->xres) : 1;
    const float aspect = g_options ? g_options->aspect_ratio : 1;
    // One pixel in screen units, from which FiniteDifferences takes its steps: a window from -1 to
    // 1 over 1000 pixels gives 0.002.
    proj->input.dsx = (r->screen_window_max.x - r->screen_window_min.x) / xres;
    proj->input.dsy = (r->screen_window_max.y - r->screen_window_min.y) * aspect / xres;
    proj->linear_projection = MatrixProjection(*r);
  }
  const KtArray* times = shape ? ShapeArray(shape, CommonParam::kDeformTimeSamples) : nullptr;
  const bool timed = ArrayHolds(times, KI_TYPE_FLOAT);
  const float t = timed ? static_cast<const float*>(times->data)[0] : 0;
  proj->input.relative_time =
      timed ? TimeToKeyFraction(t, times->nelements, static_cast<const float*>(times->data)) : 0;
  KtMatrix object_to_world, world_to;
  ObjectToWorld(shape, t, object_to_world);
  // On the linear path to_camera ends in screen space, not camera space, because PixelWidthAtPoint
  // needs the projection in the matrix.
  if (proj->linear_projection)
    KiWorldToScreenMatrix(camera, t, world_to);
  else
    KiWorldToCameraMatrix(camera, t, world_to);
  KiM4Mult(proj->to_camera, object_to_world, world_to);
  KiM4Invert(proj->to_camera, proj->from_camera);
}

void CameraProjectPoint(CameraProjection* proj, KtVector* dPdx, KtVector* dPdy, const KtPoint& p,
                        uint32_t tid) {
  const KtPoint c = TransformPoint(proj->to_camera, p);
  const KtPoint2 screen = ScreenOf(proj, c);
  proj->input.sx = screen.x;
  proj->input.sy = screen.y;
  // The output still holds the last point's ray. Unless it is cleared, old derivatives would pass
  // HasDerivatives, and the finite differences would be skipped for a generator that sets none.
  PresetCameraOutput(&proj->output);
  CameraRayWithDifferentials(proj->camera, &proj->input, &proj->output, tid);
  const KtCameraOutput& o = proj->output;
  const KtVector to_point = {c.x - o.origin.x, c.y - o.origin.y, c.z - o.origin.z};
  // At distance d a neighbouring ray is off by dO + d * dD: with dOdx zero, dDdx 0.002 long and d
  // 10, that is 0.02.
  const float d = std::sqrt(to_point.x * to_point.x + to_point.y * to_point.y + to_point.z * to_point.z);
  *dPdx = TransformVector(proj->from_camera, Add(o.dOdx, o.dDdx, d));
  *dPdy = TransformVector(proj->from_camera, Add(o.dOdy, o.dDdy, d));
}

float PixelFootprint(CameraProjection* proj, const KtPoint& p, uint32_t tid) {
  if (proj->linear_projection) return PixelWidthAtPoint(proj->to_camera, proj->from_camera, p);
  KtVector dx, dy;
  CameraProjectPoint(proj, &dx, &dy, p, tid);
  const float a = std::sqrt(dx.x * dx.x + dx.y * dx.y + dx.z * dx.z);
  const float b = std::sqrt(dy.x * dy.x + dy.y * dy.y + dy.z * dy.z);
  // The geometric mean of 0.02 and 0.08 is 0.04, but a zero on one axis would make it 0, so the
  // other axis answers alone.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::sqrt(a * b);
}

float PixelWidthAtPoint(const KtMatrix a, const KtMatrix b, const KtPoint& p) {
  double h[4];
  for (int j = 0; j < 4; ++j)
    h[j] = double(p.x) * a[0][j] + double(p.y) * a[1][j] + double(p.z) * a[2][j] + a[3][j];
  const RenderContext* context = TheRenderContext();
  const double inv_xres = context && context->inv_xres > 0   ? context->inv_xres
                          : g_options && g_options->xres > 0 ? 1.0 / g_options->xres
                                                             : 1.0;
  // x is not yet divided by h[3], so the step is multiplied by it. The ends lie 2 * delta apart,
  // one pixel of a screen from -1 to 1: 0.01 for h[3] = 5 and 1000 pixels.
  const double delta = h[3] * inv_xres;
  double ends[2][3];
  for (int e = 0; e < 2; ++e) {
    const double x = e ? h[0] + delta : h[0] - delta;
    for (int j = 0; j < 3; ++j) ends[e][j] = x * b[0][j] + h[1] * b[1][j] + h[2] * b[2][j] + h[3] * b[3][j];
  }
  // What h[1], h[2] and h[3] added is the same at both ends and cancels; doubles preserve the
  // small remainder.
  const double dx = ends[1][0] - ends[0][0], dy = ends[1][1] - ends[0][1], dz = ends[1][2] - ends[0][2];
  return float(std::sqrt(dx * dx + dy * dy + dz * dz));
}

}  // namespace kivrel
