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

}  // namespace
}  // namespace kivrel::testing
