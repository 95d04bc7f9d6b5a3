// The cost of the scheduler's batch jobs against the floor they stand on: a million empty
// items on 8 workers, next to 8 threads that only bump one shared atomic counter a million
// times. Workers claim items straight from the job's counter, so the ratio should stay small
// (the target is below 6).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/work_scheduler.h"

namespace {

constexpr uint32_t kItems = 1000000;
constexpr int kThreads = 8;

class EmptyJob : public kivrel::BatchJob {
 public:
  void run(uint32_t, uint32_t) override {}
};

void BM_BatchJobEmptyItems(benchmark::State& state) {
  kivrel::WorkScheduler scheduler;
  scheduler.start();
  scheduler.setThreadCount(kThreads, kivrel::PinMode::kOff);
  EmptyJob job;
  for (auto _ : state) {
    job.reset(kItems);
    scheduler.submitJob(&job);
    job.waitFinished();
  }
  scheduler.waitAll();
  scheduler.stop();
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_BatchJobEmptyItems)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareAtomicCounter(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<uint32_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&next] {
        while (next.fetch_add(1, std::memory_order_relaxed) < kItems) {
        }
      });
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_BareAtomicCounter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
