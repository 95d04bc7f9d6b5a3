// Linear curves become cubic Bezier curves through the same points: each point gets handles
// along the bisector of its two segments, a third of the segment long on straight runs and
// shortened at corners by a tenth of the radius, so a bend is rounded only slightly.
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/strings.h"
#include "curves/curves_node.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "math/vector.h"
#include "scene/array.h"
#include "scene/param_values.h"

namespace kivrel {
namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// The validated shape of the conversion: every curve's point count and where it starts.
struct Plan {
  const uint32_t* each = nullptr;  // points of each curve; null when `one` serves all
  uint32_t one = 0;
  uint32_t curves = 0;
  uint64_t points = 0;     // per key, as given
  uint64_t converted = 0;  // per key, after conversion
  uint32_t count(uint32_t c) const { return each ? each[c] : one; }
};

bool PlanOne(const char* name, uint32_t n, uint32_t points, Plan* plan) {
  if (n < 2 || points % n) {
    KiMsgError("[curves] %s: linear curve has an invalid number of points (%u)", name, n);
    return false;
  }
  plan->one = n;
  plan->curves = points / n;
  plan->converted = (3 * uint64_t(n) - 2) * plan->curves;
  return true;
}

bool PlanEach(const char* name, const KtArray* num_points, uint32_t points, Plan* plan) {
  const auto* n = static_cast<const uint32_t*>(num_points->data);
  uint64_t sum = 0;
  for (uint32_t c = 0; c < num_points->nelements; ++c) {
    if (n[c] <= 1) {
      KiMsgError("[curves] %s: invalid number of points on curve %u (found %u, expected >1)", name, c, n[c]);
      return false;
    }
    sum += n[c];
    plan->converted += 3 * uint64_t(n[c]) - 2;
  }
  if (sum != points) {
    KiMsgError("[curves] %s: invalid number of points (found %d, expected %d)", name, int(points), int(sum));
    return false;
  }
  plan->each = n;
  plan->curves = num_points->nelements;
  return true;
}

bool MakePlan(const char* name, const CurvesNodeData* v, Plan* plan) {
  const uint32_t points = CurvesArrayCount(v->points);
  const KtArray* counts = v->num_points;
  const bool ok = counts->nelements == 1
                      ? PlanOne(name, static_cast<const uint32_t*>(counts->data)[0], points, plan)
                      : PlanEach(name, counts, points, plan);
  if (!ok) return false;
  plan->points = points;
  const uint64_t keys = CurvesArrayKeys(v->points);
  if (plan->converted * keys <= kMaxCount) return true;
  KiMsgError("[curves] %s: invalid number of points (found %u, expected %llu)", name, points,
             static_cast<unsigned long long>(plan->converted));
  return false;
}

// The radius of a point: its own, its curve's, or the one for all.
struct Radii {
  const float* r;
  uint32_t count;
  uint64_t points;
  uint32_t curves;
  float at(uint64_t point, uint32_t curve) const {
    if (count >= points) return r[point];
    if (count == curves) return r[curve];
    return r[0];
  }
};

KtVector Load(const float* p, uint64_t i) { return {p[3 * i], p[3 * i + 1], p[3 * i + 2]}; }

void Store(float*& out, const KtVector& v) {
  out[0] = v.x, out[1] = v.y, out[2] = v.z;
  out += 3;
}

float HandleLength(float segment, const KtVector& dir, const KtVector& t, float rho) {
  float h = segment * 0.33333334f;
  const float c = Length(Cross(dir, t));
  if (c != 0 && rho / c < h) h = rho / c;
  return h;
}

KtVector Unit(const KtVector& d, float l) { return l != 0 ? d * (1 / l) : d; }

void ConvertCurve(const float* q, uint32_t n, uint64_t first, uint32_t curve, const Radii& radii,
                  float*& out) {
  for (uint32_t i = 0; i < n; ++i) {
    const float rho = 0.1f * radii.at(first + i, curve);
    const KtVector p = Load(q, i);
    const KtVector dm = i > 0 ? p - Load(q, i - 1) : KtVector{0, 0, 0};
    const KtVector dp = i + 1 < n ? Load(q, i + 1) - p : KtVector{0, 0, 0};
    const float lm = Length(dm), lp = Length(dp);
    const KtVector sum = dm + dp;
    const float ls = Length(sum);
    const KtVector t = ls != 0 ? sum * (1 / ls) : KtVector{0, 0, 0};
    if (i > 0) Store(out, p - t * HandleLength(lm, Unit(dm, lm), t, rho));
    Store(out, p);
    if (i + 1 < n) Store(out, p + t * HandleLength(lp, Unit(dp, lp), t, rho));
  }
}

KtArray* ConvertPoints(const CurvesNodeData* v, const Plan& plan) {
  const uint32_t keys = CurvesArrayKeys(v->points);
  KtArray* out = ArrayAllocate(uint32_t(plan.converted), keys, KI_TYPE_POINT, nullptr);
  if (!out) return nullptr;
  const Radii radii{static_cast<const float*>(v->radius->data), v->radius->nelements, plan.points,
                    plan.curves};
  const auto* in = static_cast<const float*>(v->points->data);
  float* w = static_cast<float*>(out->data);
  for (uint32_t k = 0; k < keys; ++k) {
    uint64_t first = 0;
    for (uint32_t c = 0; c < plan.curves; ++c) {
      ConvertCurve(in + 3 * (k * plan.points + first), plan.count(c), first, c, radii, w);
      first += plan.count(c);
    }
  }
  return out;
}

KtArray* ConvertCounts(const Plan& plan) {
  const uint32_t n = plan.each ? plan.curves : 1;
  KtArray* out = ArrayAllocate(n, 1, KI_TYPE_UINT, nullptr);
  if (!out) return nullptr;
  auto* w = static_cast<uint32_t*>(out->data);
  for (uint32_t c = 0; c < n; ++c) w[c] = 3 * plan.count(c) - 2;
  return out;
}

}  // namespace

bool CurvesConvertLinear(KtNode* node, bool* has_orientations) {
  CurvesNodeData* v = CurvesValues(node);
  const char* name = NodeName(node);
  Plan plan;
  if (!MakePlan(name, v, &plan)) return false;
  // Nothing of the node changes until both replacements exist, so a refusal leaves it as given.
  KtArray* points = ConvertPoints(v, plan);
  KtArray* counts = points ? ConvertCounts(plan) : nullptr;
  if (!counts || !NodeSetArrayValue(node, KtString("points"), points)) {
    KiArrayDestroy(points);
    KiArrayDestroy(counts);
    return false;
  }
  if (!NodeSetArrayValue(node, KtString("num_points"), counts)) {
    KiArrayDestroy(counts);
    return false;
  }
  v->basis = kCurveBezier;
  if (*has_orientations) {
    KiMsgWarning("[curves] %s: orientations for linear curves not supported", name);
    *has_orientations = false;
  }
  return true;
}

}  // namespace kivrel
