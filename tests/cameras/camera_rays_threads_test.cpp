// Camera rays made on many threads at once are the rays of one thread: the cameras only read
// their node and record, and a remapping shader runs on a context of each ray's own.
#include <cstring>
#include <thread>
#include <vector>

#include "cameras/camera_fixture.h"

namespace kivrel::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kRays = 400;

KtCameraInput InputOf(int i) {
  const float sx = float(i % 20) / 10 - 0.95f, sy = float(i / 20) / 10 - 0.95f;
  return {sx * 0.7f, sy * 0.5f, 0.01f, 0.01f, float(i % 7) / 7, float(i % 11) / 11, float(i % 5) / 5};
}

std::vector<KtCameraOutput> RaysOf(const KtNode* camera, uint32_t tid) {
  std::vector<KtCameraOutput> rays(kRays);
  for (int i = 0; i < kRays; ++i) {
    const KtCameraInput in = InputOf(i);
    PresetCameraOutput(&rays[i]);
    CameraRayWithDifferentials(camera, &in, &rays[i], tid);
  }
  return rays;
}

TEST_F(CameraTest, RaysOnManyThreadsAreTheRaysOfOne) {
  KtNode* shader = UvShader();
  const KtNode* cameras[] = {
      Camera("persp_camera",
             [&](KtNode* n) {
               KiNodeLink(shader, "uv_remap", n);
               KiNodeSetArray(n, "aperture_size", KiArray(1, 1, KI_TYPE_FLOAT, 0.1));
             }),
      Camera("fisheye_camera",
             [](KtNode* n) { KiNodeSetArray(n, "aperture_size", KiArray(1, 1, KI_TYPE_FLOAT, 0.1)); }),
  };
  for (const KtNode* camera : cameras) {
    const std::vector<KtCameraOutput> reference = RaysOf(camera, 0);
    std::vector<std::vector<KtCameraOutput>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { results[t] = RaysOf(camera, uint32_t(t)); });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(std::memcmp(results[t].data(), reference.data(), sizeof(KtCameraOutput) * kRays), 0) << t;
  }
}

}  // namespace
}  // namespace kivrel::testing
