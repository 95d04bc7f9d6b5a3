// Whole renders into deep OpenEXR files: a deep driver and its filter added to a loaded scene,
// the messages of the render kept, and the files read back through the image library.
#pragma once

#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "render/image_fixture.h"

namespace kivrel::testing {

// The spec and the data are meant to be used only when ok is true, so callers check it first.
struct DeepImage {
  OIIO::ImageSpec spec;
  OIIO::DeepData data;
  bool ok = false;
};

inline DeepImage ReadDeep(const std::string& path) {
  DeepImage image;
  auto in = OIIO::ImageInput::open(path);
  if (!in) return image;
  image.spec = in->spec();
  // A flat file stops at the first test and is never read as a deep one. The native read keeps the
  // channel types of the file; deep_value converts them to float later.
  image.ok = image.spec.deep && in->read_native_deep_image(0, 0, image.data);
  return image;
}

// Gives the index of the channel with exactly this name, or -1 if there is none.
inline int Channel(const OIIO::ImageSpec& spec, const char* name) {
  for (size_t c = 0; c < spec.channelnames.size(); ++c)
    if (spec.channelnames[c] == name) return int(c);
  return -1;
}

// The pixel's deep samples composited front to back: R, G, B, A.
inline std::vector<float> Flatten(const DeepImage& image, int64_t pixel) {
  const int r = Channel(image.spec, "R"), g = Channel(image.spec, "G"), b = Channel(image.spec, "B");
  const int a = Channel(image.spec, "A");
  std::vector<float> out(4, 0.0f);
  for (int s = 0; s < image.data.samples(pixel); ++s) {
    // The share of light that the samples in front let through. It is taken before alpha grows, so
    // all four channels use the same value. Colours are premultiplied and are not multiplied by
    // their own alpha again.
    const float t = 1 - out[3];
    out[0] += t * image.data.deep_value(pixel, r, s);
    out[1] += t * image.data.deep_value(pixel, g, s);
    out[2] += t * image.data.deep_value(pixel, b, s);
    out[3] += t * image.data.deep_value(pixel, a, s);
  }
  return out;
}

// Guards g_log, since messages can arrive from render threads while the test's thread also uses
// the log.
inline std::mutex g_log_lock;
inline std::vector<std::string> g_log;

inline void Capture(uint32_t, int, const char* text, int) {
  const std::lock_guard<std::mutex> hold(g_log_lock);
  g_log.push_back(text);
}

class DeepExrRender : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
    // The limit is raised to 1048576 so that warnings repeated over many renders still reach the
    // log and can be counted.
    KiMsgSetMaxWarnings(1 << 20);
    // The log is global and outlives a test, so it starts empty here.
    Forget();
    // The process id keeps test programs that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("ki_deep_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ImageRender::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void Forget() {
    const std::lock_guard<std::mutex> hold(g_log_lock);
    g_log.clear();
  }
  // Messages that hold the text.
  static int Count(const std::string& text) {
    // Counts messages, not occurrences: one that holds the text twice counts once.
    const std::lock_guard<std::mutex> hold(g_log_lock);
    return int(std::count_if(g_log.begin(), g_log.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  // A deep driver named "deep" writing `file`, and a filter named "filter" of the type.
  KtNode* AddDeep(const std::string& file, const char* filter_type, float width) {
    KtNode* f = KiNode(filter_type);
    KiNodeSetStr(f, "name", "filter");
    // For a filter type that has no width parameter, the width argument is ignored.
    if (KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(f), "width")) KiNodeSetFlt(f, "width", width);
    KtNode* d = KiNode("driver_deepexr");
    KiNodeSetStr(d, "name", "deep");
    KiNodeSetStr(d, "filename", Path(file).c_str());
    return d;
  }

  // Replaces the whole list of outputs. A statement names the AOV, its type, the filter and the
  // driver, so the last two must match the names given in AddDeep or by the test.
  void SetOutputs(std::initializer_list<const char*> statements) {
    KtArray* array = KiArrayAllocate(uint32_t(statements.size()), 1, KI_TYPE_STRING);
    uint32_t i = 0;
    for (const char* s : statements) KiArraySetStr(array, i++, s);
    KiNodeSetArray(Options(), "outputs", array);
  }

  std::filesystem::path dir_;
};

}  // namespace kivrel::testing
