// A session with an AOV registry holding the built-ins, and the slot layouts, sample buffers
// and cursors that the output statements of a render would make.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "aov/aov_storage.h"
#include "aov/output_registry.h"
#include "context/render_context.h"
#include "scene/log_capture.h"

namespace kivrel::testing {

class AOVTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    RegisterBuiltinAOVEntries(&registry_);
  }

  // Slots for "TYPE name" strings, the fixed position slot last, as the render run adds it.
  void Layout(std::initializer_list<const char*> flat, std::initializer_list<const char*> deep = {}) {
    std::vector<const char*> f(flat), d(deep);
    f.push_back("POINT2 AA_offset");
    f.push_back(nullptr);
    d.push_back(nullptr);
    ASSERT_TRUE(ParseRequiredAOVs(&layout_, &registry_, d.data(), true, nullptr));
    ASSERT_TRUE(ParseRequiredAOVs(&layout_, &registry_, f.data(), false, nullptr));
    FinalizeAOVLayout(&layout_);
    LookUpBuiltinAOVSlots(&layout_, &builtin_);
  }
  // A buffer over the w x h pixels at the origin with n samples each, and the renderer's cursor.
  void Buffer(int w, int h, int n = 1, int shift = 0, int depth_limit = 4) {
    ASSERT_TRUE(InitAOVSampleBuffer(&buffer_, layout_, uint64_t(w) * uint64_t(h), n, shift));
    ResetAOVSampleBuffer(&buffer_, 0, 0, w - 1, h - 1);
    InitAOVSampleCursor(&cursor_, &buffer_, &layout_, depth_limit);
  }
  void TearDown() override {
    DestroyAOVSampleBuffer(&buffer_);
    LoggedTest::TearDown();
  }
  AOVSlot* Find(const char* name, uint8_t type) { return FindAOVSlot(&layout_, KtString(name), type); }
  // The first sample of a pixel.
  void At(AOVSampleCursor* c, int x, int y) {
    BeginPixel(c, x, y);
    NextSample(c);
  }
  template <class T>
  static T Read(const AOVSampleCursor* c, const AOVSlot* s, T fallback = T{}) {
    T out = fallback;
    AOVGetValue(c, s, &out, sizeof(T));
    return out;
  }

  AOVRegistry registry_;
  OutputRegistry output_;  // what the output statements of a render would make
  AOVLayout& layout_ = output_.layout;
  BuiltinAOVSlots& builtin_ = output_.builtin;
  AOVSampleBuffer buffer_;
  AOVSampleCursor cursor_;
};

}  // namespace kivrel::testing
