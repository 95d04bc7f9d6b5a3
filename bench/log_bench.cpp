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

}  // namespace
