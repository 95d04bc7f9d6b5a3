/*
 * Evaluates a tensor-product B-spline surface on a regular grid and tests whether its control net
 * is flat enough for a single quad. The basis functions are tabulated once per grid column and
 * row; each vertex then combines one entry of each table with the control points. Positions, and
 * normals if wanted, are written for each key, uvs for the first key and user data for the last.
 */
#include "mesh/nurbs/tessellate.h"

#include <algorithm>
#include <cmath>

#include "math/vector.h"
#include "mesh/nurbs/scratch.h"

namespace kivrel {
namespace {

// An absolute distance in the units of the control points, not scaled by the size of the surface.
constexpr float kFlatTolerance = 0.001f;
// Compared with the cross product before it is normalised, so the parametrisation's speed counts
// as well as the shape.
constexpr float kDegenerateNormal = 0.0001f;
// How far inside the parameter range a vertex with a degenerate normal is sampled again.
constexpr double kInwardStep = 0.001;

uint32_t PointsPerKey(const NurbsSurface& s) { return s.u->points() * s.v->points(); }

KtVector ControlPoint(const NurbsSurface& s, uint32_t i, uint32_t j) {
  const float* c = s.points + 3 * (size_t(j) * s.u->points() + i);
  return {c[0], c[1], c[2]};
}

// The distance of q from the line through o along the unit direction e.
float LineDistance(const KtVector& q, const KtVector& o, const KtVector& e) {
  // Removes the part of d along e, which is right only for a unit e: d = (3, 4, 0) and e = (1, 0,
  // 0) leave a distance of 4.
  const KtVector d = q - o;
  return Length(d - e * Dot(d, e));
}

// A NaN distance compares false and so counts as not flat.
bool Within(float distance) { return distance <= kFlatTolerance; }

// The two far edges are measured against lines through b and a that run parallel to the near
// edges. Corners are left out of the loops, so a 2 x 2 net passes here and rests on the plane test
// alone.
bool EdgesStraight(const NurbsSurface& s, const KtVector& c0, const KtVector& a, const KtVector& b,
                   const KtVector& e1, const KtVector& e2) {
  const uint32_t nu = s.u->points(), nv = s.v->points();
  for (uint32_t i = 1; i + 1 < nu; ++i)
    if (!Within(LineDistance(ControlPoint(s, i, 0), c0, e1)) ||
        !Within(LineDistance(ControlPoint(s, i, nv - 1), b, e1)))
      return false;
  for (uint32_t j = 1; j + 1 < nv; ++j)
    if (!Within(LineDistance(ControlPoint(s, 0, j), c0, e2)) ||
        !Within(LineDistance(ControlPoint(s, nu - 1, j), a, e2)))
      return false;
  return true;
}

struct Sample {
  KtVector p{0, 0, 0}, du{0, 0, 0}, dv{0, 0, 0};
};

// Each weight is formed in double and rounded before it scales the float control point.
Sample EvaluatePoint(const NurbsSurface& s, const float* points, const BasisValues& bu,
                     const BasisValues& bv) {
  const int pu = s.u->degree(), pv = s.v->degree();
  const uint32_t nu = s.u->points();
  Sample r;
  for (int b = 0; b <= pv; ++b) {
    // Only degree + 1 control points a direction carry weight, starting at first. With nu = 5,
    // bu.first = 1 and bv.first = 2, the first row starts at point 11, which is float 33.
    const float* row = points + 3 * (size_t(bv.first + uint32_t(b)) * nu + bu.first);
    for (int a = 0; a <= pu; ++a) {
      const KtVector c = {row[3 * a], row[3 * a + 1], row[3 * a + 2]};
      r.p += c * float(bu.value[a] * bv.value[b]);
      // A partial derivative takes the derivative weights in its own direction and the plain
      // values in the other.
      r.du += c * float(bu.deriv[a] * bv.value[b]);
      r.dv += c * float(bu.value[a] * bv.deriv[b]);
    }
  }
  return r;
}

void EvaluateChannels(std::span<const NurbsChannel> channels, uint32_t nu, const BasisValues& bu,
                      const BasisValues& bv, int pu, int pv, size_t vertex) {
  for (const NurbsChannel& c : channels) {
    float* out = c.out + vertex * c.stride;
    // The sums below add onto out, whose memory need not have been initialised.
    std::fill_n(out, c.stride, 0.0f);
    for (int b = 0; b <= pv; ++b)
      for (int a = 0; a <= pu; ++a) {
        const double w = bu.value[a] * bv.value[b];
        const float* in =
            c.values + (size_t(bv.first + uint32_t(b)) * nu + bu.first + uint32_t(a)) * c.stride;
        for (uint32_t k = 0; k < c.stride; ++k) out[k] += float(w * double(in[k]));
      }
  }
}

KtVector SampleNormal(const Sample& s, bool ccw) { return ccw ? Cross(s.du, s.dv) : Cross(s.dv, s.du); }

bool Degenerate(const KtVector& n) {
  return std::fabs(n.x) < kDegenerateNormal && std::fabs(n.y) < kDegenerateNormal &&
         std::fabs(n.z) < kDegenerateNormal;
}

// The parameter of a border vertex moved inside the range; inner ones stay.
double Inward(double t, uint32_t index, uint32_t count) {
  // The step is in knot units whatever the length of the range: on 0 to 1, the ends move to 0.001
  // and 0.999.
  if (index == 0) return t + kInwardStep;
  if (index + 1 == count) return t - kInwardStep;
  return t;
}

// Sample values of one direction: the parameters and their basis functions.
struct DirectionSamples {
  ScratchBlock<double> t;
  ScratchBlock<BasisValues> basis;

  DirectionSamples(const KnotVector& k, uint32_t count) : t(count), basis(count) {
    if (!t.ok() || !basis.ok()) return;
    // Needs a count of at least 2 because of the division. Five samples over 0 to 1 give a step of
    // 0.25. The last parameter is computed like the others, so rounding can leave it slightly off
    // k.end().
    const float step = (float(k.end()) - float(k.start())) / float(count - 1);
    for (uint32_t i = 0; i < count; ++i) {
      t[i] = k.start() + double(i) * double(step);
      k.evaluate(t[i], &basis[i]);
    }
  }
  bool ok() const { return t.ok() && basis.ok(); }
};

void Put(float* out, const KtVector& v) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

// Keeps references to the surface and the grid, so both must outlive it. ok() must hold before
// vertex is called, which reads the tables unchecked.
class Tessellator {
 public:
  Tessellator(const NurbsSurface& s, bool ccw, std::span<const NurbsChannel> channels, const NurbsGrid& grid)
      : s_(s), ccw_(ccw), channels_(channels), grid_(grid), us_(*s.u, grid.res_u), vs_(*s.v, grid.res_v) {}
  bool ok() const { return us_.ok() && vs_.ok(); }

  void vertex(uint32_t k, uint32_t i, uint32_t j) {
    const float* points = s_.points + 3 * size_t(k) * PointsPerKey(s_);
    const Sample at = EvaluatePoint(s_, points, us_.basis[i], vs_.basis[j]);
    KtVector n = SampleNormal(at, ccw_);
    const BasisValues* bu = &us_.basis[i];
    const BasisValues* bv = &vs_.basis[j];
    BasisValues inner_u, inner_v;
    // A pole or a collapsed edge has no tangent plane at the vertex itself; the normal and
    // the user data come from a point just inside the range.
    if (Degenerate(n)) {
      // An inner vertex keeps its parameters in both directions, so sampling it again gives the
      // same degenerate normal and it ends with the zero vector below.
      s_.u->evaluate(Inward(us_.t[i], i, grid_.res_u), &inner_u);
      s_.v->evaluate(Inward(vs_.t[j], j, grid_.res_v), &inner_v);
      n = SampleNormal(EvaluatePoint(s_, points, inner_u, inner_v), ccw_);
      // Zeroing keeps Normalize from blowing up the rounding noise of a tiny vector into a
      // direction.
      if (Degenerate(n)) n = {0, 0, 0};
      bu = &inner_u;
      bv = &inner_v;
    }
    // The position is still that of the first sample, so a border vertex stays on the border even
    // when its normal was taken further in.
    store(k, i, j, at.p, Normalize(n));
    // User data are kept once a vertex: the last key's evaluation stands.
    if (k + 1 == s_.keys)
      EvaluateChannels(channels_, s_.u->points(), *bu, *bv, s_.u->degree(), s_.v->degree(), index(i, j));
  }

 private:
  size_t index(uint32_t i, uint32_t j) const { return size_t(j) * grid_.res_u + i; }

  void store(uint32_t k, uint32_t i, uint32_t j, const KtVector& p, const KtVector& n) {
    const size_t vertex = index(i, j);
    // On a 4 x 3 grid, vertex (2, 1) is number 6, and in key 1 it starts at float 3 * (12 + 6) =
    // 54.
    const size_t at = 3 * (size_t(k) * grid_.res_u * grid_.res_v + vertex);
    Put(grid_.positions + at, p);
    if (grid_.normals) Put(grid_.normals + at, n);
    // The parameters do not depend on the key, so one write is enough.
    if (k == 0) {
      grid_.uvs[2 * vertex] = float(us_.t[i]);
      grid_.uvs[2 * vertex + 1] = float(vs_.t[j]);
    }
  }

  const NurbsSurface& s_;
  bool ccw_;
  std::span<const NurbsChannel> channels_;
  const NurbsGrid& grid_;
  DirectionSamples us_, vs_;
};

}  // namespace

bool NurbsNetIsFlat(const NurbsSurface& s) {
  const uint32_t nu = s.u->points(), nv = s.v->points();
  const KtVector c0 = ControlPoint(s, 0, 0), a = ControlPoint(s, nu - 1, 0), b = ControlPoint(s, 0, nv - 1);
  const float la = Length(a - c0), lb = Length(b - c0);
  // Coinciding corners give no direction to divide by; the negated test turns away NaN lengths
  // too.
  if (!(la > 0) || !(lb > 0)) return false;
  const KtVector e1 = (a - c0) / la, e2 = (b - c0) / lb;
  const KtVector n = Cross(e1, e2);
  for (uint32_t j = 0; j < nv; ++j)
    for (uint32_t i = 0; i < nu; ++i)
      if (!Within(std::fabs(Dot(ControlPoint(s, i, j) - c0, n)))) return false;
  return EdgesStraight(s, c0, a, b, e1, e2);
}

bool TessellateNurbs(const NurbsSurface& s, bool ccw, std::span<const NurbsChannel> channels,
                     const NurbsGrid& grid) {
  Tessellator t(s, ccw, channels, grid);
  // Returns before anything has been written to the grid or the channels.
  if (!t.ok()) return false;
  for (uint32_t k = 0; k < s.keys; ++k)
    for (uint32_t j = 0; j < grid.res_v; ++j)
      for (uint32_t i = 0; i < grid.res_u; ++i) t.vertex(k, i, j);
  return true;
}

}  // namespace kivrel
