// Sampler loops and the pattern cache: stratification within a loop and across the AA samples
// of a pixel, split loops, re-seeding by depth and the exported handle calls.
#include "sampling/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "scene/log_capture.h"

namespace kivrel {
namespace {

// The split fields of a point's hit data.
struct Split {
  int32_t index, count;
};

// A shading point of AA sample s, without hit data unless a split is given.
SampleSite Site(SamplingManager& m, uint16_t s, Split* split = nullptr, uint8_t depth = 0) {
  SplitFields fields;
  if (split) fields = {&split->index, &split->count};
  return SampleSite{&m, fields, /*sample_seed=*/0x5eed1234u, /*layer=*/0, s, depth, /*plain=*/false};
}

std::vector<std::vector<float>> Drain(const SampleSite& site, int n, uint32_t seed, int dims) {
  KtSamplerIterator it{};
  SamplerIteratorInit(&it, site, n, seed, dims);
  std::vector<std::vector<float>> out;
  float v[3];
  while (SamplerIteratorNext(&it, v)) out.emplace_back(v, v + dims);
  return out;
}

// Sorted values of one coordinate lie exactly 1/count apart, modulo 1: they are one shifted
// lattice.
void ExpectLattice(std::vector<float> c, double tolerance) {
  std::sort(c.begin(), c.end());
  const double step = 1.0 / double(c.size());
  for (size_t i = 1; i < c.size(); ++i) EXPECT_NEAR(c[i] - c[i - 1], step, tolerance) << i;
  EXPECT_NEAR(double(c.front()) + 1.0 - double(c.back()), step, tolerance) << "across the wrap";
}

TEST(Sampler, AASamplesOfAPixelShareOneLattice) {
  // AA 2 and a 3 x 3 sampler: the 36 samples of a pixel.
  SamplingManager manager({.aa_seed = 1, .aa_count = 2, .pattern_code = 13});
  std::vector<float> xs, ys;
  for (uint16_t s = 0; s < 4; ++s)
    for (const auto& v : Drain(Site(manager, s), 3, kDefaultSamplerSeed, 2)) {
      ASSERT_LT(v[0], 1.0f);
      ASSERT_LT(v[1], 1.0f);
      xs.push_back(v[0]);
      ys.push_back(v[1]);
    }
  ASSERT_EQ(xs.size(), 36u);
  ExpectLattice(xs, 1e-6);
  ExpectLattice(ys, 1e-6);
  const SamplePattern* p = manager.getSampler2D(3, kDefaultSamplerSeed, 13, 0);
  EXPECT_EQ(p->points.size(), 36u);
}

TEST(Sampler, OneDimensionIsStratifiedAcrossThePixel) {
  SamplingManager manager({.aa_seed = 7, .aa_count = 2});
  std::vector<float> all;
  for (uint16_t s = 0; s < 4; ++s) {
    const auto loop = Drain(Site(manager, s), 3, 43, 1);
    ASSERT_EQ(loop.size(), 9u);
    std::set<int> strata;
    for (const auto& v : loop) {
      strata.insert(int(v[0] * 9));
      all.push_back(v[0]);
    }
    EXPECT_EQ(strata.size(), 9u) << "one value per stratum of the loop";
    EXPECT_FLOAT_EQ(loop[4][0], StratifiedSample1D(Site(manager, s), 4, 9, 43, true));
  }
  std::set<int> fine;
  for (float v : all) fine.insert(int(v * 36));
  EXPECT_EQ(fine.size(), 36u) << "the AA samples draw disjoint sub-strata";
}

TEST(Sampler, ThreeDimensionsJoinThePatternAndAStratum) {
  SamplingManager manager;
  const auto three = Drain(Site(manager, 0), 4, 5, 3);
  const auto two = Drain(Site(manager, 0), 4, 5, 2);
  const auto one = Drain(Site(manager, 0), 4, 5, 1);
  ASSERT_EQ(three.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(three[i][0], two[i][0]);
    EXPECT_EQ(three[i][1], two[i][1]);
    EXPECT_EQ(three[i][2], one[i][0]);
  }
}

TEST(Sampler, ASplitLoopTakesTheEnclosingSample) {
  SamplingManager manager({.aa_count = 2});
  Split outer{0, 0};
  KtSamplerIterator it{};
  SamplerIteratorInit(&it, Site(manager, 1, &outer), 4, 9, 2);
  EXPECT_EQ(it.count, 16);
  float v[2];
  for (int k = 0; k < 16; ++k) {
    ASSERT_TRUE(SamplerIteratorNext(&it, v));
    // The rays of this sample carry its pattern index to the points they reach.
    EXPECT_EQ(outer.index, 16 + k);
    EXPECT_EQ(outer.count, 16);
    Split inherited = outer;
    const auto inner = Drain(Site(manager, 1, &inherited), 7, 3, 2);
    EXPECT_EQ(inner.size(), 1u) << "a split loop yields one sample whatever it asks for";
  }
  EXPECT_FALSE(SamplerIteratorNext(&it, v));
  EXPECT_EQ(outer.count, 0) << "cleared after the last sample";

  // The inner samples of the 16 outer ones, at AA sample 1, cover a 4 x 4 pattern per sample.
  std::set<std::pair<float, float>> distinct;
  for (int k = 0; k < 16; ++k) {
    Split s{16 + k, 16};
    auto v2 = Drain(Site(manager, 1, &s), 1, 3, 2);
    distinct.insert({v2[0][0], v2[0][1]});
  }
  EXPECT_EQ(distinct.size(), 16u);
}

TEST(Sampler, SeedsAndDepthsDecorrelate) {
  SamplingManager manager;
  const auto a = Drain(Site(manager, 0), 3, 23, 2);
  EXPECT_EQ(Drain(Site(manager, 0), 3, 23, 2), a) << "the same loop repeats";
  EXPECT_NE(Drain(Site(manager, 0, nullptr, 1), 3, 23, 2), a) << "the next bounce draws anew";
  EXPECT_NE(Drain(Site(manager, 0), 3, 27, 2), a);
}

TEST(Sampler, IndicesPastThePatternWrapAndEmptyPatternsYieldNothing) {
  SamplingManager manager({.aa_count = 2});
  // A host-made context may carry any sample index; the loop still reads inside its pattern.
  const auto far = Drain(Site(manager, 60000), 3, 1, 2);
  EXPECT_EQ(far.size(), 9u);
  for (const auto& v : far) EXPECT_TRUE(v[0] >= 0 && v[0] < 1 && v[1] >= 0 && v[1] < 1);
  EXPECT_TRUE(Drain(Site(manager, 0), 0, 1, 2).empty());
  EXPECT_TRUE(Drain(Site(manager, 0), -3, 1, 1).empty());
  const KtPoint2 none = PatternSample2D(Site(manager, 0), 0, 0, 1, false);
  EXPECT_TRUE(none.x >= 0 && none.x < 1 && none.y >= 0 && none.y < 1);
  const KtPoint2 q = PatternSample2D(Site(manager, 60000), 5, 9, 1, false);
  EXPECT_TRUE(q.x >= 0 && q.x < 1 && q.y >= 0 && q.y < 1);
  EXPECT_LT(StratifiedSample1D(Site(manager, 60000), 3, 4, 1, true), 1.0f);
}

TEST(Sampler, PatternSampleMatchesTheIterator) {
  SamplingManager manager({.aa_count = 3});
  const auto loop = Drain(Site(manager, 5), 2, 77, 2);
  for (int i = 0; i < 4; ++i) {
    KtPoint2 q = PatternSample2D(Site(manager, 5), i, 4, 77, true);
    EXPECT_EQ(q.x, loop[size_t(i)][0]);
    EXPECT_EQ(q.y, loop[size_t(i)][1]);
  }
}

// The manager keeps the seeds of the loops a pixel drew; a kept loop must give what a manager
// that never saw it gives, whichever loops came between.
TEST(SamplingManager, KeptLoopSeedsMatchFreshOnes) {
  const SamplingSettings settings{.aa_seed = 3, .aa_count = 2, .pattern_code = 13};
  struct Loop {
    uint32_t sample_seed, seed, layer;
    uint8_t depth;
    bool decorrelate;
  };
  // Neighbours in every field of the key, and two pairs that fall into one slot.
  std::vector<Loop> loops = {{0x5eed1234u, 3, 0, 0, true},  {0x5eed1234u, 3, 0, 1, true},
                             {0x5eed1234u, 3, 1, 0, true},  {0x5eed1234u, 3, 0, 0, false},
                             {0x5eed1234u, 3, 0, 1, false}, {0x5eed1235u, 3, 0, 0, true},
                             {0x5eed1234u, 4, 0, 0, true},  {0x5eed1234u, 7, 0, 2, true}};
  SamplingManager probe(settings);
  for (uint32_t seed = 8; loops.size() < 12; ++seed)
    if (&probe.loopSlot(seed, 0, 0) == &probe.loopSlot(3, 0, 0) ||
        &probe.loopSlot(seed, 1, 0) == &probe.loopSlot(3, 1, 0))
      loops.push_back(
          {0x5eed1234u, seed, 0, uint8_t(&probe.loopSlot(seed, 1, 0) == &probe.loopSlot(3, 1, 0)), true});
  const auto site = [](SamplingManager& m, const Loop& l, uint16_t aa) {
    return SampleSite{&m, {}, l.sample_seed, l.layer, aa, l.depth, false};
  };
  SamplingManager shared(settings);
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < loops.size(); ++i) {
      const Loop& l = loops[(i * 5 + size_t(round)) % loops.size()];
      const uint16_t aa = uint16_t(round);
      SamplingManager fresh(settings);
      const PatternLoop2D want = ResolvePatternLoop2D(site(fresh, l, aa), 4, l.seed, l.decorrelate);
      const PatternLoop2D got = ResolvePatternLoop2D(site(shared, l, aa), 4, l.seed, l.decorrelate);
      EXPECT_EQ(got.shift.x, want.shift.x) << i << " " << round;
      EXPECT_EQ(got.shift.y, want.shift.y) << i << " " << round;
      EXPECT_EQ(got.first, want.first);
      EXPECT_EQ(got.pattern->points.size(), want.pattern->points.size());
      for (size_t k = 0; k < want.pattern->points.size(); ++k)
        ASSERT_EQ(got.pattern->points[k].x, want.pattern->points[k].x) << i << " " << round << " " << k;
      if (!l.decorrelate) continue;
      const auto a = Drain(site(fresh, l, aa), 2, l.seed, 3), b = Drain(site(shared, l, aa), 2, l.seed, 3);
      EXPECT_EQ(a, b) << i << " " << round;
    }
}

TEST(SamplingManager, KeysSelectPatterns) {
  SamplingManager manager;
  const SamplePattern* a = manager.getSampler2D(2, 3, 13, 0);
  EXPECT_EQ(manager.getSampler2D(2, 3, 13, 0), a);
  const SamplePattern* plain = manager.getSampler2D(2, 3, 13, 1);
  EXPECT_NE(plain, a);
  // Many keys: the table grows and every pattern is still found.
  std::vector<const SamplePattern*> made;
  for (uint32_t seed = 0; seed < 200; ++seed) made.push_back(manager.getSampler2D(2, seed, 13, 0));
  for (uint32_t seed = 0; seed < 200; ++seed) EXPECT_EQ(manager.getSampler2D(2, seed, 13, 0), made[seed]);
  EXPECT_EQ(manager.getSampler2D(2, 3, 13, 0), a);
  EXPECT_EQ(manager.getSampler2D(2, 3, 13, 1), plain);
  EXPECT_TRUE(manager.getSampler2D(0, 3, 13, 0)->points.empty());
}

TEST(SamplingManager, PlainPatternsHoldOneLoop) {
  SamplingManager manager({.aa_count = 4});
  EXPECT_EQ(manager.getSampler2D(3, 1, 13, 1)->points.size(), 9u);
  EXPECT_EQ(manager.getSampler2D(3, 1, 13, 0)->points.size(), 144u);
  EXPECT_EQ(manager.getSampler2D(3, 1, 3, 0)->points.size(), 144u);
}

// AA 20 and a 20 x 20 sampler: 160,000 points dealt out by Latin squares of 20.
TEST(SamplingManager, LargeGroupingsFinish) {
  SamplingManager manager({.aa_count = 20});
  const SamplePattern* p = manager.getSampler2D(20, kDefaultSamplerSeed, 13, 0);
  EXPECT_EQ(p->points.size(), 160000u);
}

class SamplerCalls : public testing::LoggedTest {};

TEST_F(SamplerCalls, HandlesAreMadeOnlyForTwoDimensions) {
  EXPECT_EQ(KiSampler(0, 2), nullptr);
  EXPECT_EQ(LineCount(), 0u) << "no samples is refused silently";
  EXPECT_EQ(KiSampler(4, 3), nullptr);
  EXPECT_EQ(Warnings("unable to create 3-dimensional sampler"), 1);
  KtSampler* s = KiSampler(3, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->seed, kDefaultSamplerSeed);
  EXPECT_EQ(s->samples, 3);
  EXPECT_EQ(s->dimensions, 2);
  KiSamplerDestroy(s);
  KtSampler* seeded = KiSamplerSeeded(99, 2, 2);
  ASSERT_NE(seeded, nullptr);
  EXPECT_EQ(seeded->seed, 99);
  KiSamplerDestroy(seeded);
  KiSamplerDestroy(nullptr);
}

}  // namespace
}  // namespace kivrel
