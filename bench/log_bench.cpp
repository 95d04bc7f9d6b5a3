// What a message costs on the paths that run per pixel: one that no output shows, and one
// whose key has already printed its fill. Compare both with a shown message that goes to a
// callback which does nothing, whose cost is mostly the formatting.
#include <benchmark/benchmark.h>

#include "core/log.h"
#include "core/runtime.h"

namespace {

void Ignore(uint32_t, int, const char*, int) {}

// A log state of the benchmark's own, with the callback that does nothing.
struct BenchLog {
  explicit BenchLog(int console_flags) {
    kivrel::TheRuntime().log.store(kivrel::LogStateCreate());
    KiMsgSetCallback(Ignore);
    KiMsgSetConsoleFlags(console_flags);
  }
  ~BenchLog() { kivrel::LogStateDestroy(kivrel::TheRuntime().log.load()); }
};

void BM_HiddenWarning(benchmark::State& state) {
  BenchLog log(0);
  for (auto _ : state)
    KiMsgWarning("[%s] ignoring infinity/NaN image sample in pixel (%d,%d)", "driver", 3, 4);
}
BENCHMARK(BM_HiddenWarning);

void BM_SuppressedWarning(benchmark::State& state) {
  BenchLog log(KI_LOG_WARNINGS);
  for (auto _ : state)
    KiMsgWarning("[%s] ignoring infinity/NaN image sample in pixel (%d,%d)", "driver", 3, 4);
}
BENCHMARK(BM_SuppressedWarning);

void BM_ShownInfo(benchmark::State& state) {
  BenchLog log(KI_LOG_INFO);
  for (auto _ : state) KiMsgInfo("[%s] ignoring infinity/NaN image sample in pixel (%d,%d)", "driver", 3, 4);
}
BENCHMARK(BM_ShownInfo);

// Errors as the per-pixel paths log them: one that no output shows, and one whose key has
// printed its fill, alone and on several threads at once.
void BM_HiddenError(benchmark::State& state) {
  BenchLog log(0);
  for (auto _ : state) KiMsgError("[%s] bad sample in pixel (%d,%d)", "driver", 3, 4);
}
BENCHMARK(BM_HiddenError);

BenchLog* g_shared_log = nullptr;

void BM_SuppressedError(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared_log = new BenchLog(KI_LOG_ERRORS);
  for (auto _ : state) KiMsgError("[%s] bad sample in pixel (%d,%d)", "driver", 3, 4);
  if (state.thread_index() == 0) {
    delete g_shared_log;
    g_shared_log = nullptr;
  }
}
BENCHMARK(BM_SuppressedError)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
