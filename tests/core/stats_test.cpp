// Statistics blocks: reset values, the merge rule of each kind of field, the largest-meshes
// list, the memory categories and the depth clamp.
#include "core/stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/strings.h"

namespace kivrel {
namespace {

// Fills chosen fields of statistics blocks by hand, merges them into a fresh block and compares
// the outcome with sums, maxima and minima worked out beforehand. Blocks come from
// ThreadStats::create and go back through ThreadStats::destroy, which the smart pointer's deleter
// calls, so a failed assertion does not leak them. The last two tests use the process-wide blocks
// of the runtime instead, and the peak memory test resets these before and after its work.
struct Destroy {
  void operator()(ThreadStats* s) const { ThreadStats::destroy(s); }
};
using Block = std::unique_ptr<ThreadStats, Destroy>;
Block NewBlock() { return Block(ThreadStats::create()); }

// The largest uint32_t, so the first real figure compared with a minimum is lower and replaces it.
// For available_cores it stands for a count that is not known.
constexpr uint32_t kAllOnes = 0xffffffffu;

TEST(StatsTest, ResetSetsMinimaAndUnknownCoresToAllOnes) {
  Block a = NewBlock();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->point_cloud_min_points, kAllOnes);
  EXPECT_EQ(a->geometry[GeometryRecord::kPolymeshes].min_elements, kAllOnes);
  EXPECT_EQ(a->tessellation[TessRecord::kNurbs].min_triangles, kAllOnes);
  EXPECT_EQ(a->curves_objects.min_elements, kAllOnes);
  EXPECT_EQ(a->available_cores, kAllOnes);
  EXPECT_EQ(a->bvh_tests, 0u);

  // One figure of each sort is made dirty before the reset: a plain counter, a minimum, a nested
  // ray record, the category map and the mesh list. Only the thread count is expected to keep its
  // value.
  a->render_threads = 8;
  a->bvh_tests = 5;
  a->point_cloud_min_points = 3;
  a->rays_by_depth[7].types[RayCountRecord::kCamera].rays = 4;
  a->mem_categories.add(KtString("textures"), 10);
  a->largest_meshes.note(KtString("m"), 10, false);
  a->reset();
  EXPECT_EQ(a->render_threads, 8u) << "the thread count survives a reset";
  EXPECT_EQ(a->bvh_tests, 0u);
  EXPECT_EQ(a->point_cloud_min_points, kAllOnes);
  EXPECT_EQ(a->rays_by_depth[7].types[RayCountRecord::kCamera].rays, 0u);
  EXPECT_TRUE(a->mem_categories.map.empty());
  EXPECT_EQ(a->largest_meshes.entries[0].triangles, 0u);

  // Blocks that saw nothing keep their minima through a merge.
  Block total = NewBlock(), b = NewBlock();
  total->mergeFrom(*a);
  total->mergeFrom(*b);
  EXPECT_EQ(total->point_cloud_min_points, kAllOnes);
  EXPECT_EQ(total->geometry[GeometryRecord::kCurves].min_elements, kAllOnes);
}

TEST(StatsTest, MergeAppliesEachFieldsRule) {
  Block total = NewBlock(), a = NewBlock(), b = NewBlock();
  // The two sources hold different figures, so a sum, a maximum and a minimum cannot be mistaken
  // for one another: visits give 3 + 4 = 7, peak memory the larger 100, the point minimum the
  // smaller 5.
  a->bvh_visits = 3, b->bvh_visits = 4;
  a->peak_memory = 100, b->peak_memory = 70;
  a->point_cloud_min_points = 9, b->point_cloud_min_points = 5;
  a->point_cloud_max_points = 9, b->point_cloud_max_points = 5;
  // Set in the source only to show that the merge passes them by: the total keeps its reset
  // values, 0 and all ones.
  a->render_threads = 4, a->available_cores = 2;
  GeometryRecord& ga = a->geometry[GeometryRecord::kNurbs];
  GeometryRecord& gb = b->geometry[GeometryRecord::kNurbs];
  ga.objects = 1, ga.min_elements = 4, ga.max_elements = 4, ga.init_memory = 100, ga.memory_freed = 40;
  gb.objects = 2, gb.min_elements = 2, gb.max_elements = 8, gb.init_memory = 10, gb.memory_added = 5;
  a->tessellation[TessRecord::kSubdiv2].max_triangles = 50;
  b->tessellation[TessRecord::kSubdiv2].max_triangles = 60;

  RayTypeCounts& ra = a->rays_by_depth[2].types[RayCountRecord::kShadow];
  RayTypeCounts& rb = b->rays_by_depth[2].types[RayCountRecord::kShadow];
  ra.rays = 10, ra.hits = 4, ra.max_hits = 7, ra.march_segments = 1;
  rb.rays = 5, rb.hits = 1, rb.max_hits = 3, rb.march_segments = 2;
  // Only the second block has this figure, so the total must take 12 over its own 0.
  b->hair_cache_rays.types[RayCountRecord::kTotal].max_hits = 12;

  total->mergeFrom(*a);
  total->mergeFrom(*b);
  EXPECT_EQ(total->bvh_visits, 7u);
  EXPECT_EQ(total->peak_memory, 100u);
  EXPECT_EQ(total->point_cloud_min_points, 5u);
  EXPECT_EQ(total->point_cloud_max_points, 9u);
  EXPECT_EQ(total->render_threads, 0u) << "thread figures are read from the shared block, not merged";
  EXPECT_EQ(total->available_cores, kAllOnes);
  const GeometryRecord& g = total->geometry[GeometryRecord::kNurbs];
  EXPECT_EQ(g.objects, 3u);
  EXPECT_EQ(g.min_elements, 2u);
  EXPECT_EQ(g.max_elements, 8u);
  // Memory after preparation is the merged initial memory less what was freed plus what was added:
  // (100 + 10) - 40 + 5 = 75.
  EXPECT_EQ(g.memoryAfterPreparation(), 110u - 40u + 5u);
  EXPECT_EQ(total->tessellation[TessRecord::kSubdiv2].max_triangles, 60u);
  const RayTypeCounts& r = total->rays_by_depth[2].types[RayCountRecord::kShadow];
  EXPECT_EQ(r.rays, 15u);
  EXPECT_EQ(r.hits, 5u);
  EXPECT_EQ(r.max_hits, 7u);
  EXPECT_EQ(r.march_segments, 3u);
  EXPECT_EQ(total->hair_cache_rays.types[RayCountRecord::kTotal].max_hits, 12u);

  RayCountRecord into{}, from{};
  into.types[RayCountRecord::kUser].max_hits = 2;
  // The values are positional, so the 9 lands in max_hits, the third member. The merge takes the
  // larger of 2 and 9 there, while rays add up to 0 + 1.
  from.types[RayCountRecord::kUser] = {1, 1, 9, 1, 1, 1};
  RayCountRecord::merge(into, from);
  EXPECT_EQ(into.types[RayCountRecord::kUser].max_hits, 9u);
  EXPECT_EQ(into.types[RayCountRecord::kUser].rays, 1u);
}

TEST(StatsTest, MergeSettlesShaderTotalsFromTheirKinds) {
  Block total = NewBlock(), a = NewBlock();
  ShaderCallRecord& s = a->shader_calls_by_depth[1];
  s.kinds[ShaderCallRecord::kPrimary] = 5;
  s.kinds[ShaderCallRecord::kAutobump] = 2;
  s.total = 1000;  // stale: the merge counts the kinds
  a->hair_cache_shader_calls.kinds[ShaderCallRecord::kVolume] = 3;
  total->mergeFrom(*a);
  // Merging the same block twice doubles the kinds, 2 * (5 + 2) = 14. The source's own total also
  // changes, from 1000 to 7, so mergeFrom writes to the block it reads from.
  total->mergeFrom(*a);
  EXPECT_EQ(a->shader_calls_by_depth[1].total, 7u);
  EXPECT_EQ(total->shader_calls_by_depth[1].total, 14u);
  EXPECT_EQ(total->shader_calls_by_depth[1].kinds[ShaderCallRecord::kPrimary], 10u);
  EXPECT_EQ(total->hair_cache_shader_calls.total, 6u);
}

TEST(StatsTest, DeepRaysCountAtTheDeepestRecord) {
  EXPECT_EQ(StatsDepthIndex(0), 0);
  EXPECT_EQ(StatsDepthIndex(99), 99);
  EXPECT_EQ(StatsDepthIndex(100), 99);
  EXPECT_EQ(StatsDepthIndex(250), 99);
  EXPECT_EQ(StatsDepthIndex(-1), 0);
  Block a = NewBlock();
  // Depth 100 is one past the last record. The write has to land in record 99 rather than beyond
  // the array, for the rays and the shader calls alike.
  a->raysAtDepth(100).types[RayCountRecord::kDiffuse].rays += 1;
  a->shaderCallsAtDepth(100).kinds[ShaderCallRecord::kPrimary] += 1;
  EXPECT_EQ(a->rays_by_depth[99].types[RayCountRecord::kDiffuse].rays, 1u);
  EXPECT_EQ(a->shader_calls_by_depth[99].kinds[ShaderCallRecord::kPrimary], 1u);
}

// The (name, count) pairs of a list, largest first, without the empty tail.
std::vector<std::pair<std::string, uint32_t>> Listed(const LargestMeshes& list) {
  std::vector<std::pair<std::string, uint32_t>> out;
  // A count of 0 marks an unused entry, the state that reset leaves, so such entries are skipped.
  for (const auto& e : list.entries)
    if (e.triangles) out.emplace_back(e.name.c_str(), e.triangles);
  return out;
}

TEST(StatsTest, LargestMeshesKeepsTheFiveLargestOnce) {
  using List = std::vector<std::pair<std::string, uint32_t>>;
  LargestMeshes list;
  // Five entries fill the list exactly, so the next larger mesh has to push one out. At 35, f goes
  // between b and c, and e with 10 is lost.
  for (auto [name, n] : List{{"a", 50}, {"b", 40}, {"c", 30}, {"d", 20}, {"e", 10}})
    list.note(KtString(name.c_str()), n, false);
  list.note(KtString("f"), 35, true);  // the smallest falls off
  EXPECT_EQ(Listed(list), (List{{"a", 50}, {"b", 40}, {"f", 35}, {"c", 30}, {"d", 20}}));
  EXPECT_TRUE(list.entries[2].nurbs);
  list.note(KtString("g"), 5, false);   // smaller than all five: dropped
  list.note(KtString("h"), 40, false);  // equal counts keep their place ahead
  EXPECT_EQ(Listed(list), (List{{"a", 50}, {"b", 40}, {"h", 40}, {"f", 35}, {"c", 30}}));

  // The same mesh counted by two threads appears once in the merge.
  LargestMeshes other, total;
  other.note(KtString("b"), 40, false);
  other.note(KtString("z"), 45, false);
  // The list holds a, b, h, f and c. Adding b again with 40 changes nothing, z with 45 goes in
  // behind a, and c with 30 falls off the end.
  LargestMeshes::merge(total, list);
  LargestMeshes::merge(total, other);
  EXPECT_EQ(Listed(total), (List{{"a", 50}, {"z", 45}, {"b", 40}, {"h", 40}, {"f", 35}}));

  // A mesh listed lower with fewer triangles moves up rather than appear twice.
  total.note(KtString("f"), 60, true);
  EXPECT_EQ(Listed(total), (List{{"f", 60}, {"a", 50}, {"z", 45}, {"b", 40}, {"h", 40}}));
}

TEST(StatsTest, MemoryCategoriesMergeByKey) {
  Block total = NewBlock(), a = NewBlock(), b = NewBlock();
  a->mem_categories.add(KtString("cache"), 100);
  // Amounts are signed: 100 - 30 leaves 70 in this block, and the 5 from the other makes 75. A
  // category that has only releases, such as geo, stays negative instead of stopping at 0.
  a->mem_categories.add(KtString("cache"), -30);
  b->mem_categories.add(KtString("cache"), 5);
  b->mem_categories.add(KtString("geo"), -8);
  total->mergeFrom(*a);
  total->mergeFrom(*b);
  EXPECT_EQ(total->mem_categories.map.size(), 2u);
  EXPECT_EQ(total->mem_categories.get(KtString("cache")), 75);
  EXPECT_EQ(total->mem_categories.get(KtString("geo")), -8);
  // A key that was not added reads as 0, the same as one whose amounts cancel out.
  EXPECT_EQ(total->mem_categories.get(KtString("absent")), 0);
}

TEST(StatsTest, ThreadsThatAreNotWorkersShareTheLastBlock) {
  ThreadStats* shared = TheRuntime().thread_stats[kSharedStatsBlock];
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->shared);
  EXPECT_EQ(GetThreadStats(), shared);
  ThreadStats* other = nullptr;
  // The temporary thread is joined within the statement, so its write to other is complete before
  // the comparison reads it.
  std::thread([&] { other = GetThreadStats(); }).join();
  EXPECT_EQ(other, shared);
  // A worker slot's block, made when its first thread starts, is its own.
  for (int i = 0; i < kMaxWorkers; ++i) {
    const ThreadStats* block = TheRuntime().thread_stats[i];
    // A slot without a block is allowed, because worker blocks are made only when a worker starts.
    EXPECT_TRUE(!block || !block->shared);
  }
}

TEST(StatsTest, SharedPeakMemoryOnlyRises) {
  // The blocks belong to the whole process, so a peak left by an earlier test could otherwise hide
  // the 500 noted here.
  ResetAllThreadStats();
  NoteSharedPeakMemory(500);
  NoteSharedPeakMemory(200);
  EXPECT_EQ(TheRuntime().thread_stats[kSharedStatsBlock]->peak_memory, 500u);
  // The sum is a new block owned by the caller, hence the destroy below.
  ThreadStats* total = SumAllThreadStats();
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->peak_memory, 500u);
  ThreadStats::destroy(total);
  ResetAllThreadStats();
}

}  // namespace
}  // namespace kivrel
