// Converting a finished 64 x 64 bucket of RGBA into a file's buffer: dithered 8-bit against
// plain floats, and into a worker's tile buffer, which is zeroed for every bucket. The ratios
// show what quantization and the clearing cost next to the copy itself.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "aov/output_registry.h"
#include "drivers/driver_record.h"
#include "ki.h"
#include "scene/node_jobs.h"

namespace {

using namespace kivrel;

constexpr int kBucket = 64;

void Convert(benchmark::State& state, const char* type, const char* file, bool tiled) {
  KiBegin();
  KiMsgSetConsoleFlags(0);
  const std::string path = (std::filesystem::temp_directory_path() / file).string();
  KtNode* driver = KiNode(type);
  KiNodeSetStr(driver, "filename", path.c_str());
  if (std::string(type) == "driver_exr") KiNodeSetBool(driver, "tiled", tiled);
  InitializeNode(driver);

  OutputRegistry registry;
  AOVSlot slot;
  slot.name = KtString("RGBA");
  slot.type = KI_TYPE_RGBA;
  registry.layout.slots.push_back(slot);
  OutputRecord record;
  record.slot = 0;
  record.pixel_type = KI_TYPE_RGBA;
  registry.outputs.push_back(record);
  registry.drivers[driver] = {0};
  FilteredOutputSet set;
  InitFilteredOutputSet(&set, registry, kBucket * kBucket);
  auto* pixels = reinterpret_cast<float*>(set.entries[0].buffer);
  for (int i = 0; i < 4 * kBucket * kBucket; ++i) pixels[i] = float(i % 977) / 977.0f;

  const KtDriverMethods* m = DriverMethodsOf(driver);
  KtOutputIterator it{&registry, nullptr, &registry.drivers[driver], -1};
  const KtBBox2 window = {0, 0, 4 * kBucket - 1, 4 * kBucket - 1};
  m->open(driver, &it, window, window, kBucket);
  it.outputs = &set;
  for (auto _ : state) {
    m->process_bucket(driver, &it, nullptr, kBucket, kBucket, kBucket, kBucket, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBucket * kBucket);
  if (tiled) m->write_bucket(driver, &it, nullptr, kBucket, kBucket, kBucket, kBucket);
  it.outputs = nullptr;
  m->close(driver, &it);
  DestroyFilteredOutputSet(&set);
  KiEnd();
  std::filesystem::remove(path);
}

void BM_ConvertFloat(benchmark::State& state) { Convert(state, "driver_exr", "ki_bench_float.exr", false); }
void BM_ConvertDithered8Bit(benchmark::State& state) {
  Convert(state, "driver_png", "ki_bench_8bit.png", false);
}
void BM_ConvertIntoTile(benchmark::State& state) { Convert(state, "driver_exr", "ki_bench_tiled.exr", true); }

}  // namespace

BENCHMARK(BM_ConvertFloat);
BENCHMARK(BM_ConvertDithered8Bit);
BENCHMARK(BM_ConvertIntoTile);
