// The leaf test of the curve accelerators. A packet's four cylinders are tested at once; each
// segment whose cylinder the ray passes is moved into a frame where the ray is the z axis,
// converted to Bezier form and halved recursively until its pieces are flat enough, as seen
// along the ray, for a straight-chord test against the ribbon, the tube or the oriented strip.
//
// The frame keeps x and y in object units and z in units of the ray parameter, so a length
// that meets a z value (the tube's half chord, a piece's radius) is divided by the length of
// the ray's direction first.
#include <cmath>
#include <cstring>

#include "curves/curve_packets.h"
#include "trace/trace.h"

namespace kivrel {

namespace {

constexpr int kMaxDepth = 6;
constexpr int kStackSize = kMaxDepth + 1;
constexpr uint32_t kNoCurve = 0xFFFFFFFFu;

// A piece of a segment in ray space: Bezier control points as (x, y, z, 0), and in oriented
// mode those of the offset curve; its curve parameters and radii at both ends.
template <bool Offset>
struct Piece {
  FloatSIMD p[4];
  FloatSIMD q[Offset ? 4 : 1];
  float t0, t1, r0, r1;
  int depth;
};

// Four points as rows x, y, z of their coordinates (structure of arrays).
struct PointRows {
  FloatSIMD x, y, z;
};

PointRows LoadRows(const float* p) {
  return {FloatSIMD(p[0], p[3], p[6], p[9]), FloatSIMD(p[1], p[4], p[7], p[10]),
          FloatSIMD(p[2], p[5], p[8], p[11])};
}

PointRows Blend(const PointRows& a, const PointRows& b, float f) {
  const FloatSIMD g(1.0f - f), h(f);
  return {a.x * g + b.x * h, a.y * g + b.y * h, a.z * g + b.z * h};
}

// Bezier control point i = sum over j of m[i][j] * P_j; an affine combination, so it commutes
// with the move into ray space.
PointRows ToBezier(const float m[4][4], const PointRows& r) {
  PointRows out{FloatSIMD(0.0f), FloatSIMD(0.0f), FloatSIMD(0.0f)};
  for (int j = 0; j < 4; ++j) {
    const FloatSIMD col(m[0][j], m[1][j], m[2][j], m[3][j]);
    out.x += col * r.x.splat(j);
    out.y += col * r.y.splat(j);
    out.z += col * r.z.splat(j);
  }
  return out;
}

// The rows moved into ray space, then turned into one (x, y, z, 0) vector a point.
void ToRaySpace(const CurveRayFrame& f, const PointRows& r, FloatSIMD out[4]) {
  const FloatSIMD wx = r.x - f.origin.splat(0), wy = r.y - f.origin.splat(1), wz = r.z - f.origin.splat(2);
  __m128 x = (f.axis_x.splat(0) * wx + f.axis_x.splat(1) * wy + f.axis_x.splat(2) * wz).native();
  __m128 y = (f.axis_y.splat(0) * wx + f.axis_y.splat(1) * wy + f.axis_y.splat(2) * wz).native();
  __m128 z = (f.axis_z.splat(0) * wx + f.axis_z.splat(1) * wy + f.axis_z.splat(2) * wz).native();
  __m128 w = _mm_setzero_ps();
  _MM_TRANSPOSE4_PS(x, y, z, w);
  out[0] = FloatSIMD(x);
  out[1] = FloatSIMD(y);
  out[2] = FloatSIMD(z);
  out[3] = FloatSIMD(w);
}

// Unit orientation vectors (a zero vector stays zero), added to the points.
PointRows OffsetPoints(const PointRows& p, PointRows n) {
  const FloatSIMD len2 = n.x * n.x + n.y * n.y + n.z * n.z;
  const FloatSIMD inv = select(FloatSIMD(1.0f), FloatSIMD(1.0f) / sqrt(len2), len2 == FloatSIMD(0.0f));
  return {p.x + n.x * inv, p.y + n.y * inv, p.z + n.z * inv};
}

FloatSIMD BezierAt(const FloatSIMD p[4], float w) {
  const float s = 1.0f - w;
  return p[0] * FloatSIMD(s * s * s) + p[1] * FloatSIMD(3.0f * s * s * w) +
         p[2] * FloatSIMD(3.0f * s * w * w) + p[3] * FloatSIMD(w * w * w);
}

// Halves of a Bezier segment: p keeps the first, second receives the other.
void Halve(FloatSIMD p[4], FloatSIMD second[4]) {
  const FloatSIMD half(0.5f);
  const FloatSIMD m01 = (p[0] + p[1]) * half, m12 = (p[1] + p[2]) * half, m23 = (p[2] + p[3]) * half;
  const FloatSIMD m012 = (m01 + m12) * half, m123 = (m12 + m23) * half, m = (m012 + m123) * half;
  second[0] = m;
  second[1] = m123;
  second[2] = m23;
  second[3] = p[3];
  p[1] = m01;
  p[2] = m012;
  p[3] = m;
}

// Halvings that bring a segment's control polygon, as seen along the ray, within a fortieth
// of its smaller end radius: floor(log4 q) from q's exponent, 0 to 6.
int SubdivisionDepth(const FloatSIMD p[4], float r0, float r1) {
  const FloatSIMD a = abs(p[0] - p[1] * FloatSIMD(2.0f) + p[2]),
                  b = abs(p[1] - p[2] * FloatSIMD(2.0f) + p[3]);
  const FloatSIMD m = max(a, b);
  const float l0 = FMax(m[0], m[1]);
  const float q = (42.426403f / FMin(r0, r1)) * l0;
  uint32_t bits;
  std::memcpy(&bits, &q, sizeof bits);
  const int32_t e = int32_t(bits >> 23);
  const int32_t depth = (e - 127 + (e < 127 ? 1 : 0)) >> 1;
  return depth < 0 ? 0 : depth > kMaxDepth ? kMaxDepth : depth;
}

float Dot2(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1]; }

// The parameter of the chord point nearest the ray, with the rules of the strip modes: the
// ray must lie between the planes through the piece's ends across its end tangents, and a
// piece is clamped at a joint inside its curve but open at the curve's ends. False when the
// piece is rejected; a NaN is.
bool StripChordParameter(const float p[4][4], float t0, float t1, float* w) {
  const float t0v[2] = {p[1][0] - p[0][0], p[1][1] - p[0][1]};
  const float t3v[2] = {p[3][0] - p[2][0], p[3][1] - p[2][1]};
  const float c[2] = {p[3][0] - p[0][0], p[3][1] - p[0][1]};
  if (!(Dot2(p[0], t0v) * Dot2(c, t0v) <= 0.0f && Dot2(p[3], t3v) * Dot2(c, t3v) >= 0.0f)) return false;
  float x = -Dot2(p[0], c) / Dot2(c, c);
  if (x < 0.0f) {
    if (!(t0 > 0.0f)) return false;
    x = 0.0f;
  } else if (x > 1.0f) {
    if (!(t1 < 1.0f)) return false;
    x = 1.0f;
  } else if (!(x >= 0.0f)) {
    return false;
  }
  *w = x;
  return true;
}

// What one lane's subdivision works with.
struct LaneTest {
  const CurveRayFrame* frame;
  const IsectRay* ray;
  HitList* hits;
  ObjectRef* obj;
  uint32_t segment;
  float tmin, tmax;
};

template <bool Offset>
bool Culled(const Piece<Offset>& e, float tmin, float zmax) {
  const float r = FMax(e.r0, e.r1);
  const FloatSIMD lo = min(min(e.p[0], e.p[1]), min(e.p[2], e.p[3]));
  const FloatSIMD hi = max(max(e.p[0], e.p[1]), max(e.p[2], e.p[3]));
  // A piece that reaches the far limit exactly is kept: a hit there counts.
  const int out = (hi <= FloatSIMD(-r, -r, tmin, -INFINITY)).BitVector() |
                  (lo >= FloatSIMD(r, r, INFINITY, INFINITY)).BitVector() |
                  (lo > FloatSIMD(INFINITY, INFINITY, zmax, INFINITY)).BitVector();
  return (out & 7) != 0;
}

// A ribbon piece: true when it recorded its hit, which ends the segment.
bool RibbonLeaf(const Piece<false>& e, const LaneTest& lt) {
  alignas(16) float p[4][4];
  for (int i = 0; i < 4; ++i) e.p[i].store(p[i]);
  float w;
  if (!StripChordParameter(p, e.t0, e.t1, &w)) return false;
  alignas(16) float at[4];
  BezierAt(e.p, w).store(at);
  const float rw = (1.0f - w) * e.r0 + w * e.r1, d2 = at[0] * at[0] + at[1] * at[1];
  if (!(at[2] > lt.tmin && at[2] <= lt.tmax && d2 < rw * rw)) return false;
  RecordSurfaceHit(lt.hits, lt.ray, lt.obj, lt.segment, at[2], std::sqrt(d2 / (rw * rw)),
                   (1.0f - w) * e.t0 + w * e.t1);
  return true;
}

// An oriented piece: the strip's plane through the curve point, turned by the orientation.
void OrientedLeaf(const Piece<true>& e, const LaneTest& lt) {
  alignas(16) float p[4][4];
  for (int i = 0; i < 4; ++i) e.p[i].store(p[i]);
  float w;
  if (!StripChordParameter(p, e.t0, e.t1, &w)) return;
  alignas(16) float at[4], off[4];
  BezierAt(e.p, w).store(at);
  const float rw = (1.0f - w) * e.r0 + w * e.r1, d2 = at[0] * at[0] + at[1] * at[1];
  if (!(d2 < rw * rw)) return;
  BezierAt(e.q, w).store(off);
  const float len = lt.frame->length;
  float n[3] = {off[0] - at[0], off[1] - at[1], (off[2] - at[2]) * len};
  const float inv = 1.0f / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (float& c : n) c *= inv;
  const float t = (n[0] * at[0] + n[1] * at[1] + n[2] * len * at[2]) / (n[2] * len);
  if (!(t > lt.tmin && t <= lt.tmax)) return;
  const float depth = (at[2] - t) * len, dist2 = d2 + depth * depth;
  if (!(dist2 < rw * rw)) return;
  RecordSurfaceHit(lt.hits, lt.ray, lt.obj, lt.segment, t, std::sqrt(dist2 / (rw * rw)),
                   (1.0f - w) * e.t0 + w * e.t1);
}

// A tube piece: the nearest of entry and exit that lies beyond the piece's radius from the
// origin. Lowers tmax to it, so the rest of the stack is culled against the nearer limit.
void ThickLeaf(const Piece<false>& e, float inv_length, float& tmax, float& hit_t, float& hit_v) {
  alignas(16) float p[4][4];
  for (int i = 0; i < 4; ++i) e.p[i].store(p[i]);
  const float c[2] = {p[3][0] - p[0][0], p[3][1] - p[0][1]};
  const float w = FMin(FMax(-Dot2(p[0], c) / Dot2(c, c), 0.0f), 1.0f);
  alignas(16) float at[4];
  BezierAt(e.p, w).store(at);
  const float rw = (1.0f - w) * e.r0 + w * e.r1;
  const float s2 = rw * rw - at[0] * at[0] - at[1] * at[1];
  if (s2 < 0.0f) return;
  const float s = std::sqrt(s2) * inv_length, t_in = at[2] - s;
  // The first piece may meet the far limit itself; later ones must come nearer than the hit so far.
  if (t_in > tmax || (t_in == tmax && !std::isnan(hit_t))) return;
  const float t_out = at[2] + s, r = FMax(e.r0, e.r1) * inv_length;
  if (!(t_out > r)) return;
  hit_t = t_in > r ? t_in : t_out;
  hit_v = (1.0f - w) * e.t0 + w * e.t1;
  tmax = hit_t;
}

// Subdivides one segment, nearest the curve's tip first, and tests the flat pieces.
template <int Mode>
void Subdivide(Piece<Mode == kCurveOriented>& first, const LaneTest& lt) {
  constexpr bool kOffset = Mode == kCurveOriented;
  Piece<kOffset> stack[kStackSize];
  stack[0] = first;
  int sp = 1;
  float tmax = lt.tmax, hit_t = NAN, hit_v = 0;
  const float r_scale = Mode == kCurveRibbon ? 0.0f : lt.frame->inv_length;
  while (sp) {
    Piece<kOffset>& e = stack[sp - 1];
    const float zmax = tmax + FMax(e.r0, e.r1) * r_scale;
    if (Culled(e, lt.tmin, zmax)) {
      --sp;
      continue;
    }
    if (e.depth > 0) {
      Piece<kOffset>& h = stack[sp++];
      Halve(e.p, h.p);
      if constexpr (kOffset) Halve(e.q, h.q);
      const float tm = (e.t0 + e.t1) * 0.5f, rm = (e.r0 + e.r1) * 0.5f;
      h.t0 = tm;
      h.t1 = e.t1;
      h.r0 = rm;
      h.r1 = e.r1;
      e.t1 = tm;
      e.r1 = rm;
      h.depth = --e.depth;
      continue;
    }
    --sp;
    if constexpr (Mode == kCurveRibbon) {
      if (RibbonLeaf(e, lt)) return;
    } else if constexpr (Mode == kCurveOriented) {
      OrientedLeaf(e, lt);
    } else {
      ThickLeaf(e, lt.frame->inv_length, tmax, hit_t, hit_v);
    }
  }
  if (Mode == kCurveThick && !std::isnan(hit_t))
    RecordSurfaceHit(lt.hits, lt.ray, lt.obj, lt.segment, hit_t, 0, hit_v);
}

// The segment's control points (blended to the fraction between two keys) in ray space.
template <int Mode, bool Motion>
void TestSegment(const Curves& c, const CurveSegment& s, uint32_t key, float f, LaneTest& lt) {
  constexpr bool kOffset = Mode == kCurveOriented;
  PointRows rows = LoadRows(SegmentPoints(c, s, key));
  if constexpr (Motion) rows = Blend(rows, LoadRows(SegmentPoints(c, s, key + 1)), f);
  Piece<kOffset> e;
  if constexpr (kOffset) {
    const uint64_t at = uint64_t(key) * c.points_per_key + s.first_point;
    PointRows n = LoadRows(c.orientations[at]);
    if constexpr (Motion) n = Blend(n, LoadRows(c.orientations[at + c.points_per_key]), f);
    PointRows q = OffsetPoints(rows, n);
    if (c.convert_basis) q = ToBezier(c.basis_to_bezier, q);
    ToRaySpace(*lt.frame, q, e.q);
  }
  if (c.convert_basis) rows = ToBezier(c.basis_to_bezier, rows);
  ToRaySpace(*lt.frame, rows, e.p);
  const float span = SegmentSpan(c, s);
  e.t0 = float(s.position) * span;
  e.t1 = e.t0 + span;
  e.r0 = RadiusAt(c, s.radius_slot, s.curve);
  e.r1 = RadiusAt(c, s.radius_slot + 1, s.curve);
  e.depth = Mode == kCurveThick ? kMaxDepth : SubdivisionDepth(e.p, e.r0, e.r1);
  Subdivide<Mode>(e, lt);
}

// The cylinders of a packet at the ray's fraction.
struct Cylinders {
  FloatSIMD ax, ay, az, r2, dx, dy, dz;
};

Cylinders LoadCylinders(const CurveSegment4& p) {
  return {FloatSIMD::load(p.ax), FloatSIMD::load(p.ay), FloatSIMD::load(p.az), FloatSIMD::load(p.r2),
          FloatSIMD::load(p.dx), FloatSIMD::load(p.dy), FloatSIMD::load(p.dz)};
}

Cylinders LoadCylinders(const MotionCurveSegment4& p, float f) {
  const FloatSIMD g(1.0f - f), h(f);
  auto mix = [&](const float* a, const float* b) { return FloatSIMD::load(a) * g + FloatSIMD::load(b) * h; };
  const FloatSIMD r = mix(p.r0, p.r1);
  return {mix(p.ax0, p.ax1), mix(p.ay0, p.ay1), mix(p.az0, p.az1), r * r,
          mix(p.dx0, p.dx1), mix(p.dy0, p.dy1), mix(p.dz0, p.dz1)};
}

// The lanes whose cylinder the ray's line passes within its radius, between the axis ends
// widened by the margin over which the line stays within the radius. A lane whose values
// are not numbers (a ray parallel to the axis) is kept.
int CylinderLanes(const CurveRayFrame& f, const Cylinders& k) {
  const FloatSIMD wx = f.ox - k.ax, wy = f.oy - k.ay, wz = f.oz - k.az;
  const FloatSIMD cx = f.ny * k.dz - f.nz * k.dy, cy = f.nz * k.dx - f.nx * k.dz,
                  cz = f.nx * k.dy - f.ny * k.dx;
  const FloatSIMD wc = wx * cx + wy * cy + wz * cz, cc = cx * cx + cy * cy + cz * cz;
  const int near = (wc * wc <= k.r2 * cc).BitVector();
  if (!near) return 0;
  const FloatSIMD ex = cy * f.nz - cz * f.ny, ey = cz * f.nx - cx * f.nz, ez = cx * f.ny - cy * f.nx;
  const FloatSIMD we = wx * ex + wy * ey + wz * ez, dd = k.dx * k.dx + k.dy * k.dy + k.dz * k.dz;
  const FloatSIMD margin = sqrt(k.r2 * dd - wc * wc) / (sqrt(dd) * sqrt(cc));
  const FloatSIMD s = we / cc;
  const int outside = ((s < FloatSIMD(0.0f) - margin) | (s > FloatSIMD(1.0f) + margin)).BitVector();
  return near & ~outside;
}

// Addresses the segments of the surviving lanes and asks for their control points and radii
// at once: the points of a segment lie far from its packet, and waiting for each lane's in
// turn would leave the memory idle between them.
template <class Packet>
void PrefetchLanes(const Curves& c, const Packet& packet, int lanes, uint32_t key, CurveSegment out[4]) {
  for (uint32_t j = 0; j < 4; ++j) {
    if (!((lanes >> j) & 1)) continue;
    out[j] = SegmentOf(c, packet.segment[j]);
    const float* p = SegmentPoints(c, out[j], key);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 11);
    __builtin_prefetch(
        &c.radius[out[j].radius_slot * c.radius_point_stride + out[j].curve * c.radius_curve_stride]);
  }
}

template <int Mode, bool Motion, class Packet>
void IntersectPackets(const CurveSet& set, const Packet* packets, uint32_t first, uint32_t count,
                      const LeafRay& leaf, const CurveRayFrame& frame) {
  const Curves& c = *set.rec;
  const IsectRay* ray = leaf.ray;
  // A ray that leaves a strip never meets its own curve again in the same object; an origin
  // primitive that names no segment names no curve.
  uint32_t origin_curve = kNoCurve;
  if (Mode != kCurveThick && ray->origin_ref && ray->self_prim < c.num_segments &&
      ray->origin_ref->sameAs(*leaf.obj))
    origin_curve = SegmentOf(c, ray->self_prim).curve;
  for (uint32_t p = first; p < first + count; ++p) {
    const Packet& packet = packets[p];
    Cylinders k;
    if constexpr (Motion)
      k = LoadCylinders(packet, leaf.fraction);
    else
      k = LoadCylinders(packet);
    const int lanes = CylinderLanes(frame, k);
    if (!lanes) continue;
    CurveSegment segments[4];
    PrefetchLanes(c, packet, lanes, Motion ? leaf.interval : 0, segments);
    for (uint32_t j = 0; j < 4; ++j) {
      if (!((lanes >> j) & 1)) continue;
      const uint32_t g = packet.segment[j];
      const CurveSegment& s = segments[j];
      if (s.curve == origin_curve) continue;
      LaneTest lt{&frame, ray, leaf.hits, leaf.obj, g, ray->mindist, leaf.hits->max_t};
      TestSegment<Mode, Motion>(c, s, Motion ? leaf.interval : 0, leaf.fraction, lt);
      if (leaf.hits->done) return;
      if (packet.segment[(j + 1) & 3] == g) break;  // the rest of the packet repeats it
    }
  }
}

template <int Mode>
void IntersectMode(const CurveSet& set, uint32_t first, uint32_t count, const LeafRay& leaf,
                   const CurveRayFrame& frame) {
  if (set.rec->num_keys == 1) {
    if (set.rec->packets) IntersectPackets<Mode, false>(set, set.rec->packets, first, count, leaf, frame);
  } else if (set.rec->motion_packets) {
    IntersectPackets<Mode, true>(set, set.rec->motion_packets, first, count, leaf, frame);
  }
}

}  // namespace

CurveRayFrame CurveSet::prepareRay(const IsectRay* r, ObjectRef*, HitList*) const {
  const IsectRay& ray = *r;
  CurveRayFrame f;
  const float dx = ray.dir.x, dy = ray.dir.y, dz = ray.dir.z;
  const float len = std::sqrt(dx * dx + dy * dy + dz * dz), inv = 1.0f / len;
  const float n[3] = {dx * inv, dy * inv, dz * inv};
  // U across the ray from its two larger components, V = U x n.
  float u[3];
  if (std::fabs(n[1]) > std::fabs(n[0]) && std::fabs(n[2]) > std::fabs(n[0])) {
    const float k = 1.0f / std::sqrt(n[1] * n[1] + n[2] * n[2]);
    u[0] = 0, u[1] = n[2] * k, u[2] = -n[1] * k;
  } else if (std::fabs(n[2]) > std::fabs(n[1])) {
    const float k = 1.0f / std::sqrt(n[2] * n[2] + n[0] * n[0]);
    u[0] = n[2] * k, u[1] = 0, u[2] = -n[0] * k;
  } else {
    const float k = 1.0f / std::sqrt(n[1] * n[1] + n[0] * n[0]);
    u[0] = n[1] * k, u[1] = -n[0] * k, u[2] = 0;
  }
  const float v[3] = {u[1] * n[2] - u[2] * n[1], u[2] * n[0] - u[0] * n[2], u[0] * n[1] - u[1] * n[0]};
  f.ox = FloatSIMD(ray.origin.x);
  f.oy = FloatSIMD(ray.origin.y);
  f.oz = FloatSIMD(ray.origin.z);
  f.nx = FloatSIMD(n[0]);
  f.ny = FloatSIMD(n[1]);
  f.nz = FloatSIMD(n[2]);
  f.origin = FloatSIMD(ray.origin.x, ray.origin.y, ray.origin.z, 0.0f);
  f.axis_x = FloatSIMD(v[0], v[1], v[2], 0.0f);
  f.axis_y = FloatSIMD(u[0], u[1], u[2], 0.0f);
  f.axis_z = FloatSIMD(n[0] * inv, n[1] * inv, n[2] * inv, 0.0f);
  f.length = len;
  f.inv_length = inv;
  f.mode = mode ? *mode : uint8_t(kCurveRibbon);
  return f;
}

void CurveSet::intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf,
                             const CurveRayFrame& frame) const {
  switch (frame.mode) {
    case kCurveThick:
      return IntersectMode<kCurveThick>(*this, first, count, leaf, frame);
    case kCurveOriented:
      if (rec->orientations) return IntersectMode<kCurveOriented>(*this, first, count, leaf, frame);
      [[fallthrough]];
    default:
      return IntersectMode<kCurveRibbon>(*this, first, count, leaf, frame);
  }
}

}  // namespace kivrel
