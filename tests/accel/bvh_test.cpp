// The accelerators against a brute-force search over the same boxes, at packet widths 1 and
// 4, static and in motion.
#include "accel/bvh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "accel/bvh_flat.h"
#include "accel/create_accel.h"
#include "box_set.h"
#include "core/mem_pool.h"
#include "core/runtime.h"

namespace kivrel::testing {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The nearest hit of a ray, through an accelerator or by trying every box.
struct Nearest {
  bool hit = false;
  float t = 0;
};

class HitPool {
 public:
  HitPool() : pool_(MemPoolCreate(1 << 16)) { MemPoolPushMark(pool_); }
  ~HitPool() { MemPoolDestroy(pool_); }
  HitList* list(uint32_t capacity = 1) {
    MemPoolPopMark(pool_);
    MemPoolPushMark(pool_);
    return HitListCreate(pool_, capacity, kInf, false);
  }
  MemPool* pool_;
};

template <uint32_t N>
Nearest Trace(Accel* accel, const IsectRay& ray, HitPool& pool) {
  HitList* list = pool.list();
  ObjectRef obj;
  accel->intersect(&obj, &ray, list);
  return list->count ? Nearest{true, list->entries()[0].t} : Nearest{};
}

// Boxes that are empty, infinite or not numbers take no part in a hierarchy.
bool Usable(const KtBBox& b) {
  const float v[6] = {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z};
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z;
}

template <uint32_t N>
Nearest Brute(const BoxSet<N>& set, const IsectRay& ray) {
  const KeyTimes times = set.keyTimes(nullptr);
  const KeyInterval k = KeyIntervalAt(TimeToKeyFraction(ray.time, times.count, times.times), set.intervals());
  Nearest best;
  for (uint32_t i = 0; i < set.count(); ++i) {
    float t;
    if (!Usable(set.keys_boxes[set.keys() > 1 ? k.index : 0][i]) ||
        !Usable(set.keys_boxes[set.keys() > 1 ? k.index + 1 : 0][i]))
      continue;
    if (HitBox(set.boxAt(i, k.index, k.fraction), ray, &t) && (!best.hit || t < best.t)) best = {true, t};
  }
  return best;
}

IsectRay RandomRay(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0, 1), s(-1, 1);
  const KtPoint o = {2 * u(rng) - 0.5f, 2 * u(rng) - 0.5f, 2 * u(rng) - 0.5f};
  const KtVector d = {s(rng), s(rng), s(rng)};
  return MakeRay(o, d, u(rng) * 1.2f - 0.1f);
}

IsectRay RandomRayAt(uint32_t seed) {
  std::mt19937 rng(seed);
  return RandomRay(rng);
}

// Every key interval's run of the order holds every primitive of that interval.
template <uint32_t N>
void ExpectOrderCoversSet(const BoxSet<N>& set) {
  const uint32_t n = set.count();
  std::set<uint32_t> seen(set.order.begin(), set.order.end());
  ASSERT_EQ(seen.size(), size_t(n) * set.intervals());
  EXPECT_EQ(*seen.begin(), 0u);
  EXPECT_EQ(*seen.rbegin(), n * set.intervals() - 1);
  EXPECT_EQ(set.order.size() % N, 0u);
}

template <uint32_t N>
void ExpectMatchesBruteForce(uint32_t n, uint32_t keys) {
  SCOPED_TRACE(::testing::Message() << "packet " << N << ", " << n << " prims, " << keys << " keys");
  BoxSet<N> set;
  FillRandom(set, n, keys, n * 7 + keys);
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  ASSERT_TRUE(accel);
  const char* expected = n <= BoxSet<N>::kMaxLeaf ? "list"
                         : keys == 1              ? "bvh4"
                         : keys == 2              ? "bvh4_motion"
                                                  : "bvh4_motion3p";
  EXPECT_STREQ(accel->name(), expected);
  HitPool pool;
  std::mt19937 rng(n + keys);
  int hits = 0;
  for (int r = 0; r < 200; ++r) {
    const IsectRay ray = RandomRay(rng);
    const Nearest want = Brute(set, ray), got = Trace<N>(accel.get(), ray, pool);
    ASSERT_EQ(got.hit, want.hit) << "ray " << r;
    if (want.hit) {
      ASSERT_EQ(got.t, want.t) << "ray " << r;
    }
    hits += want.hit;
  }
  if (n >= 1000) {
    EXPECT_GT(hits, 10);
  }
  EXPECT_EQ(set.commits, 1);
  ExpectOrderCoversSet(set);
  if (n > BoxSet<N>::kMaxLeaf) {
    EXPECT_GT(accel->memoryUsage(), sizeof(BvhNode<1>));
  }
}

TEST(Bvh, NearestHitEqualsBruteForce) {
  for (uint32_t n : {1u, 2u, 1023u, 1024u, 20000u})
    for (uint32_t keys : {1u, 2u, 3u, 5u}) {
      ExpectMatchesBruteForce<1>(n, keys);
      ExpectMatchesBruteForce<4>(n, keys);
    }
}

// Boxes on an integer grid, rays along the axes that lie in the boxes' planes: every slab term
// of the parallel axes is 0 times infinity or an exact boundary.
template <uint32_t N>
void ExpectAxisRaysInPlanes(uint32_t keys) {
  SCOPED_TRACE(::testing::Message() << "packet " << N << ", " << keys << " keys");
  BoxSet<N> set;
  std::mt19937 rng(keys);
  std::uniform_int_distribution<int> cell(0, 15), extent(0, 2);
  set.keys_boxes.assign(keys, std::vector<KtBBox>(3000));
  for (uint32_t i = 0; i < 3000; ++i) {
    const float x = float(cell(rng)), y = float(cell(rng)), z = float(cell(rng));
    for (uint32_t k = 0; k < keys; ++k) {
      const float dx = float(extent(rng)), dy = float(extent(rng)), dz = float(extent(rng));
      set.keys_boxes[k][i] = {{x, y, z}, {x + dx, y + dy, z + dz}};
    }
  }
  for (uint32_t k = 0; k < keys; ++k) set.times.push_back(float(k));
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  HitPool pool;
  const KtVector dirs[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},    {0, -1, 0},
                           {0, 0, 1}, {0, 0, -1}, {-0.0f, 0, 1}};
  int hits = 0;
  for (int r = 0; r < 400; ++r) {
    const KtPoint o = {float(cell(rng)) - 0.5f * (r % 2), float(cell(rng)),
                       float(cell(rng)) - 20.0f * (r % 3 == 0)};
    const IsectRay ray = MakeRay(o, dirs[r % 7], keys > 1 ? float(r % int(keys)) * 0.5f : 0, 0);
    const Nearest want = Brute(set, ray), got = Trace<N>(accel.get(), ray, pool);
    ASSERT_EQ(got.hit, want.hit) << "ray " << r;
    if (want.hit) {
      ASSERT_EQ(got.t, want.t) << "ray " << r;
    }
    hits += want.hit;
  }
  EXPECT_GT(hits, 100);
}

TEST(Bvh, AxisParallelRaysInBoxPlanes) {
  for (uint32_t keys : {1u, 2u, 3u}) {
    ExpectAxisRaysInPlanes<1>(keys);
    ExpectAxisRaysInPlanes<4>(keys);
  }
}

// The reciprocals of every direction, rounded outward by two units in the last place, as
// one scalar division of each axis gives them: zero and huge components, subnormal results,
// the step past the largest float, and rays that no hierarchy answers.
TEST(Ray, ReciprocalsMatchTheScalarDivisions) {
  const auto expect = [](KtVector dir, float origin_x) {
    SCOPED_TRACE(::testing::Message() << dir.x << " " << dir.y << " " << dir.z << " from x " << origin_x);
    IsectRay ray = MakeRay({origin_x, 0, 0}, dir, 0);
    ComputeReciprocals(&ray);
    const float d[3] = {dir.x, dir.y, dir.z};
    const bool answered =
        std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]) && std::isfinite(origin_x);
    const float inv[3] = {ray.inv_dir.x, ray.inv_dir.y, ray.inv_dir.z};
    for (int a = 0; a < 3; ++a) {
      const float want = answered ? 1.0f / d[a] : 0.0f;
      uint32_t want_bits, got_bits;
      std::memcpy(&want_bits, &want, 4);
      std::memcpy(&got_bits, &inv[a], 4);
      EXPECT_EQ(got_bits, want_bits) << "axis " << a;
      uint32_t up = want_bits;
      if (answered && std::isfinite(want)) {
        up = want_bits + 2;
        if ((up & 0x7F800000u) == 0x7F800000u) up = (want_bits & 0x80000000u) | 0x7F800000u;
      }
      EXPECT_EQ(ray.inv_dir_up[a], up) << "axis " << a;
      if (answered && std::isfinite(want)) {
        EXPECT_GE(std::fabs(ray.invDirUp(a)), std::fabs(want));
      }
    }
  };
  const float big = std::numeric_limits<float>::max(), tiny = std::numeric_limits<float>::denorm_min();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const KtVector table[] = {{1, 2, 3},          {-1, 0.5f, -0.25f}, {0, 0, 1},          {-0.0f, 1, 0},
                            {big, -big, 3e38f}, {tiny, 1, 1},       {-tiny, 1e-38f, 1}, {inf, 1, 1},
                            {1, nan, 1},        {1, 1, -inf},       {0.3f, 0.7f, -0.1f}};
  for (const KtVector& d : table) expect(d, 0.5f);
  for (float x : {inf, -inf, nan}) expect({1, 2, 3}, x);
  // The float just below 2^-126 / 4 has a reciprocal within two units of the largest float.
  expect({std::nextafter(0.25f / big, 1.0f), 1, 1}, 0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    float c[3];
    for (float& f : c) {
      const uint32_t b = bits(rng);
      std::memcpy(&f, &b, 4);
    }
    expect({c[0], c[1], c[2]}, 0);
  }
}

// Coincident primitives cannot be split: their leaves are halved until they fit a lane.
template <uint32_t N>
void ExpectCoincidentKept(uint32_t keys) {
  SCOPED_TRACE(::testing::Message() << "packet " << N << ", " << keys << " keys");
  BoxSet<N> set;
  const uint32_t n = 300000;
  set.keys_boxes.assign(keys, std::vector<KtBBox>(n, KtBBox{{0, 0, 0}, {1, 1, 1}}));
  for (uint32_t k = 0; k < keys; ++k) set.times.push_back(float(k));
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  HitPool pool;
  set.offer_hits = false;
  HitList* list = pool.list();
  ObjectRef obj;
  const IsectRay ray = MakeRay({0.5f, 0.5f, -1}, {0, 0, 1}, 0.25f);
  accel->intersect(&obj, &ray, list);
  EXPECT_EQ(set.tested.load(), uint64_t(n));
  ExpectOrderCoversSet(set);
}

TEST(Bvh, CoincidentPrimitivesLoseNone) {
  ExpectCoincidentKept<1>(1);
  ExpectCoincidentKept<4>(1);
  ExpectCoincidentKept<1>(3);
  ExpectCoincidentKept<4>(2);
}

TEST(Bvh, BadBoxesAndRaysCrashNothing) {
  for (uint32_t keys : {1u, 3u}) {
    BoxSet<4> set;
    FillRandom(set, 5000, keys, 11);
    const KtBBox bad[] = {{{1, 1, 1}, {0, 0, 0}},
                          {{kNaN, 0, 0}, {1, 1, 1}},
                          {{0, 0, 0}, {kInf, 1, 1}},
                          {{-kInf, -kInf, -kInf}, {kInf, kInf, kInf}},
                          {{kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}}};
    for (uint32_t i = 0; i < 5000; i += 3)
      for (uint32_t k = 0; k < keys; k += 2) set.keys_boxes[k][i] = bad[(i / 3) % 5];
    std::unique_ptr<Accel> accel(CreateAccel(&set));
    HitPool pool;
    std::mt19937 rng(5);
    for (int r = 0; r < 200; ++r) {
      const IsectRay ray = RandomRay(rng);
      const Nearest want = Brute(set, ray), got = Trace<4>(accel.get(), ray, pool);
      ASSERT_EQ(got.hit, want.hit) << "ray " << r;
      if (want.hit) {
        ASSERT_EQ(got.t, want.t);
      }
    }
    // Not-a-number origins and directions meet nothing; a time that is not a number is the
    // first key's.
    const IsectRay nan_origin = MakeRay({kNaN, 0.5f, 0.5f}, {0, 0, 1}),
                   nan_dir = MakeRay({0.5f, 0.5f, -1}, {0, kNaN, 1});
    IsectRay nan_y = MakeRay({0.5f, 0.5f, -1}, {0, 0, 1});
    nan_y.origin.y = kNaN;
    EXPECT_FALSE(Trace<4>(accel.get(), nan_origin, pool).hit);
    EXPECT_FALSE(Trace<4>(accel.get(), nan_dir, pool).hit);
    EXPECT_FALSE(Trace<4>(accel.get(), nan_y, pool).hit);
    const IsectRay nan_time = MakeRay({0.5f, 0.5f, -1}, {0.01f, 0.02f, 1}, kNaN);
    const Nearest at_nan = Trace<4>(accel.get(), nan_time, pool);
    const Nearest at_zero = Brute(set, MakeRay({0.5f, 0.5f, -1}, {0.01f, 0.02f, 1}, 0));
    EXPECT_EQ(at_nan.hit, at_zero.hit);
    if (at_zero.hit) {
      EXPECT_EQ(at_nan.t, at_zero.t);
    }
  }
}

// A render whose abort flag the tests control.
class AbortFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TheRuntime().render;
    TheRuntime().render = &state_;
  }
  void TearDown() override { TheRuntime().render = saved_; }
  RenderState state_;
  RenderState* saved_ = nullptr;
};

// The abort comes from inside the build, at a given bounds call: in the first tree, or in the
// second key interval's.
TEST_F(AbortFixture, CutBuildGivesNoHitsAndTheNextOneRightHits) {
  const struct {
    uint32_t n, keys, abort_after;
  } kCases[] = {{800, 1, 400}, {20000, 1, 15000}, {20000, 3, 45000}, {20000, 2, 100}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.n << " prims, " << c.keys << " keys");
    BoxSet<1> set;
    FillRandom(set, c.n, c.keys, 3);
    set.abort_flag = &state_.abort_flag;
    set.abort_after = c.abort_after;
    std::unique_ptr<Accel> accel(CreateAccel(&set));
    HitPool pool;
    std::mt19937 rng(9);
    std::vector<IsectRay> rays;
    for (int r = 0; r < 100; ++r) rays.push_back(RandomRay(rng));
    for (const IsectRay& ray : rays) EXPECT_FALSE(Trace<1>(accel.get(), ray, pool).hit);
    EXPECT_EQ(set.commits, 0);
    state_.abort_flag.store(0);
    set.abort_flag = nullptr;
    for (const IsectRay& ray : rays) {
      const Nearest want = Brute(set, ray), got = Trace<1>(accel.get(), ray, pool);
      ASSERT_EQ(got.hit, want.hit);
      if (want.hit) {
        ASSERT_EQ(got.t, want.t);
      }
    }
    EXPECT_EQ(set.commits, 1);
  }
}

TEST(Bvh, ShadowRaysFromAPointStopAtAnyHit) {
  BoxSet<1> set;
  FillRandom(set, 5000, 2, 17);
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  HitPool pool;
  std::mt19937 rng(2);
  for (int r = 0; r < 200; ++r) {
    IsectRay ray = RandomRay(rng);
    ray.shadow_from_point = 1;
    HitList* list = pool.list();
    ObjectRef obj;
    accel->intersect(&obj, &ray, list);
    ASSERT_EQ(list->count != 0, Brute(set, ray).hit);
    EXPECT_EQ(list->done, list->count != 0 ? 1u : 0u);
  }
}

// A box set that writes down every leaf test it is handed.
template <uint32_t N>
struct RecordingSet : BoxSet<N> {
  struct Call {
    uint32_t first, count;
    float entry;
    bool operator==(const Call&) const = default;
  };
  mutable std::vector<Call> calls;
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
    calls.push_back({first, count, leaf.entry});
    BoxSet<N>::intersectLeaf(first, count, leaf);
  }
};

// A small tree walked as a flat table tests the same leaves in the same order, with the same
// entries, and keeps the same hits as the walk of its nodes, for ordinary rays and for shadow
// rays from a point, axis-parallel ones and ones that start inside the boxes. A tree of more
// leaves than the table holds gets none.
template <uint32_t N>
void ExpectFlatWalkIsTheTreeWalk(uint32_t n, uint32_t seed) {
  SCOPED_TRACE(::testing::Message() << "packet " << N << ", " << n << " prims");
  RecordingSet<N> set;
  FillRandom(set, n, 1, seed, 0, 0.6f);
  BVH<RecordingSet<N>> accel(&set);
  HitPool pool;
  ObjectRef obj;
  // The first ray builds the tree.
  const IsectRay first = RandomRayAt(0);
  accel.intersect(&obj, &first, pool.list());
  ASSERT_EQ(accel.treeCount(), 1u);
  const BvhTree<1>& tree = accel.trees()[0];
  uint32_t leaves = 0;
  for (uint32_t i = 0; i < tree.node_count; ++i)
    for (uint16_t c : tree.nodes[i].count) leaves += c != 0 && c != kEmptyCount;
  std::unique_ptr<FlatLeaves, void (*)(FlatLeaves*)> flat(MakeFlatLeaves(tree), FreeFlatLeaves);
  ASSERT_EQ(flat != nullptr, leaves <= kFlatLeaves) << leaves << " leaves";
  if (!flat) return;
  EXPECT_EQ(flat->leaf_count, leaves);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<uint32_t> box(0, n - 1);
  int tested = 0;
  for (int r = 0; r < 400; ++r) {
    IsectRay ray = RandomRay(rng);
    // Most rays aim at a box, some run along the axes, some start at the middle of the set.
    const KtBBox& aim = set.keys_boxes[0][box(rng)];
    const KtPoint at = {(aim.min.x + aim.max.x) / 2, (aim.min.y + aim.max.y) / 2,
                        (aim.min.z + aim.max.z) / 2};
    const auto toward = [&](KtPoint from) { return KtVector{at.x - from.x, at.y - from.y, at.z - from.z}; };
    if (r % 4 != 0) ray = MakeRay(ray.origin, toward(ray.origin));
    if (r % 5 == 0)
      ray = MakeRay(ray.origin, {pick(rng) == 0 ? 1.0f : 0.0f, 0, pick(rng) < 2 ? -1.0f : 0.0f});
    if (r % 7 == 0) ray = MakeRay({0.5f, 0.5f, 0.5f}, toward({0.5f, 0.5f, 0.5f}));
    ray.shadow_from_point = r % 2;
    const float far = r % 3 == 0 ? 0.7f : kInf;
    set.calls.clear();
    HitList* a = pool.list(4);
    a->max_t = far;
    TraverseTree(tree.nodes, set, &obj, &ray, a, 0, 0.0f);
    const auto tree_calls = set.calls;
    const uint32_t tree_count = a->count;
    const float tree_t = a->count ? a->entries()[0].t : 0;
    const uint32_t tree_prim = a->count ? a->entries()[0].prim : 0;
    set.calls.clear();
    HitList* b = pool.list(4);
    b->max_t = far;
    TraverseFlat(*flat, set, &obj, &ray, b);
    ASSERT_TRUE(set.calls == tree_calls) << "ray " << r;
    ASSERT_EQ(b->count, tree_count) << "ray " << r;
    if (tree_count) {
      EXPECT_EQ(b->entries()[0].t, tree_t);
      EXPECT_EQ(b->entries()[0].prim, tree_prim);
    }
    tested += int(tree_calls.size());
  }
  EXPECT_GT(tested, 100);
}

TEST(Bvh, SmallTreesWalkedFlatTakeTheTreeWalksLeaves) {
  for (uint32_t n : {2u, 3u, 5u, 7u, 8u, 9u, 10u, 12u, 30u}) ExpectFlatWalkIsTheTreeWalk<1>(n, n);
  for (uint32_t n : {6u, 20u, 40u, 60u}) ExpectFlatWalkIsTheTreeWalk<4>(n, n + 100);
}

TEST(Bvh, EmptyAndSmallSetsGetTheirKinds) {
  BoxSet<1> empty;
  std::unique_ptr<Accel> e(CreateAccel(&empty));
  EXPECT_STREQ(e->name(), "empty");
  EXPECT_EQ(CreateAccel(&empty, true), nullptr);
  BoxSet<4> four;
  FillRandom(four, 4, 3, 1);
  std::unique_ptr<Accel> list(CreateAccel(&four));
  EXPECT_STREQ(list->name(), "list");
  EXPECT_EQ(list->memoryUsage(), 0u);
  // Each key interval's run is the identity, padded with its last primitive.
  const std::vector<uint32_t> expected = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(four.order, expected);
  BoxSet<4> three;
  FillRandom(three, 3, 1, 1);
  std::unique_ptr<Accel> padded(CreateAccel(&three));
  EXPECT_EQ(three.order, (std::vector<uint32_t>{0, 1, 2, 2}));
}

// Two boxes apart along x: one split, two leaf lanes, the lower box first for rays going up
// in x and last for rays going down.
TEST(Bvh, TwoBoxesMakeTwoLanesInRayOrder) {
  BoxSet<1> set;
  set.keys_boxes = {{{{5, 0, 0}, {6, 1, 1}}, {{0, 0, 0}, {1, 1, 1}}}};
  set.times = {0};
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  HitPool pool;
  Trace<1>(accel.get(), MakeRay({-1, 0.5f, 0.5f}, {1, 0, 0}), pool);
  const auto* bvh = dynamic_cast<BVH<BoxSet<1>>*>(accel.get());
  ASSERT_TRUE(bvh && bvh->trees());
  ASSERT_EQ(bvh->trees()[0].node_count, 1u);
  const BVHNode& root = bvh->trees()[0].nodes[0];
  EXPECT_EQ(root.bounds[kMinX][0], 0.0f);
  EXPECT_EQ(root.bounds[kMinX][1], 5.0f);
  EXPECT_EQ(root.count[0], 1);
  EXPECT_EQ(root.count[1], 1);
  EXPECT_EQ(root.count[2], kEmptyCount);
  EXPECT_EQ(root.child[3], kEmptyChild);
  EXPECT_EQ(root.order[0], 0xE4);  // lanes 0, 1, 2, 3
  EXPECT_EQ(root.order[1], 0xE1);  // lanes 1, 0, 2, 3
  EXPECT_EQ(set.order[root.child[0]], 1u);
}

TEST(HitList, KeepsNearestInOrderAndCutsAtOpaqueHits) {
  HitPool pool;
  const IsectRay ray = MakeRay({0, 0, 0}, {0, 0, 1});
  ObjectRef obj;
  HitList* list = pool.list(3);
  for (float t : {5.0f, 2.0f, 9.0f}) HitListOffer(list, &ray, &obj, 0, t, 0, 0, false);
  EXPECT_EQ(list->max_t, 9.0f);
  HitListOffer(list, &ray, &obj, 0, 1.0f, 0, 0, false);
  ASSERT_EQ(list->count, 3u);
  EXPECT_EQ(list->entries()[0].t, 1.0f);
  EXPECT_EQ(list->entries()[2].t, 5.0f);
  EXPECT_EQ(list->max_t, 5.0f);
  EXPECT_TRUE(HitListOffer(list, &ray, &obj, 0, 3.0f, 0, 0, true));
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(list->max_t, 3.0f);
  // Of two opaque hits at one distance the lower primitive stays, whichever came first.
  HitList* tie = pool.list(1);
  HitListOffer(tie, &ray, &obj, 3, 4.0f, 0, 0, true);
  EXPECT_FALSE(HitListOffer(tie, &ray, &obj, 7, 4.0f, 0, 0, true));
  EXPECT_TRUE(HitListOffer(tie, &ray, &obj, 2, 4.0f, 0, 0, true));
  EXPECT_EQ(tie->entries()[0].prim, 2u);
  EXPECT_FALSE(HitListOffer(tie, &ray, &obj, 1, kNaN, 0, 0, true));
}

// A recorded hit shares the parent chain, so the next push copies it and the hit keeps the
// chain it saw.
TEST(ObjectRef, PushCopiesASharedChain) {
  HitPool pool;
  auto* a = reinterpret_cast<KtNode*>(0x10);
  auto* b = reinterpret_cast<KtNode*>(0x20);
  HitList* list = pool.list(2);
  ObjectRef ref{nullptr, nullptr, 0, 0, pool.pool_};
  ASSERT_TRUE(ref.pushParent(a));
  KtNode** first = ref.parents;
  const IsectRay ray = MakeRay({0, 0, 0}, {0, 0, 1});
  HitListOffer(list, &ray, &ref, 0, 1.0f, 0, 0, false);
  EXPECT_EQ(ref.capacity, 0u);
  ref.popParent();
  ASSERT_TRUE(ref.pushParent(b));
  EXPECT_NE(ref.parents, first);
  EXPECT_EQ(list->entries()[0].robj.parents[0], a);
  EXPECT_EQ(ref.parents[0], b);
  EXPECT_TRUE(list->entries()[0].robj.sameAs(ObjectRef{nullptr, first, 1, 0, nullptr}));
}

// Four pairs of small boxes far apart along x, in packets of 4: the root's two halves would
// each fit one leaf, but testing their pairs apart is cheaper, so every pair gets a lane.
TEST(Bvh, ChildrenSmallEnoughForALeafAreStillSplitWhenThatPays) {
  BoxSet<4> set;
  set.keys_boxes.assign(1, {});
  for (float x : {0.0f, 10.0f, 20.0f, 30.0f})
    for (float dx : {0.0f, 0.05f}) set.keys_boxes[0].push_back({{x + dx, 0, 0}, {x + dx + 0.1f, 0.1f, 0.1f}});
  set.times = {0};
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  HitPool pool;
  Trace<4>(accel.get(), MakeRay({-1, 0.05f, 0.05f}, {1, 0, 0}), pool);
  const auto* bvh = dynamic_cast<BVH<BoxSet<4>>*>(accel.get());
  ASSERT_TRUE(bvh && bvh->trees());
  ASSERT_EQ(bvh->trees()[0].node_count, 1u);
  const BVHNode& root = bvh->trees()[0].nodes[0];
  std::set<uint32_t> lows;
  for (int lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(root.count[lane], 1) << lane;
    lows.insert(uint32_t(root.bounds[kMinX][lane] / 10 + 0.5f));
  }
  EXPECT_EQ(lows.size(), 4u);
}

// A two-key node split the shared way keeps a key it had to switch to. The root (searched
// first on the second key) separates A, 800 boxes at one point at the second key, from B, 500
// boxes far away. A has no split on the second key, so the root switches to the first, where
// A's boxes are spread. B is selected next and is split on the first key too: its halves are
// apart there, but each of them still fills B's whole box at the second key, where B's boxes
// lie in an order of their own.
TEST(Bvh, TwoKeyNodeKeepsTheKeyItSwitchedTo) {
  BoxSet<1> set;
  set.keys_boxes.assign(2, {});
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0, 1);
  auto tiny = [](float x, float y, float z) { return KtBBox{{x, y, z}, {x + 0.01f, y + 0.01f, z + 0.01f}}; };
  for (int i = 0; i < 800; ++i) {
    set.keys_boxes[0].push_back(tiny(u(rng), u(rng), u(rng)));
    set.keys_boxes[1].push_back(tiny(0, 0, 0));
  }
  for (int i = 0; i < 500; ++i) {
    set.keys_boxes[0].push_back(tiny(u(rng), u(rng), u(rng)));
    set.keys_boxes[1].push_back(tiny(10 + u(rng), 10 + u(rng), 10 + u(rng)));
  }
  set.times = {0, 1};
  std::unique_ptr<Accel> accel(CreateAccel(&set));
  HitPool pool;
  Trace<1>(accel.get(), MakeRay({-1, 0.5f, 0.5f}, {1, 0, 0}), pool);
  const auto* bvh = dynamic_cast<BVHMotion<BoxSet<1>>*>(accel.get());
  ASSERT_TRUE(bvh && bvh->trees());
  BVHMotionNode root = bvh->trees()[0].nodes[0];
  int far_lanes = 0;
  for (uint32_t lane = 0; lane < 4; ++lane) {
    if (BVHMotionNode::Row(root, kMinX, 1, lane) < 9) continue;
    ++far_lanes;
    for (uint32_t axis = 0; axis < 3; ++axis) {
      const float extent =
          BVHMotionNode::Row(root, 2 * axis + 1, 1, lane) - BVHMotionNode::Row(root, 2 * axis, 1, lane);
      EXPECT_GT(extent, 0.8f) << "lane " << lane << ", axis " << axis;
    }
  }
  EXPECT_EQ(far_lanes, 2);
}

// The leaf lanes of a finished tree.
template <class Tree>
uint32_t LeafLanes(const Tree& tree) {
  uint32_t leaves = 0;
  for (uint32_t i = 0; i < tree.node_count; ++i)
    for (int lane = 0; lane < 4; ++lane)
      leaves += tree.nodes[i].count[lane] != 0 && tree.nodes[i].count[lane] != kEmptyCount;
  return leaves;
}

// A grid of 20,000 small boxes, as the triangles of a mesh, and the same grid beside one box
// from -1e30 to 1e30: the far box's half area overflows a float, and a split cost worked out
// in float would be a NaN for every candidate, leaving the whole set one leaf. The far box
// takes a lane of its own and the grid keeps about the tree it has alone.
TEST(Bvh, AFarBoxLeavesTheRestTheirTree) {
  for (const uint32_t keys : {1u, 2u}) {
    SCOPED_TRACE(keys == 1 ? "static" : "two keys");
    uint32_t leaves[2] = {};
    for (const bool far : {false, true}) {
      BoxSet<1> set;
      set.keys_boxes.assign(keys, {});
      for (uint32_t k = 0; k < keys; ++k) {
        for (int j = 0; j < 100; ++j)
          for (int i = 0; i < 200; ++i)
            set.keys_boxes[k].push_back(
                {{i * 0.01f, j * 0.01f, 0}, {i * 0.01f + 0.01f, j * 0.01f + 0.01f, 0.001f}});
        if (far) set.keys_boxes[k].push_back({{-1e30f, 0, 0}, {1e30f, 1, 0.001f}});
      }
      set.times = keys == 1 ? std::vector<float>{0} : std::vector<float>{0, 1};
      std::unique_ptr<Accel> accel(CreateAccel(&set));
      HitPool pool;
      EXPECT_TRUE(Trace<1>(accel.get(), MakeRay({0.505f, 0.505f, 1}, {0, 0, -1}), pool).hit);
      if (keys == 1) {
        const auto* bvh = dynamic_cast<BVH<BoxSet<1>>*>(accel.get());
        ASSERT_TRUE(bvh && bvh->trees());
        leaves[far] = LeafLanes(bvh->trees()[0]);
      } else {
        const auto* bvh = dynamic_cast<BVHMotion<BoxSet<1>>*>(accel.get());
        ASSERT_TRUE(bvh && bvh->trees());
        leaves[far] = LeafLanes(bvh->trees()[0]);
      }
    }
    EXPECT_GT(leaves[false], 5000u);
    EXPECT_GE(leaves[true], leaves[false] * 9 / 10);
    EXPECT_LE(leaves[true], leaves[false] + 8);
  }
}

}  // namespace
}  // namespace kivrel::testing
