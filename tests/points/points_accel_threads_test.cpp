// Eight threads reaching an unbuilt point hierarchy at once: they share its one build, and
// every ray's nearest sphere is the one an analytic search over all spheres finds.
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "points_fixture.h"

namespace kivrel::testing {
namespace {

std::vector<IsectRay> Probes(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.2f, 1.2f), time(0, 1);
  std::vector<IsectRay> rays;
  for (int r = 0; r < 800; ++r)
    rays.push_back(MakeRay({u(rng), u(rng), 0.5f}, {u(rng) * 0.3f, u(rng) * 0.3f, -1}, time(rng)));
  return rays;
}

TEST(PointsThreads, SharedBuildsAnswerAsTheAnalyticSearch) {
  for (uint32_t keys : {1u, 2u, 3u})
    for (uint32_t threads : {1u, 8u}) {
      SCOPED_TRACE(::testing::Message() << keys << " keys, " << threads << " threads");
      // Enough spheres for the cooperative build to take several threads.
      const PointsSpec s = RandomSpheres(5000, keys, keys == 2, 30 + keys);
      TestPoints p(s);
      auto accel = p.accel();
      const std::vector<IsectRay> rays = Probes(keys);
      std::vector<double> want(rays.size());
      for (size_t r = 0; r < rays.size(); ++r) want[r] = AnalyticNearest(s, rays[r]);
      std::vector<std::vector<float>> got(threads, std::vector<float>(rays.size()));
      std::barrier start(threads);
      std::vector<std::thread> pool;
      for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          Pool mem;
          start.arrive_and_wait();
          // Each thread starts at another ray, so that the first rays of all of them meet the
          // unbuilt hierarchy together.
          for (size_t i = 0; i < rays.size(); ++i) {
            const size_t r = (i + t * 97) % rays.size();
            got[t][r] = Nearest(*accel, p, rays[r], mem).t;
          }
        });
      for (std::thread& th : pool) th.join();
      for (uint32_t t = 0; t < threads; ++t)
        for (size_t r = 0; r < rays.size(); ++r) {
          ASSERT_EQ(std::isfinite(got[t][r]), std::isfinite(want[r])) << "thread " << t << ", ray " << r;
          if (std::isfinite(want[r])) {
            ASSERT_NEAR(got[t][r], want[r], 1e-4 * want[r]) << "thread " << t;
          }
        }
    }
}

}  // namespace
}  // namespace kivrel::testing
