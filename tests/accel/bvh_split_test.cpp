// The split search of small ranges, which sorts the members instead of binning them, against
// the binned search it stands for: the same axis, boundary and count on every kind of range.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "accel/bvh_build_parts.h"

namespace kivrel::testing {
namespace {

KtBBox NoBounds(const void*, uint32_t, uint32_t) { return {}; }

struct Found {
  bool found;
  Split split;
};

// Both searches over one range of boxes, as findSplit sets them up.
Found Search(const std::vector<KtBBox>& prims, uint32_t packet, bool few) {
  BuildParams params;
  params.count = uint32_t(prims.size());
  params.packet = packet;
  params.max_leaf = packet == 1 ? 1 : 8;
  params.traversal_cost = packet == 1 ? 1.5f : 2.0f;
  BvhTree<1> tree;
  BvhBuilder<1>::State st(params, BoundsSource{nullptr, NoBounds}, &tree);
  EXPECT_TRUE(st.allocate());
  for (uint32_t i = 0; i < params.count; ++i) {
    st.boxes[i] = ToBox(prims[i]);
    st.index[i] = params.count - 1 - i;
  }
  const Range<1> c = st.rangeOf(0, params.count);
  const FloatSIMD extent = c.centroids[0].hi - c.centroids[0].lo;
  float scale[3];
  for (int a = 0; a < 3; ++a) scale[a] = extent[a] > 0 ? kBinScale / extent[a] : 0.0f;
  Found r{};
  r.split.cmin = c.centroids[0].lo;
  r.split.scale = FloatSIMD(scale[0], scale[1], scale[2], 0);
  if (few) {
    r.found = st.searchFew(c, 0, r.split);
  } else {
    BinSet bins;
    st.bin(c, 0, r.split.cmin, r.split.scale, 0, bins);
    r.found = st.searchSplit(bins, c, 0, r.split);
  }
  return r;
}

TEST(BvhSplit, FewMembersChooseTheBinnedSplit) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0, 1);
  std::uniform_int_distribution<int> cell(0, 3);
  const float inf = std::numeric_limits<float>::infinity();
  // Kinds of range: scattered boxes, centres on a coarse grid (shared bins and equal costs),
  // boxes on a line (axes without extent), a box of every size, and ones with empty members.
  for (int trial = 0; trial < 4000; ++trial) {
    const int kind = trial % 5;
    const uint32_t n = 2 + uint32_t(trial / 5) % (kFewPrims - 1);
    std::vector<KtBBox> prims(n);
    for (KtBBox& b : prims) {
      KtPoint c = {u(rng), u(rng), u(rng)};
      if (kind == 1) c = {0.25f * float(cell(rng)), 0.25f * float(cell(rng)), 0.5f};
      if (kind == 2) c = {u(rng), 0.5f, 0.5f};
      const float e = kind == 3 ? u(rng) * u(rng) : 0.05f * u(rng);
      b = {{c.x - e, c.y - e, c.z - e}, {c.x + e, c.y + e, c.z + e}};
      if (kind == 4 && cell(rng) == 0) b = {{inf, inf, inf}, {-inf, -inf, -inf}};
    }
    for (uint32_t packet : {1u, 4u}) {
      const Found binned = Search(prims, packet, false), few = Search(prims, packet, true);
      ASSERT_EQ(few.found, binned.found) << "trial " << trial << " packet " << packet;
      if (!binned.found) continue;
      EXPECT_EQ(few.split.axis, binned.split.axis) << "trial " << trial;
      EXPECT_EQ(few.split.boundary, binned.split.boundary) << "trial " << trial;
      EXPECT_EQ(few.split.left_count, binned.split.left_count) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
