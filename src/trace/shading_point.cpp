// Shading points of hits: the context filled from the ray, the hit entry and the hit shape's
// methods, the lights that may reach the point, and the shaders run on it.
#include "trace/shading_point.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/msg.h"
#include "math/simd.h"
#include "math/vector.h"
#include "sampling/hashes.h"
#include "scene/node.h"
#include "scene/node_queries.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/light_record.h"
#include "trace/light_tree.h"
#include "trace/object_rules.h"
#include "trace/shader_calls.h"
#include "trace/shader_globals.h"
#include "trace/shape_record.h"

namespace kivrel {
namespace {

KtVector Normalized(const KtVector& v) {
  const float len = KiV3Length(v);
  return len > 0 ? KtVector{v.x / len, v.y / len, v.z / len} : v;
}

KtVector Scaled(const KtVector& v, float s) { return {v.x * s, v.y * s, v.z * s}; }
KtVector Minus(const KtVector& a, const KtVector& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
KtVector Plus(const KtVector& a, const KtVector& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
KtVector Negated(const KtVector& v) { return {-v.x, -v.y, -v.z}; }

// Mesh hit coordinates are clamped into the triangle.
void ClampToTriangle(HitEntry* hit) {
  float u = hit->u < 0 ? 0 : hit->u;
  float v = hit->v < 0 ? 0 : hit->v;
  if (u + v > 1) {
    if (v > u + 1) {
      u = 0, v = 1;
    } else if (v < u - 1) {
      u = 1, v = 0;
    } else {
      const float d = u - v;
      u = (d + 1) / 2;
      v = (1 - d) / 2;
    }
  }
  hit->u = u;
  hit->v = v;
}

uint8_t KindOf(const KtNode* node) {
  const KtShapeData* data = ShapeDataOf(node);
  return data ? data->kind : uint8_t(KI_SHAPE_NONE);
}

bool OwnInvertNormals(const KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  return e && e->type == KI_NODE_SHAPE && e->struct_size && ShapeFlag(node, KI_SHAPE_FLAG_INVERT_NORMALS);
}

void CopyHit(KtShaderGlobals* sg, const HitEntry* hit) {
  sg->object = hit->robj.node;
  sg->parent_object = hit->robj.depth ? hit->robj.parents[hit->robj.depth - 1] : nullptr;
  sg->prim_id = hit->prim;
  sg->bary_u = hit->u;
  sg->bary_v = hit->v;
}

// A kept record is reused; otherwise one comes from the thread's sample pool. The hit's
// parent array is shared with the context from now on.
void HitDataForHit(KtShaderGlobals* sg, HitEntry* hit, HitData* kept, MemPool* pool) {
  HitData* hd = kept ? kept : pool ? static_cast<HitData*>(MemPoolAlloc(sizeof(HitData), pool)) : nullptr;
  if (!hd) return;
  SetUpHitData(sg, hd, pool);
  hd->hit_ref = hit->robj;
  hd->hit_ref.capacity = 0;
  if (!hd->hit_ref.pool) hd->hit_ref.pool = pool;
  hit->robj.capacity = 0;
}

// Untransformed shapes outside any procedural keep the identity of the reset.
void MatricesAtTime(KtShaderGlobals* sg, const ObjectRef& ref) {
  const KtShapeData* data = ShapeDataOf(ref.node);
  if (ref.depth == 0 && (!data || data->nkeys == 0)) return;
  const ObjectPath path = {ref.node, ref.parents, ref.depth};
  ComposeObjectMatrixAtTime(&path, &sg->object_to_world, &sg->world_to_object, sg->time);
}

// The hit point in double precision from the ray's own direction.
void PointAt(KtShaderGlobals* sg, const KtPoint& o, const KtVector& d, double t) {
  sg->point = {float(double(o.x) + t * double(d.x)), float(double(o.y) + t * double(d.y)),
               float(double(o.z) + t * double(d.z))};
  KiM4PointByMatrixMult(&sg->object_point, sg->world_to_object, &sg->point);
}

void UserDataAndGeometry(KtShaderGlobals* sg, const KtShapeMethods* m, const HitEntry* hit,
                         const KtVector& dir, MemPool* pool) {
  if (!m) return;
  if (m->userDataContext && sg->hit_data)
    sg->hit_data->user_data_context =
        m->userDataContext(sg->object, sg->prim_id, pool, sg->bary_u, sg->bary_v);
  if (m->shadingGeometry)
    m->shadingGeometry(&dir, &sg->world_to_object, hit, &sg->object_point, &sg->geo_normal, &sg->normal,
                       &sg->dp_du, &sg->dp_dv, sg->tid, sg->time, sg->hit_data);
}

// Object-space results of the shape to world space; invert_normals is the node's own. The two
// normals go through the transpose of the world-to-object matrix and to unit length, the two
// surface derivatives through the object-to-world matrix: a lane each, every lane rounding as
// the scalar arithmetic does.
void GeometryToWorld(KtShaderGlobals* sg) {
  const KtMatrix& w = sg->world_to_object;
  const KtMatrix& o = sg->object_to_world;
  const KtVector &ng = sg->geo_normal, &n = sg->normal, &du = sg->dp_du, &dv = sg->dp_dv;
  const FloatSIMD x(ng.x, n.x, du.x, dv.x), y(ng.y, n.y, du.y, dv.y), z(ng.z, n.z, du.z, dv.z);
  const auto axis = [&](int i) {
    return (x * FloatSIMD(w[i][0], w[i][0], o[0][i], o[0][i]) +
            y * FloatSIMD(w[i][1], w[i][1], o[1][i], o[1][i])) +
           z * FloatSIMD(w[i][2], w[i][2], o[2][i], o[2][i]);
  };
  const FloatSIMD wx = axis(0), wy = axis(1), wz = axis(2);
  const FloatSIMD len = sqrt((wx * wx + wy * wy) + wz * wz);
  // A zero or NaN length leaves a normal as it is.
  const MaskSIMD unit = (len > FloatSIMD(0.0f)) & (FloatSIMD(0, 0, 1, 1) == FloatSIMD(0.0f));
  const FloatSIMD ux = select(wx / len, wx, unit), uy = select(wy / len, wy, unit),
                  uz = select(wz / len, wz, unit);
  sg->geo_normal = {ux[0], uy[0], uz[0]};
  sg->normal = {ux[1], uy[1], uz[1]};
  sg->dp_du = {ux[2], uy[2], uz[2]};
  sg->dp_dv = {ux[3], uy[3], uz[3]};
  if (OwnInvertNormals(sg->object)) {
    sg->geo_normal = Negated(sg->geo_normal);
    sg->normal = Negated(sg->normal);
  }
  sg->normal_unbumped = sg->normal;
}

void UVAtHit(KtShaderGlobals* sg, const KtShapeMethods* m, const HitEntry* hit) {
  if (m && m->uvAtHit) m->uvAtHit(sg->object, sg->prim_id, &sg->u, &sg->v, hit->u, hit->v, sg->hit_data);
}

// Ray differentials carried onto the tangent plane of the hit.
void ScreenDerivatives(KtShaderGlobals* sg, const KtRay* ray, double t) {
  const KtVector& d = ray->dir;
  const KtVector& ng = sg->geo_normal;
  const float dn = KiV3Dot(d, ng);
  const float k = dn != 0 ? 1 / dn : 0;
  const float tf = float(t);
  const KtVector ox = Plus(ray->dOdx, Scaled(ray->dDdx, tf));
  const KtVector oy = Plus(ray->dOdy, Scaled(ray->dDdy, tf));
  sg->dp_dx = Minus(ox, Scaled(d, KiV3Dot(ox, ng) * k));
  sg->dp_dy = Minus(oy, Scaled(d, KiV3Dot(oy, ng) * k));
  sg->ddir_dx = ray->dDdx;
  sg->ddir_dy = ray->dDdy;
  sg->footprint_area = KiV3Length(Cross(sg->dp_dx, sg->dp_dy));
}

// A camera hit on a mesh is put onto the plane of its triangle: the hit distance carries the
// rounding of the intersection, and the rays that leave the point would start a little in front
// of the surface or behind it.
void OntoTrianglePlane(KtShaderGlobals* sg, const KtShapeMethods* m) {
  if (!(sg->ray_type & KI_RAY_CAMERA) || !m || !m->triangleVertices ||
      KindOf(sg->object) != KI_SHAPE_POLYMESH)
    return;
  KtPoint corners[3];
  if (!m->triangleVertices(sg, -1, sg->time, corners)) return;
  KtPoint x;
  KiM4PointByMatrixMult(&x, sg->object_to_world, &corners[0]);
  const float d = KiV3Dot(sg->ray_dir, sg->geo_normal);
  if (d == 0) return;
  sg->point = Plus(sg->point, Scaled(sg->ray_dir, -KiV3Dot(sg->geo_normal, Minus(sg->point, x)) / d));
}

KtVector FacedBy(const KtVector& n, const KtVector& ng, const KtVector& dir) {
  return KiV3Dot(ng, dir) > 0 ? Negated(n) : n;
}

// The lights of a list that reach the point, in a new array of the thread's pool. A light
// group is stored sorted by address for its membership test; its lights are put in the order
// they were made, so that a point sums its lights in the same order in every process.
void FilterByInfluence(KtShaderGlobals* sg, KtNode* const* lights, int32_t count, MemPool* pool, bool group) {
  auto* kept = pool ? static_cast<KtNode**>(MemPoolAlloc(sizeof(KtNode*) * uint64_t(count), pool)) : nullptr;
  if (!kept) return;
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    const LightData* data = LightDataOf(lights[i]);
    if (!data || LightReaches(data, sg->point)) kept[n++] = lights[i];
  }
  if (group) SortByCreation(kept, n);
  sg->lights = kept;
  sg->light_count = n;
}

// The lights whose boxes hold the point (or, for shading along a ray segment, meet the
// segment), from the universe's tree; false without a tree or when the pool cannot hold the
// list, and the point then starts from all lights.
bool LightsFromTree(KtShaderGlobals* sg, MemPool* pool) {
  const LightTree* tree = LightTreeOf(TheUniverse());
  if (!tree || !pool) return false;
  LightListBuilder list;
  list.pool = pool;
  const LightTreeQuery query =
      sg->context_kind == KI_CTX_VOLUME ? LightTreeQuery::kSegment : LightTreeQuery::kPoint;
  if (!QueryLightTree(*tree, tree->root, &list, sg, query)) return false;
  sg->lights = list.count ? list.lights : nullptr;
  sg->light_count = list.count;
  return true;
}

const KtShapeValueHead* ShapeValues(const KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  return e && e->type == KI_NODE_SHAPE && e->struct_size ? static_cast<const KtShapeValueHead*>(node->values)
                                                         : nullptr;
}

// The light group that applies to the hit object, or false when it uses no light group.
bool LightGroupOf(const ObjectRef& ref, KtNode* const** lights, int32_t* count) {
  const KtShapeValueHead* use = ShapeValues(EffectiveParamNode(ref, CommonParam::kUseLightGroup));
  if (!use || !(use->flags & KI_SHAPE_FLAG_USE_LIGHT_GROUP)) return false;
  const KtShapeValueHead* group = ShapeValues(EffectiveParamNode(ref, CommonParam::kLightGroup));
  const KtArray* array = group ? group->light_group : nullptr;
  const bool valid = array && array->type == KI_TYPE_NODE && array->nelements;
  *lights = valid ? static_cast<KtNode* const*>(array->data) : nullptr;
  *count = valid ? int32_t(array->nelements) : 0;
  return true;
}

}  // namespace

void HitBuildShadingPoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, bool keep_hit_data) {
  HitBuildShadingPoint(sg, ray, hit, keep_hit_data, SamplePoolOf(ray->tid));
}

void HitBuildShadingPoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, bool keep_hit_data,
                          MemPool* pool) {
  HitData* kept = keep_hit_data ? sg->hit_data : nullptr;
  ShaderGlobalsReset(sg);
  const KtShapeMethods* m = ShapeMethodsOf(hit->robj.node);
  if (KindOf(hit->robj.node) == KI_SHAPE_POLYMESH) ClampToTriangle(hit);
  CopyRayToContext(sg, ray);
  sg->ray_origin = ray->origin;
  sg->ray_dir = Normalized(ray->dir);
  sg->ray_length = hit->t;
  CopyHit(sg, hit);
  HitDataForHit(sg, hit, kept, pool);
  MatricesAtTime(sg, hit->robj);
  PointAt(sg, ray->origin, ray->dir, hit->t);
  UserDataAndGeometry(sg, m, hit, ray->dir, pool);
  GeometryToWorld(sg);
  sg->geo_normal_facing = FacedBy(sg->geo_normal, sg->geo_normal, sg->ray_dir);
  UVAtHit(sg, m, hit);
  ScreenDerivatives(sg, ray, hit->t);
  if (m && m->hitDerivatives) m->hitDerivatives(sg);
  if (m && m->autobump) m->autobump(sg, ray, hit);
  OntoTrianglePlane(sg, m);
  sg->normal_facing = FacedBy(sg->normal, sg->geo_normal, sg->ray_dir);
  ShadingPointLightList(sg, pool);
}

void SortByCreation(KtNode** lights, int32_t count) {
  std::sort(lights, lights + count,
            [](const KtNode* a, const KtNode* b) { return a->list_index < b->list_index; });
}

void ShadingPointLightList(KtShaderGlobals* sg) { ShadingPointLightList(sg, SamplePoolOf(sg->tid)); }

void ShadingPointLightList(KtShaderGlobals* sg, MemPool* pool) {
  sg->lights = nullptr;
  sg->light_count = 0;
  if (sg->ray_type & KI_RAY_SHADOW) return;
  KtNode* const* lights = nullptr;
  int32_t count = 0;
  const bool group =
      sg->hit_data && sg->hit_data->hit_ref.node && LightGroupOf(sg->hit_data->hit_ref, &lights, &count);
  if (!group) {
    if (LightsFromTree(sg, pool)) return;
    AllLights(sg);
    lights = sg->lights;
    count = sg->light_count;
  } else {
    sg->lights = const_cast<KtNode**>(lights);
    sg->light_count = count;
  }
  if (count >= 2) FilterByInfluence(sg, lights, count, pool, group);
}

void ShaderGlobalsAtSurfacePoint(KtShaderGlobals* sg, const KtRay* ray, HitEntry* hit, float area) {
  ShaderGlobalsReset(sg);
  const KtShapeMethods* m = ShapeMethodsOf(hit->robj.node);
  if (KindOf(hit->robj.node) == KI_SHAPE_POLYMESH) ClampToTriangle(hit);
  CopyHit(sg, hit);
  sg->tid = ray->tid;
  sg->time = ray->time;
  sg->footprint_area = area;
  MemPool* pool = SamplePoolOf(sg->tid);
  HitDataForHit(sg, hit, nullptr, pool);
  MatricesAtTime(sg, hit->robj);
  PointAt(sg, ray->origin, ray->dir, hit->t);
  sg->ray_origin = sg->point;
  UserDataAndGeometry(sg, m, hit, ray->dir, pool);
  if (area > 0) {
    const float a = KiV3Dot(sg->dp_du, sg->dp_du);
    const float b = KiV3Dot(sg->dp_dv, sg->dp_dv);
    sg->du_dx = a > 0 ? 1 / std::sqrt(a / area) : 10000;
    sg->dv_dy = b > 0 ? 1 / std::sqrt(b / area) : 10000;
  }
  GeometryToWorld(sg);
  sg->normal_facing = sg->normal;
  sg->geo_normal_facing = sg->geo_normal;
  sg->ray_dir = Negated(sg->geo_normal);
  UVAtHit(sg, m, hit);
  ShadingPointLightList(sg);
}

namespace {
std::atomic<bool> g_no_indices_told{false};
std::atomic<bool> g_out_of_range_told{false};
}  // namespace

KtNode* ShaderForPrimitive(const KtNode* object, const KtArray* shaders, uint32_t prim) {
  if (!shaders || !shaders->data || shaders->nelements == 0 || shaders->type != KI_TYPE_NODE) return nullptr;
  KtNode* const* list = static_cast<KtNode* const*>(shaders->data);
  const KtShapeMethods* methods = ShapeMethodsOf(object);
  if (shaders->nelements == 1 || !methods || !methods->shaderIndex) return list[0];
  const uint32_t s = methods->shaderIndex(object, prim);
  if (s == kNoShaderIndices) {
    if (!g_no_indices_told.exchange(true))
      KiMsgWarning("%s: no shader indices (object has %d shaders)", NodeName(object),
                   int(shaders->nelements));
    return list[0];
  }
  if (s >= shaders->nelements) {
    if (!g_out_of_range_told.exchange(true))
      KiMsgError("%s: shader index %d is out-of-range (object has %d shaders)", NodeName(object), int(s),
                 int(shaders->nelements));
    return GetDefaultShader(TheUniverse());
  }
  return list[s];
}

int32_t HitObjectId(const KtShaderGlobals* sg) {
  const HitData* hd = sg->hit_data;
  return hd && hd->hit_ref.node == sg->object ? EffectiveId(hd->hit_ref) : ShapeHead(sg->object)->id;
}

KtNode* FindInheritedShader(const ObjectRef* ref, uint32_t prim) {
  const ObjectPath path = {ref->node, ref->parents, ref->depth};
  return FindInheritedShader(&path, prim, ShaderForPrimitive);
}

namespace {

// An object reached without parents and copied from no other node takes its shader from the
// array its record keeps, without the search through instances and procedurals.
KtNode* HitShader(const KtShaderGlobals* sg) {
  const Universe* universe = TheUniverse();
  if (g_options && g_options->ignore_shaders) return universe ? universe->default_shader : nullptr;
  if (sg->hit_data) {
    const ObjectRef& ref = sg->hit_data->hit_ref;
    // A hit is always on a shape, whose local data is its shape record.
    if (ref.node && ref.depth == 0 && ref.node->instance_source == 0)
      if (const auto* data = static_cast<const KtShapeData*>(NodeLocalData(ref.node));
          data && data->own_shaders)
        return OwnShader(ref.node, data->own_shaders, sg->prim_id, ShaderForPrimitive);
    return FindInheritedShader(&ref, sg->prim_id);
  }
  const ObjectRef alone = {sg->object, nullptr, 0, 0, nullptr};
  return sg->object ? FindInheritedShader(&alone, sg->prim_id) : nullptr;
}

KtRGBA OutputAsColor(const KtShaderGlobals* sg, const KtNode* shader) {
  const KtNodeEntry* e = shader->getNodeEntry();
  switch (e ? e->output_type : uint8_t(KI_TYPE_NONE)) {
    case KI_TYPE_RGBA:
      return sg->out.RGBA;
    case KI_TYPE_RGB:
      return {sg->out.RGB.r, sg->out.RGB.g, sg->out.RGB.b, 1};
    case KI_TYPE_FLOAT:
      return {sg->out.FLT, sg->out.FLT, sg->out.FLT, 1};
    default:
      return {0, 0, 0, 1};
  }
}

}  // namespace

// A free call traced outside the pixel loop seeds the thread's samplers as the loop would.
void SeedFreeCall(const KtShaderGlobals* sg) {
  const RenderContext* context = TheRenderContext();
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!context || !record || !g_options || sg->depth != 0 || context->render_mode != KI_RENDER_MODE_FREE)
    return;
  record->sample_seed = HashInts3(uint32_t(g_options->AA_seed), sg->pixel_x, sg->pixel_y);
}

KtRGBA ShadeHit(KtShaderGlobals* sg) {
  SeedFreeCall(sg);
  KtNode* shader = HitShader(sg);
  if (!shader) return KI_RGBA_BLACK;
  ShaderEvaluate(shader, sg);
  // The hit's shader stays in the context, where the "shader" AOV reads it.
  sg->shader = shader;
  return OutputAsColor(sg, shader);
}

void ShadeAtmosphere(KtShaderGlobals* sg, KtRGB* color, KtRGB* opacity, float* alpha) {
  KtNode* atmosphere = g_options ? g_options->atmosphere : nullptr;
  sg->volume_incoming = {1, 1, 1};
  sg->context_kind = KI_CTX_VOLUME;
  sg->out_opacity = {0, 0, 0};
  sg->out.RGBA.a = 1;
  AllLights(sg);
  sg->object = nullptr;
  sg->parent_object = nullptr;
  if (atmosphere) ShaderEvaluate(atmosphere, sg);
  const float out[3] = {sg->out.RGB.r, sg->out.RGB.g, sg->out.RGB.b};
  const float added[3] = {sg->volume_added.r, sg->volume_added.g, sg->volume_added.b};
  float o[3];
  for (int c = 0; c < 3; ++c) {
    o[c] = 1 - (out[c] - added[c]);
    if (!(o[c] >= 0.0001f)) o[c] = 0;
    if (o[c] > 1) o[c] = 1;
  }
  *color = sg->volume_added;
  *opacity = {o[0], o[1], o[2]};
  *alpha = sg->out.RGBA.a;
}

}  // namespace kivrel
