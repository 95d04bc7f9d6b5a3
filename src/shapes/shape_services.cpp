/*
 * Compares a box given ahead of time with the box the geometry fills, and reports one that is too
 * small or wastefully large. CheckBoundsEfficiency first decides containment within a tolerance,
 * then splits by tag: "disp" goes to one of two helpers that work out a better padding, and other
 * tags go to UserBounds, which only reports. The silent flag suppresses messages and counts but
 * does not change the returned padding. Nothing is remembered between calls except the counters in
 * the thread statistics.
 */
#include "shapes/shape_services.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/stats.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "scene/node.h"
#include "scene/universe.h"
#include "trace/shape_record.h"

namespace kivrel {
namespace {

// The area of all six faces: sides 1, 2 and 3 give 2 * (6 + 1 * 5) = 22. A flat box still has a
// measure here, which a volume would lose.
float SurfaceMeasure(const KtBBox& b) {
  const float ex = b.max.x - b.min.x, ey = b.max.y - b.min.y, ez = b.max.z - b.min.z;
  return 2 * (ey * ez + ex * (ey + ez));
}

// The allowance is 1% of the given extent, with a floor that keeps flat boxes from failing on
// rounding: an extent of 2 allows 0.02, an extent of 0 allows 5e-5. The two branches meet at
// 0.005.
float Tolerance(float lo, float hi) {
  const float extent = hi - lo;
  return extent > 0.005f ? 0.01f * extent : 5e-5f;
}

bool Contained(const KtBBox& g, const KtBBox& a) {
  const float tx = Tolerance(g.min.x, g.max.x), ty = Tolerance(g.min.y, g.max.y),
              tz = Tolerance(g.min.z, g.max.z);
  return a.min.x >= g.min.x - tx && a.min.y >= g.min.y - ty && a.min.z >= g.min.z - tz &&
         a.max.x <= g.max.x + tx && a.max.y <= g.max.y + ty && a.max.z <= g.max.z + tz;
}

// Without thread statistics the event simply goes uncounted.
void CountPoor(uint32_t ThreadStats::*field) {
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint32_t>(s, s->*field, 1);
}

float ContainedDisplacement(KtString tag, const char* name, const KtBBox& g, const KtBBox& a, bool silent,
                            float padding) {
  const float gaps[6] = {a.min.x - g.min.x, a.min.y - g.min.y, a.min.z - g.min.z,
                         g.max.x - a.max.x, g.max.y - a.max.y, g.max.z - a.max.z};
  // The smallest of the six gaps is the most that can come off every side without cutting into the
  // actual box. A cube from -2 to 2 around one from -1 to 1 has m = 1 and areas 96 and 24, so the
  // ratio is about 4 and a padding of 1.5 comes back as 0.5.
  float m = 1e30f;
  for (float gap : gaps) m = std::min(m, gap);
  const KtBBox shrunk = {{g.min.x + m, g.min.y + m, g.min.z + m}, {g.max.x - m, g.max.y - m, g.max.z - m}};
  // The small addend keeps the division finite when the shrunk box has no area.
  const float ratio = SurfaceMeasure(g) / (SurfaceMeasure(shrunk) + 0.0001f);
  if (!(ratio > 1.33f)) return padding;
  if (!silent) {
    KiMsgWarning(
        "[%s] %s: padded bounds could be %.3gx more efficient. given disp_padding: %.9g, recommended: %.9g",
        tag.c_str(), name, double(ratio), double(padding), double(padding - m));
    CountPoor(&ThreadStats::poor_bounds_displaced);
  }
  return padding - m;
}

float OverhangingDisplacement(KtString tag, const char* name, const KtBBox& g, const KtBBox& a, bool silent,
                              float padding) {
  const float over[6] = {g.min.x - a.min.x, g.min.y - a.min.y, g.min.z - a.min.z,
                         a.max.x - g.max.x, a.max.y - g.max.y, a.max.z - g.max.z};
  float worst = 0;
  for (float o : over) worst = std::max(worst, o);
  // The largest overhang decides, since one padding serves all sides: 0.5 with 0.25 sticking out
  // needs 0.75. An overhang of up to about 0.0001 is absorbed by the addend in the ratio, and the
  // given padding stands.
  const float needed = padding + worst;
  const float ratio = needed / (padding + 0.0001f);
  if (!(ratio > 1)) return padding;
  if (!silent)
    KiMsgWarning(
        "[%s] %s: padding is at least %.3gx smaller than it should be! given disp_padding: %.9g, "
        "recommended: %.9g",
        tag.c_str(), name, double(std::clamp(ratio, 1.001f, 10.0f)), double(padding), double(needed));
  return needed;
}

void UserBounds(KtString tag, const char* name, const KtBBox& g, const KtBBox& a, bool silent,
                bool contained) {
  if (silent) return;
  // A box that is merely too large gets a warning and a count; one that fails to enclose the
  // geometry is reported as an error.
  if (contained) {
    const float ratio = SurfaceMeasure(g) / (SurfaceMeasure(a) + 0.0001f);
    if (!(ratio > 1.33f)) return;
    KiMsgWarning(
        "[%s] %s: user bounds could be %.3gx more efficient. given: (%.9g, %.9g, %.9g) to (%.9g, %.9g, "
        "%.9g), should be: (%.9g, %.9g, %.9g) to (%.9g, %.9g, %.9g)",
        tag.c_str(), name, double(ratio), double(g.min.x), double(g.min.y), double(g.min.z), double(g.max.x),
        double(g.max.y), double(g.max.z), double(a.min.x), double(a.min.y), double(a.min.z), double(a.max.x),
        double(a.max.y), double(a.max.z));
    CountPoor(&ThreadStats::poor_bounds_procedurals);
    return;
  }
  KiMsgError(
      "[%s] %s: bounds supplied to procedural node are not large enough to contain the actual underlying "
      "geometry. Replace given bounds: (%.9g, %.9g, %.9g) X (%.9g, %.9g, %.9g), with: (%.9g, %.9g, %.9g) X "
      "(%.9g, %.9g, %.9g).  Setting the procedural's load_at_init parameter to true would also fix this.",
      tag.c_str(), name, double(g.min.x), double(g.min.y), double(g.min.z), double(g.max.x), double(g.max.y),
      double(g.max.z), double(a.min.x), double(a.min.y), double(a.min.z), double(a.max.x), double(a.max.y),
      double(a.max.z));
}

}  // namespace

float CheckBoundsEfficiency(KtString tag, const char* name, const KtBBox* given, const KtBBox* actual,
                            bool silent, float padding) {
  // An empty actual box offers nothing to compare, so the padding returns unchanged before the tag
  // is looked at.
  if (IsEmpty(*actual)) return padding;
  const bool contained = Contained(*given, *actual);
  if (tag == KtString("disp"))
    return contained ? ContainedDisplacement(tag, name, *given, *actual, silent, padding)
                     : OverhangingDisplacement(tag, name, *given, *actual, silent, padding);
  UserBounds(tag, name, *given, *actual, silent, contained);
  return 0;
}

}  // namespace kivrel
