// A driver under test, called directly the way a render pass calls it: outputs bound through a
// hand-built output registry, buckets filled from a function of the pixel, files written into a
// temporary directory.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "aov/output_registry.h"
#include "drivers/driver_record.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/node.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {

struct BoundOutput {
  const char* name;
  uint8_t type;
};

// The value of an output at pixel (x, y), written to `out` in the output's type.
using PixelSource = std::function<void(size_t output, int x, int y, uint8_t* out)>;

inline KtBBox2 Box(int x0, int y0, int x1, int y1) { return {x0, y0, x1, y1}; }

class DriverTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("ki_drivers_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    DestroyFilteredOutputSet(&set_);
    LoggedTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A driver node of the type, named after its file ("out" without one), initialised as
  // render setup does.
  KtNode* MakeDriver(const char* type, const std::string& file = "") {
    KtNode* node = KiNode(type);
    KiNodeSetStr(node, "name", file.empty() ? "out" : file.substr(0, file.find('.')).c_str());
    if (!file.empty()) KiNodeSetStr(node, "filename", Path(file).c_str());
    InitializeNode(node);
    return node;
  }

  // Binds the outputs to the driver, in order, with buffers for buckets of `bucket` pixels.
  void Bind(KtNode* driver, const std::vector<BoundOutput>& outputs, int bucket) {
    DestroyFilteredOutputSet(&set_);
    registry_ = OutputRegistry();
    std::vector<uint32_t> list;
    for (const BoundOutput& o : outputs) {
      AOVSlot slot;
      slot.name = KtString(o.name);
      slot.type = o.type;
      slot.index = uint16_t(registry_.layout.slots.size());
      registry_.layout.slots.push_back(slot);
      OutputRecord record;
      record.slot = int32_t(slot.index);
      record.pixel_type = o.type;
      record.driver = driver;
      list.push_back(uint32_t(registry_.outputs.size()));
      registry_.outputs.push_back(record);
    }
    registry_.drivers[driver] = list;
    ASSERT_TRUE(InitFilteredOutputSet(&set_, registry_, uint32_t(bucket * bucket)));
  }

  KtOutputIterator Iterator(KtNode* driver, bool buffers) {
    KtOutputIterator it;
    it.registry = &registry_;
    it.outputs = buffers ? &set_ : nullptr;
    it.list = &registry_.drivers[driver];
    return it;
  }

  // A render pass over the data window in buckets, as the render calls the driver; `stop`
  // buckets in, the pass ends (an interrupted render still closes its drivers). Gives the
  // number of buckets the driver wanted.
  int Render(KtNode* driver, KtBBox2 display, KtBBox2 data, int bucket, const PixelSource& source,
             int stop = -1) {
    const KtDriverMethods* m = DriverMethodsOf(driver);
    KtOutputIterator open_it = Iterator(driver, false);
    m->open(driver, &open_it, display, data, bucket);
    int wanted = 0, seen = 0;
    for (int y = data.miny; y <= data.maxy && seen != stop; y += bucket)
      for (int x = data.minx; x <= data.maxx && seen != stop; x += bucket, ++seen) {
        const int w = std::min(bucket, data.maxx + 1 - x), h = std::min(bucket, data.maxy + 1 - y);
        if (!m->needs_bucket(driver, x, y, w, h, 0)) continue;
        ++wanted;
        m->prepare_bucket(driver, x, y, w, h, 0);
        Fill(x, y, w, h, source);
        KtOutputIterator it = Iterator(driver, true);
        m->process_bucket(driver, &it, nullptr, x, y, w, h, 0);
        m->write_bucket(driver, &it, nullptr, x, y, w, h);
      }
    KtOutputIterator close_it = Iterator(driver, false);
    m->close(driver, &close_it);
    return wanted;
  }

  void Fill(int x, int y, int w, int h, const PixelSource& source) {
    for (size_t o = 0; o < set_.entries.size(); ++o) {
      const auto& e = set_.entries[o];
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) source(o, x + i, y + j, e.buffer + (size_t(j) * w + i) * e.element_size);
    }
  }

  OutputRegistry registry_;
  FilteredOutputSet set_;
  std::filesystem::path dir_;
};

template <class T>
void Store(uint8_t* out, const T& value) {
  std::memcpy(out, &value, sizeof value);
}

// A file read back whole, channels found by name.
struct ReadImage {
  OIIO::ImageSpec spec;
  std::vector<float> pixels;
  bool ok = false;

  explicit ReadImage(const std::string& path, OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
      OIIO::geterror();
      return;
    }
    spec = in->spec();
    pixels.resize(size_t(spec.width) * spec.height * spec.nchannels);
    ok = in->read_image(0, 0, 0, spec.nchannels, type, pixels.data());
  }
  int channel(const std::string& name) const {
    for (int c = 0; c < spec.nchannels; ++c)
      if (spec.channelnames[size_t(c)] == name) return c;
    return -1;
  }
  // The value at pixel (x, y) of the file, counted from its first pixel.
  float at(int x, int y, const std::string& name) const {
    const int c = channel(name);
    EXPECT_GE(c, 0) << name;
    return c < 0 ? 0.0f : pixels[(size_t(y) * spec.width + x) * spec.nchannels + size_t(c)];
  }
  const uint32_t& bits(int x, int y, int c) const {
    return reinterpret_cast<const uint32_t&>(
        pixels[(size_t(y) * spec.width + x) * spec.nchannels + size_t(c)]);
  }
};

}  // namespace kivrel::testing
