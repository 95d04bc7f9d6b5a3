// Displaced grids traced through the public calls after a free-mode render, with test shaders
// of every output type.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "ki.h"
#include "mesh/polymesh.h"
#include "scene/log_capture.h"

namespace kivrel::testing {

struct DispShaderRuns {
  std::atomic<int> count{0};
  std::atomic<int> nan_from_x{0};  // 1: the output is NaN where the point's x is above 0.5
};
inline DispShaderRuns& DispRuns() {
  static DispShaderRuns runs;
  return runs;
}

// "disp_const": its "value" as FLOAT (red), RGB, RGBA or VECTOR, by the type it is installed as.
inline void DispConstParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGBA(params, -1, "value", 0, 0, 0, 0);
}
inline void DispConstEvaluate(KtNode* node, KtShaderGlobals* sg) {
  DispRuns().count.fetch_add(1, std::memory_order_relaxed);
  sg->out.RGBA = KiShaderEvalParamFuncRGBA(sg, node, 0);
  if (DispRuns().nan_from_x && sg->object_point.x > 0.5f) sg->out.RGBA.r = __builtin_nanf("");
}
// "disp_u": the context's u as FLOAT.
inline void DispUEvaluate(KtNode*, KtShaderGlobals* sg) { sg->out.FLT = sg->u; }
// "disp_wave": 0.1 sin(2 pi u).
inline void DispWaveEvaluate(KtNode*, KtShaderGlobals* sg) {
  sg->out.FLT = 0.1f * std::sin(2 * 3.14159265358979f * sg->u);
}
inline void NoParams(KtList*, KtMetaDataStore*) {}
inline const KtCommonMethods kDispConstCommon = {DispConstParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kDispConstShader = {DispConstEvaluate};
inline const KtNodeMethods kDispConstMethods = {&kDispConstCommon, &kDispConstShader};
inline const KtCommonMethods kNoParamsCommon = {NoParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kDispUShader = {DispUEvaluate};
inline const KtNodeMethods kDispUMethods = {&kNoParamsCommon, &kDispUShader};
inline const KtShaderMethods kDispWaveShader = {DispWaveEvaluate};
inline const KtNodeMethods kDispWaveMethods = {&kNoParamsCommon, &kDispWaveShader};

class DisplaceTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    DispRuns().count = 0;
    DispRuns().nan_from_x = 0;
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "disp_flt", nullptr, &kDispConstMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGBA, "disp_rgba", nullptr, &kDispConstMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_VECTOR, "disp_vec", nullptr, &kDispConstMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_BOOLEAN, "disp_bool", nullptr, &kDispConstMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "disp_u", nullptr, &kDispUMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "disp_wave", nullptr, &kDispWaveMethods, nullptr);
    sg_ = KiShaderGlobals();
    hit_ = KiShaderGlobals();
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    LoggedTest::TearDown();
  }

  // A grid of n x n quads over [x0, x0 + 1] x [0, 1] in z = 0, facing +z, with uv = (x - x0, y).
  static KtNode* Grid(uint32_t n, bool uvs = true, float x0 = 0) {
    std::vector<uint32_t> nsides(n * n, 4), vidxs;
    std::vector<KtPoint> points;
    std::vector<KtPoint2> uv;
    for (uint32_t j = 0; j <= n; ++j)
      for (uint32_t i = 0; i <= n; ++i) {
        points.push_back({x0 + float(i) / float(n), float(j) / float(n), 0});
        uv.push_back({float(i) / float(n), float(j) / float(n)});
      }
    for (uint32_t j = 0; j < n; ++j)
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = j * (n + 1) + i;
        vidxs.insert(vidxs.end(), {a, a + 1, a + n + 2, a + n + 1});
      }
    KtNode* node = KiNode("polymesh");
    KiNodeSetArray(node, "nsides", KiArrayConvert(uint32_t(nsides.size()), 1, KI_TYPE_UINT, nsides.data()));
    KiNodeSetArray(node, "vidxs", KiArrayConvert(uint32_t(vidxs.size()), 1, KI_TYPE_UINT, vidxs.data()));
    KiNodeSetArray(node, "vlist", KiArrayConvert(uint32_t(points.size()), 1, KI_TYPE_POINT, points.data()));
    if (uvs) {
      KiNodeSetArray(node, "uvidxs", KiArrayConvert(uint32_t(vidxs.size()), 1, KI_TYPE_UINT, vidxs.data()));
      KiNodeSetArray(node, "uvlist", KiArrayConvert(uint32_t(uv.size()), 1, KI_TYPE_POINT2, uv.data()));
    }
    return node;
  }

  // A fresh session, for one case of a table.
  void Restart() {
    TearDown();
    SetUp();
  }

  static KtNode* Displace(KtNode* mesh, KtNode* shader, float height, float zero_value) {
    KiNodeSetArray(mesh, "disp_map", KiArrayConvert(1, 1, KI_TYPE_NODE, &shader));
    KiNodeSetFlt(mesh, "disp_height", height);
    KiNodeSetFlt(mesh, "disp_zero_value", zero_value);
    return mesh;
  }

  static KtNode* Const(const char* type, KtRGBA value) {
    KtNode* s = KiNode(type);
    KiNodeSetRGBA(s, "value", value.r, value.g, value.b, value.a);
    return s;
  }

  // The height of the nearest hit straight down at (x, y), NaN for a miss.
  float HeightAt(float x, float y) {
    KtPoint o = {x, y, 10};
    KtVector d = {0, 0, -1};
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &o, &d, 1e30, sg_);
    return KiTraceProbe(&ray, hit_) ? hit_->point.z : __builtin_nanf("");
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

}  // namespace kivrel::testing
