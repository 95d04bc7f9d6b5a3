// What shading asks of a points hit: normals, bounds, surface coordinates, the point behind the
// hit for user data, normal derivatives and the particle's place at another time. Everything
// comes from the record and its packets; the node's own parameters may have changed or been
// released since the record was made.
#include <cmath>

#include "accel/hit_list.h"
#include "ki/msg.h"
#include "ki/shader_globals.h"
#include "math/bbox.h"
#include "points/points_internal.h"
#include "scene/node.h"
#include "trace/user_data.h"

namespace kivrel {
namespace {

KtVector Normalized(const KtVector& n) {
  const float l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  if (l == 0) return n;
  const float k = 1 / l;
  return {n.x * k, n.y * k, n.z * k};
}

// The reversed ray direction in object space: disks and quads always face the ray.
KtVector Facing(const KtVector& d, const KtMatrix* w) {
  if (!w) return {-d.x, -d.y, -d.z};
  const KtMatrix& m = *w;
  return {-(d.x * m[0][0] + d.y * m[1][0] + d.z * m[2][0]), -(d.x * m[0][1] + d.y * m[1][1] + d.z * m[2][1]),
          -(d.x * m[0][2] + d.y * m[1][2] + d.z * m[2][2])};
}

bool SameVector(const KtVector& a, const KtVector& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

}  // namespace

void PointsShadingGeometry(const KtVector* ray_dir, const KtMatrix* world_to_object, const HitEntry* hit,
                           const KtPoint* p, KtVector* geo_normal, KtVector* normal, KtVector*, KtVector*,
                           uint8_t, float time, HitData*) {
  const PointsData* d = PointsDataOf(hit->robj.node);
  KtVector n = Facing(*ray_dir, world_to_object);
  KtPoint c;
  if (d && d->mode == kPointsSphere && PointsCentreAtTime(*d, hit->prim, time, &c)) {
    const KtVector out = {p->x - c.x, p->y - c.y, p->z - c.z};
    // A sphere hit at its very centre (a radius of 0) has no direction of its own.
    if (out.x != 0 || out.y != 0 || out.z != 0) n = out;
  }
  n = Normalized(n);
  *geo_normal = n;
  *normal = n;
}

void PointsBounds(const KtNode* node, KtBBox* out, uint32_t key) {
  const PointsData* d = PointsDataOf(node);
  if (!d || !d->key_bounds) return;
  const bool all = int32_t(key) < 0;
  // A full rebuild after packing released the arrays cannot see edits made since.
  if (all && !d->points)
    KiMsgWarning("[points] %s: interactive modification of points is not supported yet", NodeName(node));
  if (!all) {
    *out = d->key_bounds[key < d->num_keys ? key : d->num_keys - 1];
    return;
  }
  KtBBox box = kEmptyBBox;
  for (uint32_t k = 0; k < d->num_keys; ++k) box = KiBBoxUnion(box, d->key_bounds[k]);
  *out = box;
}

void PointsUvAtHit(const KtNode*, uint32_t, float* u_out, float* v_out, float u, float v, HitData*) {
  *u_out = u;
  *v_out = v;
}

void* PointsUserDataContext(const KtNode* node, uint32_t prim, MemPool* pool, float, float) {
  const KtNode* source = NodeInstanceSource(node);
  if (!pool || (node->m_num_user_entries == 0 && !(source && source->m_num_user_entries > 0))) return nullptr;
  const PointsData* d = PointsDataOf(node);
  const uint32_t point = d && prim < d->prim_index.size() ? d->prim_index[prim] : 0;
  // Per-point values only: nothing is interpolated between particles.
  return MakeUserDataContext(pool, 0, int32_t(point));
}

// The normal of a sphere turns with the position over the radius in world units; a flipped
// normal flips its derivatives.
void PointsNormalDerivatives(KtShaderGlobals* sg) {
  sg->dn_dx = sg->dn_dy = {0, 0, 0};
  const PointsData* d = PointsDataOf(sg->object);
  if (!d || d->mode != kPointsSphere) return;
  const float* row = sg->object_to_world[0];
  const float scale = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
  float r = PointsRadiusAtTime(*d, sg->prim_id, sg->time) * scale;
  if (!SameVector(sg->geo_normal, sg->geo_normal_facing)) r = -r;
  if (!(r != 0) || !std::isfinite(r)) return;
  const float k = 1 / r;
  sg->dn_dx = {sg->dp_dx.x * k, sg->dp_dx.y * k, sg->dp_dx.z * k};
  sg->dn_dy = {sg->dp_dy.x * k, sg->dp_dy.y * k, sg->dp_dy.z * k};
}

bool PointsPositionAtTime(const KtShaderGlobals* sg, float time, KtPoint* out) {
  const PointsData* d = PointsDataOf(sg->object);
  return d && PointsCentreAtTime(*d, sg->prim_id, time, out);
}

uint32_t PointsDeformKeys(const KtNode* node) {
  const PointsData* d = PointsDataOf(node);
  return d ? d->num_keys : 1;
}

}  // namespace kivrel
