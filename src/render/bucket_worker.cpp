// The work of one render thread in a camera pass: claim the next bucket, clip and pad it, let
// the drivers say whether they want it, render it together with any idle workers that join,
// filter every output over its samples and hand the results to the drivers. When the queue is
// empty a worker helps the buckets still being rendered.
#include "render/bucket_worker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "aov/output_registry.h"
#include "aov/sample_iterator.h"
#include "context/render_context.h"
#include "core/crash.h"
#include "core/crit_sec_lock.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/scheduler.h"
#include "core/spin_lock.h"
#include "core/stats.h"
#include "drivers/driver_record.h"
#include "filters/filter_record.h"
#include "ki/thread.h"
#include "render/pixel_loop.h"
#include "render/render_run.h"
#include "render/render_setup.h"
#include "scene/node.h"
#include "scene/options.h"
#include "trace/messages.h"

namespace kivrel {
namespace {

// ---- waiting and timing ------------------------------------------------------------------

// A wait on other workers: processor pauses first, then the processor is given away, since
// the bucket waited for may sit behind a driver call that blocks.
class Backoff {
 public:
  void wait() {
    if (spins_ < kSpins) {
      ++spins_;
      CpuPause();
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr int kSpins = 256;
  int spins_ = 0;
};

// Adds the time of its scope to a counter of the worker's statistics.
class ScopedTimer {
 public:
  ScopedTimer(ThreadStats* stats, uint64_t ThreadStats::*field)
      : stats_(stats), field_(field), start_(stats ? WallClockMicros() : 0) {}
  ~ScopedTimer() {
    if (stats_) StatAdd(stats_, stats_->*field_, WallClockMicros() - start_);
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  ThreadStats* stats_;
  uint64_t ThreadStats::*field_;
  uint64_t start_;
};

// ---- progress ----------------------------------------------------------------------------

// What the last progress line reported; shared by all workers, under the progress lock.
struct ProgressMark {
  int32_t percent = -5;
  uint64_t pixels = 0;
  uint64_t rays = 0;
};
ProgressMark g_progress;
// The counts with which the pass began, from which its first progress line counts; the
// statistics blocks keep counting over the session's renders and passes.
ProgressMark g_pass_start;

// Each worker's own pixel and ray counts as of its last bucket. The progress line reads these
// rather than the statistics blocks that the other workers are writing.
struct alignas(64) PublishedCounts {
  std::atomic<uint64_t> pixels{0};
  std::atomic<uint64_t> rays{0};
};
PublishedCounts g_counts[kMaxWorkers];

uint64_t RaysPerPixel(uint64_t pixels, uint64_t rays, const ProgressMark& last) {
  if (pixels == 0 || pixels <= last.pixels || rays < last.rays) return 0;
  return uint64_t(double(rays - last.rays) / double(pixels - last.pixels) + 0.5);
}

// ---- filtering ---------------------------------------------------------------------------

// One output of a filter group as the filtering of a bucket sees it.
struct FilterTarget {
  const AOVSlot* slot;
  uint8_t pixel_type;
  uint8_t* pixels;
  uint64_t element_size;
};

// Whether every filtered output of a driver has its pixels: a buffer whose allocation failed
// (the allocator has said so) would reach the driver as null, which a display driver reads as
// the announcement of a bucket.
bool HasPixels(const FilteredOutputSet& set, const std::vector<uint32_t>& list) {
  for (uint32_t o : list)
    if (o >= set.entries.size() || !set.entries[o].buffer) return false;
  return true;
}

// The first pixel of row j of an area of the bucket in an output's pixels, which hold the
// whole bucket row by row.
uint8_t* PixelOf(const FilterTarget& t, const Bucket& b, const BucketRect& area, int32_t j) {
  const uint64_t row = uint64_t(area.y - b.y + j), column = uint64_t(area.x - b.x);
  return t.pixels + (row * uint64_t(b.width) + column) * t.element_size;
}

// ---- tiles -------------------------------------------------------------------------------

// Tiles go row by row over the clipped bucket; the last of a row or column may be narrower.
BucketRect TileAt(const Bucket& b, int32_t x, int32_t y) {
  const int32_t side = b.tile_size > 0 ? b.tile_size : std::max(b.width, b.height);
  return {x, y, std::min(side, b.x + b.width - x), std::min(side, b.y + b.height - y)};
}

BucketRect FirstTile(const Bucket& b) { return TileAt(b, b.x, b.y); }

bool NextTile(const Bucket& b, const BucketRect& tile, BucketRect* next) {
  if (tile.x + tile.width < b.x + b.width) {
    *next = TileAt(b, tile.x + tile.width, tile.y);
    return true;
  }
  if (tile.y + tile.height < b.y + b.height) {
    *next = TileAt(b, b.x, tile.y + tile.height);
    return true;
  }
  return false;
}

}  // namespace

bool ClipBucketToRegion(BucketRect* b, const PixelRegion& r) {
  // In 64 bits: a bucket at the far edge of the region may reach past the largest int.
  auto clip = [](int32_t& at, int32_t& size, int32_t lo, int32_t hi) {
    const int64_t begin = std::max<int64_t>(at, lo), end = std::min(int64_t(at) + size, int64_t(hi) + 1);
    if (end <= begin) {
      size = 0;
      return;
    }
    at = int32_t(begin), size = int32_t(end - begin);
  };
  clip(b->x, b->width, r.min_x, r.max_x);
  clip(b->y, b->height, r.min_y, r.max_y);
  return b->width > 0 && b->height > 0;
}

void SetUpPixelSplit(BucketRenderState* st, const BucketRect& b, int32_t reach, int32_t aa_samples,
                     int32_t aa_per_axis) {
  st->next_pixel.store(0, std::memory_order_relaxed);
  st->area_x = b.x, st->area_y = b.y, st->area_width = b.width, st->area_height = b.height;
  st->x0 = b.x - reach;
  st->y0 = b.y - reach;
  st->x1 = b.x + b.width - 1 + reach;
  st->y1 = b.y + b.height - 1 + reach;
  int32_t s = 1;
  if (aa_samples < 0) {
    // The remainder takes the sign of m, so the bounds land on the absolute stride grid on
    // both sides of the image origin.
    s = 1 << std::min(-aa_samples, 15);
    int32_t m = st->x0 - s + 1;
    st->x0 = m - m % s;
    m = st->y0 - s + 1;
    st->y0 = m - m % s;
    m = st->x1 + s - 1;
    st->x1 = m - m % s;
    m = st->y1 + s - 1;
    st->y1 = m - m % s;
  }
  st->stride = s;
  st->columns = (s + st->x1 - st->x0) / s;
  st->pixel_count = ((s + st->y1 - st->y0) / s) * st->columns;
  st->samples_per_pixel = aa_samples > 0 && aa_per_axis > 1 ? aa_per_axis * aa_per_axis : 1;
}

namespace {

// One BucketWorker call: the worker's own bucket, its cursor and the pass settings that the
// pixel loop reads, which live as long as the call.
class Worker {
 public:
  Worker(RenderContext* context, int32_t worker)
      : context_(context),
        queue_(context->bucket_queue),
        registry_(context->output_registry),
        worker_(worker),
        own_(queue_->workers[worker].bucket),
        record_(&context->records[worker]),
        stats_(context->records[worker].stats) {
    threads_ = g_options ? std::clamp(g_options->threads, 1, kMaxWorkers) : 1;
  }

  void run();

 private:
  enum class Claim { kOwn, kJoin, kLeave };

  void runBuckets();

  // Memory that ran out stops the render too, before the work in flight spends what is left.
  bool aborted() const {
    return (context_->run && context_->run->abort_flag.load(std::memory_order_acquire) != 0) ||
           StopIfMemoryRanOut();
  }
  // As aborted, taking a stop signal caught since the last look: the long loops of a bucket
  // (its filtering over a wide footprint, say) end on it.
  bool stopping() const {
    HandlePendingStopSignal();
    return aborted();
  }
  int32_t bucketCount() const { return int32_t(queue_->corners.size()); }

  Claim claim(int32_t* index, Bucket** join);
  void own(int32_t index);
  void join(Bucket* b);
  void enter(Bucket* b);
  void exitBucket();
  void prepareTile(Bucket* b, const BucketRect& tile);
  void renderTiles(Bucket* b, BucketRect* tile);
  void renderAll(Bucket* b, BucketState after);
  void waitForJoiners(Bucket* b);
  void callback(int stage, int32_t index, int* corner);

  bool consultDrivers(const Bucket& b);
  void askDrivers(const Bucket& b, bool file_drivers, bool* asked, bool* wanted);
  void deliver(const Bucket& b);
  void deliverTo(KtNode* node, const std::vector<uint32_t>& list, const Bucket& b);
  void progress(const Bucket& b, bool skipped);
  void publishCounts();
  void notePeakBufferMemory();

  // The filtering of a bucket's outputs; false when a stop ended it, which leaves them
  // incomplete.
  bool filterOutputs(const Bucket& b, const BucketRect& area);
  bool filterGroup(const FilterGroup& g, const Bucket& b, const BucketRect& area);
  void copyProgressive(const FilterTarget& t, const Bucket& b, const BucketRect& area);
  bool filterEachPixel(KtNode* filter, const FilterTarget& t, const Bucket& b, const BucketRect& area,
                       KtAOVSampleIterator* it);
  bool accumulateEachPixel(const FilterRecord& f, const FilterTarget& t, const Bucket& b,
                           const BucketRect& area, KtAOVSampleIterator* it);
  bool sharedWalk(const FilterRecord& f, const Bucket& b, const BucketRect& area, KtAOVSampleIterator* it);
  const AOVSlot* positionSlot() const;

  RenderContext* context_;
  BucketQueue* queue_;
  OutputRegistry* registry_;
  int32_t worker_;
  Bucket* own_;
  ThreadShadingRecord* record_;
  ThreadStats* stats_;
  int32_t threads_ = 1;
  PixelLoopSettings settings_;
  AOVSampleCursor cursor_;
  std::vector<FilterTarget> targets_;  // reused from group to group
  std::vector<WeightedOutput> walk_outputs_;
};

void Worker::run() {
  // The rays this thread traces under its index count in its own block, known without asking
  // the thread which it is, while it works the buckets.
  const bool own_block = stats_ && CurrentWorkerIndex() == worker_ && GetThreadStats() == stats_;
  if (own_block) __atomic_store_n(&record_->worker_thread, pthread_self(), __ATOMIC_RELAXED);
  runBuckets();
  if (own_block) __atomic_store_n(&record_->worker_thread, pthread_t{}, __ATOMIC_RELAXED);
  if (stats_) StatMax(stats_, stats_->message_memory, kMessageBankBytes);
}

void Worker::runBuckets() {
  if (!aborted()) {
    BuildPixelLoopSettings(&settings_, context_);
    own_->render_state->settings = &settings_;
    publishCounts();
    for (;;) {
      // An interrupt signal caught since the last bucket stops the render here; the handler
      // itself could only note it.
      HandlePendingStopSignal();
      if (aborted()) break;
      int32_t index = 0;
      Bucket* other = nullptr;
      const Claim c = claim(&index, &other);
      if (c == Claim::kLeave) break;
      if (c == Claim::kOwn)
        own(index);
      else
        join(other);
      if (aborted()) break;
    }
  }
}

// The next bucket of the queue, else an open bucket of another worker. The counter is not
// touched once the queue is empty, so a long wait cannot run it past the corner list.
Worker::Claim Worker::claim(int32_t* index, Bucket** join) {
  const int32_t count = bucketCount();
  Backoff backoff;
  for (;;) {
    int32_t i = queue_->next.load(std::memory_order_relaxed);
    while (i < count)
      if (queue_->next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) {
        *index = i;
        return Claim::kOwn;
      }
    bool claimed = false;
    for (int32_t t = 0; t < threads_; ++t) {
      Bucket* b = queue_->workers[t].bucket;
      if (!b) continue;
      const int32_t state = b->state.load(std::memory_order_acquire);
      if (state == int32_t(BucketState::kRendering)) {
        *join = b;
        return Claim::kJoin;
      }
      claimed |= state == int32_t(BucketState::kClaimed);
    }
    if (!claimed || aborted()) return Claim::kLeave;
    backoff.wait();
  }
}

void Worker::callback(int stage, int32_t index, int* corner) {
  if (KtRenderCallback cb = CurrentRenderCallback(context_))
    cb(stage, index, bucketCount(), reinterpret_cast<const int*>(queue_->corners.data()), corner);
}

void Worker::own(int32_t index) {
  Bucket* b = own_;
  b->index = index;
  int corner[2] = {queue_->corners[size_t(index)].x, queue_->corners[size_t(index)].y};
  callback(2, index, corner);
  BucketRect rect = {corner[0], corner[1], context_->bucket_size, context_->bucket_size};
  const PixelRegion region = {context_->region_min_x, context_->region_min_y, context_->region_max_x,
                              context_->region_max_y};
  if (!ClipBucketToRegion(&rect, region)) return;
  b->x = rect.x;
  b->y = rect.y;
  b->width = rect.width;
  b->height = rect.height;

  BucketRect tile = FirstTile(*b);
  prepareTile(b, tile);
  b->state.store(int32_t(BucketState::kClaimed), std::memory_order_release);
  enter(b);
  if (!consultDrivers(*b)) {
    b->state.store(int32_t(BucketState::kIdle), std::memory_order_release);
    progress(*b, true);
  } else {
    renderTiles(b, &tile);
    if (!aborted()) {
      callback(3, b->index, nullptr);
      if (filterOutputs(*b, tile)) deliver(*b);
    }
    progress(*b, false);
  }
  exitBucket();
  b->occupants.fetch_sub(1, std::memory_order_release);
}

// Aims the pixel split and the sample buffer at one tile of the bucket with its margin.
void Worker::prepareTile(Bucket* b, const BucketRect& tile) {
  BucketRenderState* rs = b->render_state;
  SetUpPixelSplit(rs, tile, registry_ ? registry_->filter_reach : 0, context_->aa_samples,
                  context_->aa_per_axis);
  ResetAOVSampleBuffer(b->samples, rs->x0, rs->y0, rs->x1, rs->y1);
}

// Renders the tiles of the bucket one after another, each filtered into the bucket's outputs
// before the next one takes the sample buffer; the last is left in the buffer, unfiltered, as
// a bucket of one tile is. Between tiles the bucket stays claimed, so idle workers wait to
// join the next one instead of leaving.
void Worker::renderTiles(Bucket* b, BucketRect* tile) {
  for (;;) {
    BucketRect next;
    const bool last = !NextTile(*b, *tile, &next);
    renderAll(b, last ? BucketState::kIdle : BucketState::kClaimed);
    if (last) return;
    if (aborted() || !filterOutputs(*b, *tile)) {
      b->state.store(int32_t(BucketState::kIdle), std::memory_order_release);
      return;
    }
    *tile = next;
    prepareTile(b, *tile);
  }
}

// The owner renders until no pixel is left, closes the bucket and waits for the workers that
// joined it: their samples must be in the buffer before it is filtered, and their pixel loop
// reads this worker's settings. It waits also after an abort, when they drain at once.
void Worker::renderAll(Bucket* b, BucketState after) {
  b->state.store(int32_t(BucketState::kRendering), std::memory_order_release);
  while (RenderBucket(b->render_state, worker_)) {
  }
  b->state.store(int32_t(after), std::memory_order_seq_cst);
  waitForJoiners(b);
}

void Worker::waitForJoiners(Bucket* b) {
  Backoff backoff;
  while (b->occupants.load(std::memory_order_seq_cst) > 1) backoff.wait();
}

// A joiner counts itself in before it looks at the state again: either the owner then sees it
// and waits, or it sees the bucket closed and leaves without touching it (the owner may even
// have moved on to its next bucket). Both sides use sequentially consistent operations for it.
void Worker::join(Bucket* b) {
  b->occupants.fetch_add(1, std::memory_order_seq_cst);
  if (b->state.load(std::memory_order_seq_cst) != int32_t(BucketState::kRendering)) {
    b->occupants.fetch_sub(1, std::memory_order_release);
    return;
  }
  enter(b);
  while (RenderBucket(b->render_state, worker_)) {
  }
  b->state.store(int32_t(BucketState::kIdle), std::memory_order_release);
  exitBucket();
  b->occupants.fetch_sub(1, std::memory_order_release);
}

void Worker::enter(Bucket* b) {
  if (b == own_) b->occupants.fetch_add(1, std::memory_order_seq_cst);
  InitAOVSampleCursor(&cursor_, b->samples, registry_ ? &registry_->layout : nullptr, settings_.depth_limit);
  record_->cursor = &cursor_;
}

void Worker::exitBucket() {
  publishCounts();
  notePeakBufferMemory();
  record_->cursor = nullptr;
}

// The buffers may grow for a bucket (the stride grid of a progressive pass): the statistics
// keep the most they held.
void Worker::notePeakBufferMemory() {
  if (!stats_) return;
  if (own_->samples) StatMax(stats_, stats_->aov_sample_memory, AOVSampleBufferMemory(*own_->samples));
  if (own_->outputs) StatMax(stats_, stats_->output_buffer_memory, FilteredOutputSetMemory(*own_->outputs));
}

// ---- drivers -----------------------------------------------------------------------------

// File drivers first; the others only when no file driver was asked or one of them wants the
// bucket, so that a bucket the file drivers refuse (one already stored, say) is not rendered
// for a display alone. Every answer of this worker is cleared first: a driver that is not
// asked must not keep the answer it gave for an earlier bucket.
bool Worker::consultDrivers(const Bucket& b) {
  if (!registry_ || registry_->drivers.empty()) return true;
  for (const auto& [node, list] : registry_->drivers)
    if (DriverRecord* rec = DriverRecordOf(node)) rec->needs_bucket_flags[worker_] = 0;
  bool asked = false, wanted = false;
  askDrivers(b, true, &asked, &wanted);
  if (!asked || wanted) askDrivers(b, false, &asked, &wanted);
  return wanted;
}

void Worker::askDrivers(const Bucket& b, bool file_drivers, bool* asked, bool* wanted) {
  for (const auto& [node, list] : registry_->drivers) {
    if (IsFileDriver(node) != file_drivers) continue;
    DriverRecord* rec = DriverRecordOf(node);
    const KtDriverMethods* m = DriverMethodsOf(node);
    if (!rec || !m) continue;
    *asked = true;
    bool yes = true;
    if (m->needs_bucket) {
      ScopedTimer timer(stats_, &ThreadStats::driver_time);
      CritSecLock lock(&rec->lock);
      yes = m->needs_bucket(node, b.x, b.y, b.width, b.height, worker_);
    }
    rec->needs_bucket_flags[worker_] = yes;
    if (!yes) continue;
    *wanted = true;
    if (m->prepare_bucket) {
      ScopedTimer timer(stats_, &ThreadStats::driver_time);
      CritSecLock lock(&rec->lock);
      m->prepare_bucket(node, b.x, b.y, b.width, b.height, worker_);
    }
  }
}

void Worker::deliver(const Bucket& b) {
  if (!registry_) return;
  for (const auto& [node, list] : registry_->drivers) {
    if (aborted()) return;
    const DriverRecord* rec = DriverRecordOf(node);
    if (rec && rec->needs_bucket_flags[worker_] && !list.empty()) deliverTo(node, list, b);
  }
}

// A filtered driver gets its outputs with this bucket's pixels, a raw driver the samples of
// its first AOV; the processing runs beside other workers, the write under the driver's lock.
void Worker::deliverTo(KtNode* node, const std::vector<uint32_t>& list, const Bucket& b) {
  DriverRecord* rec = DriverRecordOf(node);
  const KtDriverMethods* m = DriverMethodsOf(node);
  if (!m || list[0] >= registry_->outputs.size()) return;
  const OutputRecord& first = registry_->outputs[list[0]];
  if (!first.raw && !HasPixels(*b.outputs, list)) return;
  KtOutputIterator outputs = {registry_, b.outputs, &list, -1};
  KtAOVSampleIterator samples;
  KtOutputIterator* out_it = &outputs;
  KtAOVSampleIterator* sample_it = nullptr;
  if (first.raw) {
    const int32_t slot = first.raw_slot >= 0 ? first.raw_slot : first.slot;
    if (slot < 0 || size_t(slot) >= registry_->layout.slots.size()) return;
    AOVSampleIteratorInit(&samples, b.samples, &registry_->layout, &registry_->layout.slots[size_t(slot)],
                          positionSlot(), 0, 0.5f, b.x, b.y);
    out_it = nullptr;
    sample_it = &samples;
  }
  const ImageLibraryCall inside;  // a file driver's work is the image library's
  if (m->process_bucket) {
    ScopedTimer timer(stats_, &ThreadStats::driver_thread_time);
    m->process_bucket(node, out_it, sample_it, b.x, b.y, b.width, b.height, worker_);
  }
  if (m->write_bucket) {
    outputs.position = -1;
    ScopedTimer timer(stats_, &ThreadStats::driver_time);
    CritSecLock lock(&rec->lock);
    m->write_bucket(node, out_it, sample_it, b.x, b.y, b.width, b.height);
  }
}

// ---- progress ----------------------------------------------------------------------------

void Worker::publishCounts() {
  if (!stats_) return;
  g_counts[worker_].pixels.store(stats_->pixels, std::memory_order_relaxed);
  g_counts[worker_].rays.store(TracedRays(*stats_, settings_.ray_rows), std::memory_order_relaxed);
}

void Worker::progress(const Bucket& b, bool skipped) {
  publishCounts();
  SamplePeakMemory();
  CritSecLock lock(&context_->progress_lock);
  if (context_->pixels_done == 0) g_progress = std::exchange(g_pass_start, ProgressMark());
  const uint32_t area = uint32_t(b.width) * uint32_t(b.height);
  context_->pixels_done += area;
  if (skipped) context_->pixels_skipped += area;
  const uint32_t done = context_->pixels_done;
  const float region = float(std::max<int64_t>(int64_t(context_->region_width) * context_->region_height, 1));
  const auto percent = int32_t(float(done) * 100.0f / region);
  if (percent - g_progress.percent < 5) return;

  uint64_t pixels = 0, rays = 0;
  for (int32_t t = 0; t < threads_; ++t) {
    pixels += g_counts[t].pixels.load(std::memory_order_relaxed);
    rays += g_counts[t].rays.load(std::memory_order_relaxed);
  }
  const auto per_pixel = (unsigned long long)RaysPerPixel(pixels, rays, g_progress);
  const int32_t shown = percent - percent % 5;
  const auto skipped_share = int32_t(float(context_->pixels_skipped) * 100.0f / float(done));
  if (skipped_share == 0)
    MsgInfoMask(KI_LOG_PROGRESS, "%3d%% done - %llu rays/pixel", shown, per_pixel);
  else
    MsgInfoMask(KI_LOG_PROGRESS, "%3d%% done (%3d%% skipped) - %llu rays/pixel", shown, skipped_share,
                per_pixel);
  g_progress = {shown, pixels, rays};
}

// ---- filtering ---------------------------------------------------------------------------

// The position slot of every sample: the POINT2 slot of AA_offset, whatever other types an
// output asks that AOV under.
const AOVSlot* Worker::positionSlot() const {
  for (int i = 0; i < settings_.aa_offset.count; ++i)
    if (settings_.aa_offset.slots[i]->type == KI_TYPE_POINT2) return settings_.aa_offset.slots[i];
  return nullptr;
}

bool Worker::filterOutputs(const Bucket& b, const BucketRect& area) {
  if (!registry_ || !b.outputs) return true;
  for (const FilterGroup& g : registry_->filter_groups)
    if (!filterGroup(g, b, area)) return false;
  return true;
}

// A progressive pass keeps one sample per stride cell; an output that stores its own type
// and reads nothing besides its AOV takes that sample as it is. The choice is made per
// output, since the outputs of one group may differ in type.
bool Worker::filterGroup(const FilterGroup& g, const Bucket& b, const BucketRect& area) {
  const FilterRecord* f = g.filter ? FilterRecordOf(g.filter) : nullptr;
  const bool progressive = context_->aa_samples < 0;
  const bool plain = !f || (!f->required_aovs && !f->requires_depth);
  targets_.clear();
  for (size_t k = 0; k < g.outputs.size() && k < g.slots.size() && k < g.pixel_types.size(); ++k) {
    const auto o = size_t(g.outputs[k]);
    const auto slot = size_t(g.slots[k]);
    if (o >= b.outputs->entries.size() || slot >= registry_->layout.slots.size()) continue;
    const FilteredOutputSet::Entry& e = b.outputs->entries[o];
    if (!e.buffer) continue;
    const FilterTarget t = {&registry_->layout.slots[slot], g.pixel_types[k], e.buffer, e.element_size};
    if (progressive && plain && t.slot->type == t.pixel_type) {
      copyProgressive(t, b, area);
      continue;
    }
    for (int32_t j = 0; j < area.height; ++j)
      std::memset(PixelOf(t, b, area, j), 0, uint64_t(area.width) * t.element_size);
    targets_.push_back(t);
  }
  if (targets_.empty() || !f) return true;

  // The walk ends at the padding of the buckets: a filter wider than the image reaches no
  // further than it.
  const int32_t radius = progressive ? 0 : std::clamp(f->radius, 0, registry_->filter_reach);
  const float half_width = progressive ? 0.5f : f->half_width;
  KtAOVSampleIterator it;
  AOVSampleIteratorInit(&it, b.samples, &registry_->layout, targets_[0].slot, positionSlot(), radius,
                        half_width, area.x, area.y);
  if (!f->weighted) {
    for (const FilterTarget& t : targets_)
      if (!filterEachPixel(g.filter, t, b, area, &it)) return false;
    return true;
  }
  if (targets_.size() == 1) return accumulateEachPixel(*f, targets_[0], b, area, &it);
  return sharedWalk(*f, b, area, &it);
}

void Worker::copyProgressive(const FilterTarget& t, const Bucket& b, const BucketRect& area) {
  AOVSampleCursor cell;
  InitAOVReadingCursor(&cell, b.samples);
  for (int32_t j = 0; j < area.height; ++j) {
    uint8_t* dst = PixelOf(t, b, area, j);
    for (int32_t i = 0; i < area.width; ++i, dst += t.element_size) {
      BeginPixel(&cell, area.x + i, area.y + j);
      NextSample(&cell);
      const uint8_t* v = AOVValueAt(&cell, t.slot);
      if (v)
        std::memcpy(dst, v, t.element_size);
      else
        std::memset(dst, 0, t.element_size);
    }
  }
}

// A pixel's footprint is the scene's to size, so each of the walks below looks for a stop at
// every pixel.
bool Worker::filterEachPixel(KtNode* filter, const FilterTarget& t, const Bucket& b, const BucketRect& area,
                             KtAOVSampleIterator* it) {
  const KtFilterMethods* m = FilterMethodsOf(filter);
  if (!m || !m->filter_pixel) return true;
  it->slot = t.slot;
  for (int32_t j = 0; j < area.height; ++j) {
    uint8_t* dst = PixelOf(t, b, area, j);
    for (int32_t i = 0; i < area.width; ++i, dst += t.element_size) {
      if (stopping()) return false;
      KiAOVSampleIteratorInitPixel(it, area.x + i, area.y + j);
      m->filter_pixel(filter, filter->values, it, dst, t.slot->type);
    }
  }
  return true;
}

bool Worker::accumulateEachPixel(const FilterRecord& f, const FilterTarget& t, const Bucket& b,
                                 const BucketRect& area, KtAOVSampleIterator* it) {
  for (int32_t j = 0; j < area.height; ++j) {
    uint8_t* dst = PixelOf(t, b, area, j);
    for (int32_t i = 0; i < area.width; ++i, dst += t.element_size) {
      if (stopping()) return false;
      KiAOVSampleIteratorInitPixel(it, area.x + i, area.y + j);
      FilterWeightedAccumulate(it, t.slot->type, f.weight, dst, f.width);
    }
  }
  return true;
}

// Several outputs of one weighted filter: one walk over the samples of each pixel weighs them
// all.
bool Worker::sharedWalk(const FilterRecord& f, const Bucket& b, const BucketRect& area,
                        KtAOVSampleIterator* it) {
  walk_outputs_.resize(targets_.size());
  for (int32_t j = 0; j < area.height; ++j)
    for (int32_t i = 0; i < area.width; ++i) {
      if (stopping()) return false;
      for (size_t k = 0; k < targets_.size(); ++k)
        walk_outputs_[k] = {targets_[k].slot,
                            reinterpret_cast<float*>(PixelOf(targets_[k], b, area, j) +
                                                     uint64_t(i) * targets_[k].element_size)};
      KiAOVSampleIteratorInitPixel(it, area.x + i, area.y + j);
      FilterWeightedGroup(it, walk_outputs_, f.weight, f.width);
    }
  return true;
}

}  // namespace

void StartPassProgress(const RenderContext* context) {
  const int32_t threads = g_options ? std::clamp(g_options->threads, 1, kMaxWorkers) : 1;
  const int32_t rows = RayRowsUpTo(g_options ? g_options->GI_total_depth : 0);
  ProgressMark start;
  for (int32_t t = 0; t < threads; ++t) {
    const ThreadStats* stats = context->records[t].stats;
    const uint64_t pixels = stats ? stats->pixels : 0, rays = stats ? TracedRays(*stats, rows) : 0;
    g_counts[t].pixels.store(pixels, std::memory_order_relaxed);
    g_counts[t].rays.store(rays, std::memory_order_relaxed);
    start.pixels += pixels;
    start.rays += rays;
  }
  // The workers that read it start after this.
  g_pass_start = start;
}

void BucketWorker(RenderContext* context, int32_t worker) {
  if (!context || !context->bucket_queue || worker < 0 || worker >= kMaxWorkers) return;
  if (!context->bucket_queue->workers[worker].bucket) return;
  Worker(context, worker).run();
}

}  // namespace kivrel
