// A floor under a grid of small point lights: from 50 lights of limited reach on, render setup
// builds the light tree and says so, and the image is what it is without the tree.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "lights/lit_scene_fixture.h"

namespace kivrel::testing {
namespace {

std::vector<std::string>& TreeLines() {
  static std::vector<std::string> lines;
  return lines;
}

void KeepTreeLines(uint32_t, int, const char* text, int) {
  static std::mutex lock;
  const std::string line = text;
  if (line.find("light lookup acceleration") == std::string::npos) return;
  const std::lock_guard<std::mutex> hold(lock);
  TreeLines().push_back(line);
}

// n point lights of intensity 1 at height 2 on a square grid 100 apart, one above the origin.
// Each reaches about 32 units before it falls below the default low-light threshold, so the
// floor point under the origin sees only the light above it.
std::string GridOfPointLights(int n) {
  const int side = int(std::ceil(std::sqrt(double(n))));
  std::string text;
  for (int k = 0; k < n; ++k) {
    const int x = (k % side - side / 2) * 100, y = (k / side - side / 2) * 100;
    text += "point_light { position " + std::to_string(x) + " " + std::to_string(y) + " 2 intensity 1 }\n";
  }
  return text;
}

class LightTreeRenderTest : public LitScene {
 protected:
  void SetUp() override {
    LitScene::SetUp();
    Listen();
  }
  // A fresh session for the next scene.
  void Restart() {
    KiEnd();
    KiBegin();
    Listen();
  }
  static void Listen() {
    TreeLines().clear();
    KiMsgSetCallback(KeepTreeLines);
    KiMsgSetConsoleFlags(KI_LOG_INFO);
  }
};

TEST_F(LightTreeRenderTest, ManyLightsOfLimitedReachLightThePointAsFewDo) {
  const float expected = 1 / (std::numbers::pi_v<float> * 4);  // I/(pi h^2) from the light straight above
  const struct {
    int lights;
    bool tree;
  } kCases[] = {{64, true}, {49, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lights);
    Restart();
    EXPECT_NEAR(MeanPixel(kWhiteFloor, GridOfPointLights(c.lights)), expected, 1e-4 * expected);
    const std::vector<std::string> said =
        c.tree ? std::vector<std::string>{"Using light lookup acceleration for " + std::to_string(c.lights) +
                                          " lights"}
               : std::vector<std::string>{};
    EXPECT_EQ(TreeLines(), said);
  }
}

// A free render keeps its tree for the calls that follow; a light destroyed after it must not be
// reached through the tree, and the point it lit goes dark.
TEST_F(LightTreeRenderTest, AKeptTreeForgetsADestroyedLight) {
  ASSERT_TRUE(
      Load(kWhiteFloor + GridOfPointLights(64) + "point_light { name above position 0 0 3 intensity 1 }\n"));
  AddCapture();
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_EQ(TreeLines().size(), 1u);
  // The floor point below the origin, as a ray from above sees it: irradiance over pi.
  const auto floor_below = [] {
    KtRay ray{};
    ray.type = KI_RAY_CAMERA;
    ray.origin = {0, 0, 0.5f};
    ray.dir = {0, 0, -1};
    ray.maxdist = 1e30;
    ray.weight = 1;
    ray.px = ray.py = 0.5f;
    KtTraceResult result;
    KiTrace(&ray, &result);
    return result.color.r;
  };
  const float pi = std::numbers::pi_v<float>;
  EXPECT_NEAR(floor_below(), (1 / 4.0f + 1 / 9.0f) / pi, 1e-5);
  KiNodeDestroy(KiNodeLookUpByName("above"));
  EXPECT_NEAR(floor_below(), 1 / (4 * pi), 1e-5);
}

}  // namespace
}  // namespace kivrel::testing
