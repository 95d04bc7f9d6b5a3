// Eight threads reaching an unbuilt curve hierarchy at once: they share its build, and every
// probe gets the nearest hit that lists of the same segments give on one thread.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "curves/test_curves.h"

namespace kivrel::testing {
namespace {

class CurveHierarchyThreads : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CurveHierarchyThreads, SharedBuildGivesTheListsHits) {
  const uint32_t keys = GetParam(), n = 5000, probes = 400;
  RandomSegments segs(n, keys, false, 31 + keys);
  std::vector<std::unique_ptr<TestCurves>> lists;
  for (uint32_t first = 0; first < n; first += 8) {
    lists.push_back(segs.record(first, 8));
    lists.back()->mode = kCurveThick;
  }
  std::vector<Probe> expected;
  {
    RayPool pool;
    for (uint32_t i = 0; i < probes; ++i) expected.push_back(NearestOverLists(lists, RandomProbe(i), pool));
  }

  auto whole = segs.record(0, n);
  whole->mode = kCurveThick;
  Accel& accel = whole->build();  // unbuilt until the first ray
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::vector<Probe>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      RayPool pool;
      start.arrive_and_wait();
      // Each thread starts at its own probe, so the early rays reach the build together.
      for (uint32_t i = 0; i < probes; ++i)
        answers[t].push_back(Nearest(accel, whole->ref(), RandomProbe((i + 50 * t) % probes), pool));
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (uint32_t i = 0; i < probes; ++i) {
      const Probe& a = answers[t][i];
      const Probe& b = expected[(i + 50 * t) % probes];
      ASSERT_EQ(a.hit, b.hit) << "thread " << t << ", probe " << i;
      if (a.hit) {
        EXPECT_EQ(a.t, b.t);
        EXPECT_EQ(a.prim, b.prim);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, CurveHierarchyThreads, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace kivrel::testing
