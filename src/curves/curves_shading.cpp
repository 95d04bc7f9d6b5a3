// What shading asks of a curve hit: the normal and derivatives of the ribbon, tube or oriented
// strip at the hit, the box of the curves, the hit coordinates, the interpolation record of
// user data (varying values blend along the segment like the radius) and the curve point at
// another time of the shutter.
#include <algorithm>
#include <cmath>
#include <limits>

#include "accel/hit_list.h"
#include "curves/curve_basis.h"
#include "curves/curves_node.h"
#include "ki/shader_globals.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "scene/node.h"
#include "shapes/shape_common.h"
#include "trace/user_data.h"

namespace kivrel {
namespace {

// The thick search narrows in on the centre-line point nearest to the hit from a window of
// 1/64 of the segment around the recorded parameter, sliding it along when the nearest point
// lies at one of its ends.
constexpr float kHalfWindow = 1.0f / 128;
// Slides move by the full window width, twice kHalfWindow, so neighbouring windows meet end to
// end. With 63 steps the search can examine the first window and at most 62 slid ones, about 62/64
// of the segment.
constexpr float kWindow = 1.0f / 64;
constexpr int kSearchSteps = 63;

// Treats the curve inside the window a..b as its chord A-B, projects p onto that chord and turns
// the chord fraction back into a curve parameter. The result is therefore an approximation whose
// error shrinks with the window, and it stays within 0..1 when t does.
float NearestOnCentreLine(int basis, const float cp[12], const KtVector& p, float t) {
  float a = std::max(t - kHalfWindow, 0.0f), b = std::min(t + kHalfWindow, 1.0f);
  KtVector A = EvalCurveSegment(basis, cp, a), B = EvalCurveSegment(basis, cp, b);
  float best = std::numeric_limits<float>::infinity(), nearest = t;
  for (int step = 0; step < kSearchSteps; ++step) {
    const KtVector ab = B - A;
    float s = Dot(p - A, ab) / Dot(ab, ab);
    // A chord of zero length makes s NaN; the comparison then fails and s becomes 0 instead of
    // spreading the NaN.
    s = s > 0 ? std::min(s, 1.0f) : 0.0f;
    const KtVector q = A * (1 - s) + B * s, d = p - q;
    const float d2 = Dot(d, d);
    // Only a strictly closer point is accepted, so a slide that brings no gain cannot replace the
    // best parameter found.
    if (!(d2 < best)) continue;
    best = d2;
    nearest = (1 - s) * a + s * b;
    // The nearest point sits on the lower end, so the real minimum may lie below it. The old lower
    // end becomes the new upper end, saving one evaluation: from t = 0.5 the window
    // 0.4921875..0.5078125 moves to 0.4765625..0.4921875. Assigning b before a matters, since a is
    // overwritten next.
    if (a > 0 && s == 0) {
      b = a, B = A;
      a = std::max(a - kWindow, 0.0f);
      A = EvalCurveSegment(basis, cp, a);
    } else if (b < 1 && s == 1) {
      a = b, A = B;
      b = std::min(b + kWindow, 1.0f);
      B = EvalCurveSegment(basis, cp, b);
    } else {
      break;
    }
  }
  return nearest;
}

// A null matrix means the direction is already usable as it stands. The result is not
// renormalized.
KtVector ObjectDirection(const KtVector& d, const KtMatrix* world_to_object) {
  return world_to_object ? TransformVector(*world_to_object, d) : d;
}

struct Frame {
  KtVector n, dpdu, dpdv;
};

// The normal points from the centre line to the hit and keeps that length. With n along x and the
// tangent along z, dpdu is -y and dpdv comes out along +z, so dpdv follows the curve. A hit
// exactly on the centre line has no such direction and takes the reversed ray instead.
Frame ThickFrame(int basis, const float cp[12], const KtVector& p, float t, const KtVector& dir) {
  const float nearest = NearestOnCentreLine(basis, cp, p, t);
  KtVector n = p - EvalCurveSegment(basis, cp, nearest);
  if (n.x == 0 && n.y == 0 && n.z == 0) n = dir * -1.0f;
  const KtVector tangent = Normalize(EvalCurveTangent(basis, cp, nearest));
  const KtVector dpdu = Normalize(Cross(n, tangent));
  return {n, dpdu, Cross(dpdu, n)};
}

// With orientation vectors, the double cross product leaves the part of the vector perpendicular
// to the tangent, so the strip's normal leans toward it. Without them, it leaves the perpendicular
// part of the reversed ray, which makes a ribbon face the viewer.
Frame StripFrame(int basis, const float cp[12], const float* orient, float t, const KtVector& dir) {
  const KtVector tangent = Normalize(EvalCurveTangent(basis, cp, t));
  KtVector dpdu = orient ? Cross(tangent, EvalCurveSegment(basis, orient, t)) : Cross(dir, tangent);
  dpdu = Normalize(dpdu);
  KtVector n = Cross(dpdu, tangent);
  if (n.x == 0 && n.y == 0 && n.z == 0) n = dir * -1.0f;
  return {n, dpdu, tangent};
}

// The strip's u runs from 0 on the side of dPdu through 0.5 on the centre line to 1.
float AcrossStrip(int basis, const float cp[12], float t, const KtVector& p, const KtVector& dpdu, float u) {
  // The sign of the offset from the hit to the centre line picks the half. A recorded distance of
  // 0.5 becomes 0.25 on the dpdu side and 0.75 on the other; a distance of 0 gives 0.5 on both, so
  // the halves join without a jump.
  const KtVector c = EvalCurveSegment(basis, cp, t);
  const float side = Dot(c - p, dpdu);
  return !(side < 0) ? (u + 1) * 0.5f : (1 - u) * 0.5f;
}

void Blend(const float* a, const float* b, float f, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = (1 - f) * a[i] + f * b[i];
}

// Blending two unit vectors shortens the result, so each of the four is rescaled. One that cancels
// to zero is left alone to avoid a division by zero.
void NormalizeEach(float* v) {
  for (int j = 0; j < 4; ++j) {
    float* o = v + 3 * j;
    const float l2 = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
    if (l2 == 0) continue;
    const float r = 1 / std::sqrt(l2);
    o[0] *= r, o[1] *= r, o[2] *= r;
  }
}

void GrowBox(KtBBox* box, float lo[3], float hi[3]) {
  box->min = {std::min(box->min.x, lo[0]), std::min(box->min.y, lo[1]), std::min(box->min.z, lo[2])};
  box->max = {std::max(box->max.x, hi[0]), std::max(box->max.y, hi[1]), std::max(box->max.z, hi[2])};
}

// The exact extent of every converted segment of one key.
void GrowBySegments(const Curves& c, uint32_t key, KtBBox* box) {
  float bz[12];
  for (uint32_t g = 0; g < c.num_segments; ++g) {
    SegmentBezierPoints(c, SegmentOf(c, g), key, bz);
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      const float p[4] = {bz[a], bz[3 + a], bz[6 + a], bz[9 + a]};
      lo[a] = std::numeric_limits<float>::infinity(), hi[a] = -lo[a];
      CubicBezierExtent(p, &lo[a], &hi[a]);
    }
    GrowBox(box, lo, hi);
  }
}

// A Bezier curve lies in the hull of its control points.
void GrowByPoints(const Curves& c, uint32_t key, KtBBox* box) {
  // Keys lie one after another in a single array. The index is widened to 64 bits before
  // multiplying, so many keys of many points cannot wrap it.
  const float(*p)[3] = c.points + uint64_t(key) * c.points_per_key;
  for (uint32_t i = 0; i < c.points_per_key; ++i) {
    float q[3] = {p[i][0], p[i][1], p[i][2]};
    GrowBox(box, q, q);
  }
}

}  // namespace

// Writes four control points in the curve's own basis, not converted to Bezier. The orientations
// are written only when both the caller's buffer and the record's vectors exist; otherwise the
// buffer stays untouched.
void CurvesSegmentAtTime(const KtNode* node, const Curves& c, const CurveSegment& s, float time, float cp[12],
                         float* orientations) {
  const bool orient = orientations && c.orientations;
  if (c.num_keys < 2) {
    std::copy_n(SegmentPoints(c, s, 0), 12, cp);
    if (orient) std::copy_n(c.orientations[s.first_point], 12, orientations);
    return;
  }
  const float p = float(c.num_keys - 1) * DeformKeyFraction(node, time);
  // With 3 keys and a fraction of 0.75, p is 1.5, so keys 1 and 2 blend at f = 0.5. At fraction 1,
  // p is 2 but k is held at 1, giving f = 1: the last key is reached without reading past it.
  const uint32_t k = std::min(uint32_t(std::max(p, 0.0f)), c.num_keys - 2);
  const float f = p - float(k);
  const uint64_t a = uint64_t(k) * c.points_per_key + s.first_point, b = a + c.points_per_key;
  Blend(c.points[a], c.points[b], f, cp, 12);
  if (!orient) return;
  Blend(c.orientations[a], c.orientations[b], f, orientations, 12);
  NormalizeEach(orientations);
}

void CurvesShadingGeometry(const KtVector* ray_dir, const KtMatrix* world_to_object, const HitEntry* hit,
                           const KtPoint* object_point, KtVector* geo_normal, KtVector* normal,
                           KtVector* dp_du, KtVector* dp_dv, uint8_t, float time, HitData*) {
  const KtNode* node = hit->robj.node;
  const Curves* c = CurvesOf(node);
  const uint8_t mode = c ? CurvesValues(node)->mode : 0xFF;
  // Returning here leaves all the outputs as the caller set them.
  if (!c || mode > kCurveOriented || hit->prim >= c->num_segments) return;
  const CurveSegment s = SegmentOf(*c, hit->prim);
  float cp[12], orient[12];
  const bool oriented = mode == kCurveOriented && c->orientations;
  CurvesSegmentAtTime(node, *c, s, time, cp, oriented ? orient : nullptr);
  const float t = SegmentLocalParameter(s, hit->v);
  const KtVector dir = ObjectDirection(*ray_dir, world_to_object);
  Frame f;
  if (mode == kCurveThick) {
    f = ThickFrame(c->basis, cp, *object_point, t, dir);
  } else {
    f = StripFrame(c->basis, cp, oriented ? orient : nullptr, t, dir);
    // Shading owns the entry it passes: the strip coordinate replaces the distance from the
    // centre line that the intersection recorded.
    auto* entry = const_cast<HitEntry*>(hit);
    // The recorded distance is read and overwritten in the same entry, so this must run once per
    // hit: a second pass would turn 0.75 into 0.875.
    entry->u = AcrossStrip(c->basis, cp, t, *object_point, f.dpdu, hit->u);
  }
  *normal = *geo_normal = f.n;
  *dp_du = f.dpdu;
  *dp_dv = f.dpdv;
}

void CurvesBounds(const KtNode* node, KtBBox* out, uint32_t key) {
  const Curves* c = CurvesOf(node);
  KtBBox box = kEmptyBBox;
  if (!c || !c->points) {
    *out = box;
    // Leaves before the radius is added, so a node without points reports the plain empty box.
    return;
  }
  const bool all = key == kAllKeys || int32_t(key) < 0;
  // A key with its top bit set also selects all keys, and one past the end falls back to the last
  // key.
  const uint32_t first = all ? 0 : std::min(key, c->num_keys - 1), last = all ? c->num_keys : first + 1;
  for (uint32_t k = first; k < last; ++k) {
    // The hull argument holds for Bezier control points only; a Catmull-Rom curve, for one, can
    // leave the hull of its points. Converted bases are therefore measured segment by segment.
    if (c->convert_basis)
      GrowBySegments(*c, k, &box);
    else
      GrowByPoints(*c, k, &box);
  }
  // The box so far covers centre lines only; the largest radius pads it on each axis.
  const float r = c->max_radius;
  box.min = {box.min.x - r, box.min.y - r, box.min.z - r};
  box.max = {box.max.x + r, box.max.y + r, box.max.z + r};
  *out = box;
}

void CurvesUvAtHit(const KtNode*, uint32_t, float* u_out, float* v_out, float u, float v, HitData*) {
  *u_out = u;
  *v_out = v;
}

void* CurvesUserDataContext(const KtNode* node, uint32_t prim, MemPool* pool, float, float v) {
  const KtNode* parent = NodeInstanceSource(node);
  // User data may sit on the node or on the source it instances; with neither, no record is taken
  // from the pool.
  const bool any = node->m_num_user_entries > 0 || (parent && parent->m_num_user_entries > 0);
  const Curves* c = CurvesOf(node);
  if (!any || !pool || !c || prim >= c->num_segments) return nullptr;
  const CurveSegment s = SegmentOf(*c, prim);
  const float t = SegmentLocalParameter(s, v);
  UserDataContext* record = MakeUserDataContext(pool, 2, int32_t(s.curve));
  if (!record) return nullptr;
  // The two weights add up to 1 and refer to the slots at the segment's ends: t = 0.25 gives 0.75
  // and 0.25.
  record->terms[0] = {s.radius_slot, s.radius_slot, 1 - t};
  record->terms[1] = {s.radius_slot + 1, s.radius_slot + 1, t};
  return record;
}

// Gives the point on the centre line, not on the surface, with no object-to-world transform
// applied. On failure the output is untouched.
bool CurvesPositionAtTime(const KtShaderGlobals* sg, float time, KtPoint* out) {
  const Curves* c = CurvesOf(sg->object);
  if (!c || sg->prim_id >= c->num_segments) return false;
  const CurveSegment s = SegmentOf(*c, sg->prim_id);
  float cp[12];
  CurvesSegmentAtTime(sg->object, *c, s, time, cp, nullptr);
  *out = EvalCurveSegment(c->basis, cp, SegmentLocalParameter(s, sg->bary_v));
  return true;
}

}  // namespace kivrel
