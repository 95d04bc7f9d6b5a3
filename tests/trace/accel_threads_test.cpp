// Threads that reach an object without an accelerator at once make one between them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "trace_scene.h"

namespace kivrel::testing {
namespace {

class AccelThreadsTest : public TraceScene {};

TEST_F(AccelThreadsTest, ThreadsReachingAnUnbuiltObjectTogetherMakeOneAccelerator) {
  KtNode* plane = Plane(0, {1, 1, 1});
  g_plane_accels = 0;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::vector<Accel*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The counter is a barrier: a thread spins until all eight have arrived, so the calls below
      // contend for the plane instead of the early ones finishing before the last starts.
      ++ready;
      while (ready < 8) std::this_thread::yield();
      GetOrCreateAccel(plane, uint8_t(i));
      // Other threads may still be inside the call, hence the atomic read; seen has one slot per
      // thread.
      seen[i] = std::atomic_ref<Accel*>(Record(plane)->accel).load(std::memory_order_acquire);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_plane_accels, 1);
  for (Accel* a : seen) EXPECT_EQ(a, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace kivrel::testing
