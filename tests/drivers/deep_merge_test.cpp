// The deep merge of one pixel, fed by hand: camera samples whose depth records (Z, ZBack,
// opacity and a premultiplied colour) are placed in a worker's sample buffer, merged by the
// driver's bucket step with the box filter, and read back from the bucket's storage.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "aov/sample_iterator.h"
#include "core/strings.h"
#include "drivers/deep_exr.h"

namespace kivrel::testing {
namespace {

struct Record {
  float z, zback, alpha;
  KtRGB colour;  // premultiplied, as the render stores it per depth
};
using Samples = std::vector<std::vector<Record>>;

struct DeepSample {
  float z, zback, alpha;
  KtRGB colour;
};

// One pixel, a sample per entry at its centre; slots AA_offset, Z, ZBack, A and RGBA, the last
// four per depth.
class DeepPixel {
 public:
  explicit DeepPixel(const Samples& samples) {
    slot(ks::AA_offset, KI_TYPE_POINT2, 0, -1);
    slot(ks::Z, KI_TYPE_FLOAT, 8, 0);
    slot(ks::ZBack, KI_TYPE_FLOAT, 12, 1);
    slot(ks::A, KI_TYPE_FLOAT, 16, 2);
    slot(ks::RGBA, KI_TYPE_RGBA, 20, 3);
    layout_.record_size = 36;
    layout_.stored_row_count = 4;
    layout_.stored_row_size = kRow;
    AOVSampleBuffer& b = buffer_;
    b.slot_count = layout_.slots.size();
    b.record_size = layout_.record_size;
    b.stored_row_count = layout_.stored_row_count;
    b.stored_row_size = layout_.stored_row_size;
    b.samples_per_pixel = int32_t(samples.size());
    b.row_cells = 1;
    b.records.assign(samples.size() * b.record_size, 0);
    b.written.assign(samples.size() * b.slot_count, 0);
    b.deep_blocks.assign(samples.size(), nullptr);
    for (size_t s = 0; s < samples.size(); ++s) place(s, samples[s]);
  }

  // The merged deep samples of the pixel.
  std::vector<DeepSample> merge(DeepExrData* d) {
    KtAOVSampleIterator it;
    AOVSampleIteratorInit(&it, &buffer_, &layout_, &layout_.slots[1], &layout_.slots[0], 0, 0.5f, 0, 0);
    DeepMergeBucket(d, &it, 0, 0, 1, 1);
    const DeepBucket& b = d->buckets[0];
    std::vector<DeepSample> out;
    for (uint32_t s = 0; s < b.counts[0]; ++s) {
      const auto v = [&](int c) { return std::bit_cast<float>(b.values[size_t(c)][s]); };
      out.push_back({v(0), v(1), v(2), {v(3), v(4), v(5)}});
    }
    return out;
  }

 private:
  static constexpr uint64_t kRow = 28;  // Z, ZBack, A and RGBA

  void slot(KtString name, uint8_t type, uint32_t offset, int deep) {
    AOVSlot s;
    s.name = name, s.type = type, s.offset = offset;
    s.index = uint16_t(layout_.slots.size());
    if (deep >= 0) {
      s.per_depth = 1;
      s.deep_index = uint16_t(deep);
      s.deep_offset = uint32_t(deep == 3 ? 12 : 4 * deep);
    }
    layout_.slots.push_back(s);
  }

  void place(size_t s, const std::vector<Record>& records) {
    const KtPoint2 centre = {0.5f, 0.5f};
    std::memcpy(&buffer_.records[s * buffer_.record_size], &centre, sizeof centre);
    buffer_.written[s * buffer_.slot_count] = 1;
    const size_t n = records.size();
    if (n == 0) return;
    auto& block = blocks_.emplace_back(4 + n * (4 + kRow), 0);
    const int32_t last = int32_t(n) - 1;
    std::memcpy(block.data(), &last, 4);
    for (size_t d = 0; d < n; ++d) {
      std::memset(block.data() + 4 + 4 * d, 1, 4);
      uint8_t* row = block.data() + 4 + 4 * n + kRow * d;
      const Record& r = records[d];
      const float rgba[4] = {r.colour.r, r.colour.g, r.colour.b, r.alpha};
      std::memcpy(row, &r.z, 4);
      std::memcpy(row + 4, &r.zback, 4);
      std::memcpy(row + 8, &r.alpha, 4);
      std::memcpy(row + 12, rgba, 16);
    }
    buffer_.deep_blocks[s] = block.data();
  }

  AOVLayout layout_;
  AOVSampleBuffer buffer_;
  std::vector<std::vector<uint8_t>> blocks_;
};

float Box(float, float, float) { return 1; }

// The driver's data as its open lays out "RGBA" with the default settings and the box filter.
DeepExrData BoxDriver(bool subpixel = false) {
  DeepExrData d;
  d.bucket_size = 16, d.data_window = {0, 0, 0, 0}, d.buckets_per_row = 1;
  d.buckets.resize(1);
  d.filter_weight = Box, d.filter_width = 1;
  d.subpixel_merge = subpixel;
  d.pixel_size_x = d.pixel_size_y = 0.01f, d.orthographic = 1;
  for (const char* name : {"Z", "ZBack", "A", "R", "G", "B"}) {
    d.channel_names.push_back(name);
    d.channel_types.push_back(OIIO::TypeDesc::FLOAT);
    d.channel_tolerance.push_back(1000000.0f);
    d.channel_filtered.push_back(name[0] == 'R' || name[0] == 'G' || name[0] == 'B');
  }
  const auto layer = [](const char* name, DeepLayerType type, uint32_t first, int32_t slot, bool filtered) {
    DeepLayer l;
    l.name = KtString(name), l.type = type, l.first = first, l.slot = slot;
    l.filtered = filtered, l.colour = filtered;
    return l;
  };
  d.layers = {
      layer("Z", DeepLayerType::kFloat, 0, 1, false), layer("ZBack", DeepLayerType::kFloat, 1, 2, false),
      layer("A", DeepLayerType::kFloat, 2, 3, false), layer("RGBA", DeepLayerType::kTriple, 3, 4, true)};
  return d;
}

// The samples composited front to back.
DeepSample Flatten(const std::vector<DeepSample>& samples) {
  DeepSample f = {0, 0, 0, {0, 0, 0}};
  for (const DeepSample& s : samples) {
    const float t = 1 - f.alpha;
    f.colour = {f.colour.r + t * s.colour.r, f.colour.g + t * s.colour.g, f.colour.b + t * s.colour.b};
    f.alpha += t * s.alpha;
  }
  return f;
}

TEST(DeepMergeTest, CloseFaintPointsMergeIntoOneWeightedByTheirShares) {
  DeepExrData d = BoxDriver();
  const auto out =
      DeepPixel({{{1, 1, 0.004f, {0.004f, 0, 0}}, {1.005f, 1.005f, 0.004f, {0, 0.004f, 0}}}}).merge(&d);
  ASSERT_EQ(out.size(), 1u);
  const float a = 0.004f, b = 0.004f * 0.996f;
  EXPECT_NEAR(out[0].z, (1 * a + 1.005f * b) / (a + b), 1e-6);
  EXPECT_EQ(out[0].zback, out[0].z);
  EXPECT_NEAR(out[0].alpha, 0.007984f, 1e-7);
  EXPECT_NEAR(out[0].colour.r, 0.004f, 1e-7);
  EXPECT_NEAR(out[0].colour.g, 0.004f * 0.996f, 1e-7);
}

TEST(DeepMergeTest, AVolumeIsSlicedAtAPointInsideIt) {
  DeepExrData d = BoxDriver();
  // A volume from 1 to 3 and, in the same sample, a surface at 2.
  const Samples samples = {{{1, 3, 0.5f, {0.2f, 0, 0}}, {2, 2, 0.5f, {0, 0.5f, 0}}}};
  const auto out = DeepPixel(samples).merge(&d);
  ASSERT_EQ(out.size(), 3u);
  const float kRanges[3][2] = {{1, 2}, {2, 2}, {2, 3}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].z, kRanges[i][0]) << i;
    EXPECT_EQ(out[i].zback, kRanges[i][1]) << i;
  }
  // Slicing keeps the flattened pixel: the volume, then the surface behind all of it.
  const DeepSample flat = Flatten(out);
  EXPECT_NEAR(flat.alpha, 0.5f + 0.5f * 0.5f, 1e-6);
  EXPECT_NEAR(flat.colour.r, 0.2f, 1e-6);
  EXPECT_NEAR(flat.colour.g, 0.5f * 0.5f, 1e-6);
}

// Records that could never be used up, a footprint without weight, an opaque volume cut where
// nothing remains behind its front part, and clear or opaque records: each pixel ends with
// finite values, and nothing is written behind full opacity.
TEST(DeepMergeTest, HostileRecordsEndTheWalkWithFiniteSamples) {
  const float nan = NAN;
  const struct {
    const char* what;
    Samples samples;
    size_t count;
    float flat_alpha;
  } kCases[] = {
      // A record that is skipped keeps its share of what lies behind it.
      {"NaN back depth", {{{2, 2, 0.5f, {}}, {3, nan, 0.5f, {}}, {4, 4, 1, {}}}}, 2, 0.75f},
      {"NaN depth", {{{nan, 3, 0.5f, {}}, {4, 4, 0.5f, {}}}}, 1, 0.25f},
      // Two camera samples: the volume's whole opacity lies in front of the other's surface.
      {"opaque volume cut", {{{1, 3, 1, {1, 1, 1}}}, {{3, 3, 0.5f, {}}}}, 2, 0.75f},
      {"clear emitter", {{{2, 2, 0, {0.3f, 0, 0}}}}, 1, 1e-6f},
      {"opaque in front", {{{2, 2, 1, {1, 0, 0}}, {4, 4, 1, {0, 1, 0}}}}, 1, 1},
  };
  for (const auto& c : kCases) {
    DeepExrData d = BoxDriver();
    const auto out = DeepPixel(c.samples).merge(&d);
    EXPECT_EQ(out.size(), c.count) << c.what;
    for (const DeepSample& s : out)
      for (float v : {s.z, s.zback, s.alpha, s.colour.r, s.colour.g, s.colour.b})
        EXPECT_TRUE(std::isfinite(v)) << c.what;
    EXPECT_NEAR(Flatten(out).alpha, c.flat_alpha, 1e-6) << c.what;
  }
  DeepExrData d = BoxDriver();
  d.filter_weight = [](float, float, float) { return 0.0f; };
  EXPECT_TRUE(DeepPixel({{{2, 2, 0.5f, {}}}}).merge(&d).empty()) << "no weight, no samples";
}

TEST(DeepMergeTest, WithinThePixelFootprintOpaqueLayersMerge) {
  const Samples samples = {{{2, 2, 0.5f, {0.5f, 0, 0}}, {2.01f, 2.01f, 0.5f, {0, 0.25f, 0}}}};
  for (bool subpixel : {false, true}) {
    DeepExrData d = BoxDriver(subpixel);
    const auto out = DeepPixel(samples).merge(&d);
    ASSERT_EQ(out.size(), subpixel ? 1u : 2u) << subpixel;
    EXPECT_NEAR(Flatten(out).alpha, 0.75f, 1e-6) << subpixel;
    EXPECT_NEAR(Flatten(out).colour.g, 0.25f * 0.5f, 1e-6) << subpixel;
  }
}

// A lone volume stays whole; two volumes from one depth are cut at the nearer back depth; a
// point and a volume stay apart however faint and close they are.
TEST(DeepMergeTest, VolumesAreSlicedAndNeverJoinPoints) {
  const struct {
    const char* what;
    Samples s;
    size_t n;
    float ranges[3][2];
    float flat;
  } kCases[] = {
      {"one volume", {{{1, 3, 0.5f, {0.2f, 0, 0}}}}, 1, {{1, 3}}, 0.5f},
      {"same start", {{{1, 2, 0.5f, {}}, {1, 3, 0.5f, {}}}}, 2, {{1, 2}, {2, 3}}, 0.75f},
      {"point then faint volume",
       {{{1, 1, 0.004f, {}}, {1.001f, 1.002f, 0.004f, {}}}},
       2,
       {{1, 1}, {1.001f, 1.002f}},
       1 - 0.996f * 0.996f},
      {"faint volume then point",
       {{{1, 1.001f, 0.004f, {}}, {1.002f, 1.002f, 0.004f, {}}}},
       2,
       {{1, 1.001f}, {1.002f, 1.002f}},
       1 - 0.996f * 0.996f},
  };
  for (const auto& c : kCases) {
    DeepExrData d = BoxDriver();
    const auto out = DeepPixel(c.s).merge(&d);
    ASSERT_EQ(out.size(), c.n) << c.what;
    for (size_t i = 0; i < c.n; ++i) {
      EXPECT_FLOAT_EQ(out[i].z, c.ranges[i][0]) << c.what << i;
      EXPECT_FLOAT_EQ(out[i].zback, c.ranges[i][1]) << c.what << i;
    }
    EXPECT_NEAR(Flatten(out).alpha, c.flat, 1e-6) << c.what;
    if (c.n == 1) {
      EXPECT_NEAR(out[0].colour.r, 0.2f, 1e-6);
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
