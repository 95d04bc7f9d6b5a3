// Hit shading of polygon meshes: the normals, surface coordinates and derivatives at a hit, the
// user-data record of the hit triangle, and the screen derivatives that only meshes give.
#include "mesh/hit_shading.h"

#include "accel/hit_list.h"
#include "core/mem_pool.h"
#include "math/matrix.h"
#include "math/simd.h"
#include "mesh/mesh_triangle.h"
#include "shapes/shape_common.h"
#include "trace/hit_data.h"
#include "trace/user_data.h"

namespace kivrel {

float MeshRelativeTime(const KtNode* node, const PolyMesh* mesh, float time) {
  return mesh->num_keys > 1 ? DeformKeyFraction(node, time) : 0.0f;
}

const MeshTriangle* HitTriangle(KtShaderGlobals* sg, const PolyMesh* mesh) {
  return HitTriangle(sg->hit_data, mesh, sg->prim_id, nullptr);
}

namespace {

constexpr KtVector kZero = {0, 0, 0};

struct Weights {
  float w[3];
};
Weights WeightsOf(float bu, float bv) { return {{1 - bu - bv, bu, bv}}; }

template <class T>
T Blend(const T v[3], const Weights& w) {
  return w.w[0] * v[0] + w.w[1] * v[1] + w.w[2] * v[2];
}

// The smooth normal, not normalised; the geometric one where the mesh has none to blend.
KtVector SmoothNormal(HitData* hd, const MeshTriangle& c, KeyBlend b, const Weights& w, const KtVector& ng) {
  if (!HasPackedNormals(c.mesh) || (g_options && g_options->ignore_smoothing)) return ng;
  KtVector n[3];
  HitTriangleNormals(hd, c, b, n);
  const KtVector s = Blend(n, w);
  return s.x == 0 && s.y == 0 && s.z == 0 ? ng : s;
}

// dP/du and dP/dv of a flat triangle from its corner uvs; zero for collinear uvs.
void DerivativesFromUVs(const KtPoint2 uv[3], const KtPoint p[3], KtVector* dpdu, KtVector* dpdv) {
  const float du1 = uv[1].x - uv[0].x, du2 = uv[2].x - uv[0].x;
  const float dv1 = uv[1].y - uv[0].y, dv2 = uv[2].y - uv[0].y;
  const float d = du1 * dv2 - du2 * dv1;
  if (d == 0) {
    *dpdu = *dpdv = kZero;
    return;
  }
  const KtVector e1 = p[1] - p[0], e2 = p[2] - p[0];
  *dpdu = (dv2 * e1 - dv1 * e2) / d;
  *dpdv = (du1 * e2 - du2 * e1) / d;
}

// A per-corner derivative of a subdivided mesh, blended over the corners and between keys.
KtVector CornerDerivative(const KtVector* list, const MeshTriangle& c, float time, const Weights& w) {
  const uint32_t keys = c.mesh->num_keys;
  const KeyInterval k = keys > 1 ? KeyIntervalAt(time, keys - 1u) : KeyInterval{0, 0};
  KtVector d[3];
  for (int i = 0; i < 3; ++i) {
    const KtVector* at = list + uint64_t(c.corners[i]) * keys + k.index;
    d[i] = k.fraction == 0 ? at[0] : (1 - k.fraction) * at[0] + k.fraction * at[1];
  }
  return Blend(d, w);
}

struct Derivatives {
  KtVector* dpdu;
  KtVector* dpdv;
  KtVector* ref_dpdu;
  KtVector* ref_dpdv;
};

// The derivatives of a loaded triangle whose positions at the time are `p`.
void SurfaceDerivatives(const MeshTriangle& c, float time, const Weights& w, const KtPoint p[3],
                        const Derivatives& out) {
  const PolyMesh* m = c.mesh;
  KtPoint2 uv[3] = {};
  TriangleGetVertexUVs(c, uv);
  if (m->corner_dpdu && m->corner_dpdv) {
    *out.dpdu = CornerDerivative(m->corner_dpdu, c, time, w);
    *out.dpdv = CornerDerivative(m->corner_dpdv, c, time, w);
  } else {
    DerivativesFromUVs(uv, p, out.dpdu, out.dpdv);
  }
  if (!out.ref_dpdu || !out.ref_dpdv) return;
  if (!m->ref_vlist) {
    *out.ref_dpdu = *out.dpdu;
    *out.ref_dpdv = *out.dpdv;
    return;
  }
  KtPoint ref[3];
  TriangleGetVertexPositions(c, m->ref_vlist, KeyBlendOf(m, kKeyAtTime, time), ref);
  DerivativesFromUVs(uv, ref, out.ref_dpdu, out.ref_dpdv);
}

}  // namespace

void PolyMeshSurfaceDerivatives(float time, const PolyMesh* mesh, const HitEntry* hit, KtVector* dpdu,
                                KtVector* dpdv, KtVector* ref_dpdu, KtVector* ref_dpdv) {
  MeshTriangle c;
  if (!LoadMeshTriangle(mesh, hit->prim, &c)) {
    *dpdu = *dpdv = kZero;
    if (ref_dpdu && ref_dpdv) *ref_dpdu = *ref_dpdv = kZero;
    return;
  }
  PolyMeshSurfaceDerivatives(time, c, hit->u, hit->v, dpdu, dpdv, ref_dpdu, ref_dpdv);
}

void PolyMeshSurfaceDerivatives(float time, const MeshTriangle& c, float bary_u, float bary_v, KtVector* dpdu,
                                KtVector* dpdv, KtVector* ref_dpdu, KtVector* ref_dpdv) {
  KtPoint p[3];
  TriangleGetVertexPositions(c, c.mesh->vlist, KeyBlendOf(c.mesh, kKeyAtTime, time), p);
  SurfaceDerivatives(c, time, WeightsOf(bary_u, bary_v), p, {dpdu, dpdv, ref_dpdu, ref_dpdv});
}

void PolyMeshShadingGeometry(const KtVector*, const KtMatrix*, const HitEntry* hit, const KtPoint*,
                             KtVector* geo_normal, KtVector* normal, KtVector* dp_du, KtVector* dp_dv,
                             uint8_t, float time, HitData* hit_data) {
  const KtNode* node = hit->robj.node;
  const PolyMesh* mesh = PolyMeshOf(node);
  MeshTriangle local;
  const MeshTriangle* loaded = HitTriangle(hit_data, mesh, hit->prim, &local);
  if (!loaded) {
    *geo_normal = *normal = *dp_du = *dp_dv = kZero;
    return;
  }
  const MeshTriangle& c = *loaded;
  const float r = MeshRelativeTime(node, mesh, time);
  const KeyBlend b = KeyBlendOf(mesh, kKeyAtTime, r);
  const Weights w = WeightsOf(hit->u, hit->v);
  KtPoint p[3];
  TriangleGetVertexPositions(c, mesh->vlist, b, p);
  *geo_normal = TriangleFaceNormal(p);
  *normal = SmoothNormal(hit_data, c, b, w, *geo_normal);
  SurfaceDerivatives(c, r, w, p, {dp_du, dp_dv, nullptr, nullptr});
}

void PolyMeshUvAtHit(const KtNode* node, uint32_t triangle, float* u_out, float* v_out, float bary_u,
                     float bary_v, HitData* hit_data) {
  const PolyMesh* mesh = PolyMeshOf(node);
  MeshTriangle local;
  const MeshTriangle* c = mesh && HasUVs(mesh) ? HitTriangle(hit_data, mesh, triangle, &local) : nullptr;
  KtPoint2 uv[3];
  if (!c || !TriangleGetVertexUVs(*c, uv)) {
    *u_out = *v_out = 0;
    return;
  }
  const KtPoint2 at = Blend(uv, WeightsOf(bary_u, bary_v));
  *u_out = at.x;
  *v_out = at.y;
}

namespace {

// User data of the node itself, of the node it instances (whose parameters the lookups
// reach through it), or handed down from the procedurals that made it.
bool HasUserParams(const KtNode* node) {
  for (const KtNode* n = node; n; n = n->proc_owner)
    for (const KtNode* i = n; i; i = (i->instance_source & kLowBit) ? nullptr : NodeInstanceSource(i))
      if (i->m_num_user_entries) return true;
  return false;
}

}  // namespace

void* PolyMeshUserDataContext(const KtNode* node, uint32_t triangle, MemPool* pool, float bary_u,
                              float bary_v) {
  if (!node || !HasUserParams(node)) return nullptr;
  const PolyMesh* mesh = PolyMeshOf(node);
  MeshTriangle c;
  if (!LoadMeshTriangle(mesh, triangle, &c)) return nullptr;
  const uint32_t face = PolyMeshTriangleFace(mesh, triangle);
  const uint32_t uniform = mesh->uniform_idxs ? PackedIdxReader(mesh->uniform_idxs)[face] : 0;
  UserDataContext* record = MakeUserDataContext(pool, 3, int32_t(uniform));
  if (!record) return nullptr;
  record->substitutes = mesh->user_data;
  const Weights w = WeightsOf(bary_u, bary_v);
  for (int i = 0; i < 3; ++i)
    record->terms[i] = {c.vertices[i], PolyMeshSourceCorner(c.mesh, c.corners[i]), w.w[i]};
  return record;
}

namespace {

// The three corners of the hit triangle side by side, one a lane: lane k of x, y and z holds the
// vector of corner k. Every lane rounds as the scalar arithmetic does, so the derivatives are
// the same bits as corner by corner.
struct CornerLanes {
  FloatSIMD x, y, z;
};

CornerLanes Lanes(const KtVector& a, const KtVector& b, const KtVector& c) {
  return {FloatSIMD(a.x, b.x, c.x, 0), FloatSIMD(a.y, b.y, c.y, 0), FloatSIMD(a.z, b.z, c.z, 0)};
}

CornerLanes operator-(const CornerLanes& a, const CornerLanes& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Lane k of the result is lane (k + 2) mod 3: the vector of the corner before.
CornerLanes FromCornerBefore(const CornerLanes& a) {
  return {a.x.shuffle<2, 0, 1, 3>(), a.y.shuffle<2, 0, 1, 3>(), a.z.shuffle<2, 0, 1, 3>()};
}

FloatSIMD LaneDot(const CornerLanes& a, const CornerLanes& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
FloatSIMD LaneDot(const CornerLanes& a, const KtVector& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// TransformVector of every lane.
CornerLanes TransformVectors(const KtMatrix m, const CornerLanes& v) {
  return {(v.x * m[0][0] + v.y * m[1][0]) + v.z * m[2][0], (v.x * m[0][1] + v.y * m[1][1]) + v.z * m[2][1],
          (v.x * m[0][2] + v.y * m[1][2]) + v.z * m[2][2]};
}

// The unit world normals of object-space normals, through the transpose of world_to_object; a
// zero or NaN length leaves the lane as it is, as Normalize does.
CornerLanes NormalsToWorld(const KtMatrix w2o, const CornerLanes& n) {
  const CornerLanes v = {(n.x * w2o[0][0] + n.y * w2o[0][1]) + n.z * w2o[0][2],
                         (n.x * w2o[1][0] + n.y * w2o[1][1]) + n.z * w2o[1][2],
                         (n.x * w2o[2][0] + n.y * w2o[2][1]) + n.z * w2o[2][2]};
  const FloatSIMD len = sqrt(LaneDot(v, v));
  const MaskSIMD keep = len > FloatSIMD(0.0f);
  return {select(v.x / len, v.x, keep), select(v.y / len, v.y, keep), select(v.z / len, v.z, keep)};
}

// The gradients on the surface of the three corner weights, where lane k of `a` is the edge
// opposite corner k and lane k of `b` runs from corner k to that edge: the product of a
// gradient with its b is -1.
CornerLanes WeightGradients(const CornerLanes& a, const CornerLanes& b, const KtVector& g) {
  const CornerLanes n = {a.y * g.z - a.z * g.y, a.z * g.x - a.x * g.z, a.x * g.y - a.y * g.x};
  FloatSIMD d = -LaneDot(b, n);
  d = select(FloatSIMD(1e-20f), d, d == FloatSIMD(0.0f));
  return {n.x / d, n.y / d, n.z / d};
}

// The sum over the corners of weight times value, the first corner first.
float WeightedSum(const FloatSIMD& w, const FloatSIMD& v) {
  const FloatSIMD p = w * v;
  return (p[0] + p[1]) + p[2];
}

KtVector WeightedSum(const FloatSIMD& w, const CornerLanes& v) {
  return {WeightedSum(w, v.x), WeightedSum(w, v.y), WeightedSum(w, v.z)};
}

void ClearHitDerivatives(KtShaderGlobals* sg) {
  sg->dn_dx = sg->dn_dy = kZero;
  sg->du_dx = sg->du_dy = sg->dv_dx = sg->dv_dy = 0;
  if (sg->hit_data) sg->hit_data->bary_dx = sg->hit_data->bary_dy = kZero;
}

}  // namespace

void PolyMeshHitGeometry(KtShaderGlobals* sg) {
  const PolyMesh* mesh = PolyMeshOf(sg->object);
  MeshTriangle local;
  const MeshTriangle* c = HitTriangle(sg->hit_data, mesh, sg->prim_id, &local);
  if (!c) return ClearHitDerivatives(sg);
  const KeyBlend b = KeyBlendOf(mesh, kKeyAtTime, MeshRelativeTime(sg->object, mesh, sg->time));
  KtPoint p[3];
  TriangleGetVertexPositions(*c, mesh->vlist, b, p);
  // Lane k: the world edge opposite corner k, and the edge from corner k to it.
  const CornerLanes opposite =
      TransformVectors(sg->object_to_world, Lanes(p[2], p[0], p[1]) - Lanes(p[1], p[2], p[0]));
  const CornerLanes grad = WeightGradients(opposite, FromCornerBefore(opposite), sg->geo_normal);
  const FloatSIMD wx = LaneDot(grad, sg->dp_dx), wy = LaneDot(grad, sg->dp_dy);
  if (sg->hit_data) {
    sg->hit_data->bary_dx = {wx[0], wx[1], wx[2]};
    sg->hit_data->bary_dy = {wy[0], wy[1], wy[2]};
  }
  sg->dn_dx = sg->dn_dy = kZero;
  if (HasPackedNormals(mesh)) {
    KtVector n[3];
    HitTriangleNormals(sg->hit_data, *c, b, n);
    const CornerLanes world = NormalsToWorld(sg->world_to_object, Lanes(n[0], n[1], n[2]));
    sg->dn_dx = WeightedSum(wx, world);
    sg->dn_dy = WeightedSum(wy, world);
    // Seen from the back of the triangle the normal turns the other way.
    if (!(sg->geo_normal_facing == sg->geo_normal)) {
      sg->dn_dx = -sg->dn_dx;
      sg->dn_dy = -sg->dn_dy;
    }
  }
  KtPoint2 uv[3];
  sg->du_dx = sg->du_dy = sg->dv_dx = sg->dv_dy = 0;
  if (TriangleGetVertexUVs(*c, uv)) {
    const FloatSIMD u(uv[0].x, uv[1].x, uv[2].x, 0), v(uv[0].y, uv[1].y, uv[2].y, 0);
    sg->du_dx = WeightedSum(wx, u), sg->du_dy = WeightedSum(wy, u);
    sg->dv_dx = WeightedSum(wx, v), sg->dv_dy = WeightedSum(wy, v);
  }
}

void PolyMeshTrianglePoint(float time, const KtMatrix* matrix, const MeshTriangle* triangle,
                           bool use_reference, const double point[3], float* bary_u, float* bary_v) {
  const PolyMesh* m = triangle->mesh;
  const KtPoint* list = use_reference && m->ref_vlist ? m->ref_vlist : m->vlist;
  KtPoint p[3];
  TriangleGetVertexPositions(*triangle, list, KeyBlendOf(m, kKeyAtTime, time), p);
  if (matrix)
    for (KtPoint& q : p) q = TransformPoint(*matrix, q);
  // The plane of projection drops the axis along which the triangle faces most.
  const KtVector n = Cross(p[1] - p[0], p[2] - p[0]);
  const float xx = n.x * n.x, yy = n.y * n.y, zz = n.z * n.z;
  const int drop = xx >= yy && xx >= zz ? 0 : (yy >= xx && yy >= zz ? 1 : 2);
  const int i = drop == 0 ? 1 : 0, j = drop == 2 ? 1 : 2;
  const auto at = [](const KtPoint& q, int axis) { return double((&q.x)[axis]); };
  const double e1i = at(p[1], i) - at(p[0], i), e1j = at(p[1], j) - at(p[0], j);
  const double e2i = at(p[2], i) - at(p[0], i), e2j = at(p[2], j) - at(p[0], j);
  const double di = point[i] - at(p[0], i), dj = point[j] - at(p[0], j);
  const double det = e1i * e2j - e2i * e1j;
  if (det == 0) {
    *bary_u = *bary_v = 0;
    return;
  }
  *bary_u = float((di * e2j - e2i * dj) / det);
  *bary_v = float((e1i * dj - di * e1j) / det);
}

}  // namespace kivrel
