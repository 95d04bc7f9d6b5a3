// The claim order of a camera pass: the corners of the region's buckets in the order of the
// options' "bucket_scanning". The order decides only which part of the image appears first;
// every mode lists each bucket of the grid exactly once.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "context/render_context.h"
#include "ki/array.h"
#include "ki/params.h"
#include "render/render_run.h"
#include "sampling/hashes.h"
#include "scene/options.h"

namespace kivrel {
namespace {

struct Grid {
  int32_t columns, rows, size, x0, y0;
  int32_t cells() const { return columns * rows; }  // checked against INT32_MAX by the build
};

// C and R are rounded up from a float division, as the rest of the pipeline sizes buckets.
int32_t CellsAcross(int32_t extent, int32_t size) { return int32_t(std::ceil(float(extent) / float(size))); }

BucketCorner CornerOf(const Grid& g, int32_t cx, int32_t cy) {
  return {cx * g.size + g.x0, cy * g.size + g.y0};
}

// Rows from the top; the first row runs right to left, and each next one turns back.
BucketCorner Top(const Grid& g, int32_t i) {
  const int32_t q = i / g.columns, r = i % g.columns;
  return CornerOf(g, q % 2 == 0 ? g.columns - 1 - r : r, q);
}

// Rows from the bottom; a row's direction follows the parity of its own index.
BucketCorner Bottom(const Grid& g, int32_t i) {
  const int32_t q = i / g.columns, r = i % g.columns;
  const int32_t cy = g.rows - 1 - q;
  return CornerOf(g, cy % 2 != 0 ? g.columns - 1 - r : r, cy);
}

BucketCorner Left(const Grid& g, int32_t i) {
  const int32_t q = i / g.rows, r = i % g.rows;
  return CornerOf(g, q, q % 2 == 0 ? r : g.rows - 1 - r);
}

BucketCorner Right(const Grid& g, int32_t i) {
  const int32_t q = i / g.rows, r = i % g.rows;
  const int32_t cx = g.columns - 1 - q;
  return CornerOf(g, cx, cx % 2 != 0 ? r : g.rows - 1 - r);
}

// Outwards from the middle, alternating sides, for the rows and within each row.
int32_t Woven(int32_t n, int32_t k) { return k % 2 == 0 ? n / 2 + k / 2 : n / 2 - 1 - k / 2; }

BucketCorner WovenCell(const Grid& g, int32_t i) {
  return CornerOf(g, Woven(g.columns, i % g.columns), Woven(g.rows, i / g.columns));
}

void Scan(BucketQueue* q, const Grid& g, BucketCorner (*cell)(const Grid&, int32_t)) {
  for (int32_t i = 0; i < g.cells(); ++i) q->corners[size_t(i)] = cell(g, i);
}

// An inside-out shuffle driven by the AA seed: the same seed gives the same order on every render.
void Random(BucketQueue* q, const Grid& g, uint32_t seed) {
  const int32_t n = g.cells();
  std::vector<int32_t> p(size_t(n), 0);
  for (int32_t i = 1; i < n; ++i) {
    const auto j = int32_t((uint64_t(HashInts3(seed, uint32_t(i), 0)) * uint64_t(i + 1)) >> 32);
    p[size_t(i)] = p[size_t(j)];
    p[size_t(j)] = i;
  }
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = p[size_t(i)];
    q->corners[size_t(i)] = CornerOf(g, c % g.columns, c / g.columns);
  }
}

constexpr int32_t kStepX[4] = {1, 0, -1, 0};
constexpr int32_t kStepY[4] = {0, 1, 0, -1};

// A square spiral clockwise on the image (right, down, left, up) with legs 1, 1, 2, 2, ...;
// cells outside the grid are passed over. Each leg is clipped to the grid in one step, so a
// long, thin region costs its cells and its legs, not the empty rings around it.
void Spiral(BucketQueue* q, const Grid& g) {
  const int64_t n = g.cells();
  if (n == 0) return;
  int64_t x = g.columns >= 2 ? g.columns / 2 - 1 : 0;
  int64_t y = g.rows >= 2 ? g.rows / 2 - 1 : 0;
  q->corners[0] = CornerOf(g, int32_t(x), int32_t(y));
  int64_t i = 1;
  for (int64_t leg = 0; i < n; ++leg) {
    const int d = int(leg % 4);
    const int64_t length = leg / 2 + 1;
    // The steps k = 1 .. length of this leg that land inside the grid.
    int64_t first = 1, last = length;
    auto clip = [&](int64_t at, int64_t step, int64_t size) {
      if (step > 0) first = std::max(first, -at), last = std::min(last, size - 1 - at);
      if (step < 0) first = std::max(first, at - (size - 1)), last = std::min(last, at);
      if (step == 0 && (at < 0 || at >= size)) last = 0;
    };
    clip(x, kStepX[d], g.columns);
    clip(y, kStepY[d], g.rows);
    for (int64_t k = first; k <= last && i < n; ++k, ++i)
      q->corners[size_t(i)] = CornerOf(g, int32_t(x + k * kStepX[d]), int32_t(y + k * kStepY[d]));
    x += length * kStepX[d], y += length * kStepY[d];
  }
}

void Hilbert(BucketQueue* q, const Grid& g) {
  q->heading = 0, q->x = q->y = 0;
  q->columns = g.columns, q->rows = g.rows, q->count = 0;
  if (g.columns > 0 && g.rows > 0) {
    q->count = 1;
    q->corners[0] = {0, 0};
  }
  const int32_t side = std::max(g.columns, g.rows);
  auto level = int32_t(std::ceil(std::max(std::log(float(g.columns)), std::log(float(g.rows))) * 1.442695f));
  // The float logarithm can land just below an integer for grids a little wider than a
  // power of two; the walk must still cover the whole grid.
  while (level < 30 && (int64_t(1) << level) < side) ++level;
  HilbertBucketOrder(q, 1, level);
  for (BucketCorner& c : q->corners) c = CornerOf(g, c.x, c.y);
}

// Float coordinates truncated toward zero; NaN and values beyond the pixel range are pinned.
int64_t TruncatedCoordinate(float v) {
  if (!(v == v)) return 0;
  return int64_t(std::clamp(v, -1073741824.0f, 1073741824.0f));
}

int32_t SnapToGrid(float v, int32_t origin, int32_t size) {
  const int64_t c = TruncatedCoordinate(v);
  const int64_t snapped = c - (c - origin) % size;
  return int32_t(std::clamp<int64_t>(snapped, INT32_MIN, INT32_MAX));
}

// The host's own corners, each snapped to the bucket grid of the region.
void List(BucketQueue* q, const KtArray* buckets, const Grid& g) {
  for (size_t i = 0; i < q->corners.size(); ++i) {
    const KtPoint2 p = KiArrayGetPnt2(buckets, uint32_t(i));
    q->corners[i] = {SnapToGrid(p.x, g.x0, g.size), SnapToGrid(p.y, g.y0, g.size)};
  }
}

// A "buckets" array of another type reads as nothing: its accessor reports the mismatch once.
size_t ListLength(const KtArray* buckets) {
  if (!buckets || buckets->nelements == 0) return 0;
  if (buckets->type != KI_TYPE_POINT2) {
    (void)KiArrayGetPnt2(buckets, 0);
    return 0;
  }
  return buckets->nelements;
}

}  // namespace

void HilbertBucketOrder(BucketQueue* queue, int32_t turn, int32_t level) {
  if (level <= 0) return;
  auto step = [queue] {
    const int32_t h = ((queue->heading % 4) + 4) % 4;
    queue->x += kStepX[h], queue->y += kStepY[h];
    if (queue->x < 0 || queue->x >= queue->columns || queue->y < 0 || queue->y >= queue->rows) return;
    if (size_t(queue->count) < queue->corners.size())
      queue->corners[size_t(queue->count)] = {queue->x, queue->y};
    ++queue->count;
  };
  queue->heading += turn;
  HilbertBucketOrder(queue, -turn, level - 1);
  step();
  queue->heading -= turn;
  HilbertBucketOrder(queue, turn, level - 1);
  step();
  HilbertBucketOrder(queue, turn, level - 1);
  queue->heading -= turn;
  step();
  HilbertBucketOrder(queue, -turn, level - 1);
  queue->heading += turn;
}

void BuildBucketQueue(BucketQueue* queue, RenderContext* context) {
  const OptionsData& o = *g_options;
  const Grid g{CellsAcross(context->region_width, context->bucket_size),
               CellsAcross(context->region_height, context->bucket_size), context->bucket_size,
               context->region_min_x, context->region_min_y};
  const auto mode = BucketScanning(o.bucket_scanning);
  // The claim counter and the host callback count buckets in 32 bits.
  if (int64_t(g.columns) * g.rows > INT32_MAX) throw std::bad_alloc();
  queue->settings = context;
  queue->corners.assign(mode == BucketScanning::kList ? ListLength(o.buckets) : size_t(g.cells()), {0, 0});
  switch (mode) {
    case BucketScanning::kTop:
      Scan(queue, g, Top);
      break;
    case BucketScanning::kBottom:
      Scan(queue, g, Bottom);
      break;
    case BucketScanning::kLeft:
      Scan(queue, g, Left);
      break;
    case BucketScanning::kRight:
      Scan(queue, g, Right);
      break;
    case BucketScanning::kRandom:
      Random(queue, g, uint32_t(o.AA_seed));
      break;
    case BucketScanning::kWoven:
      Scan(queue, g, WovenCell);
      break;
    case BucketScanning::kHilbert:
      Hilbert(queue, g);
      break;
    case BucketScanning::kList:
      List(queue, o.buckets, g);
      break;
    case BucketScanning::kSpiral:
    default:
      Spiral(queue, g);
      break;
  }
  queue->next.store(0, std::memory_order_relaxed);
}

}  // namespace kivrel
