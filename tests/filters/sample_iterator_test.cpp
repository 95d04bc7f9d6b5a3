#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "filters/sample_grid.h"

namespace kivrel::testing {
namespace {

using Offsets = std::vector<KtPoint2>;

template <bool (*Next)(KtAOVSampleIterator*)>
Offsets Walk(KtAOVSampleIterator* it, std::vector<float>* values = nullptr) {
  Offsets seen;
  while (Next(it)) {
    seen.push_back(KiAOVSampleIteratorGetOffset(it));
    if (values) values->push_back(KiAOVSampleIteratorGetFlt(it));
  }
  return seen;
}
Offsets Square(KtAOVSampleIterator* it, std::vector<float>* values = nullptr) {
  return Walk<KiAOVSampleIteratorGetNext>(it, values);
}
Offsets Disk(KtAOVSampleIterator* it) { return Walk<AOVSampleIteratorNextInDisk>(it); }

void ExpectOffsets(const Offsets& got, const Offsets& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].x, want[i].x, 1e-6) << what << " #" << i;
    EXPECT_NEAR(got[i].y, want[i].y, 1e-6) << what << " #" << i;
  }
}

// Samples of one pixel come in index order, measured from the pixel centre; the pixel ends at
// its first sample without a position, and a neighbour's samples stay out at radius 0.
TEST(SampleIteratorTest, WalksThePixelInIndexOrderUpToItsFirstUnplacedSample) {
  SampleGrid g(KI_TYPE_FLOAT, 0, 0, 2, 0, 4);
  const float v[] = {1, 2, 3, 4};
  g.put(1, 0, 0, {0.25f, 0.75f}, &v[0]);
  g.put(1, 0, 1, {1.0f, 0.0f}, &v[1]);
  g.put(1, 0, 3, {0.5f, 0.5f}, &v[3]);  // behind the unplaced sample 2
  g.put(2, 0, 0, {0.0f, 0.5f}, &v[2]);
  KtAOVSampleIterator it = g.iterator(0, 0.5f, 1, 0);
  std::vector<float> values;
  ExpectOffsets(Square(&it, &values), {{-0.25f, 0.25f}, {0.5f, -0.5f}}, "pixel (1, 0)");
  EXPECT_EQ(values, (std::vector<float>{1, 2}));
  EXPECT_FALSE(KiAOVSampleIteratorGetNext(&it)) << "the end of a walk stays the end";

  KiAOVSampleIteratorReset(&it);
  EXPECT_EQ(Square(&it).size(), 2u) << "reset walks the pixel again";
}

// A neighbour's sample lies at its pixel offset plus its position; the acceptance test is the
// square of the half width, or the disk within it.
TEST(SampleIteratorTest, AcceptsNeighboursWithinTheHalfWidth) {
  const struct {
    KtPoint2 position;  // in the pixel right of (1, 1)
    float half_width;
    bool square, disk;
  } kCases[] = {
      {{0.9f, 0.5f}, 1.5f, true, true},    // offset (1.4, 0)
      {{0.9f, 0.5f}, 1.2f, false, false},  //
      {{0.9f, 1.0f}, 1.45f, true, false},  // offset (1.4, 0.5): a corner of the square
      {{0.9f, 0.5f}, 1.45f, true, true},
  };
  for (const auto& c : kCases) {
    SampleGrid g(KI_TYPE_FLOAT, 0, 0, 2, 2, 1);
    const float v = 1;
    g.put(2, 1, 0, c.position, &v);
    KtAOVSampleIterator square = g.iterator(1, c.half_width, 1, 1);
    KtAOVSampleIterator disk = g.iterator(1, c.half_width, 1, 1);
    const Offsets want = {{c.position.x + 0.5f, c.position.y - 0.5f}};
    ExpectOffsets(Square(&square), c.square ? want : Offsets{}, "square");
    ExpectOffsets(Disk(&disk), c.disk ? want : Offsets{}, "disk");
  }
}

// At the buffer's corner the pixels outside it give nothing, not the samples of another row,
// and the walk goes on through the rest of the reach in row order.
TEST(SampleIteratorTest, PixelsOutsideTheBufferAreEmpty) {
  SampleGrid g(KI_TYPE_FLOAT, 0, 0, 2, 2, 1);
  const float v = 1;
  for (int y = 0; y <= 2; ++y)
    for (int x = 0; x <= 2; ++x) g.put(x, y, 0, {0.5f, 0.5f}, &v);
  KtAOVSampleIterator it = g.iterator(1, 1.5f, 0, 0);
  ExpectOffsets(Square(&it), {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, "corner (0, 0)");

  KtAOVSampleIterator negative = g.iterator(-3, 0.5f, 1, 1);
  ExpectOffsets(Square(&negative), {{0, 0}}, "a negative reach is the pixel itself");
}

TEST(SampleIteratorTest, BoundGettersNeedTheExactTypeAndByNameGettersACompatibleOne) {
  SampleGrid g(KI_TYPE_RGB, 0, 0, 0, 0, 2);
  const KtRGB c = {0.25f, 0.5f, 0.75f};
  g.put(0, 0, 0, {0.5f, 0.5f}, &c, 3.0f);
  g.put<KtRGB>(0, 0, 1, {0.5f, 0.5f}, nullptr);
  KtAOVSampleIterator it = g.iterator(0, 0.5f);

  ASSERT_TRUE(KiAOVSampleIteratorGetNext(&it));
  EXPECT_TRUE(KiAOVSampleIteratorHasValue(&it));
  EXPECT_EQ(KiAOVSampleIteratorGetRGB(&it).g, 0.5f);
  EXPECT_EQ(KiAOVSampleIteratorGetFlt(&it), 0.0f) << "the bound slot is RGB";
  EXPECT_EQ(KiAOVSampleIteratorGetAOVFlt(&it, "value"), 0.25f) << "by name: the red component";
  EXPECT_EQ(KiAOVSampleIteratorGetAOVFltKtString(&it, ks::Z), 3.0f);
  const KtRGB z_as_rgb = KiAOVSampleIteratorGetAOVRGB(&it, "Z");
  EXPECT_EQ(z_as_rgb.r, 3.0f);
  EXPECT_EQ(z_as_rgb.g, 0.0f) << "bytes beyond the FLOAT slot read as zero";
  EXPECT_TRUE(KiAOVSampleIteratorHasAOVValue(&it, "Z", KI_TYPE_FLOAT));
  EXPECT_FALSE(KiAOVSampleIteratorHasAOVValue(&it, "missing", KI_TYPE_FLOAT));
  EXPECT_EQ(KiAOVSampleIteratorGetAOVInt(&it, "Z"), 0) << "FLOAT does not answer INT";

  ASSERT_TRUE(KiAOVSampleIteratorGetNext(&it));
  EXPECT_FALSE(KiAOVSampleIteratorHasValue(&it));
  EXPECT_EQ(KiAOVSampleIteratorGetRGB(&it).r, 0.0f);
  EXPECT_FALSE(KiAOVSampleIteratorHasAOVValue(&it, "Z", KI_TYPE_FLOAT));
}

TEST(SampleIteratorTest, DepthsComeFromTheStoredBlock) {
  SampleGrid g(KI_TYPE_FLOAT, 0, 0, 0, 0, 2, /*deep=*/true);
  const float v = 1;
  g.put(0, 0, 0, {0.5f, 0.5f}, &v, 1.0f);
  g.put(0, 0, 1, {0.5f, 0.5f}, &v, 1.0f);
  g.putDepths<float>(0, 0, 0, {{10, 2}, {20, 5}});
  KtAOVSampleIterator it = g.iterator(0, 0.5f);

  ASSERT_TRUE(KiAOVSampleIteratorGetNext(&it));
  EXPECT_EQ(KiAOVSampleIteratorGetDepth(&it), -1);
  std::vector<std::pair<float, float>> depths;
  while (KiAOVSampleIteratorGetNextDepth(&it))
    depths.push_back({KiAOVSampleIteratorGetFlt(&it), KiAOVSampleIteratorGetAOVFlt(&it, "Z")});
  EXPECT_EQ(depths, (std::vector<std::pair<float, float>>{{10, 2}, {20, 5}}));

  ASSERT_TRUE(KiAOVSampleIteratorGetNext(&it));
  EXPECT_EQ(KiAOVSampleIteratorGetDepth(&it), -1) << "a new sample starts flat";
  EXPECT_EQ(KiAOVSampleIteratorGetFlt(&it), 1.0f);
  EXPECT_FALSE(KiAOVSampleIteratorGetNextDepth(&it)) << "no stored block";
}

// Depth walks end by themselves for every kind of slot: a slot kept only flat has its one
// value at depth 0, and a blended slot that is not per depth has none in a stored row.
TEST(SampleIteratorTest, DepthWalksEndForSlotsWithoutStoredDepths) {
  SampleGrid g(KI_TYPE_FLOAT, 0, 0, 0, 0, 1, /*deep=*/true);
  const float v = 1;
  g.put(0, 0, 0, {0.5f, 0.5f}, &v, 1.0f);
  g.putDepths<float>(0, 0, 0, {{10, 2}, {20, 5}});
  AOVSlot* flat = g.slot(0);  // AA_offset
  KtAOVSampleIterator it = g.iterator(0, 0.5f, 0, 0, flat);
  ASSERT_TRUE(KiAOVSampleIteratorGetNext(&it));
  EXPECT_TRUE(KiAOVSampleIteratorGetNextDepth(&it));
  EXPECT_FALSE(KiAOVSampleIteratorGetNextDepth(&it));

  AOVSlot* blend = g.slot(2);
  blend->per_depth = 0;
  blend->blend = 1;
  blend->deep_index = 2;  // past the stored row
  KtAOVSampleIterator b = g.iterator(0, 0.5f, 0, 0, blend);
  ASSERT_TRUE(KiAOVSampleIteratorGetNext(&b));
  EXPECT_TRUE(KiAOVSampleIteratorHasValue(&b)) << "flat";
  EXPECT_FALSE(KiAOVSampleIteratorGetNextDepth(&b));
  EXPECT_EQ(KiAOVSampleIteratorGetFlt(&b), 0.0f);
}

}  // namespace
}  // namespace kivrel::testing
