// The "curves" shape: many thin strands in one node, each a run of control points in one of
// three cubic bases (linear curves are turned into Bezier ones when the node is initialised).
// Every primitive is one cubic segment; its id runs from 0, curve after curve.
//
// The record below is made by the node's initialisation and read by everything else: the
// segment addressing and bounds, the accelerators (which add the cylinders and packets) and
// the shading queries.
#pragma once

#include <cstdint>

#include "ki/types.h"

namespace kivrel {

enum CurveBasis : uint8_t { kCurveBezier = 0, kCurveBSpline = 1, kCurveCatmullRom = 2, kCurveLinear = 3 };
enum CurveMode : uint8_t { kCurveRibbon = 0, kCurveThick = 1, kCurveOriented = 2 };

// Made by the accelerator's creation, consumed by packing.
struct SegmentCylinder;
struct MotionSegmentCylinder;
// Four segments' bounding cylinders, structure of arrays; the leaf test reads them.
struct CurveSegment4;
struct MotionCurveSegment4;

// Where one segment of a node whose curves differ in point count lies.
struct CurveSegmentEntry {
  uint32_t first_point;       // first control point within a key
  uint32_t first_radius;      // radius slot of the segment's start; its end is the next slot
  uint32_t segment_in_curve;  // position in its curve, from 0
  uint32_t curve;
};

// One per initialised node, 16-byte aligned and cleared when made; the kind data of the node's
// shape record. It owns every array it points to.
struct alignas(16) Curves {
  uint32_t num_curves;
  uint32_t num_segments;        // the primitive count
  uint32_t points_per_curve;    // the count of every curve when `segments` is null
  uint32_t num_varying;         // segment ends of all curves: varying radius and user data
  uint32_t num_keys;            // deformation keys of the points
  uint32_t points_per_key;      // point i of key k is element k * points_per_key + i
  uint32_t* num_points;         // one element when every curve has the same count
  float (*points)[3];           // control points of all keys, key after key
  float (*orientations)[3];     // indexed as points; null without orientations
  CurveSegmentEntry* segments;  // null when one count serves all curves
  uint8_t* shidxs;              // shader index of each curve, or null
  uint32_t convert_basis;       // 1 when the basis is not Bezier
  float basis_to_bezier[4][4];  // Bezier control point i = sum over j of [i][j] * P_j
  float* radius;
  uint32_t radius_point_stride;  // 1 for one radius per segment end
  uint32_t radius_curve_stride;  // 1 for one radius per curve
  float max_radius;              // at least 0
  uint32_t segment_step;         // 3 for Bezier, 1 for B-spline and Catmull-Rom
  uint32_t segments_per_curve;   // when `segments` is null, else 0
  float inv_segments_per_curve;  // when `segments` is null, else 0
  SegmentCylinder* cylinders;
  MotionSegmentCylinder* motion_cylinders;
  CurveSegment4* packets;
  MotionCurveSegment4* motion_packets;
  // The node's "basis" as initialisation left it (0 to 2): shading and intersection read it
  // here, so a later change of the parameter cannot select another basis than the points have.
  uint8_t basis;
};

// One segment, addressed: everything the bounds, the leaf test and the shading need of it.
struct CurveSegment {
  uint32_t curve;
  uint32_t position;     // in its curve
  uint32_t first_point;  // within a key
  uint32_t radius_slot;  // of its start; its end is the next slot
  uint32_t count;        // segments of its curve
};

inline CurveSegment SegmentOf(const Curves& c, uint32_t g) {
  if (c.segments) {
    const CurveSegmentEntry& e = c.segments[g];
    return {e.curve, e.segment_in_curve, e.first_point, e.first_radius,
            (c.num_points[e.curve] - 4) / c.segment_step + 1};
  }
  const uint32_t m = c.segments_per_curve, curve = g / m, i = g % m;
  return {curve, i, curve * c.points_per_curve + i * c.segment_step, curve * (m + 1) + i, m};
}

// std::fmax and std::fmin for the fit and the leaf test: the same result for numbers and for a
// NaN (the other operand), without the library call they compile to on this baseline.
inline float FMax(float a, float b) { return a > b || b != b ? a : b; }
inline float FMin(float a, float b) { return a < b || b != b ? a : b; }

// The radius at a segment end slot of a curve.
inline float RadiusAt(const Curves& c, uint32_t slot, uint32_t curve) {
  return c.radius[slot * c.radius_point_stride + curve * c.radius_curve_stride];
}

// The four control points of a segment at a key, in the curve's own basis.
inline const float* SegmentPoints(const Curves& c, const CurveSegment& s, uint32_t key) {
  return c.points[uint64_t(key) * c.points_per_key + s.first_point];
}

// The range of the curve parameter that a segment covers; it starts at position * span.
inline float SegmentSpan(const Curves& c, const CurveSegment& s) {
  return c.segments ? 1.0f / float(s.count) : c.inv_segments_per_curve;
}

// The point of a segment at local parameter t; cp holds P0..P3 as x, y, z in the basis
// (0 to 2) of the curve.
KtVector EvalCurveSegment(int basis, const float cp[12], float t);
// Lowers *lo and raises *hi to take in the exact extent of one coordinate of a cubic Bezier
// segment with control values p[0..3].
void CubicBezierExtent(const float p[4], float* lo, float* hi);
// The box of a segment at a key (min x, y, z, max x, y, z): tight around the centre curve and
// padded by the larger of its end radii.
void SegmentBounds(const Curves& c, uint32_t g, uint32_t key, float box[6]);
// The four Bezier control points of a segment at a key (the points themselves for Bezier).
void SegmentBezierPoints(const Curves& c, const CurveSegment& s, uint32_t key, float out[12]);

}  // namespace kivrel
