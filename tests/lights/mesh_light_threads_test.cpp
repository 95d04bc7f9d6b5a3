// The mesh light's triangle table is built by the first of many render threads that need it
// while the others wait for it, and every thread then samples the same table.
#include <gtest/gtest.h>

#include <string>

#include "ki.h"
#include "lights/lit_scene_fixture.h"

namespace kivrel::testing {
namespace {

// The quad of the closed-form table at height 2 as a grid of n x n quads, facing down.
std::string EmitterGrid(int n) {
  std::string nsides, vidxs, vlist;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i)
      vlist += " " + std::to_string(-1 + 2.0 * i / n) + " " + std::to_string(-1 + 2.0 * j / n) + " 2";
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int a = j * (n + 1) + i;
      nsides += " 4";
      // Counter-clockwise seen from below, so that the faces emit downward.
      vidxs += " " + std::to_string(a) + " " + std::to_string(a + n + 1) + " " + std::to_string(a + n + 2) +
               " " + std::to_string(a + 1);
    }
  const std::string quads = std::to_string(n * n), points = std::to_string((n + 1) * (n + 1));
  return "polymesh { name em nsides " + quads + " 1 UINT" + nsides + " vidxs " + std::to_string(4 * n * n) +
         " 1 UINT" + vidxs + " vlist " + points + " 1 POINT" + vlist + " }\n";
}

class MeshLightThreads : public LitScene {};

TEST_F(MeshLightThreads, EveryThreadSamplesTheOneTable) {
  const std::string extra = EmitterGrid(8) + "flat { name tint color 0.5 0.5 0.5 }\n" +
                            "mesh_light { name ml mesh \"em\" intensity 10 samples 8 }\n";
  ASSERT_TRUE(Load(kWhiteFloor + extra));
  ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("tint"), "color", KiNodeLookUpByName("ml")));
  KiNodeSetInt(Options(), "threads", 8);
  KiNodeSetInt(Options(), "bucket_size", 1);
  AddCapture();
  ASSERT_EQ(Render(), 0);
  // Each pixel holds its own noise; their mean holds the table's colour and weights.
  double sum = 0;
  for (int y = 0; y < frame_.height; ++y)
    for (int x = 0; x < frame_.width; ++x) {
      EXPECT_GT(frame_.at(x, y)[0], 0) << x << " " << y;
      sum += frame_.at(x, y)[0];
    }
  EXPECT_NEAR(sum / (frame_.width * frame_.height), 0.5 * 0.598641, 0.01 * 0.5 * 0.598641);
}

}  // namespace
}  // namespace kivrel::testing
