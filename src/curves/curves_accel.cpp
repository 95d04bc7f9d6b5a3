// The accelerator of a curves node, made by the first ray that reaches the node's bounds: a
// cylinder fitted around every segment at every key, then the accelerator templates' choice
// over the segments (nothing, a list of at most 8 segments, or a hierarchy of the key count),
// and the packets made from the cylinders in the order that the list or the build settles.
#include "curves/curves_accel.h"

#include <cmath>
#include <new>

#include "accel/create_accel.h"
#include "core/memory.h"
#include "core/stats.h"
#include "core/strings.h"
#include "curves/curve_packets.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "scene/node_entry.h"
#include "scene/param_storage.h"
#include "shapes/shape_common.h"

namespace kivrel {

// ---- the primitive set

KtBBox CurveSet::bounds(uint32_t g, uint32_t key) const {
  float box[6];
  SegmentBounds(*rec, g, key, box);
  return {{box[0], box[1], box[2]}, {box[3], box[4], box[5]}};
}

KeyTimes CurveSet::keyTimes(const ObjectRef* obj) const {
  const KtArray* s = obj && obj->node ? ShapeHead(obj->node)->deform_time_samples : nullptr;
  if (!s || !s->data || s->type != KI_TYPE_FLOAT) return {};
  return {s->nelements, static_cast<const float*>(s->data)};
}

bool CurveSet::commit(std::span<const uint32_t> order) { return CurvesPacketize(*rec, order); }

// ---- packets

namespace {

// Brings the source records into memory a page at a time before they are read out of order.
void TouchPages(const void* block, uint64_t bytes) {
  if (!block || !bytes) return;
  const volatile char* p = static_cast<const char*>(block);
  char sink = 0;
  for (uint64_t at = 0; at < bytes; at += 4096) sink = char(sink + p[at]);
  sink = char(sink + p[bytes - 1]);
  (void)sink;
}

void AddAccelMemory(uint64_t bytes) {
  if (ThreadStats* stats = GetThreadStats())
    std::atomic_ref<uint64_t>(stats->accel_memory).fetch_add(bytes, std::memory_order_relaxed);
}

template <class Packet>
Packet* NewPackets(uint64_t count, size_t alignment) {
  const uint64_t bytes = count * sizeof(Packet);
  AddAccelMemory(bytes);
  if (!count) return nullptr;
  auto* packets = static_cast<Packet*>(AllocAligned(bytes, alignment));
  if (!packets)
    KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", (unsigned long)bytes,
               long(alignment), "?", "?", 0);
  return packets;
}

void PackStatic(Curves& rec, std::span<const uint32_t> order, CurveSegment4* out) {
  const SegmentCylinder* src = rec.cylinders;
  for (size_t p = 0; p < order.size() / 4; ++p) {
    CurveSegment4& k = out[p];
    for (int j = 0; j < 4; ++j) {
      const SegmentCylinder& c = src[order[4 * p + j]];
      k.ax[j] = c.a[0], k.ay[j] = c.a[1], k.az[j] = c.a[2];
      k.r2[j] = c.r2;
      k.dx[j] = c.d[0], k.dy[j] = c.d[1], k.dz[j] = c.d[2];
      k.segment[j] = c.segment;
    }
  }
}

void PackMotion(Curves& rec, std::span<const uint32_t> order, MotionCurveSegment4* out) {
  const MotionSegmentCylinder* src = rec.motion_cylinders;
  for (size_t p = 0; p < order.size() / 4; ++p) {
    MotionCurveSegment4& k = out[p];
    for (int j = 0; j < 4; ++j) {
      const MotionSegmentCylinder& c = src[order[4 * p + j]];
      k.ax0[j] = c.a0[0], k.ay0[j] = c.a0[1], k.az0[j] = c.a0[2];
      k.ax1[j] = c.a1[0], k.ay1[j] = c.a1[1], k.az1[j] = c.a1[2];
      k.r0[j] = c.r0, k.r1[j] = c.r1;
      k.dx0[j] = c.d0[0], k.dy0[j] = c.d0[1], k.dz0[j] = c.d0[2];
      k.dx1[j] = c.d1[0], k.dy1[j] = c.d1[1], k.dz1[j] = c.d1[2];
      k.segment[j] = c.segment;
    }
  }
}

// The squared distance of q from the line through c along the unit vector u.
float AxisDistance2(const float* q, const float c[3], const float u[3]) {
  const float w[3] = {q[0] - c[0], q[1] - c[1], q[2] - c[2]};
  const float x = w[1] * u[2] - w[2] * u[1], y = w[2] * u[0] - w[0] * u[2], z = w[0] * u[1] - w[1] * u[0];
  return x * x + y * y + z * z;
}

void BoxCentre(const float h[4][3], float c[3]) {
  for (int a = 0; a < 3; ++a) {
    const float lo = FMin(FMin(h[0][a], h[1][a]), FMin(h[2][a], h[3][a]));
    const float hi = FMax(FMax(h[0][a], h[1][a]), FMax(h[2][a], h[3][a]));
    c[a] = (lo + hi) * 0.5f;
  }
}

// One segment's cylinder at every key.
struct KeyCylinder {
  float a[3], d[3], r;
};

}  // namespace

bool CurvesPacketize(Curves& rec, std::span<const uint32_t> order) {
  const uint64_t groups = order.size() / 4;
  if (rec.num_keys == 1) {
    if (!rec.cylinders) return false;
    TouchPages(rec.cylinders, uint64_t(rec.num_segments) * sizeof(SegmentCylinder));
    FreeAligned(rec.packets);
    rec.packets = NewPackets<CurveSegment4>(groups, 64);
    if (!rec.packets && groups) return false;
    PackStatic(rec, order, rec.packets);
    FreeAligned(rec.cylinders);
    rec.cylinders = nullptr;
    return true;
  }
  if (!rec.motion_cylinders) return false;
  TouchPages(rec.motion_cylinders,
             uint64_t(rec.num_keys - 1) * rec.num_segments * sizeof(MotionSegmentCylinder));
  FreeAligned(rec.motion_packets);
  rec.motion_packets = NewPackets<MotionCurveSegment4>(groups, 16);
  if (!rec.motion_packets && groups) return false;
  PackMotion(rec, order, rec.motion_packets);
  FreeAligned(rec.motion_cylinders);
  rec.motion_cylinders = nullptr;
  return true;
}

// The axis joins the centres of the boxes around the two halves' control points; the radius
// takes in every control point of both halves, so each half's hull lies inside, and the
// segment's exact extent along the axis gives its ends.
void FitSegmentCylinder(const float b[12], float r, float a[3], float d[3], float* radius) {
  float h[8][3];
  for (int i = 0; i < 3; ++i) {
    const float m01 = (b[i] + b[3 + i]) * 0.5f, m12 = (b[3 + i] + b[6 + i]) * 0.5f,
                m23 = (b[6 + i] + b[9 + i]) * 0.5f;
    const float m012 = (m01 + m12) * 0.5f, m123 = (m12 + m23) * 0.5f, m = (m012 + m123) * 0.5f;
    const float first[4] = {b[i], m01, m012, m}, second[4] = {m, m123, m23, b[9 + i]};
    for (int j = 0; j < 4; ++j) h[j][i] = first[j], h[4 + j][i] = second[j];
  }
  float ca[3], cb[3];
  BoxCentre(h, ca);
  BoxCentre(h + 4, cb);
  float u[3] = {cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]};
  const float len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  for (float& x : u) x = len != 0.0f ? x / len : 0.0f;
  float far2 = 0.0f;
  for (const float* q : h) far2 = FMax(far2, AxisDistance2(q, ca, u));
  *radius = std::sqrt(far2) + r;
  float s[4];
  for (int j = 0; j < 4; ++j)
    s[j] = u[0] * (b[3 * j] - ca[0]) + u[1] * (b[3 * j + 1] - ca[1]) + u[2] * (b[3 * j + 2] - ca[2]);
  float lo = INFINITY, hi = -INFINITY;
  CubicBezierExtent(s, &lo, &hi);
  for (int i = 0; i < 3; ++i) {
    a[i] = ca[i] + lo * u[i];
    d[i] = (hi - lo) * u[i];
  }
}

bool CurvesFitCylinders(Curves& rec) {
  const uint32_t n = rec.num_segments, keys = rec.num_keys;
  FreeAligned(rec.cylinders);
  FreeAligned(rec.motion_cylinders);
  rec.cylinders = nullptr;
  rec.motion_cylinders = nullptr;
  if (n == 0 || keys == 0) return true;
  const uint64_t records = keys == 1 ? n : uint64_t(keys - 1) * n;
  const uint64_t bytes = records * (keys == 1 ? sizeof(SegmentCylinder) : sizeof(MotionSegmentCylinder));
  void* block = AllocAligned(bytes, 16);
  if (!block) {
    LogFailedAllocation(bytes);
    return false;
  }
  if (keys == 1)
    rec.cylinders = static_cast<SegmentCylinder*>(block);
  else
    rec.motion_cylinders = static_cast<MotionSegmentCylinder*>(block);
  for (uint32_t g = 0; g < n; ++g) {
    const CurveSegment s = SegmentOf(rec, g);
    const float r = FMax(RadiusAt(rec, s.radius_slot, s.curve), RadiusAt(rec, s.radius_slot + 1, s.curve));
    KeyCylinder prev{}, cur{};
    for (uint32_t k = 0; k < keys; ++k) {
      float b[12];
      SegmentBezierPoints(rec, s, k, b);
      FitSegmentCylinder(b, r, cur.a, cur.d, &cur.r);
      if (keys == 1) {
        rec.cylinders[g] = {{cur.a[0], cur.a[1], cur.a[2]}, cur.r * cur.r, {cur.d[0], cur.d[1], cur.d[2]}, g};
      } else if (k > 0) {
        rec.motion_cylinders[uint64_t(k - 1) * n + g] = {
            {prev.a[0], prev.a[1], prev.a[2]}, {cur.a[0], cur.a[1], cur.a[2]}, prev.r, cur.r,
            {prev.d[0], prev.d[1], prev.d[2]}, {cur.d[0], cur.d[1], cur.d[2]}, g};
      }
      prev = cur;
    }
  }
  return true;
}

// ---- the accelerator

namespace {

// The accelerator of the templates' choice together with the primitive set it reads, which
// lives as long as it does.
class CurvesAccel final : public Accel {
 public:
  CurvesAccel(Curves* rec, const uint8_t* mode) : set_{rec, mode} {}
  ~CurvesAccel() override { delete inner_; }
  CurvesAccel(const CurvesAccel&) = delete;
  CurvesAccel& operator=(const CurvesAccel&) = delete;

  bool create() {
    inner_ = CreateAccel(&set_);
    return inner_ != nullptr;
  }
  const char* name() const override { return inner_->name(); }
  uint64_t memoryUsage() const override { return inner_->memoryUsage(); }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    inner_->intersect(obj, ray, hits);
  }

 private:
  CurveSet set_;
  Accel* inner_ = nullptr;
};

// Where the node's value block keeps its "mode"; an enumeration's value fits its first byte
// in either layout.
const uint8_t* ModeByte(const KtNode* node) {
  const KtNodeEntry* entry = node->getNodeEntry();
  if (!entry) return nullptr;
  static const KtString name = InternString("mode");
  const KtParamEntry* p = NodeEntryFindParam(entry, name);
  return p ? static_cast<const uint8_t*>(ParamAddress(node, entry, p)) : nullptr;
}

// Without its packets or cylinders the node gets no hits, and a later rebuild tries again.
Accel* Unusable() { return new (std::nothrow) EmptyAccel; }

}  // namespace

Accel* CurvesCreateAccelFor(Curves* rec, const uint8_t* mode) {
  if (!CurvesFitCylinders(*rec)) return Unusable();
  if (ThreadStats* stats = GetThreadStats()) StatAdd(stats, stats->geometry[GeometryRecord::kCurves].hit, 1u);
  auto* accel = new (std::nothrow) CurvesAccel(rec, mode);
  if (!accel) {
    LogFailedAllocation(sizeof(CurvesAccel));
    return Unusable();
  }
  if (!accel->create()) {
    delete accel;
    return Unusable();
  }
  return accel;
}

Accel* CurvesCreateAccel(KtNode* node, uint8_t) {
  const KtShapeData* data = ShapeDataOf(node);
  if (!data || !data->kind_data) return nullptr;
  return CurvesCreateAccelFor(static_cast<Curves*>(data->kind_data), ModeByte(node));
}

}  // namespace kivrel
