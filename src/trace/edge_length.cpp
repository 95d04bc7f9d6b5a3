// The size of the hit polygon on the image: its longest edge in pixels of a perspective render
// camera, for shaders that scale their detail with it.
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

namespace kivrel {
namespace {

// The angle one pixel spans, or 0 without a perspective render camera.
float PixelAngle(const KtNode* camera) {
  const CameraRecord* r = CameraRecordOf(camera);
  const RenderContext* context = TheRenderContext();
  if (!r || !(r->kind == CameraKind::kPerspective || r->fov > 0) || !context || context->xres <= 0) return 0;
  KtParamValue fov{};
  if (!NodeGetParamValue(camera, ks::fov, KI_TYPE_FLOAT, &fov)) fov.FLT = 0;
  return fov.FLT * 0.017453292f * (1.0f / float(context->xres));
}

// The longest edge, seen from the camera, over the angle of a pixel.
float LongestEdge(const KtShaderGlobals* sg, const KtNode* camera, KtPoint* p, uint32_t n, float angle) {
  KtMatrix w2c;
  KiWorldToCameraMatrix(camera, sg->time, w2c);
  for (uint32_t i = 0; i < n; ++i) p[i] = TransformPoint(w2c, TransformPoint(sg->object_to_world, p[i]));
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

KI_VISIBLE float KiShaderGlobalsEdgeLength(const KtShaderGlobals* sg) {
  const KtNode* camera = g_options ? g_options->camera : nullptr;
  const float angle = sg ? PixelAngle(camera) : 0;
  if (!(angle > 0)) return 1;
  // The polygon query may make the context's hit data and load its triangle.
  auto* query = const_cast<KtShaderGlobals*>(sg);
  const uint32_t n = KiShaderGlobalsGetPolygon(query, -1, nullptr);
  MemPool* pool = SamplePoolOf(sg->tid);
  if (n < 3 || !pool) return 1;
  // A polygon may have thousands of corners: they go to the scratch pool, not the stack.
  MemPoolScope scope(pool);
  auto* p = static_cast<KtPoint*>(MemPoolAlloc(sizeof(KtPoint) * uint64_t(n), pool));
  if (!p || KiShaderGlobalsGetPolygon(query, -1, p) != n) return 1;
  return LongestEdge(sg, camera, p, n, angle);
}
