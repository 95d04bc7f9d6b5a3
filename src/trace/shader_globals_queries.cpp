// Queries on a shading context beyond its fields: the hit mesh primitive through the shape's
// mesh slots, space transforms, bounds, the point at another time and its screen motion, the
// stochastic opacity decision and the matte flag.
#include "ki/shader_globals_queries.h"

#include <cmath>

#include "context/render_context.h"
#include "ki/camera.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "scene/node_queries.h"
#include "scene/options.h"
#include "trace/camera_record.h"
#include "trace/hit_data.h"
#include "trace/object_rules.h"
#include "trace/shader_globals.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

// The mesh methods of the hit object, with hit data made and the key checked; null when the
// object is no mesh, or when a mesh of several keys is asked for a key it does not have (a mesh
// of one key ignores the key). The accelerator, which prepares the mesh data, is made unless
// the caller keeps no statistics and needs no preparation.
const KtShapeMethods* MeshFor(KtShaderGlobals* sg, int32_t key, bool prepare_without_stats) {
  KtNode* object = sg ? sg->object : nullptr;
  const KtShapeData* data = ShapeDataOf(object);
  const KtShapeMethods* m = ShapeMethodsOf(object);
  if (!data || !m || data->kind != KI_SHAPE_POLYMESH) return nullptr;
  const uint32_t keys = m->deformKeys ? m->deformKeys(object) : 1;
  if (keys > 1 && (key < -1 || key >= int64_t(keys))) return nullptr;
  if (!sg->hit_data) ShaderGlobalsEnsureHitData(sg);
  if (!sg->hit_data) return nullptr;
  if (!data->accel && (prepare_without_stats || sg->hit_data->stats_mode != 3))
    GetOrCreateAccel(object, sg->tid);
  return m;
}

// n × transpose(m): normals go through the transpose of the inverse of the points' matrix.
KtVector TransposedTransform(const KtMatrix m, const KtVector& n) {
  return {(n.x * m[0][0] + n.y * m[0][1]) + n.z * m[0][2], (n.x * m[1][0] + n.y * m[1][1]) + n.z * m[1][2],
          (n.x * m[2][0] + n.y * m[2][1]) + n.z * m[2][2]};
}

struct ObjectGeometry {
  KtPoint P;
  KtVector N, Ng, Ns;
};

KtVector Blend3(const KtVector v[3], float w, float bu, float bv) { return w * v[0] + bu * v[1] + bv * v[2]; }

// The shading normal of a bumped hit carried to another time: the unbumped normal's components
// along the key-0 frame, re-expressed in the frame at the requested time.
KtVector CarriedNormal(const KtVector frame[3], const KtVector frame0[3], const KtVector& nu) {
  return frame[0] * Dot(nu, frame0[0]) + frame[1] * Dot(nu, frame0[1]) + frame[2] * Dot(nu, frame0[2]);
}

// A mesh hit at another time, in object space; false when the triangle cannot be loaded.
bool MeshGeometryAtTime(KtShaderGlobals* sg, const KtShapeMethods* m, float time, bool normals,
                        ObjectGeometry* g) {
  KtPoint v[3];
  if (!m->triangleVertices(sg, -1, time, v)) return false;
  const uint32_t keys = m->deformKeys ? m->deformKeys(sg->object) : 1;
  const float bu = sg->bary_u, bv = sg->bary_v, w = 1 - bu - bv;
  g->P = keys < 2 ? sg->object_point : w * v[0] + bu * v[1] + bv * v[2];
  if (!normals) return true;
  KtPoint v0[3];
  if (!m->triangleVertices(sg, 0, time, v0)) return false;
  const KtVector e1 = v[1] - v[0], e2 = v[2] - v[0];
  const bool ccw = !g_options || g_options->CCW_points;
  g->Ng = ccw ? Cross(e1, e2) : Cross(e2, e1);
  KtVector n[3], n0[3];
  if (!m->triangleVertexNormals || !m->triangleVertexNormals(sg, -1, time, n) ||
      !m->triangleVertexNormals(sg, 0, time, n0)) {
    g->N = g->Ng;
    const KtVector frame[3] = {g->Ng, e2, e1};
    const KtVector frame0[3] = {sg->geo_normal, v0[2] - v0[0], v0[1] - v0[0]};
    g->Ns = sg->geo_normal == sg->normal_unbumped ? g->N : CarriedNormal(frame, frame0, sg->normal_unbumped);
    return true;
  }
  g->N = Blend3(n, w, bu, bv);
  g->Ns = sg->normal == sg->normal_unbumped ? g->N : CarriedNormal(n, n0, sg->normal_unbumped);
  return true;
}

ObjectPath HitPath(const KtShaderGlobals* sg) {
  const HitData* hd = sg->hit_data;
  if (hd && hd->hit_ref.node) return {hd->hit_ref.node, hd->hit_ref.parents, hd->hit_ref.depth};
  return {sg->object, nullptr, 0};
}

// Whether the camera record allows the perspective projection of its field of view.
bool ProjectsByFov(const CameraRecord* r) { return r && (r->kind == CameraKind::kPerspective || r->fov > 0); }

float InverseDepth(float w) { return std::fabs(w) <= 0.001f ? 999.99994f : 1 / std::fabs(w); }

// The point's position in the camera's screen window, or false when the camera cannot say.
bool ProjectToWindow(const KtNode* camera, const CameraRecord* r, KtShaderGlobals* sg, const KtPoint& p,
                     float time, KtPoint2* s) {
  KtMatrix w2c;
  KiWorldToCameraMatrix(camera, time, w2c);
  const KtPoint pc = TransformPoint(w2c, p);
  const KtCameraMethods* m = CameraMethodsOf(camera);
  if (m && !m->createRayLegacy) {
    if (!m->projectPoint || !m->projectPoint(camera, sg, &pc, s, CameraRelativeTime(camera, time)))
      return false;
  } else {
    if (!ProjectsByFov(r)) return false;
    const float k = InverseDepth(std::tan(r->fov * 0.008726646f) * pc.z);
    *s = {pc.x * k, pc.y * k};
  }
  const KtPoint2 lo = r->screen_window_min, hi = r->screen_window_max;
  const float aspect = g_options->aspect_ratio > 0 ? g_options->aspect_ratio : 1;
  s->x = 2 * (s->x - lo.x) / (hi.x - lo.x) - 1;
  s->y = (float(g_options->xres) / aspect / float(g_options->yres)) * (2 * (s->y - lo.y) / (hi.y - lo.y) - 1);
  return true;
}

KtPoint2 ProjectByScreenMatrix(const KtNode* camera, const KtPoint& p, float time) {
  KtMatrix m;
  KiWorldToScreenMatrix(camera, time, m);
  const KtPoint s = TransformPoint(m, p);
  const float k = InverseDepth(((p.x * m[0][3] + p.y * m[1][3]) + p.z * m[2][3]) + m[3][3]);
  return {s.x * k, s.y * k};
}

uint8_t g_motion_vector_warned = 0;

float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }  // NaN becomes 0
float Mean(const KtRGB& c) { return (c.r + c.g + c.b) / 3; }
bool IsBlack(const KtRGB& c) { return c.r == 0 && c.g == 0 && c.b == 0; }
float& Channel(KtRGB& c, int i) { return i == 0 ? c.r : (i == 1 ? c.g : c.b); }
float Channel(const KtRGB& c, int i) { return i == 0 ? c.r : (i == 1 ? c.g : c.b); }

// The chance of deciding a partial opacity all-or-nothing at the camera: rare where the
// composited alpha barely moves with it, so that the noise it adds stays below one step of
// 1/64 in alpha or in its square root.
float DecisionProbability(const KtShaderGlobals* sg, const KtRGB& op) {
  if (sg->depth > 0) return 1;
  const float a = Mean(sg->hit_data->opacity_in_front);
  if (a == 0) return 0;
  const float m = Mean(op);
  const auto alpha = [a](float x) { return Clamp01(a + (1 - a) * x); };
  const float A = alpha(m);
  float d = 0;
  for (const float s : {alpha(m + 0.04f), alpha(m - 0.04f)}) {
    d = std::fmax(d, std::fabs(std::sqrt(1 - A) - std::sqrt(1 - s)));
    d = std::fmax(d, std::fabs(std::sqrt(A) - std::sqrt(s)));
  }
  const float p = d > 0 ? (0.015625f / d) * (0.015625f / d) : 1;
  return p < 1 ? p : 1;  // a probability: u1 / p must stay in [0, 1)
}

// Draws with u < p and rescales u to a fresh uniform number on the side taken.
bool Draw(float* u, float p) {
  if (p <= *u) {
    *u = (*u - p) / (1 - p);
    return false;
  }
  *u /= p;
  return true;
}

// Replaces the partial opacity by black or white per visible channel, each with the expected
// value of its channel; the rescaled sample stays uniform for later decisions.
void Binarise(KtShaderGlobals* sg, const KtRGB& op, const KtRGB& T, float* u2) {
  int lo = -1, hi = -1, mid = -1;
  for (int i = 0; i < 3; ++i) {
    if (Channel(T, i) <= 0) continue;
    if (lo < 0 || Channel(op, i) < Channel(op, lo)) lo = i;
    if (hi < 0 || Channel(op, i) >= Channel(op, hi)) hi = i;
  }
  for (int i = 0; i < 3; ++i)
    if (Channel(T, i) > 0 && i != lo && i != hi) mid = i;
  if (mid < 0) mid = hi;
  const float q = (1 - Channel(op, hi)) + Channel(op, lo);
  if (*u2 < q) {
    *u2 /= q;
    const bool white = Draw(u2, Channel(op, lo) / q);
    sg->out_opacity = white ? KtRGB{1, 1, 1} : KtRGB{0, 0, 0};
    return;
  }
  *u2 = (*u2 - q) / (1 - q);
  KtRGB out = op;
  Channel(out, hi) = 1;
  Channel(out, lo) = 0;
  Channel(out, mid) = Draw(u2, (Channel(op, mid) - Channel(op, lo)) / (1 - q)) ? 1 : 0;
  sg->out_opacity = out;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE bool KiShaderGlobalsGetTriangle(KtShaderGlobals* sg, int32_t key, KtPoint p[3]) {
  const KtShapeMethods* m = MeshFor(sg, key, false);
  return m && m->triangleVertices && m->triangleVertices(sg, key, sg->time, p);
}

KI_VISIBLE bool KiShaderGlobalsGetVertexNormals(KtShaderGlobals* sg, int32_t key, KtVector n[3]) {
  if (sg && sg->hit_data && sg->hit_data->stats_mode == 3) return false;
  const KtShapeMethods* m = MeshFor(sg, key, true);
  return m && m->triangleVertexNormals && m->triangleVertexNormals(sg, key, sg->time, n);
}

KI_VISIBLE bool KiShaderGlobalsGetVertexUVs(KtShaderGlobals* sg, KtPoint2 uv[3]) {
  const KtShapeMethods* m = MeshFor(sg, -1, false);
  return m && m->triangleVertexUVs && m->triangleVertexUVs(sg, uv);
}

KI_VISIBLE uint32_t KiShaderGlobalsGetPolygon(KtShaderGlobals* sg, int32_t key, KtPoint* corners) {
  const KtShapeMethods* m = MeshFor(sg, key, false);
  return m && m->polygonCorners ? m->polygonCorners(sg, key, corners) : 0;
}

KI_VISIBLE KtVector KiShaderGlobalsTransformNormal(const KtShaderGlobals* sg, int32_t space, KtVector n) {
  if (!sg) return n;
  if (space == KI_SPACE_TO_WORLD) return TransposedTransform(sg->world_to_object, n);
  if (space == KI_SPACE_TO_OBJECT) return TransposedTransform(sg->object_to_world, n);
  return n;
}

KI_VISIBLE KtPoint KiShaderGlobalsTransformPoint(const KtShaderGlobals* sg, int32_t space, KtPoint p) {
  if (!sg) return p;
  if (space == KI_SPACE_TO_WORLD) return TransformPoint(sg->object_to_world, p);
  if (space == KI_SPACE_TO_OBJECT) return TransformPoint(sg->world_to_object, p);
  return p;
}

KI_VISIBLE KtVector KiShaderGlobalsTransformVector(const KtShaderGlobals* sg, int32_t space, KtVector v) {
  if (!sg) return v;
  if (space == KI_SPACE_TO_WORLD) return TransformVector(sg->object_to_world, v);
  if (space == KI_SPACE_TO_OBJECT) return TransformVector(sg->world_to_object, v);
  return v;
}

KI_VISIBLE KtBBox KiShaderGlobalsGetBBoxLocal(const KtShaderGlobals* sg) {
  const KtShapeData* data = sg ? ShapeDataOf(sg->object) : nullptr;
  return data ? data->local_bounds : kEmptyBBox;
}

KI_VISIBLE KtBBox KiShaderGlobalsGetBBoxWorld(const KtShaderGlobals* sg) {
  const KtBBox local = KiShaderGlobalsGetBBoxLocal(sg);
  if (IsEmpty(local)) return local;
  KtBBox world;
  BBoxTransform(&sg->object_to_world, &local, &world);
  return world;
}

KI_VISIBLE void KiShaderGlobalsGetPositionAtTime(KtShaderGlobals* sg, float time, KtPoint* P, KtVector* N,
                                                 KtVector* Ng, KtVector* Ns) {
  if (!sg) return;
  const bool normals = (N || Ng || Ns) && (!sg->hit_data || sg->hit_data->stats_mode != 3);
  // Without an object there is nothing to move: the point stands where it is.
  if (!sg->object) {
    if (P) *P = sg->point;
    if (normals && N) *N = sg->normal;
    if (normals && Ng) *Ng = sg->geo_normal;
    if (normals && Ns) *Ns = sg->normal_unbumped;
    return;
  }
  if (!sg->hit_data) ShaderGlobalsEnsureHitData(sg);
  ObjectGeometry g = {sg->object_point, TransposedTransform(sg->object_to_world, sg->normal),
                      TransposedTransform(sg->object_to_world, sg->geo_normal),
                      TransposedTransform(sg->object_to_world, sg->normal_unbumped)};
  const KtShapeMethods* mesh = MeshFor(sg, -1, false);
  if (mesh && mesh->triangleVertices && !MeshGeometryAtTime(sg, mesh, time, normals, &g)) return;
  const KtShapeMethods* shape = ShapeMethodsOf(sg->object);
  if (shape && shape->positionAtTime) {
    KtPoint moved;
    if (shape->positionAtTime(sg, time, &moved)) g.P = moved;
  }
  KtMatrix o2w, w2o;
  const ObjectPath path = HitPath(sg);
  ComposeObjectMatrixAtTime(&path, &o2w, &w2o, time);
  if (P) *P = TransformPoint(o2w, g.P);
  if (!normals) return;
  if (N) *N = TransposedTransform(w2o, g.N);
  if (Ng) *Ng = TransposedTransform(w2o, g.Ng);
  if (Ns) *Ns = TransposedTransform(w2o, g.Ns);
}

KI_VISIBLE KtPoint2 KiShaderGlobalsGetPixelMotionVector(KtShaderGlobals* sg, float time0, float time1) {
  const RenderContext* context = TheRenderContext();
  const KtNode* camera = g_options ? g_options->camera : nullptr;
  const CameraRecord* record = CameraRecordOf(camera);
  if (!sg || !context || !record || g_options->xres <= 0 || g_options->yres <= 0) return {0, 0};
  KtPoint p[2];
  KiShaderGlobalsGetPositionAtTime(sg, time0, &p[0], nullptr, nullptr, nullptr);
  KiShaderGlobalsGetPositionAtTime(sg, time1, &p[1], nullptr, nullptr, nullptr);
  const float times[2] = {time0, time1};
  KtPoint2 s[2];
  if (!ProjectToWindow(camera, record, sg, p[0], time0, &s[0]) ||
      !ProjectToWindow(camera, record, sg, p[1], time1, &s[1])) {
    if (!ProjectsByFov(record)) {
      if (!g_motion_vector_warned)
        KiMsgWarning("camera type does not support motion vectors: %s (%s)",
                     camera->getNodeEntry()->name.c_str(), KiNodeGetName(camera));
      g_motion_vector_warned = 1;
      return {0, 0};
    }
    for (int i = 0; i < 2; ++i) s[i] = ProjectByScreenMatrix(camera, p[i], times[i]);
  }
  // Outside an image render (free mode) the context has no image: the options' one stands in.
  const float width = float(context->xres > 0 ? context->xres : g_options->xres);
  const float height = float(context->yres > 0 ? context->yres : g_options->yres);
  return {(s[1].x - s[0].x) * width * 0.5f, (s[1].y - s[0].y) * height * 0.5f};
}

KI_VISIBLE bool KiShaderGlobalsApplyOpacity(KtShaderGlobals* sg, KtRGB opacity) {
  if (!sg) return false;
  const KtRGB op = {Clamp01(opacity.r), Clamp01(opacity.g), Clamp01(opacity.b)};
  sg->out_opacity = op;
  HitData* hd = sg->hit_data;
  if (!hd) return IsBlack(op);
  const KtRGB T = KtRGB{1, 1, 1} - hd->opacity_in_front;
  const bool hidden = IsBlack(T * op);
  if ((sg->ray_type & KI_RAY_SHADOW) || hidden) return hidden;
  if (op.r == 1 && op.g == 1 && op.b == 1) return false;
  EnsureOpacitySamples(hd);
  if (!Draw(&hd->opacity_samples[0], DecisionProbability(sg, op))) return false;
  Binarise(sg, op, T, &hd->opacity_samples[1]);
  return IsBlack(sg->out_opacity);
}

KI_VISIBLE bool KiShaderGlobalsIsObjectMatte(const KtShaderGlobals* sg) {
  if (!sg || !sg->hit_data || !sg->hit_data->hit_ref.node) return false;
  return EffectiveFlag(sg->hit_data->hit_ref, CommonParam::kMatte, KI_SHAPE_FLAG_MATTE);
}
