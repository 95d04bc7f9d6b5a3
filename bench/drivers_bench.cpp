// Converting a finished 64 x 64 bucket of RGBA into a file's buffer: dithered 8-bit against
// plain floats, and into a worker's tile buffer, which is zeroed for every bucket. The ratios
// show what quantization and the clearing cost next to the copy itself.
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "aov/output_registry.h"
#include "drivers/driver_record.h"
#include "drivers/output_file.h"
#include "ki.h"
#include "scene/node_jobs.h"

namespace {

using namespace kivrel;

constexpr int kBucket = 64;

// Drives one driver's methods directly, with no render around them. Only process_bucket sits in
// the timed loop, so open, write_bucket, close and the session's setup stay out of the figure.
void Convert(benchmark::State& state, const char* type, const char* file, bool tiled) {
  KiBegin();
  KiMsgSetConsoleFlags(0);
  const std::string path = (std::filesystem::temp_directory_path() / file).string();
  KtNode* driver = KiNode(type);
  KiNodeSetStr(driver, "filename", path.c_str());
  // Set for driver_exr alone; the PNG case passes false, and its driver is not asked for this
  // parameter.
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
  // The set was made for 64 * 64 = 4096 pixels of four floats, and this fills all 16384. Values
  // run from 0 to 976/977, and as 977 is odd, each channel passes through different values from
  // pixel to pixel.
  for (int i = 0; i < 4 * kBucket * kBucket; ++i) pixels[i] = float(i % 977) / 977.0f;

  const KtDriverMethods* m = DriverMethodsOf(driver);
  KtOutputIterator it{&registry, nullptr, &registry.drivers[driver], -1};
  // The bounds are inclusive: 0 to 255 on each axis is 256 pixels, or 4 x 4 buckets. The bucket
  // converted below, at (64, 64), covers 64 to 127 and so lies inside the image, off its edges.
  const KtBBox2 window = {0, 0, 4 * kBucket - 1, 4 * kBucket - 1};
  m->open(driver, &it, window, window, kBucket);
  it.outputs = &set;
  for (auto _ : state) {
    m->process_bucket(driver, &it, nullptr, kBucket, kBucket, kBucket, kBucket, 0);
    // Makes the compiler treat the converted pixels as read, so that it cannot drop their stores.
    benchmark::ClobberMemory();
  }
  // Items are pixels, 4096 an iteration.
  state.SetItemsProcessed(int64_t(state.iterations()) * kBucket * kBucket);
  if (tiled) m->write_bucket(driver, &it, nullptr, kBucket, kBucket, kBucket, kBucket);
  // The iterator lets go of the set before close, and the set itself is destroyed only after that.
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
// Differs from BM_ConvertFloat only in the tiled flag and the file name, so the two can be
// compared directly.
void BM_ConvertIntoTile(benchmark::State& state) { Convert(state, "driver_exr", "ki_bench_tiled.exr", true); }

}  // namespace

BENCHMARK(BM_ConvertFloat);
BENCHMARK(BM_ConvertDithered8Bit);
BENCHMARK(BM_ConvertIntoTile);

// Writing a whole 1024 x 1024 RGBA image: by name, as the image library opens files itself,
// against through an OutputFile, which buffers, syncs and renames. The ratio is what keeping
// the old file safe costs.
namespace {

// The extension is both the format name given to create and the suffix of the path. The path stays
// the same, so every iteration after the first meets the file left by the one before.
void WriteImage(benchmark::State& state, const char* extension, bool through_output_file) {
  constexpr int kSide = 1024;
  std::vector<uint8_t> pixels(size_t(kSide) * kSide * 4);
  // Keeps bits 24 to 31 of the product, so neighbouring bytes differ widely: i = 0, 1, 2 give 0,
  // 158, 60.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 2654435761u) >> 24);
  const std::string path =
      (std::filesystem::temp_directory_path() / (std::string("ki_bench_write.") + extension)).string();
  OIIO::ImageSpec spec(kSide, kSide, 4, OIIO::TypeDesc::UINT8);
  for (auto _ : state) {
    auto writer = OIIO::ImageOutput::create(extension);
    OutputFile file;
    // A fresh copy each time, because the attribute below holds the address of this iteration's
    // file, which is gone by the next.
    OIIO::ImageSpec s = spec;
    if (through_output_file) {
      file.create(path, "[bench]");
      void* proxy = &file;
      s.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    }
    writer->open(path, s);
    writer->write_image(OIIO::TypeDesc::UINT8, pixels.data());
    writer->close();
    // The writer must be gone before the commit and before file, which it may still point to. Left
    // to scope exit, file would be destroyed first, as it is declared later.
    writer.reset();
    if (through_output_file && !file.commit()) state.SkipWithError("commit failed");
  }
  // Counts the raw pixels, 4,194,304 bytes an iteration, not the size of the encoded file.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
  std::filesystem::remove(path);
}

void BM_WriteExrByName(benchmark::State& state) { WriteImage(state, "exr", false); }
void BM_WriteExrThroughOutputFile(benchmark::State& state) { WriteImage(state, "exr", true); }
void BM_WritePngByName(benchmark::State& state) { WriteImage(state, "png", false); }
void BM_WritePngThroughOutputFile(benchmark::State& state) { WriteImage(state, "png", true); }

}  // namespace

BENCHMARK(BM_WriteExrByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteExrThroughOutputFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePngByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePngThroughOutputFile)->Unit(benchmark::kMillisecond);
