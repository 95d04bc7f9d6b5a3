// B-spline bases and the surface grid, against closed forms: partition of unity, derivatives
// against differences, and the parabola z = x^2 as a degree-2 patch.
#include "mesh/nurbs/tessellate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ki/types.h"
#include "mesh/nurbs/knot_vector.h"

namespace kivrel {
namespace {

// Basis function i of the knot vector at t, 0 outside the non-zero ones.
double BasisFunction(const KnotVector& k, uint32_t i, double t) {
  BasisValues b;
  k.evaluate(t, &b);
  return i >= b.first && i <= b.first + uint32_t(k.degree()) ? b.value[i - b.first] : 0.0;
}

TEST(NurbsBasis, SumsToOneWithDerivativesOfTheFunctions) {
  const struct {
    int degree;
    std::vector<float> knots;
  } kCases[] = {
      {1, {0, 0, 1, 2, 2}},
      {2, {0, 0, 0, 1, 1, 1}},
      {3, {0, 0, 0, 0, 1, 2, 3, 3, 3, 3}},
      {2, {0, 0, 0, 0, 0.5f, 1, 1, 1, 1}},           // end knots beyond p + 1: empty end spans
      {3, {-1, -0.5f, 0, 0.25f, 1, 1.5f, 2, 4, 5}},  // unclamped
  };
  for (const auto& c : kCases) {
    const KnotVector k(c.degree, c.knots.data(), uint32_t(c.knots.size()));
    const double h = 1e-6 * (k.end() - k.start());
    for (int step = 0; step <= 20; ++step) {
      const double t = k.start() + (k.end() - k.start()) * step / 20.0;
      BasisValues b;
      k.evaluate(t, &b);
      double sum = 0, dsum = 0;
      for (int r = 0; r <= c.degree; ++r) {
        ASSERT_TRUE(std::isfinite(b.value[r]) && std::isfinite(b.deriv[r])) << c.degree << " t " << t;
        sum += b.value[r];
        dsum += b.deriv[r];
        // One-sided at the ends of the range, where the span inside it is used.
        const double lo = step == 0 ? t : t - h, hi = step == 20 ? t : t + h;
        const uint32_t i = b.first + uint32_t(r);
        const double difference = (BasisFunction(k, i, hi) - BasisFunction(k, i, lo)) / (hi - lo);
        const bool on_knot = std::fmod(t * 4, 1.0) == 0 && step != 0 && step != 20;
        if (on_knot) continue;
        EXPECT_NEAR(b.deriv[r] * c.degree, difference, 1e-4 * (1 + std::fabs(difference)));
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << c.degree << " t " << t;
      EXPECT_NEAR(dsum, 0.0, 1e-9) << c.degree << " t " << t;
    }
  }
}

TEST(NurbsBasis, KnotChecks) {
  const struct {
    int degree;
    std::vector<float> knots;
    bool usable;
  } kCases[] = {
      {2, {0, 0, 0, 1, 1, 1}, true},
      {2, {0, 0, 0, 1, 1}, false},               // two control points for degree 2
      {2, {0, 0, 0, NAN, 1, 1, 1}, false},       // NaN passes every comparison
      {2, {0, 0, 0, INFINITY, 1, 1, 1}, false},  // and infinity the ordering
      {2, {0, 0, 0, 0, 0, 0}, false},            // empty range
      {2, {0, 0, 1, 0.5f, 1, 1}, false},         // decreasing
      {1, {1, 1, 1, 2, 2}, true},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(KnotsUsable(c.degree, c.knots.data(), uint32_t(c.knots.size())), c.usable)
        << c.degree << " " << c.knots.size();
}

// A degree-2 patch over 3 x 3 control points on clamped knots: x and y run linearly with u
// and v, z follows the given values of the three columns.
struct Patch {
  std::vector<float> knots = {0, 0, 0, 1, 1, 1};
  KnotVector u{2, knots.data(), 6}, v{2, knots.data(), 6};
  std::vector<float> points;

  explicit Patch(const float (&z)[3]) {
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) points.insert(points.end(), {0.5f * i, 0.5f * j, z[i]});
  }
  NurbsSurface surface() const { return {&u, &v, 1, points.data()}; }
};

struct Grid {
  uint32_t ru, rv;
  std::vector<float> positions, normals, uvs;
  Grid(uint32_t ru, uint32_t rv)
      : ru(ru), rv(rv), positions(3 * ru * rv), normals(3 * ru * rv), uvs(2 * ru * rv) {}
  NurbsGrid view() { return {ru, rv, positions.data(), normals.data(), uvs.data()}; }
};

TEST(NurbsTessellation, ParabolaPatchHasExactVerticesAndFiniteEdgeNormals) {
  const Patch patch({0, 0, 1});  // z = x^2
  for (bool ccw : {true, false}) {
    Grid g(15, 15);
    ASSERT_TRUE(TessellateNurbs(patch.surface(), ccw, {}, g.view()));
    for (uint32_t j = 0; j < 15; ++j)
      for (uint32_t i = 0; i < 15; ++i) {
        const size_t at = j * 15 + i;
        const float x = g.positions[3 * at], y = g.positions[3 * at + 1], z = g.positions[3 * at + 2];
        EXPECT_NEAR(x, i / 14.0, 1e-6);
        EXPECT_NEAR(y, j / 14.0, 1e-6);
        EXPECT_NEAR(z, x * x, 1e-6);
        EXPECT_FLOAT_EQ(g.uvs[2 * at], float(i / 14.0));
        EXPECT_FLOAT_EQ(g.uvs[2 * at + 1], float(j / 14.0));
        // dP/du x dP/dv = (-2x, 0, 1), whose length is sqrt(1 + 4x^2).
        const float sign = ccw ? 1.0f : -1.0f, len = std::sqrt(1 + 4 * x * x);
        EXPECT_NEAR(g.normals[3 * at], sign * -2 * x / len, 1e-5) << i << " " << j;
        EXPECT_NEAR(g.normals[3 * at + 1], 0, 1e-6);
        EXPECT_NEAR(g.normals[3 * at + 2], sign / len, 1e-5);
      }
  }
}

// The row v = 0 collapses to one point; its normals come from just inside the range, and so
// do its user data.
TEST(NurbsTessellation, PoleTakesItsNormalAndDataFromInside) {
  const std::vector<float> knots = {0, 0, 0, 1, 1, 1};
  const KnotVector k(2, knots.data(), 6);
  std::vector<float> points, y;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      points.insert(points.end(), {0.25f * i * j, 0.5f * j, 0});  // (u v, v, 0)
      y.push_back(0.5f * j);
    }
  Grid g(5, 5);
  std::vector<float> out(25);
  const NurbsChannel channel = {1, y.data(), out.data()};
  ASSERT_TRUE(TessellateNurbs({&k, &k, 1, points.data()}, true, {&channel, 1}, g.view()));
  for (uint32_t at = 0; at < 25; ++at) {
    EXPECT_FLOAT_EQ(g.normals[3 * at + 2], 1.0f) << at;
    EXPECT_NEAR(out[at], at < 5 ? 0.001 : (at / 5) / 4.0, 1e-6) << at;
  }
}

TEST(NurbsTessellation, MotionKeysAndChannelsOfSeveralFloats) {
  Patch patch({0, 0, 1});
  const size_t per_key = patch.points.size();
  for (size_t c = 0; c < per_key; ++c) patch.points.push_back(patch.points[c] + (c % 3 == 2 ? 2.0f : 0.0f));
  std::vector<float> rgb;  // (x, y, 1) at every control point
  for (size_t c = 0; c < per_key; c += 3) rgb.insert(rgb.end(), {patch.points[c], patch.points[c + 1], 1});
  std::vector<float> out(3 * 25);
  const NurbsChannel channel = {3, rgb.data(), out.data()};
  NurbsSurface s = patch.surface();
  s.keys = 2;
  Grid g(5, 5);
  g.positions.resize(2 * 3 * 25);
  g.normals.resize(2 * 3 * 25);
  ASSERT_TRUE(TessellateNurbs(s, true, {&channel, 1}, g.view()));
  for (size_t at = 0; at < 25; ++at) {
    EXPECT_NEAR(g.positions[75 + 3 * at + 2], g.positions[3 * at + 2] + 2, 1e-6);
    EXPECT_NEAR(out[3 * at], g.positions[3 * at], 1e-6);
    EXPECT_NEAR(out[3 * at + 1], g.positions[3 * at + 1], 1e-6);
    EXPECT_NEAR(out[3 * at + 2], 1, 1e-6);
  }
}

TEST(NurbsTessellation, FlatNets) {
  const std::vector<float> knots = {0, 0, 0, 0, 1, 1, 1, 1};
  const KnotVector k(3, knots.data(), 8);
  const struct {
    const char* what;
    int i, j;  // the control point that moves
    KtVector by;
    bool flat;
  } kCases[] = {
      {"straight grid", 1, 1, {0, 0, 0}, true},
      {"interior point moved within the plane", 1, 2, {0.2f, 0.3f, 0}, true},
      {"interior point 0.0009 off the plane", 2, 1, {0, 0, 0.0009f}, true},
      {"interior point 0.01 off the plane", 2, 1, {0, 0, 0.01f}, false},
      {"bottom edge point moved along its line", 1, 0, {0.3f, 0, 0}, true},
      {"bottom edge bent within the plane", 1, 0, {0, 0.01f, 0}, false},
      {"top edge bent within the plane", 2, 3, {0, 0.01f, 0}, false},
      {"left edge off its line", 0, 1, {0.01f, 0, 0}, false},
      {"right edge off its line", 3, 2, {-0.01f, 0, 0}, false},
      {"collapsed corner", 3, 0, {-3, 0, 0}, false},
  };
  for (const auto& c : kCases) {
    std::vector<float> points;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const KtVector d = i == c.i && j == c.j ? c.by : KtVector{0, 0, 0};
        points.insert(points.end(), {i + d.x, j + d.y, d.z});
      }
    EXPECT_EQ(NurbsNetIsFlat({&k, &k, 1, points.data()}), c.flat) << c.what;
  }
}

}  // namespace
}  // namespace kivrel
