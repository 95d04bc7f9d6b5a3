// A grid of 20,000 triangles seen from above, rendered alone and beside one more triangle whose
// corners lie at +-1e30, side by side in one run. The far triangle's box has a half area beyond
// the float range; its hierarchy must still split the grid as it does alone, so the two renders
// should take about the same time. Each render runs in a child process on eight threads:
//   plain_first_s, far_first_s    the first render, which also builds the hierarchy
//   plain_render_s, far_render_s  the second render, the tree already built
//   first_ratio, render_ratio     far over plain
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "child_renders.h"
#include "ki.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2;
constexpr int kSide = 100;  // quads a side, two triangles each

// The grid over [-1, 1]^2 at z = 0, and with far the extra triangle beside it, whose corners
// reach 1e30 from the origin on either side.
bool BuildGrid(bool far) {
  const int verts = (kSide + 1) * (kSide + 1);
  const int tris = 2 * kSide * kSide + (far ? 1 : 0);
  KtArray* nsides = KiArrayAllocate(uint32_t(tris), 1, KI_TYPE_UINT);
  KtArray* vidxs = KiArrayAllocate(uint32_t(3 * tris), 1, KI_TYPE_UINT);
  KtArray* vlist = KiArrayAllocate(uint32_t(verts + (far ? 3 : 0)), 1, KI_TYPE_POINT);
  for (int j = 0; j <= kSide; ++j)
    for (int i = 0; i <= kSide; ++i) {
      const KtPoint p = {-1 + 2.0f * float(i) / kSide, -1 + 2.0f * float(j) / kSide, 0};
      KiArraySetPnt(vlist, uint32_t(j * (kSide + 1) + i), p);
    }
  uint32_t at = 0, face = 0;
  auto triangle = [&](uint32_t a, uint32_t b, uint32_t c) {
    KiArraySetUInt(nsides, face++, 3);
    KiArraySetUInt(vidxs, at++, a);
    KiArraySetUInt(vidxs, at++, b);
    KiArraySetUInt(vidxs, at++, c);
  };
  for (int j = 0; j < kSide; ++j)
    for (int i = 0; i < kSide; ++i) {
      const uint32_t a = uint32_t(j * (kSide + 1) + i), b = a + 1, c = a + kSide + 1, d = c + 1;
      triangle(a, b, d);
      triangle(a, d, c);
    }
  if (far) {
    KiArraySetPnt(vlist, uint32_t(verts), (KtPoint{-1e30f, 3, -1}));
    KiArraySetPnt(vlist, uint32_t(verts + 1), (KtPoint{1e30f, 3, -1}));
    KiArraySetPnt(vlist, uint32_t(verts + 2), (KtPoint{0, 4, -1}));
    triangle(uint32_t(verts), uint32_t(verts + 1), uint32_t(verts + 2));
  }
  KtNode* mesh = KiNode("polymesh");
  KiNodeSetStr(mesh, "name", "grid");
  KiNodeSetArray(mesh, "nsides", nsides);
  KiNodeSetArray(mesh, "vidxs", vidxs);
  KiNodeSetArray(mesh, "vlist", vlist);
  KtNode* shader = KiNode("flat");
  KiNodeSetStr(shader, "name", "flat");
  KiNodeSetPtr(mesh, "shader", shader);

  KtNode* camera = KiNode("persp_camera");
  KiNodeSetStr(camera, "name", "cam");
  KiNodeSetPnt(camera, "position", 0, 0, 3);
  KiNodeSetPnt(camera, "look_at", 0, 0, 0);
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetInt(options, "xres", 480);
  KiNodeSetInt(options, "yres", 480);
  KiNodeSetInt(options, "AA_samples", 3);
  KiNodeSetPtr(options, "camera", camera);
  KiNodeSetStr(options, "pin_threads", "off");
  KtNode* filter = KiNode("gaussian_filter");
  KiNodeSetStr(filter, "name", "filter");
  KtNode* display = kivrel::bench::TimingDisplayDriver("display");
  KtArray* outputs = KiArrayAllocate(1, 1, KI_TYPE_STRING);
  KiArraySetStr(outputs, 0, (std::string("RGBA RGBA filter ") + KiNodeGetName(display)).c_str());
  KiNodeSetArray(options, "outputs", outputs);
  return true;
}

void BM_FarVertexMesh(benchmark::State& state) {
  std::vector<double> first[2], render[2];
  for (auto _ : state) {
    for (const bool far : {false, true}) {
      kivrel::bench::ChildScene scene;
      scene.build = [far] { return BuildGrid(far); };
      const auto rounds = kivrel::bench::ConcurrentRenders(1, kThreads, kRounds, scene);
      if (rounds.size() != kRounds) {
        state.SkipWithError("a render failed");
        return;
      }
      first[far].push_back(rounds[0].span());
      render[far].push_back(rounds[1].span());
    }
  }
  using kivrel::bench::Median;
  state.counters["plain_first_s"] = Median(first[0]);
  state.counters["far_first_s"] = Median(first[1]);
  state.counters["plain_render_s"] = Median(render[0]);
  state.counters["far_render_s"] = Median(render[1]);
  state.counters["first_ratio"] = Median(first[1]) / Median(first[0]);
  state.counters["render_ratio"] = Median(render[1]) / Median(render[0]);
}
BENCHMARK(BM_FarVertexMesh)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
