// The initialisation of a curves node: the counts are checked against the basis and against
// each other, redundant deformation keys go, and the record that every later stage reads is
// made and takes over the node's arrays. A node refused here never becomes an object.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/memory.h"
#include "core/stats.h"
#include "core/strings.h"
#include "curves/curve_basis.h"
#include "curves/curves_node.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/array.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "shapes/shape_common.h"

namespace kivrel {
namespace {

// The largest value the record's 32-bit counts can hold. CountsFit compares the 64-bit sums with
// it before MakeRecord narrows them.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// What the checks establish on the way to the record. Sums are 64-bit so that no wrap can make
// a wrong count look right.
struct Given {
  KtNode* node;
  CurvesNodeData* v;
  const char* name;
  // Control points from the start of one segment to the start of the next: 3 for Bezier, where
  // neighbours share an end point, and 1 for the other bases. Validate sets it before any count is
  // checked.
  uint32_t step = 3;
  bool has_orientations = false;
  // Points per key, then curves, segments and varying values over the whole node. A curve of m
  // segments has m + 1 varying values, one at each segment end.
  uint64_t total = 0, curves = 0, segments = 0, varying = 0;
};

uint32_t Count(const KtArray* a) { return CurvesArrayCount(a); }
uint32_t Keys(const KtArray* a) { return CurvesArrayKeys(a); }
// Dereferences the array unchecked, so it may be called only once Required has found num_points to
// have data.
const uint32_t* Counts(const KtArray* a) { return static_cast<const uint32_t*>(a->data); }

// Take passes the inverse of this to ArrayTakeData. Without options it reads as false.
bool PreserveScene() { return g_options && g_options->preserve_scene_data; }

// The count of a curve that is closest below n, for the messages: the next valid one is that
// plus a step.
uint32_t LowerValid(uint32_t n, uint32_t step) { return n < 4 ? 4 : n - (n - 4) % step; }
// With step 3 the valid counts are 4, 7, 10 and so on; with step 1 every count from 4 up. The
// lower bound is tested first because n - 4 is unsigned and would wrap.
bool ValidCount(uint32_t n, uint32_t step) { return n >= 4 && (n - 4) % step == 0; }

// Has to run first: the later steps read the first count and the radius data without testing for
// null. An absent point count draws only a warning, an absent radius an error, yet both end the
// initialisation.
bool Required(const Given& g) {
  if (!Count(g.v->num_points)) {
    KiMsgWarning("[curves] %s: missing num_points parameter (empty curves?)", g.name);
    return false;
  }
  if (!Count(g.v->radius)) {
    KiMsgError("[curves] %s: missing radius parameter", g.name);
    return false;
  }
  return true;
}

// One count serves all curves, so the number of curves follows from the number of points.
bool CountOne(Given* g) {
  const uint32_t n = Counts(g->v->num_points)[0], c = Count(g->v->points), step = g->step;
  if (n == 0) {
    KiMsgWarning("[curves] Empty curves object: %s", g->name);
    return false;
  }
  if (!ValidCount(n, step)) {
    // For 9 points and step 3 this gives 9 - 5 % 3 = 7, and the message offers 7 or 10.
    const uint32_t l = LowerValid(n, step);
    KiMsgError("[curves] %s: invalid number of points (found %d, expected %d or %d)", g->name, int(n), int(l),
               int(l + step));
    return false;
  }
  // 10 points in curves of 4 leave 2 over, so the message offers 8 or 12. No points at all pass
  // this test and give zero curves.
  if (c % n) {
    KiMsgError("[curves] %s: invalid number of points (found %d, expected %d or %d)", g->name, int(c),
               int(c - c % n), int(c - c % n + n));
    return false;
  }
  const uint32_t o = Count(g->v->orientations);
  // Only whole curves are asked for here; CountsAgree compares the exact number with the points.
  if (g->has_orientations && o % n) {
    KiMsgError(
        "[curves] %s: invalid number of orientations (found %d, expected %d or %d, the same as number of "
        "points)",
        g->name, int(o), int(o - o % n), int(o - o % n + n));
    return false;
  }
  g->curves = c / n;
  // For Bezier curves of 7 points and 14 points in all: 2 curves, (3 / 3 + 1) * 2 = 4 segments and
  // 2 + 4 = 6 varying values.
  g->segments = (uint64_t(n - 4) / step + 1) * g->curves;
  g->varying = g->curves + g->segments;
  g->total = c;
  return true;
}

// One count for all curves is kept as one element, which spares the segment table.
void CollapseEqualCounts(Given* g, uint32_t n) {
  // Failing here is harmless to the result: the node keeps its full list of counts and
  // AddressSegments builds the table instead.
  KtArray* one = ArrayAllocate(1, 1, KI_TYPE_UINT, nullptr);
  if (!one) return;
  *static_cast<uint32_t*>(one->data) = n;
  // An array the node did not accept still belongs to this function and has to be destroyed.
  if (!NodeSetArrayValue(g->node, KtString("num_points"), one)) KiArrayDestroy(one);
}

bool CountEach(Given* g) {
  const KtArray* counts = g->v->num_points;
  const uint32_t* n = Counts(counts);
  bool all_equal = true;
  for (uint32_t c = 0; c < counts->nelements; ++c) {
    // Unlike a single shared count, a zero is accepted here. Such a curve adds no points, segments
    // or varying values but still counts as a curve, so per-curve values keep their index.
    if (n[c] != 0 && !ValidCount(n[c], g->step)) {
      const uint32_t l = LowerValid(n[c], g->step);
      KiMsgError("[curves] %s: invalid number of points on curve %d (found %d, expected %d or %d)", g->name,
                 int(c), int(n[c]), int(l), int(l + g->step));
      return false;
    }
    g->total += n[c];
    if (n[c]) {
      const uint64_t m = (n[c] - 4) / g->step + 1;
      g->segments += m;
      g->varying += m + 1;
    }
    all_equal = all_equal && n[c] == n[0];
  }
  // Read before the collapse, which puts another array in the place of the one that counts points
  // to.
  g->curves = counts->nelements;
  if (all_equal) CollapseEqualCounts(g, n[0]);
  return true;
}

// Totals that do not fit the record's 32-bit counts and ids.
bool CountsFit(const Given& g) {
  const uint64_t keys = Keys(g.v->points);
  // The order matters: total is bounded first, so the product with the key count multiplies two
  // 32-bit values and cannot wrap in 64 bits.
  if (g.total <= kMaxCount && g.total * keys <= kMaxCount && g.segments <= kMaxCount &&
      g.varying <= kMaxCount)
    return true;
  KiMsgError("[curves] %s: invalid number of points (found %u, expected %llu)", g.name, Count(g.v->points),
             static_cast<unsigned long long>(g.total));
  return false;
}

bool CountsAgree(const Given& g) {
  const CurvesNodeData* v = g.v;
  // After CountOne this holds by construction, as total was taken from the points; it decides only
  // for counts given per curve.
  if (Count(v->points) != g.total) {
    KiMsgError("[curves] %s: invalid number of points (found %d, expected %d)", g.name, int(Count(v->points)),
               int(g.total));
    return false;
  }
  if (g.has_orientations && Count(v->orientations) != g.total) {
    KiMsgError("[curves] %s: invalid number of orientations (found %d, expected %d)", g.name,
               int(Count(v->orientations)), int(g.total));
    return false;
  }
  // The record has a single key count, taken from the points, and ReduceKeys resamples both arrays
  // at the same position.
  if (g.has_orientations && Keys(v->orientations) != Keys(v->points)) {
    KiMsgError(
        "[curves] %s: orientations must have the same number of motion keys as points (found %d, expected "
        "%d)",
        g.name, int(Keys(v->orientations)), int(Keys(v->points)));
    return false;
  }
  const uint32_t s = Count(v->shidxs);
  // Shader indices are optional, but when given there is one for each curve, empty curves
  // included.
  if (s != 0 && s != g.curves) {
    KiMsgError("[curves] %s: wrong number of shidxs values (found %d, expected %d)", g.name, int(s),
               int(g.curves));
    return false;
  }
  return true;
}

bool Validate(Given* g) {
  const uint32_t basis = g->v->basis;
  // Linear curves have been rewritten as Bezier by now, so they take step 3 as well.
  g->step = basis == kCurveBezier ? 3 : 1;
  const bool counted = Count(g->v->num_points) == 1 ? CountOne(g) : CountEach(g);
  return counted && CountsFit(*g) && CountsAgree(*g);
}

// ---- Deformation keys

// A one-key array of the array's elements at key position t (a fraction of the key range).
KtArray* ResampleKeys(const KtArray* a, uint8_t type, float t) {
  const uint32_t n = a->nelements, keys = Keys(a);
  KtArray* out = ArrayAllocate(n, 1, type, nullptr);
  if (!out) return nullptr;
  // With 3 keys and t = 0.25, p is 0.5, so k = 0 and f = 0.5: the mean of the first two keys. With
  // t = 1, p is 2 and the last key is copied whole.
  const float p = float(keys - 1) * t;
  const uint32_t k = std::min(uint32_t(p), keys - 1);
  const float f = p - float(k);
  // Keys lie one after another, each with n elements of three floats; the offset is computed in 64
  // bits.
  const float* src = static_cast<const float*>(a->data) + uint64_t(k) * n * 3;
  float* dst = static_cast<float*>(out->data);
  // Besides sparing the blend, this keeps next from pointing past the last key.
  if (f == 0 || k + 1 >= keys) {
    std::memcpy(dst, src, uint64_t(n) * 12);
    return out;
  }
  const float* next = src + uint64_t(n) * 3;
  for (uint64_t i = 0; i < uint64_t(n) * 3; ++i) dst[i] = (1 - f) * src[i] + f * next[i];
  return out;
}

// A null array, from a failed allocation, leaves the node's own array and all its keys in place.
void Replace(Given* g, const char* name, KtArray* array) {
  if (array && !NodeSetArrayValue(g->node, KtString(name), array)) KiArrayDestroy(array);
}

// Whether every key of the array holds the same bytes as its first.
bool KeysEqual(const KtArray* a) {
  // Comparing bytes is stricter than comparing values: 0 and -0 count as different, which merely
  // keeps the keys.
  const size_t bytes = size_t(a->nelements) * ParamTypeSize(a->type);
  const auto* base = static_cast<const uint8_t*>(a->data);
  for (uint32_t k = 1; k < Keys(a); ++k)
    if (std::memcmp(base, base + k * bytes, bytes) != 0) return false;
  return true;
}

void CountReducedKeys() {
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint32_t>(s, s->static_motion_curves, 1);
}

void ReduceKeys(Given* g) {
  const CurvesNodeData* v = g->v;
  // The point count can be zero here, since a shared count accepts an empty points array.
  if (Keys(v->points) < 2 || !Count(v->points)) return;
  if (g_options && g_options->ignore_motion_blur) {
    const float t = std::clamp(g_options->reference_time, 0.0f, 1.0f);
    Replace(g, "points", ResampleKeys(v->points, KI_TYPE_POINT, t));
    if (g->has_orientations) Replace(g, "orientations", ResampleKeys(v->orientations, KI_TYPE_VECTOR, t));
    CountReducedKeys();
    return;
  }
  if (!KeysEqual(v->points)) return;
  // Moving orientations hold the keys back only in oriented mode; in the other modes they are
  // reduced along with the points.
  if (v->mode == kCurveOriented && g->has_orientations && !KeysEqual(v->orientations)) return;
  CountReducedKeys();
  // Position 0 copies the first key, which equals all the others.
  Replace(g, "points", ResampleKeys(v->points, KI_TYPE_POINT, 0));
  if (g->has_orientations) Replace(g, "orientations", ResampleKeys(v->orientations, KI_TYPE_VECTOR, 0));
}

// ---- The record

Curves* MakeRecord(const Given& g) {
  auto* c = static_cast<Curves*>(AllocAligned(sizeof(Curves), 16));
  if (!c) {
    KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", (unsigned long)sizeof(Curves),
               16L, "?", "?", 0);
    return nullptr;
  }
  // Later steps rely on the zeros: a radius stride of 0 means one constant value, and
  // ReleaseRecord reads every array pointer, including those not yet filled.
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->num_curves = uint32_t(g.curves);
  c->num_segments = uint32_t(g.segments);
  c->num_varying = uint32_t(g.varying);
  c->points_per_curve = Counts(g.v->num_points)[0];
  c->basis = g.v->basis;
  c->convert_basis = g.v->basis != kCurveBezier;
  c->segment_step = g.step;
  ComputeBasisToBezier(g.v->basis, c->basis_to_bezier);
  return c;
}

bool AddressSegments(const Given& g, Curves* c) {
  const KtArray* counts = g.v->num_points;
  if (counts->nelements == 1) {
    const uint32_t n = c->points_per_curve;
    // The count can be 0 when a list of nothing but empty curves was collapsed; n - 4 would wrap
    // then.
    c->segments_per_curve = n >= 4 ? (n - 4) / g.step + 1 : 0;
    c->inv_segments_per_curve = c->segments_per_curve ? 1.0f / float(c->segments_per_curve) : 0.0f;
    return true;
  }
  c->segments =
      static_cast<CurveSegmentEntry*>(KiMalloc(sizeof(CurveSegmentEntry) * uint64_t(c->num_segments)));
  // A null table is a failure only if there are segments to store.
  if (!c->segments && c->num_segments) return false;
  // Running positions: first control point, first varying value and table slot. Bezier curves of 7
  // and 4 points give {0, 0, 0, 0}, {3, 1, 1, 0} and {7, 3, 0, 1}.
  uint32_t p = 0, r = 0, e = 0;
  for (uint32_t curve = 0; curve < counts->nelements; ++curve) {
    const uint32_t n = Counts(counts)[curve];
    if (n == 0) continue;
    const uint32_t m = (n - 4) / g.step + 1;
    for (uint32_t i = 0; i < m; ++i) c->segments[e++] = {p + i * g.step, r + i, i, curve};
    p += n;
    r += m + 1;
  }
  return true;
}

void LayOutRadius(const Given& g, Curves* c) {
  const uint32_t n = Count(g.v->radius);
  // Only borrowed from the node for now; HandOver clears it before taking the data over.
  c->radius = static_cast<float*>(g.v->radius->data);
  if (n == 1) return;
  if (n == c->num_curves) {
    c->radius_curve_stride = 1;
  } else if (n == c->num_varying) {
    // Two Bezier curves of 7 points accept 1, 2 or 6 radii. With any other number both strides
    // stay 0, so every lookup lands on the first value.
    c->radius_point_stride = 1;
  } else {
    KiMsgWarning(
        "[curves] %s: invalid radius specification: found %d, expected 1, %d or %d (constant, uniform or "
        "varying); just using the first",
        g.name, int(n), int(c->num_curves), int(c->num_varying));
  }
}

float MaxRadius(const KtArray* radius) {
  const float* r = static_cast<const float*>(radius->data);
  float m = 0;
  for (uint32_t i = 0; i < radius->nelements; ++i) m = std::max(m, r[i]);
  return m;
}

// ---- Statistics

uint64_t ArrayBytes(const KtArray* a) { return a ? sizeof(KtArray) + ArrayDataBytes(a) : 0; }

uint64_t UserDataBytes(const KtNode* node) {
  uint64_t bytes = 0;
  for (uint16_t i = 0; i < node->m_num_user_entries; ++i) {
    const KtUserParamEntry& e = node->m_user_entries[i];
    bytes += sizeof(KtUserParamEntry);
    if (e.category == KI_USERDEF_CONSTANT && e.type == KI_TYPE_MATRIX) bytes += 64;
    const bool array = e.category > KI_USERDEF_CONSTANT || e.type == KI_TYPE_ARRAY;
    if (array && e.value.ARRAY && ParamTypeSize(e.value.ARRAY->type)) bytes += ArrayBytes(e.value.ARRAY);
  }
  return bytes;
}

// Has to be called before HandOver, while the node's arrays still hold their data.
uint64_t NodeBytes(const Given& g, const Curves& c) {
  uint64_t bytes = ArrayBytes(g.v->points) + ArrayBytes(g.v->radius) + sizeof(Curves);
  if (g.v->orientations) bytes += ArrayBytes(g.v->orientations);
  if (c.segments) bytes += sizeof(CurveSegmentEntry) * uint64_t(c.num_segments);
  return bytes + UserDataBytes(g.node);
}

void RecordStatistics(const Given& g, const Curves& c) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord& row = s->geometry[GeometryRecord::kCurves];
  StatAdd<uint32_t>(s, row.objects, 1);
  StatLower(s, row.min_elements, c.num_segments);
  StatMax<uint32_t>(s, row.max_elements, c.num_segments);
  StatAdd<uint64_t>(s, row.elements, c.num_segments);
  StatAdd<uint64_t>(s, row.init_memory, NodeBytes(g, c));
  if (g.v->min_pixel_width > 0) StatAdd<uint32_t>(s, row.pixel_width_optimized, 1);
  // The same node is entered a second time, measured in curves where the row above is measured in
  // segments.
  GeometryRecord& curves = s->curves_objects;
  StatAdd<uint32_t>(s, curves.objects, 1);
  StatLower(s, curves.min_elements, c.num_curves);
  StatMax<uint32_t>(s, curves.max_elements, c.num_curves);
  StatAdd<uint64_t>(s, curves.elements, c.num_curves);
  if (Keys(g.v->radius) >= 2) StatAdd<uint32_t>(s, s->motion_radius_curves, 1);
}

// ---- Hand-over

template <class T>
bool Take(KtArray* a, T** out) {
  *out = a && a->data ? static_cast<T*>(ArrayTakeData(a, !PreserveScene())) : nullptr;
  // A missing or empty array is a success with a null result; it fails only when there were bytes
  // to take and no block came back.
  return *out || !a || !a->data || ArrayDataBytes(a) == 0;
}

// Frees the arrays along with the record, so it must not run while radius is still borrowed from
// the node. CurvesInitialize calls it before LayOutRadius or after HandOver has reset that
// pointer.
void ReleaseRecord(Curves* c) {
  KiFree(c->segments);
  for (void* block :
       {static_cast<void*>(c->num_points), static_cast<void*>(c->points), static_cast<void*>(c->radius),
        static_cast<void*>(c->shidxs), static_cast<void*>(c->orientations)})
    KiFree(block);
  FreeAligned(c);
}

bool HandOver(const Given& g, Curves* c) {
  CurvesNodeData* v = g.v;
  // Both sizes are read before the points are taken from their array.
  c->num_keys = Keys(v->points);
  c->points_per_key = Count(v->points);
  // Drops the borrowed pointer, so that a failure in the first Take does not make ReleaseRecord
  // free the node's data.
  c->radius = nullptr;
  // Stops at the first failure. What was not reached stays null, so ReleaseRecord frees just the
  // blocks already taken.
  bool ok = Take(v->num_points, &c->num_points) && Take(v->radius, &c->radius) && Take(v->shidxs, &c->shidxs);
  float* points = nullptr;
  ok = ok && Take(v->points, &points);
  c->points = reinterpret_cast<float(*)[3]>(points);
  if (ok && g.has_orientations) {
    float* o = nullptr;
    ok = Take(v->orientations, &o);
    c->orientations = reinterpret_cast<float(*)[3]>(o);
  }
  return ok;
}

}  // namespace

void CurvesInitialize(KtNode* node) {
  Given g{node, CurvesValues(node), NodeName(node)};
  if (!Required(g)) return;
  g.has_orientations = Count(g.v->orientations) > 0;
  // Conversion comes before Validate because it changes the point counts and the basis, and it may
  // clear has_orientations.
  if (g.v->basis == kCurveLinear && !CurvesConvertLinear(node, &g.has_orientations)) return;
  if (!Validate(&g)) return;
  // Relies on Validate having matched the keys of points and orientations.
  ReduceKeys(&g);
  Curves* c = MakeRecord(g);
  if (!c) return;
  if (!AddressSegments(g, c)) {
    ReleaseRecord(c);
    return;
  }
  LayOutRadius(g, c);
  if (g.v->min_pixel_width > 0) CurvesPixelWidth(node, *c);
  // Taken after the widening, so that it bounds the radii as they then stand.
  c->max_radius = MaxRadius(g.v->radius);
  RecordStatistics(g, *c);
  if (!HandOver(g, c)) {
    ReleaseRecord(c);
    return;
  }
  ShapeCommonInit(node, KI_SHAPE_CURVES, c, c->num_curves, c->num_varying, 0);
  // If the node has no shape data after the common step, the record was not attached and still has
  // to be freed here.
  if (!ShapeDataOf(node)) ReleaseRecord(c);
}

}  // namespace kivrel
