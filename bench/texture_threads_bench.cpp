// What texture lookups cost in processor time as threads are added: a frame of three textured
// spheres on a textured floor, rendered on one thread and on twelve, against the same frame
// with flat colours, with textures of the argument's side. Each child process renders the
// frame twice: the first render reads the textures, as a render farm's process does, the
// second finds them cached. What counts is the processor time of the process during the render
// (getrusage), so that a thread that spins while it waits counts.
//   untextured_multiple       twelve-thread over one-thread processor time of the flat frame
//   untiled_multiple          the same with untiled PNG, OpenEXR and TIFF textures
//   tiled_multiple            the same with tiled, MIP-mapped OpenEXR and TIFF textures
//   small_multiple            the same with small untiled files: a JPEG of the side, a TIFF of
//                             half of it
//   untiled_over_untextured   the second over the first; the target is at most 1.05
//   tiled_over_untextured     the third over the first; the target is at most 1.05
//   small_over_untextured     the fourth over the first; the target is at most 1.05
//   ..._warm                  the ratios of the second renders, with the textures cached
// The four frames take turns, and each figure is the median of the iterations.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_renders.h"
#include "ki.h"

namespace {

constexpr int kThreads = 12;
constexpr int kRounds = 2;

const char* const kFrame = R"(
options { xres 800 yres 600 AA_samples 3 camera cam pin_threads "off" }
persp_camera { name cam position 0 2 7 look_at 0 0.6 0 fov 50 }
gaussian_filter { name filter width 2 }
point_light { position 3 6 5 intensity 80 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -10 0 10  10 0 10  10 0 -10  -10 0 -10
  uvlist 4 1 POINT2 0 0  4 0  4 4  0 4  uvidxs 4 1 UINT 0 1 2 3 shader 1 1 NODE l2 }
sphere { center -1.6 0.8 0 radius 0.8 shader l0 }
sphere { center 0 0.8 0.5 radius 0.8 shader l1 }
sphere { center 1.6 0.8 0 radius 0.8 shader l2 }
)";

// A checkerboard over a colour ramp, so that every level of the texture differs.
OIIO::ImageBuf Pattern(int side) {
  const OIIO::ImageSpec spec(side, side, 3, OIIO::TypeDesc::FLOAT);
  OIIO::ImageBuf ramp(spec), checks(spec);
  const float corners[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  const float light[3] = {1, 1, 1}, dark[3] = {0.2f, 0.2f, 0.2f};
  OIIO::ImageBufAlgo::fill(ramp, corners[0], corners[1], corners[2], corners[3]);
  OIIO::ImageBufAlgo::checker(checks, 32, 32, 1, light, dark);
  return OIIO::ImageBufAlgo::mul(ramp, checks);
}

struct Textures {
  std::string dir;
  std::vector<std::string> untiled, tiled;  // three files each; the tiled set repeats its EXR
  std::vector<std::string> small;           // a JPEG, a TIFF of half its side, the JPEG again

  bool write(int side) {
    char pattern[] = "/tmp/ki_texture_threads_XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir = pattern;
    OIIO::ImageBuf image = Pattern(side);
    OIIO::ImageBuf bytes;
    bool ok = OIIO::ImageBufAlgo::copy(bytes, image, OIIO::TypeDesc::UINT8);
    untiled = {dir + "/u.png", dir + "/u.exr", dir + "/u.tif"};
    ok = ok && bytes.write(untiled[0]) && image.write(untiled[1]) && image.write(untiled[2]);
    tiled = {dir + "/t.exr", dir + "/t.exr", dir + "/t.tif"};
    small = {dir + "/s.jpg", dir + "/s.tif", dir + "/s.jpg"};
    OIIO::ImageBuf half_bytes;
    ok = ok && bytes.write(small[0]) &&
         OIIO::ImageBufAlgo::copy(half_bytes, Pattern(side / 2), OIIO::TypeDesc::UINT8) &&
         half_bytes.write(small[1]);
    OIIO::ImageSpec config;
    for (const std::string& file : {tiled[0], tiled[2]})
      ok = ok && OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, image, file, config);
    return ok;
  }
  ~Textures() {
    for (const auto* set : {&untiled, &tiled, &small})
      for (const std::string& file : *set) std::remove(file.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

// The frame's three lambert shaders, each reading its texture through an image node, or flat.
kivrel::bench::ChildScene Frame(const std::vector<std::string>* files) {
  return {[files] {
    OIIO::attribute("exr_threads", 0);  // as many as the machine has, as in any other process
    std::string text = kFrame;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "l" + std::to_string(i);
      if (files) {
        text += "image { name t" + std::to_string(i) + " filename \"" + (*files)[i] + "\" }\n";
        text += "lambert { name " + name + " Kd_color t" + std::to_string(i) + " }\n";
      } else {
        text += "lambert { name " + name + " Kd_color 0.5 0.4 0.3 }\n";
      }
    }
    char path[] = "/tmp/ki_texture_frame_XXXXXX.ksf";
    const int fd = mkstemps(path, 4);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    const bool loaded = written && KiKSFLoad(path, KI_NODE_ALL) == 0;
    std::remove(path);
    kivrel::bench::TimingDisplayDriver("display");
    KiNodeSetArray(KiUniverseGetOptions(), "outputs",
                   KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA filter display"));
    return loaded;
  }};
}

// The processor time of the process's first and second renders on `threads` threads; zeros
// when a render failed.
struct Cpu {
  double first = 0, second = 0;
};
Cpu CpuOfRenders(int threads, const kivrel::bench::ChildScene& scene) {
  const auto rounds = kivrel::bench::ConcurrentRenders(1, threads, kRounds, scene, 600);
  if (rounds.size() != 2) return {};
  return {rounds[0].children[0].cpu, rounds[1].children[0].cpu};
}

void BM_TextureThreadsCpu(benchmark::State& state) {
  // The renders run in forks of this process, and a fork holds only the thread that made it:
  // the image library's pools must have no threads when it writes the textures here, or a
  // child waits for ever on a thread that it does not have. Each child starts its own.
  OIIO::attribute("threads", 1);
  OIIO::attribute("exr_threads", -1);
  Textures textures;
  if (!textures.write(int(state.range(0)))) {
    state.SkipWithError("the textures could not be written");
    return;
  }
  const kivrel::bench::ChildScene frames[] = {Frame(nullptr), Frame(&textures.untiled),
                                              Frame(&textures.tiled), Frame(&textures.small)};
  // By frame: the multiples of the first renders and of the second.
  std::vector<double> multiples[4], warm[4];
  std::vector<double> untiled_ratio, tiled_ratio, small_ratio, untiled_warm, tiled_warm, small_warm;
  for (auto _ : state) {
    for (int f = 0; f < 4; ++f) {
      const Cpu one = CpuOfRenders(1, frames[f]), many = CpuOfRenders(kThreads, frames[f]);
      if (one.second <= 0 || many.second <= 0) {
        state.SkipWithError("a render failed");
        return;
      }
      multiples[f].push_back(many.first / one.first);
      warm[f].push_back(many.second / one.second);
    }
    untiled_ratio.push_back(multiples[1].back() / multiples[0].back());
    tiled_ratio.push_back(multiples[2].back() / multiples[0].back());
    untiled_warm.push_back(warm[1].back() / warm[0].back());
    tiled_warm.push_back(warm[2].back() / warm[0].back());
    small_ratio.push_back(multiples[3].back() / multiples[0].back());
    small_warm.push_back(warm[3].back() / warm[0].back());
  }
  using kivrel::bench::Median;
  state.counters["untextured_multiple"] = Median(multiples[0]);
  state.counters["untiled_multiple"] = Median(multiples[1]);
  state.counters["tiled_multiple"] = Median(multiples[2]);
  state.counters["small_multiple"] = Median(multiples[3]);
  state.counters["untiled_over_untextured"] = Median(untiled_ratio);
  state.counters["tiled_over_untextured"] = Median(tiled_ratio);
  state.counters["untiled_over_untextured_warm"] = Median(untiled_warm);
  state.counters["tiled_over_untextured_warm"] = Median(tiled_warm);
  state.counters["small_over_untextured"] = Median(small_ratio);
  state.counters["small_over_untextured_warm"] = Median(small_warm);
}

}  // namespace

BENCHMARK(BM_TextureThreadsCpu)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
