// Curves nodes made through the public calls and initialised as a render initialises them,
// with every message kept.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curves/curves_node.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {

inline KtArray* UIntArray(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}
inline KtArray* FloatArray(const std::vector<float>& v, uint8_t keys = 1) {
  return KiArrayConvert(uint32_t(v.size() / keys), keys, KI_TYPE_FLOAT, v.data());
}
inline KtArray* PointArray(const std::vector<KtPoint>& p, uint8_t keys = 1, uint8_t type = KI_TYPE_POINT) {
  return KiArrayConvert(uint32_t(p.size() / keys), keys, type, p.data());
}
// n points along x from 0, one unit apart, at height y.
inline std::vector<KtPoint> Line(uint32_t n, float y = 0) {
  std::vector<KtPoint> p;
  for (uint32_t i = 0; i < n; ++i) p.push_back({float(i), y, 0});
  return p;
}

class CurvesTest : public LoggedTest {
 protected:
  KtNode* Make(const char* basis, const std::vector<uint32_t>& counts, const std::vector<KtPoint>& points,
               const std::vector<float>& radius = {0.1f}, uint8_t keys = 1) {
    // Every node is the "strand" of the messages: the previous one goes.
    if (KtNode* old = KiNodeLookUpByName("strand")) KiNodeDestroy(old);
    KtNode* n = KiNode("curves");
    KiNodeSetStr(n, "name", "strand");
    KiNodeSetStr(n, "basis", basis);
    KiNodeSetArray(n, "num_points", UIntArray(counts));
    if (!points.empty()) KiNodeSetArray(n, "points", PointArray(points, keys));
    if (!radius.empty()) KiNodeSetArray(n, "radius", FloatArray(radius));
    return n;
  }
  static const Curves* Init(KtNode* n) {
    InitializeNode(n);
    return CurvesOf(n);
  }
  static KtNode* Options() { return KiUniverseGetOptions(); }
};

}  // namespace kivrel::testing
