// A session must be cheap to open and close: the self-tests alone do it a hundred times.
// Compare a begin and end pair with starting and joining 100 threads.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "ki/msg.h"
#include "ki/session.h"

static void BM_SessionBeginEnd(benchmark::State& state) {
  for (auto _ : state) {
    KiBegin();
    KiMsgSetCallback(nullptr);
    KiEnd();
  }
}
BENCHMARK(BM_SessionBeginEnd)->Unit(benchmark::kMicrosecond);

static void BM_Start100Threads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(100);
    for (int i = 0; i < 100; ++i) threads.emplace_back([] { benchmark::ClobberMemory(); });
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_Start100Threads)->Unit(benchmark::kMicrosecond);
