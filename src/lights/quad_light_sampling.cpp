// The light methods of quad_light. One sample mixes two techniques: directions uniform over
// the solid angle of the rectangle (the area-preserving parameterisation of spherical
// rectangles), and points over the (u, v) square, uniform or through the importance map. The
// weight w of the first comes from how much the geometric factor varies over the rectangle
// compared with the texture; every density is the mixture of the two.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "lights/light_color.h"
#include "lights/quad_light.h"
#include "math/simd.h"
#include "math/vector.h"

namespace kivrel {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Below this many steradians the rectangle is sampled by area alone.
constexpr float kTinySolidAngle = 0.00001f;

using DVec = QuadGeometry::DVec;

DVec DCross(const DVec& a, const DVec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double DDot(const DVec& a, const DVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
DVec D(const KtVector& v) { return {v.x, v.y, v.z}; }

// Two vectors in double as lanes of pairs: the set-up works on its four edge planes two at a
// time, and every lane rounds as the scalar arithmetic does.
struct DVecPair {
  DoublePair x, y, z;
};
DVecPair Pair(const DVec& a, const DVec& b) { return {{a.x, b.x}, {a.y, b.y}, {a.z, b.z}}; }
DVec First(const DVecPair& p) { return {p.x.first(), p.y.first(), p.z.first()}; }
DVec Second(const DVecPair& p) { return {p.x.second(), p.y.second(), p.z.second()}; }
DVecPair DCross(const DVecPair& a, const DVecPair& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
DoublePair DDot(const DVecPair& a, const DVecPair& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
DVecPair DUnit(const DVecPair& a) {
  const DoublePair len = sqrt(DDot(a, a));
  return {a.x / len, a.y / len, a.z / len};
}

// The sines and cosines of two interior angles between consecutive edge planes of unit normals
// a and b.
struct AnglePair {
  DoublePair sin, cos;
};
AnglePair CornerAngles(const DVecPair& a, const DVecPair& b) {
  const DVecPair c = DCross(a, b);
  return {sqrt(DDot(c, c)), -DDot(a, b)};
}

// A sum of two interior angles, each in [0, pi], from the sine y and the cosine x of the sum:
// one arc tangent, in [0, 2 pi].
double AngleSum(double y, double x) {
  const double a = std::atan2(y, x);
  return a < 0 ? a + kTwoPi : a;
}

// The spherical rectangle seen from P, in double: near the smallest solid angles that are
// still sampled this way, single precision would be off by several percent.
bool SetUpSphericalRectangle(QuadSampleState* st, const KtPoint& P) {
  const QuadGeometry& g = *st->geometry;
  const double len1 = g.len1, len2 = g.len3;
  const DVec &ex = g.ex, &ey = g.ey, &ez = g.ez;
  const DVec d = D(g.p[0] - P);
  const double z0 = DDot(d, ez);
  if (!(z0 < 0)) return false;
  const double x0 = DDot(d, ex), x1 = x0 + len1, y0 = DDot(d, ey), y1 = y0 + len2;
  const DVec c00 = {x0, y0, z0}, c10 = {x1, y0, z0}, c11 = {x1, y1, z0}, c01 = {x0, y1, z0};
  // The unit normals of the edge planes m0 to m3, as pairs (m0, m2) and (m1, m3).
  const DVecPair m02 = DUnit(DCross(Pair(c00, c11), Pair(c10, c01)));
  const DVecPair m13 = DUnit(DCross(Pair(c10, c01), Pair(c11, c00)));
  const DVecPair m20 = Pair(Second(m02), First(m02));
  // The corners (m0, m1) and (m2, m3), then (m1, m2) and (m3, m0).
  const AnglePair g1 = CornerAngles(m02, m13), g2 = CornerAngles(m13, m20);
  const DoublePair y = g1.sin * g2.cos + g1.cos * g2.sin, x = g1.cos * g2.cos - g1.sin * g2.sin;
  const double a = AngleSum(y.first(), x.first());
  const double b = AngleSum(y.second(), x.second());
  const double k = kTwoPi - b;
  st->P = P;
  st->ex = {float(ex.x), float(ex.y), float(ex.z)};
  st->ey = {float(ey.x), float(ey.y), float(ey.z)};
  st->ez = {float(ez.x), float(ez.y), float(ez.z)};
  st->x0 = float(x0), st->x1 = float(x1), st->y0 = float(y0), st->y1 = float(y1), st->z0 = float(z0);
  st->b0 = float(m02.z.first()), st->b1 = float(m02.z.second());
  st->k = float(k);
  st->S = float(a - k);
  return true;
}

float Square(float x) { return x * x; }

// How strongly cos / d² varies over the rectangle, against the map's contrast: a texture
// with more contrast than the geometric factor is better sampled by its map.
float TechniqueWeight(const QuadSampleState* st, const KtNode* light, const KtShaderGlobals* sg) {
  const LightData* head = LightDataOf(light);
  const QuadLightLocal* local = QuadLocal(light);
  if (st->S <= kTinySolidAngle || (head->light_flags & LIGHT_NO_DECAY)) return 0;
  const float c = local->importance ? local->map->contrast : 0.0f;
  if (c == 0) return 1;
  const float t = st->S * st->geometry->inv_area;
  if (!(t > 0)) return 0;
  const float near2 = (st->x0 * st->x1 < 0 ? 0 : std::fmin(Square(st->x0), Square(st->x1))) +
                      (st->y0 * st->y1 < 0 ? 0 : std::fmin(Square(st->y0), Square(st->y1))) + Square(st->z0) +
                      0.0001f;
  const float far2 = std::fmax(Square(st->x0), Square(st->x1)) + std::fmax(Square(st->y0), Square(st->y1)) +
                     Square(st->z0) + 0.0001f;
  const float z = std::fabs(st->z0);
  float g = (z / std::sqrt(near2) / near2 - z / std::sqrt(far2) / far2) / t;
  if (sg->context_kind == KI_CTX_SURFACE) g *= g > 8 ? Square(1 - Square(8 / g)) : 0.0f;
  return g / (c + g);
}

// The rectangle at the time: the light's own when it has one key, else worked out into `moving`.
const QuadGeometry* ShapeAtTime(const KtNode* light, float time, QuadGeometry* moving) {
  const QuadLightLocal* local = QuadLocal(light);
  const KtArray* world = local->world_corners;
  if (world->nkeys <= 1) return &local->shape;
  const float s = LightKeyFraction(LightDataOf(light), time);
  for (uint32_t i = 0; i < 4; ++i) moving->p[i] = KiArrayInterpolatePnt(world, s, i);
  QuadGeometryCompute(moving);
  return moving;
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void** data) {
  const QuadLightLocal* local = QuadLocal(light);
  if (!local || !local->world_corners) return false;
  // Every field is written before the samples read it: the geometry here, the rest by the set-up.
  auto* st = static_cast<QuadSampleState*>(LightPointScratch(sg, sizeof(QuadSampleState)));
  if (!st) return false;
  st->geometry = ShapeAtTime(light, sg->time, &st->at_time);
  const QuadGeometry& g = *st->geometry;
  // A rectangle of no area has no direction to emit in.
  if (!std::isfinite(g.inv_area)) return false;
  if (!(Dot(g.normal, sg->point) + g.plane_offset > 0)) return false;
  if (!QuadLightEnsureImportance(light, sg->tid)) return false;
  if (!SetUpSphericalRectangle(st, sg->point)) return false;
  st->w = TechniqueWeight(st, light, sg);
  *data = st;
  return true;
}

}  // namespace

void QuadGeometryEdgeFrame(QuadGeometry* g) {
  const DVec de1 = D(g->e1), de3 = D(g->e3);
  g->len1 = std::sqrt(DDot(de1, de1));
  g->len3 = std::sqrt(DDot(de3, de3));
  g->ex = {de1.x / g->len1, de1.y / g->len1, de1.z / g->len1};
  g->ey = {de3.x / g->len3, de3.y / g->len3, de3.z / g->len3};
  g->ez = DCross(g->ex, g->ey);
}

namespace {

// The rectangle coordinates of a point of its plane.
void PlaneUv(const QuadGeometry& g, const KtPoint& q, float* u, float* v) {
  *u = Dot(q - g.p[0], g.e1) / g.e1_len2;
  *v = Dot(q - g.p[0], g.e3) / g.e3_len2;
}

// The offset from P of the point of the spherical rectangle for the pair (s, t).
KtVector SphericalPoint(const QuadSampleState* st, float s, float t) {
  const double au = double(s) * st->S + st->k;
  const double fu = (std::cos(au) * st->b0 - st->b1) / std::sin(au);
  double cu = (fu > 0 ? 1.0 : -1.0) / std::sqrt(fu * fu + double(st->b0) * st->b0);
  cu = std::clamp(cu, -1.0, 1.0);
  double xu = -(cu * st->z0) / std::sqrt(1 - cu * cu);
  xu = std::clamp(xu, double(st->x0), double(st->x1));
  const double d2 = xu * xu + double(st->z0) * st->z0;
  // h0 and h1 side by side, on the path of every sample.
  const DoublePair y(st->y0, st->y1);
  const DoublePair h = y / sqrt(y * y + DoublePair(d2));
  const double h0 = h.first(), h1 = h.second();
  const double hv = h0 + t * (h1 - h0);
  const double yv = hv * hv < 0.99999 ? hv * std::sqrt(d2) / std::sqrt(1 - hv * hv) : double(st->y1);
  return st->ex * float(xu) + st->ey * float(yv) + st->ez * st->z0;
}

// The mixture of the two densities of a direction toward (u, v) at dist, seen at cosine on
// the light; p_uv is the map's density of that cell, 1 without a map.
float MixedDensity(const QuadSampleState* st, float dist, float cosine, float p_uv) {
  const float p_area = st->w < 1 ? dist * dist * st->geometry->inv_area * p_uv / cosine : 0.0f;
  const float p_sph = st->S > 0 ? 1 / st->S : 0.0f;
  return (1 - st->w) * p_area + st->w * p_sph;
}

// The map's density of the cell of (u, v), with its colour into le, when the map takes part.
float CellDensity(const QuadSampleState* st, const QuadLightLocal* local, float u, float v, KtRGB* le) {
  return st->w < 1 && local->importance ? ImportanceMapPdf(local->map, u, v, le) : 1.0f;
}

// The sample's colour: the map's cell when the map took part, else the constant colour or the
// shader at (u, v). A light without a linked colour reads its own at once, as the texel would.
KtRGB Emitted(const KtNode* light, const QuadSampleState* st, uint8_t tid, float u, float v, KtRGB cell) {
  const QuadLightLocal* local = QuadLocal(light);
  const LightData* head = LightDataOf(light);
  const KtRGB le = st->w != 1 && local->importance ? cell
                   : local->color_linked ? QuadLightTexel(const_cast<KtNode*>(light), tid, u, v, 0, 0)
                                         : head->linear_color;
  const KtRGB scaled = le * head->scaled_intensity;
  return head->params.normalize ? scaled * st->geometry->inv_area : scaled;
}

bool Sample(const KtNode* light, const KtShaderGlobals* sg, void* data, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  const auto* st = static_cast<const QuadSampleState*>(data);
  const QuadLightLocal* local = QuadLocal(light);
  const QuadGeometry& g = *st->geometry;
  KtRGB cell = {0, 0, 0};
  float u, v, p_uv = 1;
  KtVector V;
  if (pair.x < st->w) {
    V = SphericalPoint(st, pair.x / st->w, pair.y);
    PlaneUv(g, st->P + V, &u, &v);
  } else {
    const float s = ((pair.x - st->w) / (1 - st->w)) * 0.9999999f;
    u = s, v = pair.y;
    if (local->importance) p_uv = ImportanceMapSample(local->map, s, pair.y, &u, &v, &cell);
    V = (g.p[0] + g.e1 * u + g.e3 * v) - st->P;
  }
  const float dist = Length(V);
  const KtVector d = V / dist;
  if (pair.x < st->w) p_uv = CellDensity(st, local, u, v, &cell);
  *density = MixedDensity(st, dist, std::fabs(Dot(d, g.normal)), p_uv);
  *radiance = Emitted(light, st, sg->tid, u, v, cell);
  *dir = d;
  *distance = dist;
  return true;
}

bool EvalRay(const KtNode* light, uint8_t tid, void* data, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const auto* st = static_cast<const QuadSampleState*>(data);
  const QuadGeometry& g = *st->geometry;
  const float den = Dot(g.normal, ray->dir);
  if (den == 0) return false;
  const float t = (Dot(g.normal, g.p[0]) - Dot(g.normal, ray->origin)) / den;
  if (!(t >= 0)) return false;
  float u, v;
  PlaneUv(g, ray->origin + ray->dir * t, &u, &v);
  if (!(u >= 0 && u < 1 && v >= 0 && v < 1)) return false;
  KtRGB cell = {0, 0, 0};
  const float p_uv = CellDensity(st, QuadLocal(light), u, v, &cell);
  *distance = t;
  *density = MixedDensity(st, t, std::fabs(den), p_uv);
  *radiance = Emitted(light, st, tid, u, v, cell);
  return true;
}

// The interval of a ray that lies in front of the light and inside its reach around the
// centre behind it.
bool VolumeSegment(const KtNode* light, uint8_t, const KtPoint* origin, const KtVector* dir, float* t0,
                   float* t1, KtPoint* position, float length, float time) {
  const QuadLightLocal* local = QuadLocal(light);
  if (!local || !local->world_corners) return false;
  QuadGeometry moving;
  const QuadGeometry& g = *ShapeAtTime(light, time, &moving);
  *position = g.back_centre;
  float t_near, t_far;
  if (!LightReachSphere(*origin, *dir, g.back_centre, LightDataOf(light)->reach_squared, length, &t_near,
                        &t_far))
    return false;
  const float den = Dot(g.normal, *dir);
  if (den == 0) return false;
  const float tp = -(g.plane_offset + Dot(g.normal, *origin)) / den;
  float lo = den <= 0 ? 0 : std::fmax(0.0f, tp);
  float hi = den <= 0 ? std::fmin(length, tp) : length;
  lo = std::fmax(lo, t_near);
  hi = std::fmin(hi, t_far);
  *t0 = lo;
  *t1 = hi;
  return lo < hi;
}

}  // namespace

const KtLightMethods kQuadLightSampling = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace kivrel
