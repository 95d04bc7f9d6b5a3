// The cost of lighting one shading point: a camera ray to a lambert sphere under one light,
// each trace drawing the point's light list afresh. Read as ratios within one run: a delta
// light against a sphere light of 16 samples, and a shadowed light against one without.
#include <benchmark/benchmark.h>

#include "ki.h"

namespace {

void LitSphere(benchmark::State& state, const char* light_type, float radius, int samples, bool shadows) {
  KiBegin();
  KiMsgSetCallback(nullptr);
  KiMsgSetConsoleFlags(0);
  KtNode* sphere = KiNode("sphere");
  KtNode* lambert = KiNode("lambert");
  KtNode* light = KiNode(light_type);
  if (!sphere || !lambert || !light) {
    state.SkipWithError("the sphere, lambert or light type is not installed");
    KiEnd();
    return;
  }
  KiNodeSetArray(sphere, "shader", KiArray(1, 1, KI_TYPE_NODE, lambert));
  KiNodeSetPnt(light, "position", -4, 3, 0);
  KiNodeSetFlt(light, "intensity", 20);
  KiNodeSetFlt(light, "radius", radius);
  KiNodeSetInt(light, "samples", samples);
  KiNodeSetBool(light, "cast_shadows", shadows);
  KiRender(KI_RENDER_MODE_FREE);
  KtRay ray{};
  ray.type = KI_RAY_CAMERA;
  ray.origin = {-5, 0, 0};
  ray.dir = {1, 0, 0};
  ray.maxdist = 1e30;
  ray.weight = 1;
  ray.px = ray.py = 0.5f;
  KtTraceResult result;
  if (!KiTrace(&ray, &result) || !(result.color.r > 0)) {  // also builds the accelerator
    state.SkipWithError("the sphere is not lit");
    KiEnd();
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(KiTrace(&ray, &result));
  state.SetItemsProcessed(state.iterations());
  KiEnd();
}

void BM_LambertUnderPointLight(benchmark::State& state) { LitSphere(state, "point_light", 0, 1, true); }
void BM_LambertUnderUnshadowedPointLight(benchmark::State& state) {
  LitSphere(state, "point_light", 0, 1, false);
}
void BM_LambertUnderAreaPointLight(benchmark::State& state) {
  LitSphere(state, "point_light", 0.5f, 4, true);
}
BENCHMARK(BM_LambertUnderPointLight);
BENCHMARK(BM_LambertUnderUnshadowedPointLight);
BENCHMARK(BM_LambertUnderAreaPointLight);

}  // namespace
