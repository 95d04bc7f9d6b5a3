// The display driver as the host sees it: an announcement with a null buffer in prepare, then
// the bucket as packed 8-bit words or as RGBA floats.
#include <cstdlib>

#include "driver_fixture.h"

namespace kivrel::testing {
namespace {

// One call of the callback, copied out of the buffer so that the tests can still look at it once
// Receive has freed the memory. At most one of the two vectors is filled; both stay empty for a
// null buffer.
struct Delivery {
  int x, y, width, height;
  std::vector<uint32_t> words;  // packed buffers
  std::vector<float> floats;    // float buffers, four a pixel
  bool null_buffer;
};

// The callback gets an untyped pointer, so `packed` alone decides whether a pixel is read as one
// word or as four floats. It must agree with what the node delivers for the output's type and its
// "rgba_packing".
struct Host {
  bool packed = true;
  std::vector<Delivery> deliveries;
};

// The node holds this function as a plain pointer, so the compiler does not check its parameters
// against the driver's call.
void Receive(int x, int y, int width, int height, void* buffer, void* data) {
  auto* host = static_cast<Host*>(data);
  Delivery d = {x, y, width, height, {}, {}, buffer == nullptr};
  const size_t pixels = size_t(width) * size_t(height);
  if (buffer && host->packed)
    d.words.assign(static_cast<uint32_t*>(buffer), static_cast<uint32_t*>(buffer) + pixels);
  if (buffer && !host->packed)
    d.floats.assign(static_cast<float*>(buffer), static_cast<float*>(buffer) + 4 * pixels);
  std::free(buffer);  // the host owns every buffer it is handed
  host->deliveries.push_back(std::move(d));
}

class DisplayDriverTest : public DriverTest {
 protected:
  KtNode* Display(Host* host) {
    KtNode* display = MakeDriver("driver_display");
    KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&Receive));
    KiNodeSetPtr(display, "callback_data", host);
    return display;
  }
  // One bucket of a constant value of the output's type.
  void Deliver(KtNode* display, uint8_t type, const std::vector<float>& value, int x = 4, int y = 8) {
    // Bucket and data window are both two pixels a side, so the render loop runs once and yields
    // one announcement and one buffer of four pixels.
    Bind(display, {{"RGBA", type}}, 2);
    Render(display, Box(0, 0, 99, 99), Box(x, y, x + 1, y + 1), 2, [&](size_t, int, int, uint8_t* out) {
      std::memcpy(out, value.data(), FilteredElementSize(type));
    });
  }
};

TEST_F(DisplayDriverTest, AnnouncesThenDeliversPackedWords) {
  Host host;
  Deliver(Display(&host), KI_TYPE_RGB, {1.5f, 0.25f, -1.0f}, 4, 8);
  ASSERT_EQ(host.deliveries.size(), 2u);
  EXPECT_TRUE(host.deliveries[0].null_buffer);
  const Delivery& d = host.deliveries[1];
  EXPECT_FALSE(d.null_buffer);
  EXPECT_EQ(d.x, 4);
  EXPECT_EQ(d.y, 8);
  EXPECT_EQ(d.width, 2);
  EXPECT_EQ(d.height, 2);
  ASSERT_EQ(d.words.size(), 4u);
  // Red is the low byte and alpha the high one: 1.5 is clamped to 0xFF, 0.25 gives 63.75 and
  // rounds to 0x40, -1 is clamped to 0, and RGB gets a full alpha.
  for (uint32_t w : d.words) EXPECT_EQ(w, 0xFF0040FFu);
}

TEST_F(DisplayDriverTest, PackedAlphaIsTruncatedAndNotDithered) {
  Host host;
  KtNode* display = Display(&host);
  KiNodeSetBool(display, "dither", true);
  Deliver(display, KI_TYPE_RGBA, {0.5f, 0.5f, 0.5f, 0.999f});
  const Delivery& d = host.deliveries.back();
  for (size_t k = 0; k < d.words.size(); ++k) {
    // 0.999 * 255 is 254.7; rounding would give 255.
    EXPECT_EQ(d.words[k] >> 24, 254u);
    const uint32_t red = d.words[k] & 0xFF;
    // 0.5 * 255 is 127.5, so the dither decides between the two neighbouring codes.
    EXPECT_TRUE(red == 127 || red == 128) << red;
    // The dither of a pixel is a function of its image coordinates alone.
    const int x = 4 + int(k % 2), y = 8 + int(k / 2);
    EXPECT_EQ(red, KiQuantize8bit(x, y, 0, 0.5f, true));
  }
}

TEST_F(DisplayDriverTest, FloatBuffersByType) {
  const struct {
    uint8_t type;
    std::vector<float> value;
    std::vector<float> expected;
    float gamma;
  } kCases[] = {
      {KI_TYPE_FLOAT, {0.25f}, {0.25f, 0.25f, 0.25f, 1.0f}, 1.0f},
      {KI_TYPE_POINT2, {3.0f, -2.0f}, {3.0f, -2.0f, 0.0f, 1.0f}, 1.0f},
      {KI_TYPE_RGB, {0.25f, 1.0f, 0.0f}, {0.5f, 1.0f, 0.0f, 1.0f}, 2.0f},
      {KI_TYPE_RGBA, {2.0f, 0.5f, -1.0f, 0.5f}, {2.0f, 0.5f, -1.0f, 0.5f}, 1.0f},
  };
  for (const auto& c : kCases) {
    Host host;
    host.packed = false;
    KtNode* display = Display(&host);
    // Packing applies to colours only.
    KiNodeSetBool(display, "rgba_packing", c.type != KI_TYPE_RGB && c.type != KI_TYPE_RGBA);
    KiNodeSetFlt(display, "gamma", c.gamma);
    Deliver(display, c.type, c.value);
    // Four pixels of four floats, whatever the output's type: a FLOAT is repeated over the
    // colours, a POINT2 leaves blue at 0, and both get alpha 1. Colours are not clamped here, and
    // gamma 2 turns 0.25 into 0.5.
    ASSERT_EQ(host.deliveries.back().floats.size(), 16u);
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(host.deliveries.back().floats[size_t(k)], c.expected[size_t(k)], 2e-3f) << int(c.type);
    // The node holds the address of this iteration's host, so it goes before the host does.
    KiNodeDestroy(display);
  }
  // Integers are signed on the display.
  Host host;
  host.packed = false;
  KtNode* display = Display(&host);
  Bind(display, {{"ID", KI_TYPE_INT}}, 1);
  Render(display, Box(0, 0, 9, 9), Box(0, 0, 0, 0), 1,
         [](size_t, int, int, uint8_t* out) { Store(out, int32_t(-3)); });
  // The same bits read as unsigned would give about 4294967293.
  EXPECT_EQ(host.deliveries.back().floats[0], -3.0f);
}

TEST_F(DisplayDriverTest, WithoutCallbackNothingHappens) {
  KtNode* display = MakeDriver("driver_display");
  Deliver(display, KI_TYPE_RGB, {1, 1, 1});
  EXPECT_EQ(LineCount(), 0u);
  EXPECT_EQ(DriverRecordOf(display)->multiple_outputs, 0);
  EXPECT_EQ(KiDriverExtension(KiNodeGetNodeEntry(display)), nullptr);
}

}  // namespace
}  // namespace kivrel::testing
