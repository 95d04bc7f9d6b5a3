// A claimed bucket: its clip to the render region and the split of its padded pixels.
#include <gtest/gtest.h>

#include "render/bucket_worker.h"
#include "render/render_run.h"

namespace kivrel::testing {
namespace {

TEST(BucketClip, KeepsThePartInsideTheRegion) {
  const PixelRegion region = {10, 20, 99, 79};  // 90 x 60
  const struct {
    BucketRect in;
    bool kept;
    BucketRect out;
  } kCases[] = {
      {{16, 32, 16, 16}, true, {16, 32, 16, 16}},  // inside
      {{96, 72, 16, 16}, true, {96, 72, 4, 8}},    // over the right and bottom edges
      {{0, 16, 16, 16}, true, {10, 20, 6, 12}},    // over the left and top edges
      {{0, 0, 200, 200}, true, {10, 20, 90, 60}},  // larger than the region
      {{100, 32, 16, 16}, false, {}},              // right of it
      {{16, 80, 16, 16}, false, {}},               // below it
      {{-6, 32, 16, 16}, false, {}},               // ends where it starts
      {{16, 4, 16, 16}, false, {}},                // ends just above it
      {{99, 79, 16, 16}, true, {99, 79, 1, 1}},    // its last pixel
  };
  for (const auto& c : kCases) {
    BucketRect b = c.in;
    EXPECT_EQ(ClipBucketToRegion(&b, region), c.kept) << c.in.x << "," << c.in.y;
    if (!c.kept) continue;
    EXPECT_EQ(b.x, c.out.x) << c.in.x << "," << c.in.y;
    EXPECT_EQ(b.y, c.out.y) << c.in.x << "," << c.in.y;
    EXPECT_EQ(b.width, c.out.width) << c.in.x << "," << c.in.y;
    EXPECT_EQ(b.height, c.out.height) << c.in.x << "," << c.in.y;
  }
}

TEST(BucketSplit, PadsByTheFilterReach) {
  BucketRenderState st;
  st.next_pixel = 17;
  SetUpPixelSplit(&st, {64, 128, 64, 64}, 1, 3, 3);
  EXPECT_EQ(st.next_pixel.load(), 0);
  EXPECT_EQ(st.x0, 63);
  EXPECT_EQ(st.y0, 127);
  EXPECT_EQ(st.x1, 128);
  EXPECT_EQ(st.y1, 192);
  EXPECT_EQ(st.stride, 1);
  EXPECT_EQ(st.columns, 66);
  EXPECT_EQ(st.pixel_count, 66 * 66);
  EXPECT_EQ(st.samples_per_pixel, 9);

  SetUpPixelSplit(&st, {0, 0, 5, 3}, 0, 1, 1);
  EXPECT_EQ(st.pixel_count, 15);
  EXPECT_EQ(st.samples_per_pixel, 1);
}

// A progressive pass renders one pixel per cell of the absolute stride grid, on both sides of
// the image origin.
TEST(BucketSplit, ProgressivePassesRenderTheStrideGrid) {
  BucketRenderState st;
  SetUpPixelSplit(&st, {8, 8, 16, 16}, 0, -2, 1);
  EXPECT_EQ(st.stride, 4);
  EXPECT_EQ(st.x0, 4);  // m = 5, 5 - 1
  EXPECT_EQ(st.x1, 24);
  EXPECT_EQ(st.columns, 6);
  EXPECT_EQ(st.pixel_count, 36);
  EXPECT_EQ(st.samples_per_pixel, 1);

  for (int x : {-7, -4, -1, 0, 3, 13}) {
    SetUpPixelSplit(&st, {x, x, 10, 10}, 0, -3, 1);
    EXPECT_EQ(st.x0 % 8, 0) << x;
    EXPECT_EQ(st.x1 % 8, 0) << x;
    EXPECT_LE(st.x0, x) << x;
    EXPECT_GE(st.x1 + 7, x + 9) << "the last cell holds the last pixel, " << x;
    EXPECT_EQ(st.columns, (st.x1 - st.x0) / 8 + 1) << x;
  }
}

}  // namespace
}  // namespace kivrel::testing
