// The render run: the output statements become the output registry, and every camera they
// name gets a pass: its drivers opened, its buckets ordered and rendered by one worker per
// thread, its drivers closed. The run itself stays on the calling thread; the workers touch
// only what the bucket queue and their own records hand them.
#include "render/render_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "aov/aov_storage.h"
#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/crash.h"
#include "core/mem_pool.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/scheduler.h"
#include "core/stats.h"
#include "core/strings.h"
#include "core/time_string.h"
#include "core/work_scheduler.h"
#include "drivers/driver_record.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "render/render_setup.h"
#include "render/setup_services.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "trace/camera_record.h"

namespace kivrel {
namespace {

constexpr int32_t kPassState = 6;

enum RenderStage : int { kStageQueueReady = 0, kStagePassDone = 1 };

uint64_t Since(uint64_t start) {
  const uint64_t now = WallClockMicros();
  return now > start ? now - start : 0;
}

ThreadStats* SharedStats() { return TheRuntime().thread_stats[kSharedStatsBlock]; }

void AddSharedTime(uint64_t ThreadStats::*field, uint64_t start) {
  if (ThreadStats* shared = SharedStats()) StatAdd(shared, shared->*field, Since(start));
}

int32_t AbortFlag(const RenderContext* context) {
  return context->run ? context->run->abort_flag.load(std::memory_order_acquire) : 0;
}

void WarnAborted(const char* what) {
  if (TakeAbortMessage()) WarnStopped(what);
}

KtOutputIterator DriverOutputs(OutputRegistry* registry, const std::vector<uint32_t>& list) {
  return KtOutputIterator{registry, nullptr, &list, -1};
}

// A driver takes part in an append render when its type declares a BOOL "append" that is on.
bool AppendsToFile(const KtNode* driver) {
  const KtParamEntry* p = NodeFindParam(driver, ks::append);
  return p && p->type == KI_TYPE_BOOLEAN && KiNodeGetBool(driver, "append");
}

// Appending to some files while others are written anew would leave a mix of two renders.
bool AppendCheckPasses(const OutputRegistry& registry) {
  int64_t appending = 0, fileless = 0;
  for (const auto& entry : registry.drivers) {
    appending += AppendsToFile(entry.first);
    fileless += !IsFileDriver(entry.first);
  }
  if (appending == 0 || appending + fileless == int64_t(registry.drivers.size())) return true;
  KiMsgError("[driver] append renders require all drivers to be in append mode, but some are not");
  return false;
}

void OpenDrivers(RenderContext* context, OutputRegistry* registry) {
  const uint64_t start = WallClockMicros();
  const KtBBox2 display{0, 0, context->xres - 1, context->yres - 1};
  const KtBBox2 data{context->region_min_x, context->region_min_y, context->region_max_x,
                     context->region_max_y};
  for (const auto& [driver, list] : registry->drivers) {
    const KtDriverMethods* methods = DriverMethodsOf(driver);
    if (!methods || !methods->open) continue;
    KtOutputIterator outputs = DriverOutputs(registry, list);
    const ImageLibraryCall inside;  // a file driver's work is the image library's
    methods->open(driver, &outputs, display, data, context->bucket_size);
  }
  AddSharedTime(&ThreadStats::driver_init_close_time, start);
}

void CloseDrivers(OutputRegistry* registry) {
  const uint64_t start = WallClockMicros();
  for (const auto& [driver, list] : registry->drivers) {
    const KtDriverMethods* methods = DriverMethodsOf(driver);
    if (list.empty() || !methods || !methods->close) continue;
    KtOutputIterator outputs = DriverOutputs(registry, list);
    const ImageLibraryCall inside;
    methods->close(driver, &outputs);
  }
  AddSharedTime(&ThreadStats::driver_init_close_time, start);
}

// The screen window, the sample footprint and the clip distances that the pixel loop reads
// for every sample of the pass.
void SetPassValues(RenderContext* c, const KtNode* camera) {
  const OptionsData& o = *g_options;
  CameraRecord* record = CameraRecordOf(camera);
  c->camera_record = record;
  if (record && record->matrices && record->key_count > 0)
    std::memcpy(c->camera_matrix, record->matrices[0], sizeof(KtMatrix));
  c->pixel_to_screen_x = 2 * c->inv_xres;
  c->pixel_to_screen_y = 2 * c->inv_yres;
  // A camera without a record renders nothing; its pass keeps the default window and clips.
  const KtPoint2 lo = record ? record->screen_window_min : KtPoint2{-1, -1};
  const KtPoint2 hi = record ? record->screen_window_max : KtPoint2{1, 1};
  c->screen_center_x = (lo.x + hi.x) / 2, c->screen_center_y = (lo.y + hi.y) / 2;
  c->screen_half_width = (hi.x - lo.x) / 2, c->screen_half_height = (hi.y - lo.y) / 2;
  c->frame_aspect = c->pixel_aspect * o.aspect_ratio;
  const float f = c->aa_samples < 0 ? std::ldexp(1.0f, -c->aa_samples)
                                    : 1 / std::min(float(c->aa_samples), o.texture_max_sharpen);
  c->sample_footprint_x = c->screen_half_width * c->pixel_to_screen_x * f;
  c->sample_footprint_y = c->pixel_to_screen_y * c->screen_half_height * c->frame_aspect * f;
  c->pass_aa_samples = c->aa_samples;
  c->near_clip = record ? record->near_clip : 0.0001f;
  c->far_clip = record ? record->far_clip : 1e30f;
}

// One worker's bucket with the buffers it fills; built before the workers start.
struct WorkerBucket {
  Bucket bucket;
  AOVSampleBuffer samples;
  FilteredOutputSet outputs;
  BucketRenderState state;
  bool samples_made = false, outputs_made = false;

  ~WorkerBucket() {
    if (samples_made) DestroyAOVSampleBuffer(&samples);
    if (outputs_made) DestroyFilteredOutputSet(&outputs);
  }
};

int32_t SamplesPerPixel(const RenderContext& c) {
  return c.aa_samples > 0 && c.aa_per_axis > 1 ? c.aa_per_axis * c.aa_per_axis : 1;
}

std::atomic<uint64_t> g_sample_buffer_budget{kSampleBufferBudget};

bool HasRawOutput(const OutputRegistry& registry) {
  for (const OutputRecord& o : registry.outputs)
    if (o.raw) return true;
  return false;
}

// The tile side that bounds a worker's samples. A raw driver reads the samples of its whole
// bucket, and a progressive pass keeps one sample per cell, so both keep whole buckets.
int32_t TileSizeOf(const RenderContext& c, const OutputRegistry& registry) {
  if (c.aa_samples < 0 || HasRawOutput(registry)) return c.bucket_size;
  const AOVLayout& layout = registry.layout;
  const uint64_t per_sample =
      layout.record_size + layout.slots.size() + (layout.stored_row_count ? sizeof(void*) : 0);
  const uint64_t per_pixel = per_sample * uint64_t(SamplesPerPixel(c));
  return SampleTileSize(c.bucket_size, registry.filter_reach, per_pixel, SampleBufferBudget());
}

// The most pixels that one tile with its margin covers: no bucket is larger than the region.
uint64_t PaddedTilePixels(const RenderContext& c, int32_t tile, int32_t reach) {
  const uint64_t margin = 2 * uint64_t(std::max(reach, 0));
  const uint64_t w = uint64_t(std::min(tile, std::max(c.region_width, 1))) + margin;
  const uint64_t h = uint64_t(std::min(tile, std::max(c.region_height, 1))) + margin;
  return w * h;
}

// False when a buffer could not be allocated (its maker has said so).
bool MakeWorkerBucket(RenderContext* c, int32_t t, WorkerBucket* w) {
  const OutputRegistry& registry = *c->output_registry;
  const uint64_t own = uint64_t(c->bucket_size) * uint64_t(c->bucket_size);
  if (own > UINT32_MAX) return false;
  const int32_t shift = c->aa_samples < 0 ? -c->aa_samples : 0;
  w->bucket.tile_size = TileSizeOf(*c, registry);
  const uint64_t pixels = PaddedTilePixels(*c, w->bucket.tile_size, registry.filter_reach);
  w->samples_made = InitAOVSampleBuffer(&w->samples, registry.layout, pixels, SamplesPerPixel(*c), shift);
  w->outputs_made = InitFilteredOutputSet(&w->outputs, registry, uint32_t(own));
  if (!w->samples_made || !w->outputs_made) return false;
  w->bucket.samples = &w->samples;
  w->bucket.outputs = &w->outputs;
  w->bucket.render_state = &w->state;
  w->state.bucket = &w->bucket;
  w->state.context = c;
  if (ThreadStats* stats = c->records[t].stats) {
    StatMax(stats, stats->aov_sample_memory, AOVSampleBufferMemory(w->samples));
    StatMax(stats, stats->output_buffer_memory, FilteredOutputSetMemory(w->outputs));
  }
  return true;
}

void SayTiles(const RenderContext& c, int32_t tile) {
  if (tile <= 0 || tile >= c.bucket_size) return;
  KiMsgInfo("keeping the samples of each bucket in tiles of %dx%d pixels (%d samples per pixel)", tile, tile,
            SamplesPerPixel(c));
}

void RunWorker(void* argument, uint32_t slot, uint32_t) {
  auto* context = static_cast<RenderContext*>(argument);
  // A pool that kept more workers than the pass asked for leaves the extra ones idle.
  if (slot >= uint32_t(kMaxWorkers) || !context->bucket_queue->workers[slot].bucket) return;
  BucketWorker(context, int32_t(slot));
}

// The host reads the corners as pairs of ints.
static_assert(sizeof(BucketCorner) == 2 * sizeof(int) && alignof(BucketCorner) == alignof(int));

void CallStage(RenderContext* c, const BucketQueue& queue, int stage) {
  if (KtRenderCallback callback = CurrentRenderCallback(c))
    callback(stage, -1, int(queue.corners.size()), reinterpret_cast<const int*>(queue.corners.data()),
             nullptr);
}

// The queue and the buckets of a pass live exactly as long as the workers run.
class PassWorkers {
 public:
  PassWorkers(RenderContext* c, int32_t threads) : context_(c), threads_(threads) {}
  ~PassWorkers() { context_->bucket_queue = nullptr; }

  // False after an allocation error or a stop; no worker is started then. A scene's samples
  // and footprint may make each worker's buffers gigabytes, which take seconds to clear: a stop
  // is looked for before each.
  bool prepare(const KtNode* camera) {
    queue_ = std::make_unique<BucketQueue>();
    BuildBucketQueue(queue_.get(), context_);
    CallStage(context_, *queue_, kStageQueueReady);
    buckets_.resize(size_t(threads_));
    for (int32_t t = 0; t < threads_; ++t) {
      if (RenderStopping()) return false;
      buckets_[size_t(t)] = std::make_unique<WorkerBucket>();
      if (!MakeWorkerBucket(context_, t, buckets_[size_t(t)].get())) return false;
      queue_->workers[t].bucket = &buckets_[size_t(t)]->bucket;
    }
    context_->bucket_queue = queue_.get();
    SetPassValues(context_, camera);
    SayTiles(*context_, buckets_.empty() ? 0 : buckets_[0]->bucket.tile_size);
    return true;
  }

  // False when the scheduler took no worker at all.
  bool run() {
    WorkScheduler& scheduler = TheScheduler();
    int32_t submitted = 0;
    for (; submitted < threads_; ++submitted)
      if (!scheduler.submit(RunWorker, context_)) break;
    scheduler.waitAll();
    CallStage(context_, *queue_, kStagePassDone);
    return submitted > 0;
  }

 private:
  RenderContext* context_;
  int32_t threads_;
  std::unique_ptr<BucketQueue> queue_;
  std::vector<std::unique_ptr<WorkerBucket>> buckets_;
};

// A pass that cannot render must not end as a finished render.
void FailPass(const char* reason) {
  KiMsgError("[render] %s", reason);
  RequestRenderStop(StopRequest::kAbort, StopCause::kFailure);
}

void PrintWorkersDone(const RenderContext* c, uint64_t bucket_time) {
  // With no pixel counted there is no share of skipped ones to show.
  const int32_t skipped =
      c->pixels_done == 0 ? 0 : int32_t(float(c->pixels_skipped) * 100 / float(c->pixels_done));
  TimeString text;
  const char* time = text.format(bucket_time, TimeString::kPadNone, 2);
  if (skipped >= 1)
    KiMsgInfo("bucket workers done in %s (%d%% of buckets skipped)", time, skipped);
  else
    KiMsgInfo("bucket workers done in %s", time);
}

// The buckets of one pass, from the start line to the done line; bucket_time accumulates the
// render's time in workers over its passes.
void RenderBuckets(RenderContext* c, const KtNode* camera, uint64_t* bucket_time) {
  const int32_t threads = std::clamp(g_options->threads, 1, kMaxWorkers);
  KiMsgInfo("starting %d bucket workers of size %dx%d ...", threads, c->bucket_size, c->bucket_size);
  KiMsgTab(1);
  const uint64_t start = WallClockMicros();
  c->pixels_done = c->pixels_skipped = 0;
  StartPassProgress(c);
  try {
    PassWorkers workers(c, threads);
    if (!workers.prepare(camera)) {
      if (!RenderStopping()) FailPass("cannot allocate the buffers of the bucket workers");
    } else if (!workers.run())
      FailPass("cannot start the bucket workers");
  } catch (const std::bad_alloc&) {
    FailPass("cannot allocate the buckets of the render");
  }
  const uint64_t elapsed = Since(start);
  *bucket_time += elapsed;
  if (ThreadStats* shared = SharedStats()) StatAdd(shared, shared->bucket_time, elapsed);
  if (AbortFlag(c) != 0) WarnAborted("render terminating early");
  KiMsgTab(-1);
  PrintWorkersDone(c, *bucket_time);
}

void RenderPass(RenderContext* c, KtNode* camera, uint64_t* bucket_time) {
  OutputRegistry* registry = c->output_registry;
  PrepareCameraPass(registry, camera);
  // With the check failed and the render stopping, nothing is opened, so nothing is closed.
  const bool unopened = !registry->drivers.empty() && !AppendCheckPasses(*registry) && AbortFlag(c) != 0;
  if (!unopened) OpenDrivers(c, registry);
  if (AbortFlag(c) != 0)
    WarnAborted("failed to launch bucket workers");
  else
    RenderBuckets(c, camera, bucket_time);
  if (!unopened) CloseDrivers(registry);
}

// The records' pools have reached their largest size of the render by now.
void NotePoolPeaks(RenderContext* c) {
  for (ThreadShadingRecord& r : c->records) {
    if (!r.stats) continue;
    uint64_t bytes = 0;
    for (const MemPool* pool : {r.shading_pool, r.sample_pool, r.pixel_pool})
      if (pool) bytes += pool->total_bytes;
    r.stats->mempool_memory = std::max(r.stats->mempool_memory, bytes);
  }
}

void FinishRun(RenderContext* c, KtNode* saved_camera) {
  SetOptionsCamera(g_options, saved_camera);
  if (OutputRegistry* registry = c->output_registry) {
    registry->outputs.clear();
    registry->layout.slots.clear();
    registry->drivers.clear();
    registry->builtin = {};
  }
  KiMsgTab(-1);
  KiMsgInfo("render done");
  DestroyOutputRegistry(c);
  NotePoolPeaks(c);
}

}  // namespace

uint64_t SampleBufferBudget() { return g_sample_buffer_budget.load(std::memory_order_relaxed); }
void SetSampleBufferBudget(uint64_t bytes) { g_sample_buffer_budget.store(bytes, std::memory_order_relaxed); }

int32_t SampleTileSize(int32_t bucket_size, int32_t reach, uint64_t sample_bytes, uint64_t budget) {
  const uint64_t margin = 2 * uint64_t(std::max(reach, 0));
  const auto fits = [&](uint64_t side) {
    const uint64_t padded = side + margin;
    return sample_bytes == 0 || padded * padded <= budget / sample_bytes;
  };
  if (bucket_size < 1 || fits(uint64_t(bucket_size))) return std::max(bucket_size, 1);
  auto side = uint64_t(std::sqrt(double(budget / sample_bytes)));
  side = side > margin ? side - margin : 1;
  while (side > 1 && !fits(side)) --side;
  while (side + 1 < uint64_t(bucket_size) && fits(side + 1)) ++side;
  return int32_t(std::max<uint64_t>(side, 1));
}

int32_t RenderRun(RenderContext* context) {
  KtNode* saved_camera = g_options->camera;
  try {
    if (const int32_t result = ParseOutputStatements(context)) {
      KiMsgTab(-1);  // the settings summary's step, which "render done" would have closed
      return result;
    }
    context->run->state.store(kPassState, std::memory_order_release);
    const std::vector<KtNode*> cameras = context->output_registry->cameras;
    uint64_t bucket_time = 0;
    const size_t passes = std::max<size_t>(cameras.size(), 1);
    for (size_t p = 0; p < passes; ++p) {
      if (!cameras.empty()) SetOptionsCamera(g_options, cameras[p]);
      RenderPass(context, g_options->camera, &bucket_time);
    }
  } catch (...) {
    // Setup reports the failure; the registry and the options' camera must not outlive it.
    SetOptionsCamera(g_options, saved_camera);
    DestroyOutputRegistry(context);
    KiMsgTab(-1);
    throw;
  }
  FinishRun(context, saved_camera);
  return 0;
}

}  // namespace kivrel
