// Bump mapping: the function is evaluated on three copies of the shading context, at the point
// and a small step along the surface in two directions; the three points, displaced along their
// normals, span the bumped surface, whose normal is the result.
#include "trace/bump.h"

#include <bit>
#include <cmath>

#include "core/mem_pool.h"
#include "ki/bsdf.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/shader_globals.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"

namespace kivrel {

void ProjectDerivativesToTangentPlane(const KtVector* N, KtVector* a, KtVector* b) {
  for (KtVector* v : {a, b}) {
    const float len2 = Dot(*v, *v);
    const KtVector t = Cross(*N, *v);
    const float s = len2 > 0 ? len2 / Dot(t, t) : 0;
    *v = s * Cross(t, *N);
  }
}

namespace {

struct Vec3d {
  double x, y, z;
};
Vec3d ToDouble(const KtVector& v) { return {v.x, v.y, v.z}; }
Vec3d operator+(const Vec3d& a, const Vec3d& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3d operator-(const Vec3d& a, const Vec3d& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3d operator*(double s, const Vec3d& a) { return {s * a.x, s * a.y, s * a.z}; }
Vec3d CrossD(const Vec3d& a, const Vec3d& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
KtPoint ToFloat(const Vec3d& v) { return {float(v.x), float(v.y), float(v.z)}; }
// v x M for the upper 3x3 part of the row-vector matrix.
Vec3d VectorThrough(const KtMatrix m, const Vec3d& v) {
  return {v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0], v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
          v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]};
}

bool IsFinite(const KtVector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool IsZero(const KtVector& v) { return v.x == 0 && v.y == 0 && v.z == 0; }
bool IsTiny(const KtVector& v) {
  return std::fabs(v.x) < 1e-6f && std::fabs(v.y) < 1e-6f && std::fabs(v.z) < 1e-6f;
}
float MaxComponent(const KtVector& v) {
  return std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
}

// The step that moves m by 100 floats, never below 2e-6: coordinates far from the origin move by
// what their precision can resolve.
float StepAbove(float m) {
  const float h = std::bit_cast<float>(std::bit_cast<uint32_t>(m) + 100u) - m;
  return h > 2e-6f ? h : 2e-6f;
}

// How much an offset x must grow for its largest component to stay 100 float epsilons of the
// point's coordinate on that axis.
float PrecisionRatio(const KtVector& x, const KtPoint& p) {
  const float c[3] = {std::fabs(x.x), std::fabs(x.y), std::fabs(x.z)};
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (c[i] >= c[k]) k = i;
  constexpr float kHundredEpsilons = 1.1920929e-05f;
  const float need = std::fabs((&p.x)[k]) * kHundredEpsilons;
  const float r = need > c[k] ? need / c[k] : 1;
  return r > 1 ? r : 1;
}

// The offset directions a, b and the step h of the three points.
struct BumpFrame {
  KtVector a, b;
  float h;
  float uv_step;  // of the surface coordinates: h where they exist, else 0
  bool flip;      // a x b points against the normal
};

bool IsParametric(const KtShaderGlobals* sg) {
  return sg->u != 0 || sg->v != 0 || !IsZero(sg->dp_du) || !IsZero(sg->dp_dv);
}

bool ParametricFrame(const KtShaderGlobals* sg, BumpFrame* f) {
  f->a = sg->dp_du;
  f->b = sg->dp_dv;
  ProjectDerivativesToTangentPlane(&sg->normal, &f->a, &f->b);
  if (!IsFinite(f->a) || !IsFinite(f->b) || IsTiny(f->a) || IsTiny(f->b)) return false;
  f->flip = Dot(sg->normal, Cross(sg->dp_du, sg->dp_dv)) < 0;
  f->h = StepAbove(std::fmax(std::fabs(sg->u), std::fabs(sg->v)));
  const float r = std::fmax(PrecisionRatio(f->a * f->h, sg->point), PrecisionRatio(f->b * f->h, sg->point));
  if (r > 1) f->h *= r;
  return true;
}

void LocalFrame(const KtShaderGlobals* sg, BumpFrame* f) {
  KiBuildLocalFramePolar(&f->a, &f->b, &sg->normal);
  f->h = StepAbove(MaxComponent(sg->point));
  f->flip = false;
}

// The offsets stay within a tenth of the side of the pixel footprint.
void LimitToFootprint(const KtShaderGlobals* sg, BumpFrame* f) {
  if (!(sg->footprint_area > 0)) return;
  const float m = std::fmax(MaxComponent(f->a), MaxComponent(f->b));
  const float q = m * f->h * 10 / std::sqrt(sg->footprint_area);
  if (q > 1) f->h /= q;
}

bool FrameOf(const KtShaderGlobals* sg, BumpFrame* f) {
  const bool parametric = IsParametric(sg);
  if (parametric) {
    if (!ParametricFrame(sg, f)) return false;
  } else {
    LocalFrame(sg, f);
  }
  LimitToFootprint(sg, f);
  f->uv_step = parametric ? f->h : 0;
  return true;
}

// A copy of the context with a hit data record of its own, released with the caller's mark.
// The texture memos start empty: lookups at the offset points would otherwise hang items
// carved past the mark, or in the caller's chunk past its used count, into the caller's tree.
void Clone(const KtShaderGlobals* sg, KtShaderGlobals* c) {
  *c = *sg;
  c->hit_data = nullptr;
  ShaderGlobalsEnsureHitData(c);
  if (!c->hit_data || !sg->hit_data) return;
  const TextureLookupCache lookups = c->hit_data->texture_lookups;
  const TextureHandleCache handles = c->hit_data->texture_handles;
  *c->hit_data = *sg->hit_data;
  c->hit_data->texture_lookups = lookups;
  c->hit_data->texture_handles = handles;
}

// Moves a clone by an offset given in the space of the derivatives.
void Offset(KtShaderGlobals* c, const Vec3d& d, bool object_space) {
  const Vec3d world = object_space ? VectorThrough(c->object_to_world, d) : d;
  const Vec3d object = object_space ? d : VectorThrough(c->world_to_object, d);
  c->point = ToFloat(ToDouble(c->point) + world);
  c->object_point = ToFloat(ToDouble(c->object_point) + object);
}

// Where each clone lies on the hit primitive: on a mesh the triangle coordinates of its point;
// other shapes nudge the coordinates of the two offset points.
void HitCoordinates(KtShaderGlobals* clones, bool use_reference) {
  const KtShapeMethods* m = clones[0].object ? ShapeMethodsOf(clones[0].object) : nullptr;
  if (m && m->pointBarycentrics) {
    for (int i = 0; i < 3; ++i) {
      KtShaderGlobals& c = clones[i];
      const double p[3] = {c.object_point.x, c.object_point.y, c.object_point.z};
      m->pointBarycentrics(&c, p, use_reference, &c.bary_u, &c.bary_v);
    }
    return;
  }
  clones[1].bary_u += 1e-5f;
  clones[2].bary_v += 1e-5f;
}

// Each clone reads user data at its own coordinates; a context without an object has none.
void UserData(KtShaderGlobals* clones) {
  const KtShapeMethods* m = clones[0].object ? ShapeMethodsOf(clones[0].object) : nullptr;
  if (!m || !m->userDataContext) return;
  for (int i = 0; i < 3; ++i) {
    KtShaderGlobals& c = clones[i];
    if (!c.hit_data) continue;
    c.hit_data->user_data_context =
        m->userDataContext(c.object, c.prim_id, SamplePoolOf(c.tid), c.bary_u, c.bary_v);
  }
}

// The height's scale to object units: the length of the normal through world_to_object.
double ObjectHeightScale(const KtShaderGlobals& c) {
  const KtMatrix& m = c.world_to_object;
  const KtVector& n = c.normal;
  const double x = m[0][0] * n.x + m[0][1] * n.y + m[0][2] * n.z;
  const double y = m[1][0] * n.x + m[1][1] * n.y + m[1][2] * n.z;
  const double z = m[2][0] * n.x + m[2][1] * n.y + m[2][2] * n.z;
  return std::sqrt(x * x + y * y + z * z);
}

void Displace(KtShaderGlobals* clones, KtBumpHeightFunc height, BumpVectorFunc vector, void* data,
              bool object_space, Vec3d out[3]) {
  const bool object_heights =
      !object_space && g_options && g_options->bump_space == uint8_t(BumpSpace::kObject);
  for (int i = 0; i < 3; ++i) {
    KtShaderGlobals& c = clones[i];
    const Vec3d p = ToDouble(object_space ? c.object_point : c.point);
    if (height) {
      double h = height(&c, data);
      if (object_heights) h /= ObjectHeightScale(c);
      out[i] = p + h * ToDouble(c.normal);
    } else {
      out[i] = p + ToDouble(vector(&c, data));
    }
  }
}

// The unit normal of the displaced points, or false for a degenerate one.
bool NormalOf(const Vec3d p[3], KtVector* n) {
  const Vec3d c = CrossD(p[1] - p[0], p[2] - p[0]);
  const double len = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
  *n = len > 0 ? ToFloat((1 / len) * c) : ToFloat(c);
  return !IsZero(*n) && IsFinite(*n);
}

KtVector Bumped(KtShaderGlobals* sg, KtBumpHeightFunc height, BumpVectorFunc vector, void* data,
                bool object_space, bool use_reference) {
  BumpFrame f;
  if (!FrameOf(sg, &f)) return sg->normal;
  KtShaderGlobals clones[3];
  for (KtShaderGlobals& c : clones) Clone(sg, &c);
  const double h = f.h;
  Offset(&clones[1], h * ToDouble(f.a), object_space);
  Offset(&clones[2], h * ToDouble(f.b), object_space);
  HitCoordinates(clones, use_reference);
  clones[1].u += f.uv_step;
  clones[2].v += f.uv_step;
  UserData(clones);
  Vec3d displaced[3];
  Displace(clones, height, vector, data, object_space, displaced);
  KtVector n;
  if (!NormalOf(displaced, &n)) return sg->normal;
  return f.flip ? -n : n;
}

}  // namespace

KtVector EvaluateBump(KtShaderGlobals* sg, KtBumpHeightFunc height, BumpVectorFunc vector, void* data,
                      bool object_space, bool use_reference) {
  if ((g_options && g_options->ignore_bump) || (!height && !vector)) return sg->normal;
  MemPool* pool = SamplePoolOf(sg->tid);
  if (pool) MemPoolPushMark(pool);
  const KtVector n = Bumped(sg, height, vector, data, object_space, use_reference);
  if (pool) MemPoolPopMark(pool);
  return n;
}

}  // namespace kivrel

using namespace kivrel;

KI_VISIBLE KtVector KiShaderGlobalsEvaluateBump(KtShaderGlobals* sg, KtBumpHeightFunc height, void* data) {
  if (!sg) return {0, 0, 0};
  return EvaluateBump(sg, height, nullptr, data, false, false);
}
