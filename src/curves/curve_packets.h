// The curve segments as the accelerators see them: a bounding cylinder per segment and key,
// packed four to a packet in the order a build chose, and the primitive set that the list and
// hierarchy templates take. The leaf test reads only the cylinders of a packet until a lane
// survives; then it reads the segment's control points from the record and subdivides them
// in a frame aligned with the ray.
#pragma once

#include <cstdint>
#include <span>

#include "accel/bvh_traverse.h"
#include "accel/prim_set.h"
#include "curves/curves.h"
#include "math/simd.h"

namespace kivrel {

// A cylinder around one segment at one key: the axis runs from a to a + d; r2 is the radius
// squared.
struct SegmentCylinder {
  float a[3];
  float r2;
  float d[3];
  uint32_t segment;
};

// The cylinders of one segment at both keys of a key interval; radii not squared.
struct MotionSegmentCylinder {
  float a0[3], a1[3];
  float r0, r1;
  float d0[3], d1[3];
  uint32_t segment;
};

// Four cylinders, one a lane. Packets of a leaf repeat the last segment of the leaf in the
// lanes it does not fill.
struct alignas(16) CurveSegment4 {
  float ax[4], ay[4], az[4];
  float r2[4];
  float dx[4], dy[4], dz[4];
  uint32_t segment[4];
};

struct alignas(16) MotionCurveSegment4 {
  float ax0[4], ay0[4], az0[4];
  float ax1[4], ay1[4], az1[4];
  float r0[4], r1[4];
  float dx0[4], dy0[4], dz0[4];
  float dx1[4], dy1[4], dz1[4];
  uint32_t segment[4];
};

static_assert(sizeof(CurveSegment4) == 128 && sizeof(MotionCurveSegment4) == 240);

// What the leaf tests of one accelerator call need of the ray: the frame (x across, y across,
// z along the ray in units of the ray parameter), the direction's length and the node's mode.
struct alignas(16) CurveRayFrame {
  FloatSIMD ox, oy, oz;              // origin, splatted for the cylinder test
  FloatSIMD nx, ny, nz;              // unit direction
  FloatSIMD origin;                  // (x, y, z, 0)
  FloatSIMD axis_x, axis_y, axis_z;  // rows: V, U, d / L^2 as (x, y, z, 0)
  float length, inv_length;
  uint8_t mode;
};

// The curves record as a primitive set of the accelerator templates.
struct CurveSet {
  static constexpr uint32_t kPacket = 4;
  static constexpr uint32_t kMaxLeaf = 8;  // two packets: also the largest list
  static constexpr float kTraversalCost = 1.25f;
  static constexpr Prefetch kPrefetch = Prefetch::kPushed;
  static constexpr bool kLogListBuild = true;

  Curves* rec;
  // The node's "mode" where its value block keeps it, read at every call, so that an update
  // of the node that changes it takes effect at once.
  const uint8_t* mode;

  uint32_t count() const { return rec->num_segments; }
  uint32_t keys() const { return rec->num_keys; }
  KtBBox bounds(uint32_t g, uint32_t key) const;
  KeyTimes keyTimes(const ObjectRef* obj) const;
  bool commit(std::span<const uint32_t> order);

  // The ray's frame, made once for each accelerator call and handed to every leaf test.
  CurveRayFrame prepareRay(const IsectRay* ray, ObjectRef* obj, HitList* hits) const;
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    intersectLeaf(first, count, leaf, prepareRay(leaf.ray, leaf.obj, leaf.hits));
  }
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf, const CurveRayFrame& frame) const;
  LeafLines leafLines(uint32_t first, uint32_t count) const {
    if (rec->num_keys == 1) return {rec->packets + first, uint32_t(count * sizeof(CurveSegment4))};
    return {rec->motion_packets + first, uint32_t(count * sizeof(MotionCurveSegment4))};
  }
};
static_assert(PrimitiveSet<CurveSet>);

// Turns the cylinders named by a build's order into packets (entry s * num_segments + g: segment g
// in key interval s), frees the cylinders and replaces any packets an earlier accelerator
// left. False, after the allocation message, when the packets cannot be had; the cylinders
// are kept then, so a later build can try again.
bool CurvesPacketize(Curves& rec, std::span<const uint32_t> order);

// Fits the cylinders of every segment and key, replacing those of an earlier accelerator. False,
// after the allocation message, when the array cannot be had.
bool CurvesFitCylinders(Curves& rec);

// The cylinder around a segment's Bezier control points b (x, y, z of four points), widened by
// the segment's larger end radius r: base a, axis d, radius.
void FitSegmentCylinder(const float b[12], float r, float a[3], float d[3], float* radius);

}  // namespace kivrel
