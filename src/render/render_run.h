// The records of an image render's camera passes: the bucket queue and its claim order, the
// bucket each worker holds, and the split of a bucket's pixels between the workers inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/runtime.h"

namespace kivrel {

struct AOVSampleBuffer;
struct FilteredOutputSet;
struct OutputRegistry;
struct RenderContext;
struct BucketRenderState;
struct PixelLoopSettings;

enum class BucketState : int32_t { kIdle = 0, kClaimed = 1, kRendering = 2 };

// One worker's bucket, reused for every bucket the worker claims.
struct Bucket {
  int32_t index = 0;
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;  // after clipping to the region
  // The side of the square tiles that the bucket's samples are kept in, one tile at a time;
  // the bucket size unless the samples of a whole bucket would take too much memory.
  int32_t tile_size = 0;
  AOVSampleBuffer* samples = nullptr;
  FilteredOutputSet* outputs = nullptr;
  BucketRenderState* render_state = nullptr;
  std::atomic<int32_t> state{0};  // BucketState; release on write, acquire on read
  std::atomic<int32_t> occupants{0};
};

// The pixels of a padded bucket, handed out one at a time.
struct BucketRenderState {
  std::atomic<int32_t> next_pixel{0};
  Bucket* bucket = nullptr;
  RenderContext* context = nullptr;
  // The pixels whose filters read the samples being rendered: the bucket, or a tile of it.
  int32_t area_x = 0, area_y = 0, area_width = 0, area_height = 0;
  int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // inclusive
  int32_t stride = 1;                      // 2^-AA_samples in progressive passes
  int32_t samples_per_pixel = 1;
  int32_t columns = 0;
  int32_t pixel_count = 0;
  // What the pixel loop reads of the pass camera and the options, made by the bucket's owner
  // once per pass; it outlives every worker inside the bucket.
  const PixelLoopSettings* settings = nullptr;
};

struct BucketCorner {
  int32_t x, y;
};

// The buckets of a camera pass in claim order, and each worker's bucket.
struct BucketQueue {
  struct alignas(64) WorkerSlot {
    Bucket* bucket = nullptr;
  };
  std::atomic<int32_t> next{0};
  std::vector<BucketCorner> corners;
  WorkerSlot workers[kMaxWorkers];
  RenderContext* settings = nullptr;
  // The state of the Hilbert walk.
  int32_t heading = 0, x = 0, y = 0, columns = 0, rows = 0, count = 0;
};

// Parses the options' output statements into the context's output registry; 0, or 11 when the
// render must end (no outputs array, or two outputs for a single-layer driver).
int32_t ParseOutputStatements(RenderContext* context);
void DestroyOutputRegistry(RenderContext* context);
// Rebuilds the registry's driver map and filter groups for the outputs of a camera.
void PrepareCameraPass(OutputRegistry* registry, const void* camera);

// Fills the queue's corners in the order of the options' bucket_scanning.
void BuildBucketQueue(BucketQueue* queue, RenderContext* context);
void HilbertBucketOrder(BucketQueue* queue, int32_t turn, int32_t level);

// At most this many bytes of samples per worker, unless a single pixel with its margin needs
// more: enough for a whole bucket at every ordinary sample count, while an absurd count is
// rendered tile by tile instead of taking gigabytes per worker.
constexpr uint64_t kSampleBufferBudget = uint64_t(256) << 20;
// The budget that renders use, replaceable so that tests can make tiles of small renders.
uint64_t SampleBufferBudget();
void SetSampleBufferBudget(uint64_t bytes);

// The side of the square tiles that a worker keeps the samples of a bucket in: the bucket size
// when a whole padded bucket of samples fits in the budget, else the largest side that does
// (at least 1). sample_bytes is what one pixel's samples take, reach the filter margin.
int32_t SampleTileSize(int32_t bucket_size, int32_t reach, uint64_t sample_bytes, uint64_t budget);

// Notes the pixel and ray counts at the start of a camera pass, before its workers run: its
// progress lines count the rays per pixel of the pass alone.
void StartPassProgress(const RenderContext* context);
// The work of one render thread in a camera pass.
void BucketWorker(RenderContext* context, int32_t worker);
// Renders the next pixel of the bucket; false once every pixel has been handed out.
bool RenderBucket(BucketRenderState* state, int32_t worker);

}  // namespace kivrel
