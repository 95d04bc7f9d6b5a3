// Rays made from a shading context: secondary rays inherit the context's pixel, sample, time,
// trace set and bounce counts, and start far enough from the surface not to hit it again.
#include <algorithm>
#include <cmath>

#include "ki/node_entry.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "math/ray_differentials.h"
#include "math/vector.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_storage.h"
#include "trace/directions.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

// Shadow, subsurface, diffuse and glossy rays leave the surface by its "ray_bias".
constexpr uint32_t kBiasedRays = KI_RAY_SHADOW | KI_RAY_SUBSURFACE | KI_RAY_DIFFUSE | KI_RAY_GLOSSY;
constexpr uint32_t kMirrorRays = KI_RAY_REFLECTION | KI_RAY_GLOSSY;
// A ray's own distance scale: 2^-22 of the origin's largest coordinate.
constexpr double kOriginScale = 2.384185791015625e-07;

// The object's own "ray_bias"; enclosing nodes do not lend theirs. A shape whose values are a
// structure keeps it in the common head.
float ObjectRayBias(const KtNode* object) {
  const KtNodeEntry* entry = object->getNodeEntry();
  if (entry && entry->type == KI_NODE_SHAPE && entry->struct_size)
    return static_cast<const KtShapeValueHead*>(object->values)->ray_bias;
  const KtParamEntry* p = CommonParamEntry(entry, int(CommonParam::kRayBias));
  return p && p->type == KI_TYPE_FLOAT ? ParamRead(object, entry, p).FLT : 0.0f;
}

double MinimumDistance(uint32_t type, const KtPoint& origin, const KtShaderGlobals* sg) {
  float bias = 0.0f;
  if (sg->object && (type & kBiasedRays) && sg->context_kind == KI_CTX_SURFACE)
    bias = ObjectRayBias(sg->object);
  const float extent = std::max({std::fabs(origin.x), std::fabs(origin.y), std::fabs(origin.z), 1e-20f});
  return std::max(double(bias), kOriginScale * double(extent));
}

RayDifferential IncomingRay(const KtShaderGlobals* sg) { return {sg->ray_dir, sg->ddir_dx, sg->ddir_dy}; }

void SetDirection(KtRay* ray, const RayDifferential& d) {
  ray->dir = d.dir;
  ray->dDdx = d.dDdx;
  ray->dDdy = d.dDdy;
}

void CountBounces(KtRay* ray, uint32_t type) {
  if (!(type & KI_RAY_SHADOW)) ray->depth += 1;
  if (type & KI_RAY_REFLECTION) ray->reflection_depth += 1;
  if (type & KI_RAY_REFRACTION) ray->refraction_depth += 1;
  if (type & KI_RAY_DIFFUSE) ray->diffuse_depth += 1;
  if (type & KI_RAY_GLOSSY) ray->glossy_depth += 1;
}

}  // namespace

void RayFromContext(KtRay* ray, uint32_t type, const KtShaderGlobals* sg) {
  ray->trace_set = sg->trace_set;
  ray->inclusive = sg->inclusive;
  ray->type = uint16_t(type);
  ray->depth = sg->depth;
  ray->diffuse_depth = sg->diffuse_depth;
  ray->glossy_depth = sg->glossy_depth;
  ray->reflection_depth = sg->reflection_depth;
  ray->refraction_depth = sg->refraction_depth;
  ray->sample_index = sg->sample_index;
  ray->x = int32_t(sg->pixel_x);
  ray->y = int32_t(sg->pixel_y);
  ray->sx = sg->sample_x;
  ray->sy = sg->sample_y;
  ray->px = ray->py = 0.5f;
  ray->weight = 1.0f;
  ray->psg = sg;
  ray->light = nullptr;
  ray->tid = sg->tid;
  ray->context_data = sg->context_data;
  ray->time = sg->time;
}
}  // namespace kivrel

using namespace kivrel;

void KiMakeRay(KtRay* ray, uint32_t type, const KtPoint* origin, const KtVector* dir, double maxdist,
               const KtShaderGlobals* sg) {
  // The sample's place in its pixel is the camera's to set; a host's ray keeps its own.
  const float px = ray->px, py = ray->py;
  RayFromContext(ray, type, sg);
  ray->px = px;
  ray->py = py;
  ray->origin = *origin;
  if (dir) ray->dir = *dir;
  ray->mindist = MinimumDistance(type, *origin, sg);
  ray->maxdist = maxdist;
  ray->dOdx = sg->dp_dx;
  ray->dOdy = sg->dp_dy;
  if (type & kMirrorRays) {
    const RayDifferential mirror =
        ReflectRayDifferentials(sg->normal_facing, IncomingRay(sg), sg->dn_dx, sg->dn_dy);
    ray->dir = dir ? *dir : ReflectSafe(sg->ray_dir, sg->normal_facing, sg->geo_normal_facing);
    ray->dDdx = mirror.dDdx;
    ray->dDdy = mirror.dDdy;
  } else {
    ray->dDdx = sg->ddir_dx;
    ray->dDdy = sg->ddir_dy;
  }
  if (type & KI_RAY_SHADOW) {
    ray->light = sg->light;
    ray->context_data = nullptr;
    ray->dOdx = ray->dOdy = ray->dDdx = ray->dDdy = KtVector{0, 0, 0};
  }
  CountBounces(ray, type);
}

void KiReflectRay(KtRay* ray, const KtVector* N, const KtShaderGlobals* sg) {
  SetDirection(ray, ReflectRayDifferentials(*N, IncomingRay(sg), sg->dn_dx, sg->dn_dy));
}

bool KiRefractRay(KtRay* ray, const KtVector* N, const KtShaderGlobals* sg, float n_from, float n_to) {
  const float eta = (n_from == n_to || n_to == 0.0f) ? 1.0f : n_from / n_to;
  RayDifferential out;
  const bool refracted = RefractRayDifferentials(&out, *N, IncomingRay(sg), sg->dn_dx, sg->dn_dy, eta);
  SetDirection(ray, out);
  return refracted;
}
