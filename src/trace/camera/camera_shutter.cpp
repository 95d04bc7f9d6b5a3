// The shutter: how open it is over its interval, and where a camera sample falls in time.
// A "curve" shutter is a piecewise-linear openness; its tables hold the cumulative open time
// of each segment, so that a sample is placed by inverting the area under the curve.
#include <cmath>
#include <cstring>

#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/node.h"
#include "scene/options.h"
#include "trace/camera/camera_build.h"
#include "trace/camera/camera_values.h"

namespace kivrel {
namespace {

constexpr float kMaxOpenness = 1e12f;
constexpr float kLastSample = 0.999999f;

// Every point in [0, 1] x [0, 1e12] and x never decreasing; else the error, false.
bool CurveIsValid(const KtNode* node, const KtPoint2* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (!(p[i].x >= 0 && p[i].x <= 1 && p[i].y >= 0 && p[i].y <= kMaxOpenness)) {
      KiMsgError("%s: Shutter curve incorrectly specified -- point (%f, %f) should be in [0, 1]x[0, %g]",
                 NodeName(node), p[i].x, p[i].y, double(kMaxOpenness));
      return false;
    }
    if (i > 0 && p[i].x < p[i - 1].x) {
      KiMsgError("%s: Shutter curve incorrectly specified -- points must be increasing in x", NodeName(node));
      return false;
    }
  }
  return true;
}

bool AllocateTables(CameraRecord* r, uint32_t points) {
  r->shutter_points = static_cast<KtPoint2*>(KiMalloc(sizeof(KtPoint2) * points));
  r->shutter_cdf = static_cast<float*>(KiMalloc(sizeof(float) * (points - 1)));
  if (r->shutter_points && r->shutter_cdf) {
    r->shutter_segments = int32_t(points - 1);
    return true;
  }
  ReleaseShutterTables(r);
  return false;
}

// The curve spans the whole interval: its end values extend to x = 0 and x = 1.
uint32_t FillPoints(CameraRecord* r, const KtPoint2* p, uint32_t n) {
  uint32_t k = 0;
  if (p[0].x != 0) r->shutter_points[k++] = {0, p[0].y};
  std::memcpy(r->shutter_points + k, p, sizeof(KtPoint2) * n);
  k += n;
  if (p[n - 1].x < 1) r->shutter_points[k++] = {1, p[n - 1].y};
  return k;
}

// The running trapezoid areas, normalised; false when the curve is never open.
bool FillCdf(CameraRecord* r) {
  const KtPoint2* p = r->shutter_points;
  float total = 0;
  for (int32_t i = 0; i < r->shutter_segments; ++i) {
    total += (p[i].y + p[i + 1].y) * (p[i + 1].x - p[i].x) / 2;
    r->shutter_cdf[i] = total;
  }
  if (total > 0)
    for (int32_t i = 0; i < r->shutter_segments; ++i) r->shutter_cdf[i] /= total;
  return total != 0;
}

bool BuildCurveTables(const KtNode* node, CameraRecord* r, const KtPoint2* p, uint32_t n) {
  ReleaseShutterTables(r);
  if (n == 0) {
    static const KtPoint2 kOpen[2] = {{0, 1}, {1, 1}};
    p = kOpen;
    n = 2;
  }
  const uint32_t capacity = n + 2;
  if (!AllocateTables(r, capacity)) return false;
  r->shutter_segments = int32_t(FillPoints(r, p, n)) - 1;
  if (r->shutter_segments > 0 && FillCdf(r)) return true;
  KiMsgError("%s: Shutter curve incorrectly specified -- null open time", NodeName(node));
  ReleaseShutterTables(r);
  return false;
}

// The first segment whose cumulative open time exceeds v.
int32_t SegmentOf(const CameraRecord& r, float v) {
  int32_t lo = 0, hi = r.shutter_segments - 1;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (r.shutter_cdf[mid] > v)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

float CurveFraction(const CameraRecord& r, float v) {
  const int32_t i = SegmentOf(r, v);
  const float below = i == 0 ? 0 : r.shutter_cdf[i - 1];
  float q = (v - below) / (r.shutter_cdf[i] - below);
  q -= std::floor(q);
  const float y0 = r.shutter_points[i].y, y1 = r.shutter_points[i + 1].y;
  // Inside a segment the openness is linear, so its cumulative area is a quadratic in q.
  if (y0 != y1) q = (std::sqrt(y1 * y1 * q + (1 - q) * y0 * y0) - y0) / (y1 - y0);
  const float x0 = r.shutter_points[i].x, x1 = r.shutter_points[i + 1].x;
  return x0 + (x1 - x0) * q;
}

}  // namespace

void ReleaseShutterTables(CameraRecord* r) {
  KiFree(r->shutter_cdf);
  KiFree(r->shutter_points);
  r->shutter_cdf = nullptr;
  r->shutter_points = nullptr;
  r->shutter_segments = 0;
}

void UpdateShutter(const KtNode* node, CameraRecord* r) {
  const auto type = ShutterType(CameraParamValue(node, CameraParam::kShutterType).INT);
  if (type != ShutterType::kCurve) {
    ReleaseShutterTables(r);
    r->shutter_type = type == ShutterType::kTriangle ? type : ShutterType::kBox;
    return;
  }
  // A refused curve leaves the box shutter in effect, so no sample reads tables that are not there.
  r->shutter_type = ShutterType::kBox;
  const KtArray* curve = CameraParamValue(node, CameraParam::kShutterCurve).ARRAY;
  const bool usable = curve && curve->type == KI_TYPE_POINT2 && curve->data;
  const uint32_t n = usable ? curve->nelements : 0;
  const auto* points = usable ? static_cast<const KtPoint2*>(curve->data) : nullptr;
  if (!CurveIsValid(node, points, n)) return;
  if (BuildCurveTables(node, r, points, n)) r->shutter_type = ShutterType::kCurve;
}

float ShutterFraction(const CameraRecord& r, float u) {
  float v = u < kLastSample ? u : kLastSample;
  switch (r.shutter_type) {
    case ShutterType::kTriangle: {
      const float w = v < 0.5f ? std::sqrt(2 * v) - 1 : 1 - std::sqrt(2 * (1 - v));
      return (w + 1) / 2;
    }
    case ShutterType::kCurve:
      return r.shutter_segments > 0 ? CurveFraction(r, v) : v;
    default:
      return v;
  }
}

float CameraSampleTime(const CameraRecord& r, float u) {
  if (!(r.shutter_start < r.shutter_end)) return r.shutter_start;
  if (g_options && g_options->ignore_motion_blur) return g_options->reference_time;
  return r.shutter_start + (r.shutter_end - r.shutter_start) * ShutterFraction(r, u);
}

}  // namespace kivrel
