// Polygon triangulation: the triangles cover the polygon exactly (their areas add up to its
// shoelace area, all turn the polygon's way) for any winding, first corner and plane, leave
// its notches empty, and fall back to the fan only as a whole.
#include "mesh/triangulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mesh/polymesh.h"

namespace kivrel::testing {
namespace {

struct P2 {
  double x, y;
};
using Outline = std::vector<P2>;
using Triangles = std::vector<uint32_t>;

double Cross2(P2 a, P2 b, P2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

double SignedArea(const Outline& o) {
  double s = 0;
  for (size_t i = 0, j = o.size() - 1; i < o.size(); j = i++) s += o[j].x * o[i].y - o[i].x * o[j].y;
  return s / 2;
}

// The outline placed in a tilted plane of space: only the plane's own coordinates matter.
std::vector<KtPoint> InSpace(const Outline& o, bool tilted) {
  std::vector<KtPoint> p;
  for (const P2& q : o) {
    if (!tilted) {
      p.push_back({float(q.x), float(q.y), 0.0f});
      continue;
    }
    // Orthonormal axes (2, 1, 2)/3 and (-1, 2, 0)/sqrt(5), offset from the origin.
    const double s5 = std::sqrt(5.0);
    p.push_back(
        {float(5 + q.x * 2 / 3 - q.y / s5), float(-3 + q.x / 3 + q.y * 2 / s5), float(1 + q.x * 2 / 3)});
  }
  return p;
}

Triangles Triangulate(const std::vector<KtPoint>& p) {
  TriangulationBuffers work;
  Triangles t(3 * (p.size() - 2));
  EXPECT_EQ(TriangulatePolygon(p.data(), uint32_t(p.size()), t.data(), &work), p.size() - 2);
  return t;
}

Outline Rotated(const Outline& o, size_t first, bool reversed) {
  Outline r;
  for (size_t i = 0; i < o.size(); ++i) {
    const size_t k = reversed ? (first + o.size() - i) % o.size() : (first + i) % o.size();
    r.push_back(o[k]);
  }
  return r;
}

bool InTriangle(P2 a, P2 b, P2 c, P2 q) {
  const double d1 = Cross2(a, b, q), d2 = Cross2(b, c, q), d3 = Cross2(c, a, q);
  return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
}

Outline Dart() { return {{0, 3}, {-2, 0}, {0, 1}, {2, 0}}; }
Outline LHexagon() { return {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}; }
Outline Star(int n) {
  Outline o;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * k / n, r = k % 2 ? 0.4 : 1.0;
    o.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return o;
}
Outline ConcavePentagon() { return {{0, 0}, {4, 0}, {4, 4}, {2, 1}, {0, 4}}; }

TEST(TriangulatePolygon, TrianglesTileThePolygonAndLeaveTheNotchEmpty) {
  const double kStarNotchAngle = 2 * M_PI / 300;  // an inner corner of the star
  const struct {
    const char* name;
    Outline outline;
    P2 notch;
  } kShapes[] = {
      {"dart", Dart(), {0, 0.5}},
      {"L hexagon", LHexagon(), {1.5, 1.5}},
      {"star", Star(300), {0.7 * std::cos(kStarNotchAngle), 0.7 * std::sin(kStarNotchAngle)}},
      {"concave pentagon", ConcavePentagon(), {2, 3}},
  };
  for (const auto& shape : kShapes)
    for (size_t first : {size_t(0), size_t(1), shape.outline.size() / 2 + 1})
      for (bool reversed : {false, true})
        for (bool tilted : {false, true}) {
          const Outline o = Rotated(shape.outline, first, reversed);
          const std::string what = std::string(shape.name) + " first " + std::to_string(first) +
                                   (reversed ? " clockwise" : "") + (tilted ? " tilted" : "");
          const Triangles t = Triangulate(InSpace(o, tilted));
          const double area = SignedArea(o);
          double covered = 0;
          bool notch_covered = false;
          for (size_t i = 0; i < t.size(); i += 3) {
            const P2 a = o[t[i]], b = o[t[i + 1]], c = o[t[i + 2]];
            const double s = Cross2(a, b, c) / 2;
            EXPECT_GE(s * area, -1e-9) << what << ": triangle " << i / 3 << " turns against the polygon";
            covered += std::fabs(s);
            notch_covered = notch_covered || InTriangle(a, b, c, shape.notch);
          }
          EXPECT_NEAR(covered, std::fabs(area), 1e-4 * std::fabs(area)) << what;
          EXPECT_FALSE(notch_covered) << what;
        }
}

TEST(TriangulatePolygon, FixedAnswers) {
  const struct {
    const char* name;
    std::vector<KtPoint> points;
    Triangles expected;
  } kCases[] = {
      // The diagonal runs from the one reflex corner.
      {"dart", InSpace(Dart(), false), {2, 3, 0, 2, 0, 1}},
      // Two reflex corners in the projection: the diagonal from corner 0.
      {"bow tie", {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}},
      {"convex quad", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}},
      // No plane at all: the fan.
      {"collinear", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"all equal", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      // The first ear tried is corner 1.
      {"convex pentagon", InSpace({{0, 0}, {2, 0}, {3, 1}, {1, 3}, {-1, 1}}, false), {0, 1, 2}},
      // A figure eight: once its one lobe is clipped, the other turns the wrong way and no
      // ear is left within the budget, so the whole answer is the fan.
      {"figure eight",
       InSpace({{-2, 1}, {-3, 0}, {-2, -1}, {2, 1}, {3, 0}, {2, -1}}, false),
       {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5}},
  };
  for (const auto& c : kCases) {
    const Triangles t = Triangulate(c.points);
    EXPECT_EQ(Triangles(t.begin(), t.begin() + long(c.expected.size())), c.expected) << c.name;
  }
}

// A corner repeated within rounding, even out of the polygon's plane, has no direction: the
// plane comes from the real edges, and the notch stays empty.
TEST(TriangulatePolygon, ANearlyRepeatedLastCornerDoesNotChooseThePlane) {
  const Outline o = {{0, 4}, {0.3, 0}, {4, 0.6}, {4.2, 4.1}, {2, 1}, {2, 1}};
  std::vector<KtPoint> p = InSpace(o, false);
  p.back().z = 1e-11f;
  const Triangles t = Triangulate(p);
  double covered = 0;
  for (size_t i = 0; i < t.size(); i += 3) {
    const P2 a = o[t[i]], b = o[t[i + 1]], c = o[t[i + 2]];
    covered += std::fabs(Cross2(a, b, c) / 2);
    EXPECT_FALSE(InTriangle(a, b, c, {2, 3})) << "triangle " << i / 3 << " covers the notch";
  }
  EXPECT_NEAR(covered, std::fabs(SignedArea(o)), 1e-4);
}

TEST(TriangulatePolygon, FewerThanThreeCornersGiveNothing) {
  TriangulationBuffers work;
  const KtPoint p[2] = {{0, 0, 0}, {1, 0, 0}};
  uint32_t t[3] = {7, 7, 7};
  EXPECT_EQ(TriangulatePolygon(p, 2, t, &work), 0u);
  EXPECT_EQ(t[0], 7u);
}

}  // namespace
}  // namespace kivrel::testing
