// The per-sample steps of the pixel loop: the per-pixel shuffles, the shutter shapes, the
// rolling shutter, the cull of samples beyond every filter, and the ray sums of the raycount
// AOV.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/stats.h"
#include "render/pixel_loop.h"

namespace kivrel::testing {
namespace {

// Calls the pixel loop's sampling helpers directly with hand-picked values, with no scene and no
// render. The shuffle test compares whole orders built by Shuffled, whose -1 fill makes a slot
// that was never written show up once the order is sorted. The reach test changes an output
// registry and rebuilds the loop settings from it after each change, and the ray test fills a
// statistics block by hand and sums its rows.
std::vector<int32_t> Shuffled(int32_t n, uint32_t seed, uint32_t h, uint32_t c) {
  std::vector<int32_t> p(size_t(n), -1);
  ShufflePermutation(p.data(), n, seed, h, c);
  return p;
}

TEST(PixelLoopShuffle, IsAPermutationThatDependsOnPixelAndPurpose) {
  for (int32_t n : {1, 2, 3, 16, 81, 255 * 3}) {
    std::vector<int32_t> p = Shuffled(n, 7, 12345, 19);
    std::vector<int32_t> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> identity(static_cast<size_t>(n));
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity) << n;
    EXPECT_EQ(p, Shuffled(n, 7, 12345, 19)) << "a pure function of its keys, n = " << n;
  }
  // Two pixels, and the lens and position purposes of one pixel, order 16 samples apart.
  EXPECT_NE(Shuffled(16, 7, 12345, 19), Shuffled(16, 7, 54321, 19));
  EXPECT_NE(Shuffled(16, 7, 12345, 19), Shuffled(16, 7, 12345, 79));
  // The seed is the sole difference here, so a new seed must reorder the same pixel and purpose.
  EXPECT_NE(Shuffled(16, 7, 12345, 19), Shuffled(16, 8, 12345, 19));
}

TEST(PixelLoopShutter, RollingShutterBlendsTheImagePosition) {
  // With x = 0.2 and y = 0.6 the results fit position * (1 - duration) + u * duration, held to
  // 0..1, where bottom and right measure from the far edge. Top at duration 0.5 and u 0.2 gives
  // 0.3 + 0.1 = 0.4; left at duration 2 and u 0.9 gives -0.2 + 1.8 = 1.6, held to 1.
  const struct {
    RollingShutter mode;
    float duration, u, expected;
  } kCases[] = {
      {RollingShutter::kOff, 0.0f, 0.3f, 0.3f},    {RollingShutter::kTop, 0.0f, 0.3f, 0.6f},
      {RollingShutter::kBottom, 0.0f, 0.3f, 0.4f}, {RollingShutter::kLeft, 0.0f, 0.3f, 0.2f},
      {RollingShutter::kRight, 0.0f, 0.3f, 0.8f},  {RollingShutter::kTop, 1.0f, 0.3f, 0.3f},
      {RollingShutter::kTop, 0.5f, 0.2f, 0.4f},    {RollingShutter::kLeft, 2.0f, 0.9f, 1.0f},
      {RollingShutter::kRight, 3.0f, 0.0f, 0.0f},
  };
  for (const auto& c : kCases)
    EXPECT_FLOAT_EQ(RollingShutterSample(c.mode, c.duration, c.u, 0.2f, 0.6f), c.expected)
        << int(c.mode) << " " << c.duration << " " << c.u;
}

TEST(PixelLoopReach, NothingCullsWhatTheGaussianAccepts) {
  auto context = std::make_unique<RenderContext>();
  OutputRegistry registry;
  context->output_registry = &registry;
  PixelLoopSettings s;
  BuildPixelLoopSettings(&s, context.get());
  EXPECT_TRUE(WithinFilterReach(s, 100.0f, -100.0f)) << "without filters nothing is culled";

  // The registry keeps (width/2)^2; the Gaussian accepts d^2 (2/width)^2 <= 1. Near the rim the
  // two round apart, and a culled sample would count in the weights as black.
  int rim_samples = 0;
  for (float width : {1.3f, 2.0f, 2.7f, 3.3f, 6.0f}) {
    const float half = width * 0.5f;
    registry.circular_reach_sq = half * half;
    BuildPixelLoopSettings(&s, context.get());
    const float scale = 2.0f / width;
    for (int a = 0; a < 2000; ++a) {
      // 2000 steps of this size go once round the circle.
      const float angle = float(a) * 0.0031415927f;
      for (int step = -4; step <= 4; ++step) {
        const float r = half + float(step) * half * FLT_EPSILON;
        const float dx = r * std::cos(angle), dy = r * std::sin(angle);
        // Repeats the Gaussian's own acceptance test; a point it rejects may be culled or kept, so
        // it proves nothing.
        if ((dx * dx + dy * dy) * (scale * scale) > 1.0f) continue;
        ++rim_samples;
        ASSERT_TRUE(WithinFilterReach(s, dx, dy)) << width << " at " << dx << ", " << dy;
      }
    }
    EXPECT_FALSE(WithinFilterReach(s, half * 1.001f, 0.0f)) << width;
  }
  // Of the 90000 points tried (5 widths, 2000 angles, 9 radii), enough must pass the filter above
  // for the loop to mean something.
  EXPECT_GT(rim_samples, 10000);

  registry.circular_reach_sq = 0;
  registry.square_reach = 1.5f;
  BuildPixelLoopSettings(&s, context.get());
  // The corner is about 2.12 from the centre yet inside, since a square reach is compared per
  // axis.
  EXPECT_TRUE(WithinFilterReach(s, 1.5f, -1.5f));
  EXPECT_FALSE(WithinFilterReach(s, 1.501f, 0.0f));
}

TEST(PixelLoopRays, SumsOnlyTheRowsUpToTheDepthLimit) {
  EXPECT_EQ(RayRowsUpTo(0), 1);
  EXPECT_EQ(RayRowsUpTo(3), 4);
  EXPECT_EQ(RayRowsUpTo(99), 100);
  EXPECT_EQ(RayRowsUpTo(100), 100) << "row 99 holds every deeper ray";
  EXPECT_EQ(RayRowsUpTo(-5), 1);

  ThreadStats* s = ThreadStats::create();
  ASSERT_NE(s, nullptr);
  for (int d = 0; d < kStatsDepths; ++d) {
    s->rays_by_depth[size_t(d)].types[RayCountRecord::kTotal].rays = uint64_t(d + 1);
    // Adding the camera column as well would put 3000 too many into the sum of three rows.
    s->rays_by_depth[size_t(d)].types[RayCountRecord::kCamera].rays = 1000;  // a share of the total
  }
  EXPECT_EQ(TracedRays(*s, RayRowsUpTo(2)), 1u + 2u + 3u);
  EXPECT_EQ(TracedRays(*s, RayRowsUpTo(100)), uint64_t(100 * 101 / 2));
  ThreadStats::destroy(s);
}

}  // namespace
}  // namespace kivrel::testing
