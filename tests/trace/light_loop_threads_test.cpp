// Light samples and the BSDF samples paired with them come from the pixel and the sample, not
// from the thread: the lit floor is the same image, bit for bit, on one thread and on eight.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lights/lit_scene_fixture.h"
#include "trace/test_lights.h"

namespace kivrel::testing {
namespace {

class LightLoopThreads : public LitScene {
 protected:
  std::vector<float> Image(int threads) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    InstallTestLights();
    std::string scene = kWhiteFloor;
    const std::string size = "xres 4 yres 4";
    scene.replace(scene.find(size), size.size(),
                  "xres 16 yres 16 bucket_size 4 threads " + std::to_string(threads));
    MeanColor(scene,
              "sphere { center 0.0005 0 1 radius 0.0005 }\n"
              "test_square { intensity 10 samples 3 }\n"
              "test_point { position 1 0 2 intensity 10 shadow_density 0.5 }");
    return frame_.rgba;
  }
};

TEST_F(LightLoopThreads, TheImageDoesNotDependOnTheThreads) {
  const std::vector<float> one = Image(1);
  ASSERT_EQ(one.size(), 16u * 16u * 4u);
  EXPECT_EQ(Image(8), one);
}

}  // namespace
}  // namespace kivrel::testing
