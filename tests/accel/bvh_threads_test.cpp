// Many threads reaching an unbuilt hierarchy at once: one build, shared by all of them, the
// same tree and primitive order as one thread builds, and every ray's answer right.
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "accel/create_accel.h"
#include "box_set.h"
#include "core/mem_pool.h"
#include "core/runtime.h"

namespace kivrel::testing {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Compares the raw bytes of each node field, so even 0 against -0 counts as a difference. Going
// field by field keeps any padding between the fields out of the comparison.
template <int Keys>
void ExpectSameTrees(const BvhTree<Keys>* a, const BvhTree<Keys>* b, uint32_t count) {
  for (uint32_t s = 0; s < count; ++s) {
    // Checked before the node loop, which indexes both trees by the count of the first.
    ASSERT_EQ(a[s].node_count, b[s].node_count) << "tree " << s;
    for (uint32_t i = 0; i < a[s].node_count; ++i) {
      const BvhNode<Keys>&x = a[s].nodes[i], &y = b[s].nodes[i];
      ASSERT_EQ(0, std::memcmp(x.bounds, y.bounds, sizeof x.bounds)) << "node " << i;
      ASSERT_EQ(0, std::memcmp(x.child, y.child, sizeof x.child)) << "node " << i;
      ASSERT_EQ(0, std::memcmp(x.count, y.count, sizeof x.count)) << "node " << i;
      ASSERT_EQ(0, std::memcmp(x.order, y.order, sizeof x.order)) << "node " << i;
    }
  }
}

struct Answer {
  bool hit;
  float t;
};

// Each call makes a pool of its own, so threads calling this at once have only the accelerator and
// the read-only rays in common.
template <uint32_t N>
std::vector<Answer> TraceAll(Accel* accel, const std::vector<IsectRay>& rays) {
  MemPool* pool = MemPoolCreate(1 << 14);
  std::vector<Answer> out;
  for (const IsectRay& ray : rays) {
    // The mark is popped after every ray, so one small pool serves any number of them. The answer
    // has to be copied out before the pop, which gives up the list's memory.
    MemPoolPushMark(pool);
    HitList* list = HitListCreate(pool, 1, kInf, false);
    ObjectRef obj;
    accel->intersect(&obj, &ray, list);
    // A miss gets distance 0, which lets callers compare t without looking at hit first.
    out.push_back({list->count != 0, list->count ? list->entries()[0].t : 0});
    MemPoolPopMark(pool);
  }
  MemPoolDestroy(pool);
  return out;
}

// Keys picks the tree type and keys is the number of keys in the set. They differ for <4, 2> with
// 3 keys, where two-key trees each cover one key interval.
template <uint32_t N, int Keys>
void ExpectSharedBuildMatchesSerial(uint32_t n, uint32_t keys) {
  SCOPED_TRACE(::testing::Message() << "packet " << N << ", " << n << " prims, " << keys << " keys");
  BoxSet<N> alone, shared;
  // The same seed gives both sets the same boxes, so any difference found later comes from the
  // build.
  FillRandom(alone, n, keys, 21);
  FillRandom(shared, n, keys, 21);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0, 1), s(-1, 1);
  std::vector<IsectRay> rays;
  for (int r = 0; r < 64; ++r)
    rays.push_back(MakeRay({2 * u(rng) - 0.5f, 2 * u(rng) - 0.5f, -0.5f}, {s(rng), s(rng), 1}, u(rng)));

  std::unique_ptr<Accel> one(CreateAccel(&alone));
  const std::vector<Answer> expected = TraceAll<N>(one.get(), rays);

  std::unique_ptr<Accel> many(CreateAccel(&shared));
  constexpr int kThreads = 16;
  // Holds every thread until all 16 exist; otherwise the first could finish the build before the
  // last one starts.
  std::barrier start(kThreads);
  // Sized before the threads start: each writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::vector<Answer>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      answers[t] = TraceAll<N>(many.get(), rays);
    });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(shared.commits, 1);
  for (int t = 0; t < kThreads; ++t)
    for (size_t r = 0; r < rays.size(); ++r) {
      ASSERT_EQ(answers[t][r].hit, expected[r].hit) << "thread " << t << " ray " << r;
      ASSERT_EQ(answers[t][r].t, expected[r].t) << "thread " << t << " ray " << r;
    }
  // Leaves name runs of this order, so equal nodes stand for equal primitives only if the orders
  // match too.
  EXPECT_EQ(shared.order, alone.order);
  auto* a = dynamic_cast<BvhAccel<BoxSet<N>, Keys>*>(one.get());
  auto* b = dynamic_cast<BvhAccel<BoxSet<N>, Keys>*>(many.get());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->treeCount(), b->treeCount());
  ExpectSameTrees<Keys>(a->trees(), b->trees(), a->treeCount());
}

TEST(BvhThreads, SharedBuildIsTheOneThreadBuild) {
  ExpectSharedBuildMatchesSerial<1, 1>(1023, 1);
  ExpectSharedBuildMatchesSerial<1, 1>(60000, 1);
  ExpectSharedBuildMatchesSerial<4, 1>(60000, 1);
  ExpectSharedBuildMatchesSerial<1, 2>(30000, 2);
  ExpectSharedBuildMatchesSerial<4, 2>(30000, 3);
}

// An abort while sixteen threads share a build, in the first tree's bounds pass or after the
// first of two trees is done: no ray gets a hit, and the next build is right.
TEST(BvhThreads, AbortedSharedBuildIsDropped) {
  RenderState render;
  RenderState* saved = TheRuntime().render;
  TheRuntime().render = &render;
  for (uint32_t abort_after : {10000u, 50000u}) {
    BoxSet<1> set, reference;
    FillRandom(set, 30000, 3, 8);
    FillRandom(reference, 30000, 3, 8);
    set.abort_flag = &render.abort_flag;
    set.abort_after = abort_after;
    std::unique_ptr<Accel> accel(CreateAccel(&set)), expected(CreateAccel(&reference));
    std::vector<IsectRay> rays;
    for (int r = 0; r < 32; ++r)
      rays.push_back(MakeRay({0.01f * r, 0.5f, -0.5f}, {0.01f, 0.02f, 1}, 0.03f * r));
    constexpr int kThreads = 16;
    std::barrier start(kThreads);
    std::vector<std::vector<Answer>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        answers[t] = TraceAll<1>(accel.get(), rays);
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(set.commits, 0);
    for (const auto& a : answers)
      for (const Answer& x : a) EXPECT_FALSE(x.hit);
    // Both steps are needed: the raised flag would stop the next build, and a set still holding
    // the pointer could raise it again.
    render.abort_flag.store(0);
    set.abort_flag = nullptr;
    // The reference is first traced here, with the flag cleared, so its lazy build runs
    // undisturbed.
    const std::vector<Answer> want = TraceAll<1>(expected.get(), rays), got = TraceAll<1>(accel.get(), rays);
    int hits = 0;
    for (size_t r = 0; r < rays.size(); ++r) {
      ASSERT_EQ(got[r].hit, want[r].hit);
      ASSERT_EQ(got[r].t, want[r].t);
      hits += want[r].hit;
    }
    // More than half of the 32 rays must hit, or the comparison could pass on misses alone.
    EXPECT_GT(hits, 16);
    EXPECT_EQ(set.commits, 1);
  }
  TheRuntime().render = saved;
}

}  // namespace
}  // namespace kivrel::testing
