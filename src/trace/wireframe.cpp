// The edges of the hit primitive as shaders draw them: how far the point lies from the edges of
// its triangle or polygon in pixels, as an antialiased coverage, and the length of the longest
// edge in pixels of the render camera.
#include <cmath>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/strings.h"
#include "ki/camera.h"
#include "ki/shader_globals_queries.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "trace/camera_record.h"
#include "trace/shader_globals.h"
#include "trace/shading_point.h"

namespace kivrel {
namespace {

// The mesh queries give a context without hit data a record from the sample pool; it is made
// before the caller's mark on that pool, so that it outlives the call.
void HitDataBeforeMark(const KtShaderGlobals* sg) {
  if (!sg->hit_data) ShaderGlobalsEnsureHitData(const_cast<KtShaderGlobals*>(sg));
}

// The corners of the hit triangle or polygon in world space, in the thread's sample pool (a
// polygon may have thousands of corners); the caller holds a mark on the pool. 0 corners when
// the primitive has none or the pool cannot take them.
uint32_t WorldCorners(const KtShaderGlobals* sg, bool polygon, MemPool* pool, KtPoint** out) {
  // The queries may make the context's hit data and load its triangle.
  auto* query = const_cast<KtShaderGlobals*>(sg);
  const uint32_t n = polygon ? KiShaderGlobalsGetPolygon(query, -1, nullptr) : 3;
  auto* p = n ? static_cast<KtPoint*>(MemPoolAlloc(sizeof(KtPoint) * uint64_t(n), pool)) : nullptr;
  if (!p) return 0;
  const bool read =
      polygon ? KiShaderGlobalsGetPolygon(query, -1, p) == n : KiShaderGlobalsGetTriangle(query, -1, p);
  if (!read) return 0;
  for (uint32_t i = 0; i < n; ++i) p[i] = TransformPoint(sg->object_to_world, p[i]);
  *out = p;
  return n;
}

// The pixel footprint at the point: scene units per pixel along screen x and y, and the unit
// direction of the x footprint.
struct Footprint {
  float lx, ly;
  KtVector ux;
};

KtVector AcrossRay(const KtVector& v, const KtVector& d) { return v - Dot(v, d) * d; }

KtVector FootprintVector(const KtShaderGlobals* sg, const KtVector& ddir, const KtVector& dp) {
  if (ddir.x != 0 || ddir.y != 0 || ddir.z != 0) return ddir * float(sg->ray_length);
  return AcrossRay(dp, sg->ray_dir);
}

Footprint RasterFootprint(const KtShaderGlobals* sg) {
  const KtVector x = FootprintVector(sg, sg->ddir_dx, sg->dp_dx);
  const KtVector y = FootprintVector(sg, sg->ddir_dy, sg->dp_dy);
  return {Length(x), Length(y), Normalize(x)};
}

// Half the width and the softness of the line, and the value far from every edge.
struct LineShape {
  float hw, s, start;
};

float PolygonArea(const KtPoint* p, uint32_t n) {
  KtVector sum = {0, 0, 0};
  for (uint32_t i = 1; i + 1 < n; ++i) sum = sum + Cross(p[i] - p[0], p[i + 1] - p[0]);
  return 0.5f * Length(sum);
}

// A primitive smaller than a pixel covers only part of it, even far from its edges.
float SmallPrimitiveStart(const KtPoint* p, uint32_t n, const Footprint& f, float width) {
  const float a = PolygonArea(p, n) / (f.lx * f.ly);
  const float z = std::sqrt(a);
  if (!(z < 1)) return 1;
  const float over = std::fmax(z - width, 0.0f);
  const float c = over * over / a;
  return z <= 0.5f ? c : (2 - 2 * z) * c + (2 * z - 1);
}

LineShape ShapeOfLine(const KtPoint* p, uint32_t n, const Footprint& f, float width) {
  const int aa = g_options ? g_options->AA_samples : 1;
  if (aa > 1) {
    const float sharpen = std::fmin(g_options->texture_max_sharpen, float(aa));
    return {width * sharpen / 2, 0.5f / float(aa), 1};
  }
  if (aa < 0) width /= std::ldexp(1.0f, -aa);
  return {width / 2, 0.5f, SmallPrimitiveStart(p, n, f, width)};
}

// Widens the transition of edges that run across a grazing view.
struct Grazing {
  KtVector c;
  float k;
};

Grazing GrazingOf(const KtShaderGlobals* sg, bool raster) {
  if (!raster) return {{0, 0, 0}, 1};
  const KtVector x = Cross(sg->ray_dir, sg->geo_normal);
  const float k = (sg->ray_type & KI_RAY_CAMERA) ? 1 / (1 - Dot(x, x)) : 1;
  return {Normalize(x), k};
}

// The squared distance of the point from the edge p -> q in pixels.
float PixelDistance2(const KtShaderGlobals* sg, const Footprint& f, const KtPoint& p, const KtPoint& q) {
  const KtVector e = q - p;
  const KtVector across = AcrossRay(e, sg->ray_dir);
  const float a2 = Dot(across, across);
  const float g = a2 > 0 ? Dot(across, f.ux) * Dot(across, f.ux) / a2 : 0;
  const KtVector r = Cross(sg->point - q, e);
  return Dot(r, r) / (Dot(e, e) * (f.ly * f.ly * g + f.lx * f.lx * (1 - g)));
}

// How much of the pixel the edge leaves uncovered: 0 on the line, 1 beyond its soft border.
float EdgeFactor(float d2, const LineShape& line, float s) {
  const float inner = std::fmax(line.hw - s, 0.0f);
  if (d2 < inner * inner) return 0;
  const float outer = line.hw + s;
  if (!(d2 < outer * outer)) return 1;
  const float t = (std::sqrt(d2) - inner) / s;
  float w = 0.25f * (t - 3) * t * t + 1;
  if (s > line.hw) w *= line.hw / s;
  w = w > 0 ? (w < 1 ? w : 1) : 0;
  return 1 - w;
}

float Coverage(const KtShaderGlobals* sg, const KtPoint* p, uint32_t n, const Footprint& f,
               const LineShape& line, const Grazing& graze) {
  float value = line.start;
  for (uint32_t i = 0, prev = n - 1; i < n; prev = i++) {
    const KtVector e = p[i] - p[prev];
    const float e2 = Dot(e, e);
    if (e2 == 0) continue;
    float s = line.s;
    if (graze.k > 1) s *= std::sqrt(1 + Dot(graze.c, e) * Dot(graze.c, e) / e2 * (graze.k - 1));
    const float factor = EdgeFactor(PixelDistance2(sg, f, p[prev], p[i]), line, s);
    if (factor == 0) return 0;
    value *= factor;
    if (value < 0.0001f) return value;
  }
  return value;
}

// The angle one pixel spans, or 0 without a perspective render camera.
float PixelAngle(const KtNode* camera) {
  const CameraRecord* r = CameraRecordOf(camera);
  const RenderContext* context = TheRenderContext();
  if (!r || !(r->kind == CameraKind::kPerspective || r->fov > 0) || !context) return 0;
  // Outside an image render (free mode) the context has no image: the options' one stands in.
  const int32_t xres = context->xres > 0 ? context->xres : g_options->xres;
  if (xres <= 0) return 0;
  KtParamValue fov{};
  if (!NodeGetParamValue(camera, ks::fov, KI_TYPE_FLOAT, &fov)) fov.FLT = 0;
  return fov.FLT * 0.017453292f * (1.0f / float(xres));
}

// The longest edge, seen from the camera, over the angle of a pixel.
float LongestEdge(const KtShaderGlobals* sg, const KtNode* camera, KtPoint* p, uint32_t n, float angle) {
  KtMatrix w2c;
  KiWorldToCameraMatrix(camera, sg->time, w2c);
  for (uint32_t i = 0; i < n; ++i) p[i] = TransformPoint(w2c, p[i]);
  float longest = 0;
  for (uint32_t i = 0, prev = n - 1; i < n; prev = i++) {
    const float length = Length(p[i] - p[prev]) / Length(0.5f * (p[i] + p[prev]));
    longest = std::fmax(longest, length / angle);
  }
  return longest;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE float KiWireframe(const KtShaderGlobals* sg, float line_width, bool raster_space, int edge_type) {
  if (!sg || sg->diffuse_depth != 0 || edge_type < 0 || edge_type > 2) return 1;
  MemPool* pool = SamplePoolOf(sg->tid);
  if (!pool) return 1;
  HitDataBeforeMark(sg);
  MemPoolScope scope(pool);
  KtPoint* p = nullptr;
  const uint32_t n = WorldCorners(sg, edge_type != 0, pool, &p);
  if (n < 3) return 1;
  Footprint f;
  if (raster_space) {
    f = RasterFootprint(sg);
  } else {
    const float l = (Length(sg->dp_dx) + Length(sg->dp_dy)) / 2;
    f = {l, l, {0, 0, 0}};
    line_width /= l;
  }
  return Coverage(sg, p, n, f, ShapeOfLine(p, n, f, line_width), GrazingOf(sg, raster_space));
}

KI_VISIBLE float KiShaderGlobalsEdgeLength(const KtShaderGlobals* sg) {
  const KtNode* camera = g_options ? g_options->camera : nullptr;
  const float angle = sg ? PixelAngle(camera) : 0;
  MemPool* pool = sg ? SamplePoolOf(sg->tid) : nullptr;
  if (!(angle > 0) || !pool) return 1;
  HitDataBeforeMark(sg);
  MemPoolScope scope(pool);
  KtPoint* p = nullptr;
  const uint32_t n = WorldCorners(sg, true, pool, &p);
  return n < 3 ? 1 : LongestEdge(sg, camera, p, n, angle);
}
