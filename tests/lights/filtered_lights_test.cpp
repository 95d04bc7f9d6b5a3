// Whole renders of the lit floor through light filters and through photometric files that
// cannot be read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ies_fixture.h"
#include "lit_scene_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = 3.14159265358979f;
// The point light 2 above the floor with intensity 10: I / (pi h²).
constexpr float kUnfiltered = 10 / (kPi * 4);

std::mutex g_lock;
std::vector<std::string>& Logged() {
  static std::vector<std::string> lines;
  return lines;
}
void Capture(uint32_t, int severity, const char* text, int) {
  const std::lock_guard<std::mutex> hold(g_lock);
  if (severity == KI_SEVERITY_WARNING || severity == KI_SEVERITY_ERROR) Logged().push_back(text);
}

class FilteredLightTest : public LitScene {
 protected:
  void SetUp() override {
    LitScene::SetUp();
    Listen();
  }
  static void Listen() {
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
    KiMsgSetMaxWarnings(1 << 20);
    Logged().clear();
  }
  // The floor with the extra text, in a session of its own; abort_on_error as given.
  float Render(const std::string& extra, bool abort_on_error = true) {
    KiEnd();
    KiBegin();
    Listen();
    KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", abort_on_error);
    return MeanPixel(kWhiteFloor, extra);
  }
  static int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : Logged()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(FilteredLightTest, FiltersHalveTheLight) {
  const std::string kPoint = "point_light { name bulb position 0 0 2 intensity 10 filters ";
  const std::string kSpot = "spot_light { name beam position 0 0 2 look_at 0 0 0 intensity 10 filters ";
  const struct {
    std::string scene;
    float expected;
  } kCases[] = {
      {kPoint + "1 1 NODE f }\nlight_decay { name f use_near_atten on near_start 1 near_end 3 }",
       kUnfiltered / 2},
      {kPoint + "1 1 NODE f }\nlight_blocker { name f density 0.5 }", kUnfiltered / 2},
      {kPoint + "2 1 NODE f g }\nlight_blocker { name f density 0.5 }\nlight_blocker { name g density 0.5 }",
       kUnfiltered / 4},
      {kSpot + "1 1 NODE f }\ngobo { name f slidemap 0.5 0.5 0.5 }", kUnfiltered / 2},
      {kSpot + "1 1 NODE f }\nbarndoor { name f barndoor_left_top 0.6 barndoor_left_bottom 0.6 "
               "barndoor_left_edge 0.2 }",
       kUnfiltered / 2},
  };
  for (const auto& c : kCases) EXPECT_NEAR(Render(c.scene), c.expected, 1e-4f * c.expected) << c.scene;
}

TEST_F(FilteredLightTest, GoboOnAPointLightChangesNothingAndWarnsOnce) {
  const std::string scene =
      "point_light { name bulb position 0 0 2 intensity 10 filters 1 1 NODE slide }\n"
      "gobo { name slide slidemap 0.5 0.5 0.5 }";
  EXPECT_NEAR(Render(scene), kUnfiltered, 1e-4f * kUnfiltered);
  EXPECT_EQ(Count("[gobo] 'slide' hooked up to non-spotlight node 'bulb'"), 1);
}

// An unreadable profile is one reader error and a light that gives nothing; the render goes on.
// The whole file lights the floor by its closed form, I (1000 / 683.002) / (pi h²).
TEST_F(FilteredLightTest, UnreadableProfilesGiveNoLight) {
  char tmpl[] = "/tmp/ki_ies_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const struct {
    const char* name;
    std::string text;
    float expected;
  } kCases[] = {
      {"iso.ies", kIsoIes, 10 * 1000 / 683.002f / (kPi * 4)},
      {"short.ies", kIsoIes.substr(0, kIsoIes.size() - 6), 0},
      {"negative.ies", TypeCIes("-1 1", "0 180\n0\n1000 1000\n"), 0},
      {"huge.ies", TypeCIes("2000000000 1", "0 180\n0\n1000 1000\n"), 0},
  };
  for (const auto& c : kCases) {
    std::ofstream(dir + "/" + c.name, std::ios::binary) << c.text;
    const std::string light = "photometric_light { filename \"" + dir + "/" + c.name +
                              "\" intensity 10 matrix 1 1 MATRIX 1 0 0 0 0 0 1 0 0 -1 0 0 0 0 2 1 }";
    EXPECT_NEAR(Render(light, false), c.expected, 1e-4f * c.expected) << c.name;
    EXPECT_EQ(Count("[ies] ("), c.expected > 0 ? 0 : 1) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivrel::testing
