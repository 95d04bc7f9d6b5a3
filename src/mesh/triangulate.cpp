// Polygon triangulation: any polygon of n corners, planar or not, convex or not, becomes n-2
// triangles of local corner numbers. The polygon is projected into the plane of its two most
// nearly perpendicular consecutive edges, turned counter-clockwise there, and clipped ear by
// ear; what defeats the clipper (self-overlap, no plane at all) falls back to a fan.
#include "mesh/triangulate.h"

#include <cmath>
#include <cstring>

#include "math/vector.h"
#include "mesh/mesh_buffer.h"
#include "mesh/polymesh.h"

namespace kivrel {

TriangulationBuffers::~TriangulationBuffers() { KiFree_func(block_); }

bool TriangulationBuffers::reserve(uint32_t n) {
  if (n <= capacity) return true;
  KiFree_func(block_);
  block_ = nullptr;
  points = nullptr;
  plane = nullptr;
  triangles = before = after = nullptr;
  capacity = 0;
  // Points and plane first: the block's alignment serves every part.
  const uint64_t bytes = uint64_t(n) * (sizeof(KtPoint) + sizeof(KtPoint2) + 3 * 4 + 2 * 4);
  block_ = MeshAlloc<uint8_t>(bytes);
  if (!block_) return false;
  auto* p = static_cast<uint8_t*>(block_);
  points = reinterpret_cast<KtPoint*>(p);
  plane = reinterpret_cast<KtPoint2*>(points + n);
  triangles = reinterpret_cast<uint32_t*>(plane + n);
  before = triangles + 3 * uint64_t(n);
  after = before + n;
  capacity = n;
  return true;
}

namespace {

bool Tiny(const KtVector& v) {
  constexpr float kTiny = 1e-10f;
  return std::fabs(v.x) < kTiny && std::fabs(v.y) < kTiny && std::fabs(v.z) < kTiny;
}

// Only decisions depend on these directions, so the zero vector may stay as it is.
KtVector Unit(const KtVector& v) {
  const float d = Dot(v, v);
  return d == 0.0f ? v : v * (1.0f / std::sqrt(d));
}

float Orient(const KtPoint2& a, const KtPoint2& b, const KtPoint2& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

struct Plane {
  KtVector a;       // first axis, along an edge
  KtVector normal;  // zero when the polygon spans no plane
};

// The plane of the two consecutive edges closest to perpendicular; the first such pair wins.
// Short and unusable edges never take part. Edges are made unit before their cosine is taken:
// raw dot products would rank a short edge beside a long one as the most perpendicular.
Plane ChoosePlane(const KtPoint* p, uint32_t n) {
  // A tiny edge stays as it is: made unit, rounding noise would pass for a direction.
  KtVector previous = p[n - 1] - p[n - 2];
  if (!Tiny(previous)) previous = Unit(previous);
  KtPoint from = p[n - 1];
  double best = 1e12f;
  KtVector a{0, 0, 0}, b{0, 0, 0};
  for (uint32_t i = 0; i < n; ++i) {
    KtVector e = p[i] - from;
    if (!Tiny(e)) e = Unit(e);
    if (!Tiny(previous) && !Tiny(e)) {
      const float c = std::fabs(Dot(previous, e));
      if (double(c) < best) {
        best = c;
        a = previous;
        b = e;
      }
    }
    previous = e;
    from = p[i];
  }
  const KtVector normal = Cross(a, b);
  if (Tiny(normal)) return {a, {0, 0, 0}};
  return {a, Unit(normal)};
}

// Corner 0 at the origin, the first axis along the chosen edge; counter-clockwise afterwards.
void Project(const KtPoint* p, uint32_t n, const Plane& plane, KtPoint2* q) {
  const KtVector second = Cross(plane.normal, plane.a);
  q[0] = {0.0f, 0.0f};
  for (uint32_t k = 1; k < n; ++k) {
    const KtVector d = p[k] - p[0];
    q[k] = {Dot(plane.a, d), Dot(second, d)};
  }
  double area2 = 0.0;
  for (uint32_t i = 0, j = n - 1; i < n; j = i++) area2 += double(q[j].x * q[i].y - q[i].x * q[j].y);
  if (area2 < 0.0)
    for (uint32_t k = 0; k < n; ++k) q[k].x = -q[k].x;
}

void Write(uint32_t* t, uint32_t a, uint32_t b, uint32_t c) {
  t[0] = a;
  t[1] = b;
  t[2] = c;
}

uint32_t Fan(uint32_t n, uint32_t* tris) {
  for (uint32_t k = 0; k + 2 < n; ++k) Write(tris + 3 * k, 0, k + 1, k + 2);
  return n - 2;
}

// A quad with exactly one reflex corner is split along the diagonal from that corner; every
// other quad (convex, or a bow-tie with two) along the diagonal from corner 0.
uint32_t SplitQuad(const KtPoint2* q, uint32_t* tris) {
  int reflex = -1, count = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (Orient(q[(k + 3) & 3], q[k], q[(k + 1) & 3]) < 0.0f) {
      reflex = int(k);
      ++count;
    }
  const uint32_t r = count == 1 ? uint32_t(reflex) : 0;
  Write(tris, r, (r + 1) & 3, (r + 2) & 3);
  Write(tris + 3, r, (r + 2) & 3, (r + 3) & 3);
  return 2;
}

bool Equal(const KtPoint2& a, const KtPoint2& b) { return a.x == b.x && a.y == b.y; }

// No other remaining corner lies inside the candidate ear or on its border. Corners that sit
// exactly on one of the ear's own corners do not count, so repeated points never block.
bool EarIsEmpty(const KtPoint2* q, const TriangulationBuffers& w, uint32_t prev, uint32_t i, uint32_t next) {
  for (uint32_t k = w.after[next]; k != prev; k = w.after[k]) {
    if (Equal(q[k], q[prev]) || Equal(q[k], q[i]) || Equal(q[k], q[next])) continue;
    if (Orient(q[prev], q[i], q[k]) >= 0.0f && Orient(q[i], q[next], q[k]) >= 0.0f &&
        Orient(q[next], q[prev], q[k]) >= 0.0f)
      return false;
  }
  return true;
}

// Clips ears of the counter-clockwise outline, starting at corner 1; false when the attempts
// run out before every triangle is found. The remaining corners form a ring, so finding a
// corner's neighbours costs nothing.
bool ClipEars(const KtPoint2* q, uint32_t n, uint32_t* tris, TriangulationBuffers& w) {
  for (uint32_t k = 0; k < n; ++k) {
    w.before[k] = k == 0 ? n - 1 : k - 1;
    w.after[k] = k + 1 == n ? 0 : k + 1;
  }
  uint64_t budget = uint64_t(n) * n + 1;
  uint32_t i = 1 % n, count = 0;
  while (count + 2 < n) {
    if (budget == 0) return false;
    --budget;
    const uint32_t prev = w.before[i], next = w.after[i];
    if (Orient(q[prev], q[i], q[next]) >= 0.0f && EarIsEmpty(q, w, prev, i, next)) {
      Write(tris + 3 * count++, prev, i, next);
      w.after[prev] = next;
      w.before[next] = prev;
    }
    i = next;
  }
  return true;
}

}  // namespace

uint32_t TriangulatePolygon(const KtPoint* p, uint32_t n, uint32_t* tris, TriangulationBuffers* work) {
  if (n < 3) return 0;  // no area to cover: an empty polygon, not an error
  if (n == 3) {
    Write(tris, 0, 1, 2);
    return 1;
  }
  const Plane plane = ChoosePlane(p, n);
  if (Tiny(plane.normal) || !work->reserve(n)) return Fan(n, tris);
  KtPoint2* q = work->plane;
  Project(p, n, plane, q);
  if (n == 4) return SplitQuad(q, tris);
  if (!ClipEars(q, n, tris, *work)) return Fan(n, tris);
  return n - 2;
}

}  // namespace kivrel
