// A session per test with cameras made and brought up to date as a render would, and the small
// vector checks the camera tests share.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ki.h"
#include "math/vector.h"
#include "scene/log_capture.h"
#include "scene/node_jobs.h"
#include "scene/options.h"
#include "trace/camera_record.h"

namespace kivrel::testing {

class CameraTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    g_options->xres = 320;
    g_options->yres = 240;
  }

  // A camera of the type with its parameters set by `setup`, initialised and updated.
  static KtNode* Camera(const char* type, const std::function<void(KtNode*)>& setup = {}) {
    KtNode* node = KiNode(type);
    EXPECT_NE(node, nullptr) << type;
    if (!node) return nullptr;
    if (setup) setup(node);
    UpdateNode(node);
    return node;
  }
  static const CameraRecord& Record(const KtNode* node) {
    static const CameraRecord kNone;
    const CameraRecord* r = CameraRecordOf(node);
    EXPECT_NE(r, nullptr);
    return r ? *r : kNone;
  }

  // The ray of a screen position, as the camera type generates it.
  static KtCameraOutput Ray(const KtNode* camera, float sx, float sy, float dsx = 0.01f, float dsy = 0.01f) {
    KtCameraInput in = {sx, sy, dsx, dsy, 0.5f, 0.5f, 0};
    KtCameraOutput out;
    PresetCameraOutput(&out);
    KiCameraCreateRayDeprecated(camera, &in, &out, 0);
    return out;
  }
};

// A shader "uv_out" that hands back the texture coordinates it is given, installed and made.
inline void UvParams(KtList*, KtMetaDataStore*) {}
inline void UvEvaluate(KtNode*, KtShaderGlobals* sg) { sg->out.RGBA = {sg->u, sg->v, 0, 1}; }
inline const KtCommonMethods kUvCommon = {UvParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kUvShader = {UvEvaluate};
inline const KtNodeMethods kUvMethods = {&kUvCommon, &kUvShader};
inline KtNode* UvShader() {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGBA, "uv_out", nullptr, &kUvMethods, nullptr);
  KtNode* shader = KiNode("uv_out");
  UpdateNode(shader);
  return shader;
}

inline KtVector Unit(KtVector v) {
  const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / len, v.y / len, v.z / len};
}

inline void ExpectVectorNear(const KtVector& a, const KtVector& b, float tolerance,
                             const std::string& what = "") {
  EXPECT_NEAR(a.x, b.x, tolerance) << what;
  EXPECT_NEAR(a.y, b.y, tolerance) << what;
  EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

}  // namespace kivrel::testing
