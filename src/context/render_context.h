// The record that every thread of a render shares: the per-thread shading records, the image
// and AA settings that render setup resolves, and the state of the running render. One exists
// from session begin to session end.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/runtime.h"
#include "ki/session.h"
#include "ki/types.h"

namespace kivrel {

struct MemPool;
struct ThreadStats;
struct Universe;
class SamplingManager;
struct MessageBank;
struct AOVSampleCursor;
struct AOVRegistry;
struct BucketQueue;
struct OutputRegistry;
struct SamplePatternHolder;

// The shading scratch of one worker index; a shading context carries that index (tid). Each
// record has cache lines of its own, since its worker writes it on every sample.
struct alignas(64) ThreadShadingRecord {
  MemPool* shading_pool = nullptr;  // shading scratch, reset per sample
  MemPool* sample_pool = nullptr;   // per camera sample: hit data, iterators, message banks
  MemPool* pixel_pool = nullptr;    // per pixel: permutation arrays
  int32_t permutation_length = 0;
  AOVSampleCursor* cursor = nullptr;
  MessageBank* message_bank = nullptr;
  int32_t* permutations[2] = {};  // lens and position permutations of the current pixel
  uint32_t sample_seed = 0;       // of the current camera sample
  float screen_origin_x = 0, screen_origin_y = 0;
  SamplingManager* sampling_manager = nullptr;  // made anew by every render setup
  ThreadStats* stats = nullptr;
  // The thread that works the record's buckets, while it does and while `stats` is its own
  // block (0 otherwise). Other threads may read it at any time, so it is accessed atomically.
  pthread_t worker_thread = {};
  uint8_t in_pixel = 0;  // 1 while the thread renders a pixel
};

// The statistics block of the calling thread when it is the one that works the record's
// buckets, which spares the rays of every sample the lookup of their thread; else null.
inline ThreadStats* WorkerOwnStats(const ThreadShadingRecord& r) {
  const pthread_t worker = __atomic_load_n(&r.worker_thread, __ATOMIC_RELAXED);
  return worker && pthread_equal(worker, pthread_self()) ? r.stats : nullptr;
}

// The scene files that procedurals referenced this session, counted by the procedural loader.
enum class KsfReference { kLoaded, kInvalid, kReused, kInvalidCached, kKinds };

struct RenderContext {
  ThreadShadingRecord records[kMaxWorkers];
  RenderState* run = nullptr;  // state, abort flag and its lock, shared with the core
  uint64_t render_count = 0;   // renders that reached the end of setup (image mode: of the run)
  uint64_t session_cpu_time = 0;
  uint64_t last_render_end_time = 0;
  uint64_t last_render_end_cpu_time = 0;
  KtCritSec progress_lock = nullptr;
  uint32_t pixels_done = 0;
  uint32_t pixels_skipped = 0;
  Universe* universe = nullptr;
  int32_t xres = 0, yres = 0;
  float inv_xres = 0, inv_yres = 0;
  float pixel_aspect = 0;
  int32_t region_width = 0, region_height = 0;
  int32_t region_min_x = 0, region_min_y = 0, region_max_x = 0, region_max_y = 0;
  uint32_t render_mode = 0;
  int32_t aa_samples = 1;  // AA_samples with 0 made 1; negative for a progressive render
  int32_t aa_per_axis = 1;
  SamplePatternHolder* image_pattern = nullptr;
  SamplePatternHolder* lens_pattern = nullptr;
  int32_t bucket_size = 64;
  KtRenderCallback render_callback = nullptr;
  AOVRegistry* aov_registry = nullptr;
  BucketQueue* bucket_queue = nullptr;
  OutputRegistry* output_registry = nullptr;
  KtMatrix camera_matrix = {};
  void* camera_record = nullptr;
  float pixel_to_screen_x = 0, pixel_to_screen_y = 0;
  float screen_center_x = 0, screen_center_y = 0;
  float screen_half_width = 0, screen_half_height = 0;
  float frame_aspect = 0;
  float sample_footprint_x = 0, sample_footprint_y = 0;
  int32_t pass_aa_samples = 0;
  float near_clip = 0, far_clip = 0;
  std::atomic<uint32_t> ksf_references[int(KsfReference::kKinds)] = {};
};

// The session's render context; null outside a session.
RenderContext* TheRenderContext();
void SetTheRenderContext(RenderContext* context);

// The record of worker index tid; null outside a session or for tid >= 128.
inline ThreadShadingRecord* ThreadRecord(uint32_t tid) {
  RenderContext* context = TheRenderContext();
  return context && tid < uint32_t(kMaxWorkers) ? &context->records[tid] : nullptr;
}

// The sample pool of thread record tid; null before the first render or past the records.
inline MemPool* SamplePoolOf(uint8_t tid) {
  const ThreadShadingRecord* record = ThreadRecord(tid);
  return record ? record->sample_pool : nullptr;
}

}  // namespace kivrel
