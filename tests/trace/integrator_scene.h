// Scenes for the integrators, prepared by a free render and then shaded by hand: a context is
// placed at a point with its normals, as a host's shader would find it, and the integrators are
// called on it. A "probe" shader paints its colour and remembers what it saw.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ki.h"
#include "trace/hit_data.h"

namespace kivrel::testing {

// What the probe shaders saw since the last reset.
struct ProbeLog {
  int runs = 0;
  KtVector last_dir = {0, 0, 0};
  float last_wavelength = 0;
};
inline ProbeLog& Probes() {
  static ProbeLog log;
  return log;
}

inline void ProbeParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGB(params, -1, "color", 1, 1, 1);
  KiNodeParamRGB(params, -1, "opacity", 1, 1, 1);
}
inline void ProbeEvaluate(KtNode* node, KtShaderGlobals* sg) {
  ProbeLog& log = Probes();
  ++log.runs;
  log.last_dir = sg->ray_dir;
  log.last_wavelength = sg->hit_data ? sg->hit_data->wavelength : -1;
  sg->out.RGB = KiShaderEvalParamFuncRGB(sg, node, 0);
  sg->out_opacity = KiShaderEvalParamFuncRGB(sg, node, 1);
}
inline const KtCommonMethods kProbeCommon = {ProbeParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kProbeShader = {ProbeEvaluate};
inline const KtNodeMethods kProbeMethods = {&kProbeCommon, &kProbeShader};

class IntegratorScene : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_ERRORS);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "probe", nullptr, &kProbeMethods, nullptr);
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(sg_);
    KiEnd();
  }

  // Loads the scene text and prepares it for rays.
  void Prepare(const std::string& text) {
    char path[] = "/tmp/ki_integrators_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    const int loaded = KiKSFLoad(path, KI_NODE_ALL);
    unlink(path);
    ASSERT_EQ(loaded, 0);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    Probes() = {};
  }

  // A surface point at P with the normals N, seen along ray_dir, on thread 0 and without hit
  // data, as a host's own context is.
  KtShaderGlobals* At(KtPoint P, KtVector N, KtVector ray_dir) {
    KiShaderGlobalsDestroy(sg_);
    sg_ = KiShaderGlobals();
    sg_->context_kind = KI_CTX_SURFACE;
    sg_->point = P;
    sg_->ray_origin = {P.x - ray_dir.x, P.y - ray_dir.y, P.z - ray_dir.z};
    sg_->ray_dir = ray_dir;
    sg_->ray_type = KI_RAY_CAMERA;
    sg_->normal = sg_->geo_normal = sg_->normal_unbumped = N;
    const bool front = N.x * ray_dir.x + N.y * ray_dir.y + N.z * ray_dir.z < 0;
    sg_->normal_facing = sg_->geo_normal_facing = front ? N : KtVector{-N.x, -N.y, -N.z};
    return sg_;
  }

  KtShaderGlobals* sg_ = nullptr;
};

}  // namespace kivrel::testing
