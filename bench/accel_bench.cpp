// The hierarchy's figures, each a ratio of two measurements within one run:
//   build_speedup        a build of a million boxes by one thread over the same by eight
//   small_over_large     100,000 builds of 12 boxes over one build of 1,200,000, one thread
//   visits_ratio         nodes a ray visits among a million boxes tiling a plane over a thousand
#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../tests/accel/box_set.h"
#include "accel/create_accel.h"
#include "core/mem_pool.h"

namespace kivrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One ray into an unbuilt accelerator from each of `threads` threads at once.
double TimedBuild(BoxSet<1>& set, int threads) {
  // Every call makes a fresh accelerator, since the hierarchy is built by the first ray to reach
  // it; a reused one would have nothing left to build.
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  // The barrier counts the workers and the calling thread, nine arrivals for eight workers, so
  // starting the threads and making their pools and hit lists stays off the clock.
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Each worker owns its pool, ray and hit list; the accelerator and the box set behind it are
      // what the threads share.
      MemPool* mem = MemPoolCreate(4096);
      const IsectRay ray = MakeRay({0.5f, 0.5f, -1}, {0, 0, 1});
      HitList* list = HitListCreate(mem, 1, 1e30f, false);
      ObjectRef obj;
      start.arrive_and_wait();
      accel->intersect(&obj, &ray, list);
      MemPoolDestroy(mem);
    });
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  // Joining all the workers before the clock is read again makes the result the time of the
  // slowest one.
  for (std::thread& t : pool) t.join();
  return Seconds(t0, Clock::now());
}

void BM_BuildSpeedup(benchmark::State& state) {
  BoxSet<1> set;
  FillRandom(set, 1000000, 1, 1);
  double one = 0, eight = 0;
  for (auto _ : state) {
    // Both thread counts are timed in every iteration, so a slow spell of the machine tends to
    // weigh on both sides of the ratio.
    one += TimedBuild(set, 1);
    eight += TimedBuild(set, 8);
  }
  state.counters["one_thread_s"] = one / double(state.iterations());
  state.counters["eight_threads_s"] = eight / double(state.iterations());
  // A ratio of totals needs no division by the iterations: 6 s against 1.5 s gives 4, as their
  // means would.
  state.counters["build_speedup"] = one / eight;
}
// Real time is needed because the work is done in other threads, whose processor time the
// benchmark's own thread does not show.
BENCHMARK(BM_BuildSpeedup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Unlike TimedBuild, the clock here also covers creating the accelerator and the hit list, costs
// that recur with every small tree. Making and destroying the pool stay outside it, and the
// accelerator is destroyed only on return, after the time is taken.
double BuildOnce(BoxSet<1>& set) {
  MemPool* mem = MemPoolCreate(4096);
  const IsectRay ray = MakeRay({0.5f, 0.5f, -1}, {0, 0, 1});
  const auto t0 = Clock::now();
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  HitList* list = HitListCreate(mem, 1, 1e30f, false);
  ObjectRef obj;
  accel->intersect(&obj, &ray, list);
  const double s = Seconds(t0, Clock::now());
  MemPoolDestroy(mem);
  return s;
}

void BM_SmallTrees(benchmark::State& state) {
  BoxSet<1> large;
  FillRandom(large, 1200000, 1, 2);
  // 100,000 sets of 12 hold the same 1,200,000 boxes as the large one, so the ratio shows what
  // splitting them into many trees costs.
  std::vector<BoxSet<1>> small(100000);
  for (uint32_t i = 0; i < small.size(); ++i) FillRandom(small[i], 12, 1, i);
  double small_s = 0, large_s = 0;
  for (auto _ : state) {
    large_s += BuildOnce(large);
    for (BoxSet<1>& s : small) small_s += BuildOnce(s);
  }
  state.counters["small_trees_s"] = small_s / double(state.iterations());
  state.counters["large_tree_s"] = large_s / double(state.iterations());
  state.counters["small_over_large"] = small_s / large_s;
}
BENCHMARK(BM_SmallTrees)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Square tiles of a side-by-side grid in the plane z = 0.
void FillTiles(BoxSet<1>& set, uint32_t side) {
  set.keys_boxes.assign(1, {});
  // For a side of 32, w is 0.03125 and the tile at x = 1, y = 0 spans 0.03125 to 0.0625 in x. The
  // thickness scales with w, so tiles keep their proportions at any side.
  const float w = 1.0f / float(side);
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x)
      set.keys_boxes[0].push_back({{x * w, y * w, 0}, {(x + 1) * w, (y + 1) * w, 0.001f * w}});
  set.times = {0};
}

double VisitsPerRay(uint32_t side, uint32_t rays) {
  BoxSet<1> set;
  FillTiles(set, side);
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  MemPool* mem = MemPoolCreate(1 << 16);
  // The fixed seed gives both grid sizes the same rays, so the ratio compares the trees and not
  // the rays.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.05f, 0.95f), d(-0.3f, 0.3f);
  for (uint32_t r = 0; r < rays; ++r) {
    MemPoolPushMark(mem);
    HitList* list = HitListCreate(mem, 1, 1e30f, false);
    ObjectRef obj;
    const IsectRay ray = MakeRay({u(rng), u(rng), 1}, {d(rng), d(rng), -1});
    // The reset comes before the first intersect, so that ray's own visits still count towards the
    // mean over all rays.
    if (r == 0) set.node_visits = 0;  // the first ray builds
    accel->intersect(&obj, &ray, list);
    // Popping the mark gives the ray's hit list back, so the pool does not grow with the number of
    // rays.
    MemPoolPopMark(mem);
  }
  MemPoolDestroy(mem);
  return double(set.node_visits.load()) / double(rays);
}

void BM_NodeVisits(benchmark::State& state) {
  double large = 0, small = 0;
  for (auto _ : state) {
    // These are counts from seeded rays, not times, so they are assigned rather than summed and
    // one iteration is enough. A side of 32 gives 1024 tiles, the thousand of the ratio.
    large = VisitsPerRay(1000, 20000);
    small = VisitsPerRay(32, 20000);
  }
  state.counters["visits_1m"] = large;
  state.counters["visits_1k"] = small;
  state.counters["visits_ratio"] = large / small;
}
BENCHMARK(BM_NodeVisits)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Rays per second through a built tree of a million boxes, the hot path itself.
void BM_TraceMillion(benchmark::State& state) {
  BoxSet<1> set;
  FillRandom(set, 1000000, 1, 5, 0, 0.01f);
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  MemPool* mem = MemPoolCreate(1 << 16);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1), s(-1, 1);
  std::vector<IsectRay> rays;
  // The rays are drawn ahead so that the random generator stays out of the timed loop.
  for (int r = 0; r < 4096; ++r) rays.push_back(MakeRay({u(rng), u(rng), u(rng)}, {s(rng), s(rng), s(rng)}));
  {
    HitList* list = HitListCreate(mem, 1, 1e30f, false);
    ObjectRef obj;
    accel->intersect(&obj, &rays[0], list);  // builds
  }
  size_t i = 0;
  for (auto _ : state) {
    MemPoolPushMark(mem);
    HitList* list = HitListCreate(mem, 1, 1e30f, false);
    ObjectRef obj;
    // The mask wraps the index because the ray count is a power of two: ray 4096 is ray 0 again.
    // Changing the count means changing the mask.
    accel->intersect(&obj, &rays[i++ & 4095], list);
    benchmark::DoNotOptimize(list->count);
    MemPoolPopMark(mem);
  }
  MemPoolDestroy(mem);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceMillion);

}  // namespace
}  // namespace kivrel::testing
