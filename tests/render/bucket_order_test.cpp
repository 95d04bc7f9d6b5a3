// Bucket orders as a host sees them: the corner list of the stage-0 callback, for the small
// grids whose orders can be written down, and for a grid of every mode that must be covered
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "render/output_fixture.h"

namespace kivrel::testing {
namespace {

using Cells = std::vector<std::pair<int, int>>;

std::vector<std::pair<int, int>> g_corners;
int g_stage0_calls = 0;

void CaptureCorners(int stage, int bucket, int count, const int* corners, int*) {
  if (stage != 0) return;
  ++g_stage0_calls;
  EXPECT_EQ(bucket, -1);
  g_corners.clear();
  for (int i = 0; i < count; ++i) g_corners.emplace_back(corners[2 * i], corners[2 * i + 1]);
}

constexpr int kBucket = 16;

class BucketOrderTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    Make("probe_filter", "f");
    Make("probe_display", "d");  // refuses every bucket: nothing is rendered
    SetOutputs({"RGBA RGBA f d"});
    KiRenderSetCallback(CaptureCorners);
  }
  void TearDown() override {
    KiRenderSetCallback(nullptr);
    OutputTest::TearDown();
  }

  // The corners of a render of columns x rows buckets in the mode, as grid cells, with the
  // region at (x0, y0).
  Cells Order(const char* mode, int columns, int rows, int x0 = 0, int y0 = 0) {
    KiNodeSetStr(options, "bucket_scanning", mode);
    KiNodeSetInt(options, "xres", x0 + columns * kBucket);
    KiNodeSetInt(options, "yres", y0 + rows * kBucket);
    KiNodeSetInt(options, "region_min_x", x0);
    KiNodeSetInt(options, "region_min_y", y0);
    // The last row and column are partial buckets.
    KiNodeSetInt(options, "region_max_x", x0 + columns * kBucket - 5);
    KiNodeSetInt(options, "region_max_y", y0 + rows * kBucket - 3);
    g_stage0_calls = 0;
    g_corners.clear();
    EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
    EXPECT_EQ(g_stage0_calls, 1);
    Cells cells;
    for (const auto& [x, y] : g_corners) {
      EXPECT_EQ((x - x0) % kBucket, 0);
      EXPECT_EQ((y - y0) % kBucket, 0);
      cells.emplace_back((x - x0) / kBucket, (y - y0) / kBucket);
    }
    return cells;
  }
};

TEST_F(BucketOrderTest, SmallGrids) {
  const struct {
    const char* mode;
    int columns, rows;
    Cells start;  // the first cells of the order
  } kCases[] = {
      {"top", 3, 2, {{2, 0}, {1, 0}, {0, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {"bottom", 3, 2, {{2, 1}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {2, 0}}},
      {"left", 2, 3, {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {1, 1}, {1, 0}}},
      {"right", 2, 3, {{1, 0}, {1, 1}, {1, 2}, {0, 2}, {0, 1}, {0, 0}}},
      {"woven", 4, 1, {{2, 0}, {1, 0}, {3, 0}, {0, 0}}},
      {"woven", 5, 1, {{2, 0}, {1, 0}, {3, 0}, {0, 0}, {4, 0}}},
      {"woven", 1, 4, {{0, 2}, {0, 1}, {0, 3}, {0, 0}}},
      {"spiral",
       4,
       4,
       {{1, 1},
        {2, 1},
        {2, 2},
        {1, 2},
        {0, 2},
        {0, 1},
        {0, 0},
        {1, 0},
        {2, 0},
        {3, 0},
        {3, 1},
        {3, 2},
        {3, 3}}},
      {"spiral", 1, 1, {{0, 0}}},
      {"hilbert", 1, 1, {{0, 0}}},
      {"hilbert", 2, 2, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}},
      {"hilbert", 3, 3, {{0, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.columns << "x" << c.rows);
    const Cells cells = Order(c.mode, c.columns, c.rows);
    ASSERT_EQ(cells.size(), size_t(c.columns * c.rows));
    EXPECT_EQ(Cells(cells.begin(), cells.begin() + long(c.start.size())), c.start);
  }
}

// Every order of the grid holds each bucket once, whatever the region's origin; 17 columns
// need a Hilbert square of 32.
TEST_F(BucketOrderTest, EveryModeCoversTheGridOnce) {
  for (const auto& [columns, rows] : {std::pair{7, 5}, std::pair{17, 2}}) {
    for (const char* mode : {"top", "bottom", "left", "right", "random", "woven", "spiral", "hilbert"}) {
      SCOPED_TRACE(::testing::Message() << mode << " " << columns << "x" << rows);
      const Cells cells = Order(mode, columns, rows, 10, -3);
      ASSERT_EQ(cells.size(), size_t(columns * rows));
      const std::set<std::pair<int, int>> distinct(cells.begin(), cells.end());
      EXPECT_EQ(distinct.size(), cells.size());
      for (const auto& [x, y] : cells) {
        EXPECT_TRUE(x >= 0 && x < columns && y >= 0 && y < rows) << x << "," << y;
      }
    }
  }
}

TEST_F(BucketOrderTest, RandomOrderFollowsTheSeed) {
  const Cells first = Order("random", 7, 5);
  EXPECT_EQ(Order("random", 7, 5), first);
  KiNodeSetInt(options, "AA_seed", 2);
  EXPECT_NE(Order("random", 7, 5), first);
}

TEST_F(BucketOrderTest, ListedCornersSnapToTheGrid) {
  KtPoint2 points[] = {{20.7f, 33}, {-7, 5}, {4, 4}};
  KiNodeSetArray(options, "buckets", KiArrayConvert(3, 1, KI_TYPE_POINT2, points));
  KiNodeSetInt(options, "xres", 64);
  KiNodeSetInt(options, "yres", 64);
  KiNodeSetStr(options, "bucket_scanning", "list");
  // Right of and below the origin snap down; left of or above it, towards it.
  const struct {
    int x0, y0;
    std::vector<std::pair<int, int>> corners;
  } kCases[] = {
      {0, 0, {{16, 32}, {0, 0}, {0, 0}}},
      {4, 4, {{20, 20}, {4, 4}, {4, 4}}},
  };
  for (const auto& c : kCases) {
    KiNodeSetInt(options, "region_min_x", c.x0);
    KiNodeSetInt(options, "region_min_y", c.y0);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
    EXPECT_EQ(g_corners, c.corners) << c.x0;
  }

  KiNodeSetArray(options, "buckets", KiArrayAllocate(0, 1, KI_TYPE_POINT2));
  g_corners.assign(1, {9, 9});
  ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  EXPECT_TRUE(g_corners.empty()) << "an empty list renders no bucket";
}

}  // namespace
}  // namespace kivrel::testing
