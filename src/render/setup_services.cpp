#include "render/setup_services.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "aov/aov_storage.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/scheduler.h"
#include "core/work_scheduler.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "lights/quad_light.h"
#include "render/image_patterns.h"
#include "sampling/dither.h"
#include "sampling/sampling_manager.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/light_record.h"
#include "trace/light_tree.h"
#include "trace/messages.h"
#include "trace/texture_system.h"

namespace kivrel {

MessageBank* CreateMessageBank(MemPool* pool) { return MessageBankCreate(pool); }

namespace {

// The seeds of the two image-plane patterns.
constexpr uint32_t kImagePatternSeed = 79;
constexpr uint32_t kLensPatternSeed = 35;

SamplePatternHolder* MakeHolder(uint32_t seed, int n, uint32_t aa_seed) {
  void* block = KiMalloc_func(sizeof(SamplePatternHolder), nullptr, 0, nullptr);
  if (!block) return nullptr;
  auto* holder = new (block) SamplePatternHolder;
  holder->points = BuildSamplePattern2D(seed, n, int(PatternCode::kMultiJittered), aa_seed);
  return holder;
}

void FreeHolder(SamplePatternHolder* holder) {
  if (!holder) return;
  holder->~SamplePatternHolder();
  KiFree_func(holder);
}

}  // namespace

void MakeImagePatterns(RenderContext* context) {
  FreeImagePatterns(context);
  const auto aa_seed = uint32_t(g_options ? g_options->AA_seed : 1);
  context->image_pattern = MakeHolder(kImagePatternSeed, context->aa_per_axis, aa_seed);
  context->lens_pattern = MakeHolder(kLensPatternSeed, context->aa_per_axis, aa_seed);
}

void FreeImagePatterns(RenderContext* context) {
  FreeHolder(context->image_pattern);
  FreeHolder(context->lens_pattern);
  context->image_pattern = nullptr;
  context->lens_pattern = nullptr;
}

// The table of count 1 first: the last build sets the pixel divisor of the render.
void BuildStratumTables(int32_t aa_samples) {
  BuildSamplePermutationTables(1);
  BuildSamplePermutationTables(aa_samples);
}
void FreeStratumTables() { FreeSamplePermutationTables(); }

SamplingManager* CreateSamplingManager(const OptionsData& options, int32_t aa_samples) {
  return new (std::nothrow) SamplingManager(RenderSamplingSettings(options, aa_samples));
}
void DestroySamplingManager(SamplingManager* manager) { delete manager; }

void ReleaseSamplingState(RenderContext* context) {
  for (ThreadShadingRecord& r : context->records) {
    DestroySamplingManager(r.sampling_manager);
    r.sampling_manager = nullptr;
  }
  FreeStratumTables();
}

void RegisterBuiltinAOVs(RenderContext* context) {
  if (context->aov_registry) RegisterBuiltinAOVEntries(context->aov_registry);
}

namespace {

// A quad light's reach depends on the energy of its colour map, which it builds before the
// render on the scheduler's threads; every other light's box comes with its update.
bool NeedsInfluenceTask(const KtNode* light) {
  const LightData* data = LightDataOf(light);
  return data && data->light_kind == kLightQuad && light->getNodeEntry()->builtin;
}

void LightInfluenceTask(void* light, uint32_t slot, uint32_t) {
  QuadLightSetupJob(static_cast<KtNode*>(light), uint8_t(slot));
}

}  // namespace

void SubmitLightInfluenceTasks(Universe* universe) {
  std::vector<KtNode*> lights;
  {
    std::lock_guard<SpinLock> hold(universe->lights_lock);
    lights = universe->lights;
  }
  WorkScheduler& scheduler = TheScheduler();
  for (KtNode* light : lights) {
    if (!NeedsInfluenceTask(light) || scheduler.submit(LightInfluenceTask, light)) continue;
    // A task the queue cannot take runs here, once the submitted ones are done, so that no
    // two builds share a thread index.
    scheduler.waitAll();
    LightInfluenceTask(light, 0, 0);
  }
}
// A light that has not made its record reaches everywhere.
bool LightHasFiniteReach(const KtNode* light) {
  const LightData* data = LightDataOf(light);
  return data && data->influence_box.max.x < kInfiniteReach;
}
void BuildLightTree(Universe* universe, uint32_t nlights) {
  FreeLightTree(universe);
  std::vector<KtNode*> lights;
  {
    std::lock_guard<SpinLock> hold(universe->lights_lock);
    lights = universe->lights;
  }
  auto tree = std::make_unique<LightTree>();
  tree->light_count = int32_t(nlights);
  // The partitions of every level come from one pool, given back level by level.
  std::unique_ptr<MemPool, void (*)(MemPool*)> scratch(
      MemPoolCreate(std::max<uint64_t>(1024, 8 * uint64_t(nlights))), MemPoolDestroy);
  KtBBox box;
  tree->root = BuildLightTree(*tree, lights.data(), int32_t(lights.size()), scratch.get(), 0, &box);
  universe->light_tree = tree.release();
  universe->light_tree_stale.store(false, std::memory_order_release);
}

void FreeLightTree(Universe* universe) {
  delete static_cast<LightTree*>(universe->light_tree);
  universe->light_tree = nullptr;
}

void ApplyTextureSettings(const OptionsData& options, int32_t max_open_files) {
  ApplyTextureCacheSettings(options, max_open_files);
}

namespace {
std::atomic<StatisticsReport> g_statistics_report{nullptr};
}  // namespace

void SetStatisticsReport(StatisticsReport report) {
  g_statistics_report.store(report, std::memory_order_release);
}

void PrintStatisticsReport() {
  if (const StatisticsReport report = g_statistics_report.load(std::memory_order_acquire)) report();
}

}  // namespace kivrel
