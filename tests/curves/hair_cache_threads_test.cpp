// Many threads shading the diffuse bounces of a dense patch of hair fill each curve's light
// cache once, and readers never see a curve half filled.
#include <string>

#include "core/stats.h"
#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

constexpr int kCurves = 120;

// A patch of kCurves curves of one segment side by side, close enough that the diffuse bounces
// off one meet its neighbours, in hair that takes its direct light from the cache; `curves` is
// put into the curves node, `more` after it.
std::string PatchScene(int threads, int resolution, const std::string& curves, const std::string& more) {
  std::string points = "points " + std::to_string(4 * kCurves) + " 1 POINT";
  for (int c = 0; c < kCurves; ++c) {
    const std::string x = std::to_string(-0.6 + 0.01 * c), z = std::to_string(-5 - 0.02 * (c % 3));
    for (double y : {-0.6, -0.2, 0.2, 0.6}) points += " " + x + " " + std::to_string(y) + " " + z;
  }
  const std::string res = std::to_string(resolution);
  return "options { xres " + res + " yres " + res + " AA_samples 2 threads " + std::to_string(threads) +
         " camera cam GI_diffuse_depth 1 GI_diffuse_samples 2 outputs \"RGBA RGBA filter capture\" }\n"
         "box_filter { name filter }\n"
         "ortho_camera { name cam }\n"
         "distant_light { direction 0.3 -1 -0.2 intensity 1 }\n"
         "hair { name fur spec 0 kd_ind 1 diffuse_cache on }\n"
         "curves { name patch shader fur num_points 1 1 UINT 4 radius 0.012 " +
         curves + " " + points + " }\n" + more;
}

class HairCacheThreads : public ImageRender {
 protected:
  // Renders the scene; the statistics of every thread, summed, or null.
  ThreadStats* RenderedStats(const std::string& scene) {
    if (!Load(scene)) return nullptr;
    AddCapture();
    if (Render() != KI_SUCCESS) return nullptr;
    return SumAllThreadStats();
  }
};

TEST_F(HairCacheThreads, EveryCurveIsLitOnceWhateverTheThreads) {
  ThreadStats* sum = RenderedStats(PatchScene(6, 40, "", ""));
  ASSERT_NE(sum, nullptr);
  EXPECT_GT(sum->hair_cache_lookups, 0u);
  EXPECT_EQ(sum->hair_caches, 1u);
  // One segment a curve: two ends, computed together, at most once per curve.
  EXPECT_EQ(sum->hair_points_generated, uint64_t(2 * kCurves));
  EXPECT_GT(sum->hair_points_computed, 0u);
  EXPECT_LE(sum->hair_points_computed, sum->hair_points_generated);
  EXPECT_EQ(sum->hair_points_computed % 2, 0u);
  ThreadStats::destroy(sum);
}

// An instance of the patch lights its own copy of the curves and keeps its cache, which goes
// with the instance's record.
TEST_F(HairCacheThreads, AnInstanceKeepsACacheOfItsOwn) {
  ThreadStats* sum = RenderedStats(PatchScene(
      2, 20, "visibility 0",
      "ginstance { name copy node patch visibility 255 matrix 1 0 0 0 0 1 0 0 0 0 1 0 0.1 0 0 1 }\n"));
  ASSERT_NE(sum, nullptr);
  EXPECT_GT(sum->hair_cache_lookups, 0u);
  EXPECT_EQ(sum->hair_caches, 1u);
  ThreadStats::destroy(sum);
}

}  // namespace
}  // namespace kivrel::testing
