// Whether texture lookups cost threads anything that plain shading does not: the same scene
// rendered on one thread and on eight, once with a flat colour and once with a shader that
// reads a 256 x 256 texture through a handle (bilinear, so that every lookup filters).
//   textured_speedup     eight-thread over one-thread throughput of the textured render
//   untextured_speedup   the same with the flat colour
//   speedup_ratio        the first over the second; the target is at least 0.9
// Each render is the second of its session, so that the texture is cached and the threads
// are started. The floor carries UVs: a surface without them looks up one corner of the
// texture everywhere, which measures the image library's tile cache rather than texturing.
// The machine should be otherwise idle.
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "ki.h"

namespace {

constexpr int kThreads = 8;

const char* const kScene = R"(
options { xres 320 yres 180 AA_samples 4 camera cam pin_threads "off" }
persp_camera { name cam position 0 1.5 6 look_at 0 0.5 0 fov 50 }
gaussian_filter { name filter width 2 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -20 0 20  20 0 20  20 0 -20  -20 0 -20
  uvlist 4 1 POINT2 0 0  8 0  8 8  0 8  uvidxs 4 1 UINT 0 1 2 3 shader 1 1 NODE surface }
sphere { name ball center -0.8 0.7 0 radius 0.7 shader surface }
sphere { name other center 0.9 0.5 0.4 radius 0.5 shader surface }
)";

KtTextureHandle* g_handle = nullptr;
KtTextureParams g_params;
// Set by the first textured shading, so that a scene whose shapes lost their shader fails
// instead of timing the default shader twice. Read before it is written, so the threads share
// the line without taking it from each other.
std::atomic<bool> g_textured_ran{false};

void TexturedParams(KtList*, KtMetaDataStore*) {}
void TexturedEvaluate(KtNode*, KtShaderGlobals* sg) {
  if (!g_textured_ran.load(std::memory_order_relaxed)) g_textured_ran.store(true, std::memory_order_relaxed);
  const KtRGBA c = KiTextureHandleAccess(sg, g_handle, &g_params, nullptr);
  sg->out.RGB = {c.r, c.g, c.b};
}
const KtCommonMethods kTexturedCommon = {TexturedParams, nullptr, nullptr, nullptr};
const KtShaderMethods kTexturedShader = {TexturedEvaluate};
const KtNodeMethods kTexturedMethods = {&kTexturedCommon, &kTexturedShader};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void DropBucket(int, int, int, int, void* buffer, void*) { KiFree(buffer); }

std::string WriteTexture() {
  const std::string path = "/tmp/ki_texture_bench_" + std::to_string(getpid()) + ".tif";
  constexpr int kSize = 256;
  std::vector<unsigned char> pixels(kSize * kSize * 3);
  for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = (unsigned char)((k * 37) ^ (k >> 5));
  auto out = OIIO::ImageOutput::create(path);
  if (!out || !out->open(path, OIIO::ImageSpec(kSize, kSize, 3, OIIO::TypeUInt8)) ||
      !out->write_image(OIIO::TypeUInt8, pixels.data()) || !out->close())
    return {};
  return path;
}

bool LoadScene() {
  char path[] = "/tmp/ki_texture_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const std::string s = kScene;
  const bool written = write(fd, s.data(), s.size()) == ssize_t(s.size());
  close(fd);
  const bool loaded = written && KiKSFLoad(path, KI_NODE_ALL) == 0;
  unlink(path);
  return loaded;
}

// The surface shader named "surface": the textured one or a flat colour.
void AddSurfaceAndOutput(bool textured) {
  KtNode* surface = KiNode(textured ? "bench_textured" : "flat");
  KiNodeSetStr(surface, "name", "surface");
  KtNode* display = KiNode("driver_display");
  KiNodeSetStr(display, "name", "display");
  KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&DropBucket));
  KiNodeSetBool(display, "rgba_packing", false);
  KtArray* outputs = KiArrayAllocate(1, 1, KI_TYPE_STRING);
  KiArraySetStr(outputs, 0, "RGBA RGBA filter display");
  KiNodeSetArray(KiUniverseGetOptions(), "outputs", outputs);
}

// Seconds of the second render of a session; negative when a render failed.
double RenderSeconds(bool textured, int threads) {
  KiBegin();
  KiMsgSetConsoleFlags(0);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "bench_textured", nullptr, &kTexturedMethods, nullptr);
  // The surface exists before the scene is read, so that the shapes' references find it.
  AddSurfaceAndOutput(textured);
  bool ok = LoadScene();
  if (ok) {
    KiNodeSetInt(KiUniverseGetOptions(), "threads", threads);
    ok = KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS;
  }
  const double start = Now();
  ok = ok && KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS;
  const double seconds = Now() - start;
  KiEnd();
  return ok ? seconds : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_TexturedRenderScaling(benchmark::State& state) {
  const std::string path = WriteTexture();
  g_handle = KiTextureHandleCreate(path.c_str());
  KiTextureParamsSetDefaults(&g_params);
  g_params.filter = 1;
  std::vector<double> textured, untextured, ratio;
  for (auto _ : state) {
    const double t1 = RenderSeconds(true, 1), t8 = RenderSeconds(true, kThreads);
    const double u1 = RenderSeconds(false, 1), u8 = RenderSeconds(false, kThreads);
    if (t1 < 0 || t8 < 0 || u1 < 0 || u8 < 0) {
      state.SkipWithError("a render failed");
      break;
    }
    if (!g_textured_ran.load()) {
      state.SkipWithError("the textured shader never ran");
      break;
    }
    textured.push_back(t1 / t8);
    untextured.push_back(u1 / u8);
    ratio.push_back((t1 / t8) / (u1 / u8));
  }
  KiTextureHandleDestroy(g_handle);
  unlink(path.c_str());
  state.counters["textured_speedup"] = Median(textured);
  state.counters["untextured_speedup"] = Median(untextured);
  state.counters["speedup_ratio"] = Median(ratio);
}

}  // namespace

BENCHMARK(BM_TexturedRenderScaling)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
