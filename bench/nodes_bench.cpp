// Node creation, naming and destruction must cost the same per node however many nodes the
// scene has: compare 1,000,000 nodes with 100,000 (at most 15 times the time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "core/strings.h"
#include "ki/msg.h"
#include "ki/session.h"
#include "scene/node.h"
#include "scene/universe.h"

namespace {

using namespace kivrel;

void BM_CreateNameDestroy(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<KtString> names;
  names.reserve(n);
  char text[32];
  for (int i = 0; i < n; ++i) {
    snprintf(text, sizeof text, "node_%d", i);
    names.push_back(KtString(text));
  }
  KiBegin();
  KiMsgSetCallback(nullptr);
  Universe* u = TheUniverse();
  std::vector<KtNode*> nodes(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      nodes[i] = NodeCreate(u, ks::flat);
      NodeRename(nodes[i], names[i]);
    }
    for (int i = 0; i < n; ++i) NodeDestroy(u, nodes[i], true);
  }
  KiEnd();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CreateNameDestroy)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
