// The counters of work done are the same in every render of one scene on one thread count:
// which rays walk an object's hierarchy must not depend on when the first of them built it. The
// scene leaves sky around its objects and turns its mesh, so that many rays meet the scene's or
// the mesh's box in world space but not the box itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/stats.h"
#include "ki.h"

namespace {

const char* const kScene = R"(
options { xres 96 yres 72 AA_samples 2 camera cam threads 8 bucket_size 8 outputs "RGBA RGBA f d" }
persp_camera { name cam position 0 0 6 look_at 0 0 0 fov 40 }
gaussian_filter { name f }
driver_display { name d }
lambert { name w }
polymesh { name m nsides 2 1 UINT 4 4 vidxs 8 1 UINT 0 1 2 3  1 4 5 2
 vlist 6 1 POINT -1 -1 0  0 -1 0  0 1 0  -1 1 0  1 -1 0.5  1 1 0.5
 matrix 0.7071 0 0.7071 0  0 1 0 0  -0.7071 0 0.7071 0  0 0 0 1 shader w }
sphere { name s center 1.2 0.6 0 radius 0.3 shader w }
sphere { name t center -1.2 -0.6 0 radius 0.3 shader w }
point_light { name l position 2 3 4 intensity 20 }
)";

struct Counts {
  uint64_t visits = 0, traversals = 0, tests = 0, rays = 0;
  bool operator==(const Counts&) const = default;
};

// One render in a session of its own, and what its statistics counted.
Counts RenderOnce() {
  Counts c;
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_ERRORS);
  char path[] = "/tmp/ki_walk_counts_XXXXXX";
  const int fd = mkstemp(path);
  const std::string text = kScene;
  const bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) close(fd);
  const bool loaded = written && KiKSFLoad(path, KI_NODE_ALL) == 0;
  unlink(path);
  if (loaded && KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS) {
    if (kivrel::ThreadStats* all = kivrel::SumAllThreadStats()) {
      c = {all->bvh_visits, all->bvh_traversals, all->bvh_tests, 0};
      for (const kivrel::RayCountRecord& depth : all->rays_by_depth)
        c.rays += depth.types[kivrel::RayCountRecord::kTotal].rays;
      kivrel::ThreadStats::destroy(all);
    }
  }
  KiEnd();
  return c;
}

TEST(WalkCounts, AreTheSameInEveryRenderOfOneScene) {
  const Counts first = RenderOnce();
  ASSERT_GT(first.visits, 0u);
  ASSERT_GT(first.rays, 0u);
  for (int run = 1; run < 4; ++run) {
    const Counts again = RenderOnce();
    EXPECT_EQ(again.visits, first.visits) << "run " << run;
    EXPECT_EQ(again.traversals, first.traversals) << "run " << run;
    EXPECT_EQ(again.tests, first.tests) << "run " << run;
    EXPECT_EQ(again.rays, first.rays) << "run " << run;
  }
}

}  // namespace
