// Whole renders of small scene texts, with every pixel caught as floats through a display
// driver that the fixture names "capture".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ki.h"
#include "ki/camera.h"
#include "ki/driver.h"

namespace kivrel::testing {

struct Frame {
  int width = 0, height = 0;
  std::vector<float> rgba;  // width x height x 4
  std::vector<int> writes;  // per pixel
  std::mutex lock;

  void reset(int w, int h) {
    width = w;
    height = h;
    rgba.assign(size_t(w) * h * 4, 0.0f);
    writes.assign(size_t(w) * h, 0);
  }
  const float* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// The display driver's bucket function: a null buffer announces a bucket.
inline void CaptureBucket(int x, int y, int w, int h, void* buffer, void* data) {
  auto* frame = static_cast<Frame*>(data);
  if (!buffer) return;
  const auto* px = static_cast<const float*>(buffer);
  std::lock_guard<std::mutex> hold(frame->lock);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const int X = x + i, Y = y + j;
      if (X < 0 || Y < 0 || X >= frame->width || Y >= frame->height) continue;
      std::memcpy(&frame->rgba[(size_t(Y) * frame->width + X) * 4], px + (size_t(j) * w + i) * 4, 16);
      ++frame->writes[size_t(Y) * frame->width + X];
    }
  KiFree(buffer);
}

// Loads a scene text through a file, as a host would.
inline bool LoadSceneText(const std::string& text) {
  char path[] = "/tmp/ki_image_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  const bool loaded = written && KiKSFLoad(path, KI_NODE_ALL) == 0;
  unlink(path);
  return loaded;
}

// A display driver named "capture" that hands float pixels to the frame.
inline void AddCaptureDriver(Frame* frame) {
  KtNode* d = KiNode("driver_display");
  KiNodeSetStr(d, "name", "capture");
  KiNodeSetPtr(d, "callback", reinterpret_cast<void*>(&CaptureBucket));
  KiNodeSetPtr(d, "callback_data", frame);
  KiNodeSetBool(d, "rgba_packing", false);
}

class ImageRender : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetConsoleFlags(0);
  }
  void TearDown() override { KiEnd(); }

  // Loads a scene text through a file, as a host would.
  bool Load(const std::string& text) { return LoadSceneText(text); }

  // A display driver named "capture" that hands float pixels to frame_.
  void AddCapture() { AddCaptureDriver(&frame_); }

  KtNode* Options() { return KiUniverseGetOptions(); }

  int Render() {
    frame_.reset(KiNodeGetInt(Options(), "xres"), KiNodeGetInt(Options(), "yres"));
    return KiRender(KI_RENDER_MODE_IMAGE);
  }

  Frame frame_;
};

}  // namespace kivrel::testing
