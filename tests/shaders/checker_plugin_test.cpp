// The example shader plug-in, loaded from its directory with its metadata file, lights a floor
// through the library's diffuse loops with one of its two colours per grid cell.
#include <gtest/gtest.h>

#include <numbers>
#include <string>

#include "lights/lit_scene_fixture.h"

namespace kivrel::testing {
namespace {

// The floor of the lit scene with surface coordinates (x + 50, y + 40) / 100, so that the
// point below the camera has (u, v) = (0.5, 0.4), under a distant light along its normal.
std::string CheckerFloor(float frequency) {
  return R"(
options { xres 4 yres 4 AA_samples 1 camera "cam" outputs 1 1 STRING "RGBA RGBA filt capture" }
box_filter { name filt }
ortho_camera { name cam position 0 0 0.5 look_at 0 0 0 screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }
distant_light { intensity 1 }
checker { name board frequency )" +
         std::to_string(frequency) + R"( }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 uvidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -50 -40 0  50 -40 0  50 60 0  -50 60 0
  uvlist 4 1 POINT2 0 0  1 0  1 1  0 1  shader 1 1 NODE board }
)";
}

class CheckerPluginTest : public LitScene {
 protected:
  void SetUp() override {
    LitScene::SetUp();
    KiLoadPlugins(KI_TEST_SHADER_PLUGIN_DIR);
  }
  // The mean pixel of the floor at this frequency, in a session of its own.
  float Floor(float frequency) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    KiLoadPlugins(KI_TEST_SHADER_PLUGIN_DIR);
    return MeanPixel(CheckerFloor(frequency), "");
  }
};

TEST_F(CheckerPluginTest, LoadsWithItsMetadataAndShadesEachCellInItsColour) {
  const KtNodeEntry* entry = KiNodeEntryLookUp("checker");
  ASSERT_NE(entry, nullptr);
  const char* desc = nullptr;
  EXPECT_TRUE(KiMetaDataGetStr(entry, "frequency", "desc", &desc));
  EXPECT_STREQ(desc, "cells per unit of u and of v");

  const float pi = std::numbers::pi_v<float>;
  // At frequency 3 the point lies in cell (1, 1), at 7 in (3, 2): color1 0.9 and color2 0.1,
  // times Kd 0.8 and the irradiance over pi of a unit distant light.
  const struct { float frequency, expected; } kCases[] = {{3, 0.8f * 0.9f / pi}, {7, 0.8f * 0.1f / pi}};
  for (const auto& c : kCases) EXPECT_NEAR(Floor(c.frequency), c.expected, 1e-5) << c.frequency;
}

}  // namespace
}  // namespace kivrel::testing
