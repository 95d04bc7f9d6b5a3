// What an initialised instance of a sphere costs: the process memory that a million of them
// (each with its own matrix) add, per instance, reported as "bytes_per_instance" (under 1024).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/sysinfo.h"
#include "ki.h"
#include "scene/node_jobs.h"
#include "scene/universe.h"

namespace {

using namespace kivrel;

void BM_MillionInstances(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    KiBegin();
    KiMsgSetConsoleFlags(0);
    KtNode* target = KiNode("sphere");
    const uint64_t before = GetUsedMemory();
    for (int i = 0; i < n; ++i) {
      KtNode* instance = KiNode("ginstance");
      KiNodeSetPtr(instance, "node", target);
      KtMatrix m;
      const KtVector t = {float(i % 1000), float(i / 1000), 0};
      KiM4Translation(m, &t);
      KiNodeSetMatrix(instance, "matrix", m);
    }
    Universe* u = TheUniverse();
    for (KtNode* node : UniverseNodeSnapshot(u))
      if (node != u->root) InitializeNode(node);
    InitializeNode(u->root);
    const uint64_t after = GetUsedMemory();
    state.counters["bytes_per_instance"] = double(after - before) / n;
    KiEnd();
  }
}
BENCHMARK(BM_MillionInstances)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
