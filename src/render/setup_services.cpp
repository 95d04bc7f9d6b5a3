#include "render/setup_services.h"

#include <atomic>
#include <new>

#include "aov/aov_storage.h"
#include "context/render_context.h"
#include "core/work_scheduler.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "render/image_patterns.h"
#include "sampling/dither.h"
#include "sampling/sampling_manager.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/light_record.h"
#include "trace/messages.h"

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
  const SamplingSettings settings{uint32_t(options.AA_seed), aa_samples > 0 ? aa_samples : 1,
                                  options.sample_pattern};
  return new (std::nothrow) SamplingManager(settings);
}
void DestroySamplingManager(SamplingManager* manager) { delete manager; }

void RegisterBuiltinAOVs(RenderContext* context) {
  if (context->aov_registry) RegisterBuiltinAOVEntries(context->aov_registry);
}

// Seam: influence boxes come with the lights (one task per light whose kind asks for it).
void SubmitLightInfluenceTasks(Universe*) {}
// A light that has not made its record reaches everywhere.
bool LightHasFiniteReach(const KtNode* light) {
  const LightData* data = LightDataOf(light);
  return data && data->influence_box.max.x < kInfiniteReach;
}
// Seam: the tree comes with the lights.
void BuildLightTree(Universe* universe, uint32_t) { FreeLightTree(universe); }
void FreeLightTree(Universe* universe) { universe->light_tree = nullptr; }

// Seam: the texture system comes with texture access. It sets "max_open_files", then
// "searchpath" (environment names expanded), "max_memory_MB", "automip", "autotile",
// "autoscanline" 1, "accept_untiled", "accept_unmipped", "failure_retries" and "gray_to_rgb" 1,
// and clears the per-thread handles.
void ApplyTextureSettings(const OptionsData&, int32_t) {}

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
