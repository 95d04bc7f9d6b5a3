// The builder's records, shared by its two source files: the control of a build
// (bvh_build.cpp) and the construction of nodes (bvh_split.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "accel/bvh_build.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/spin_lock.h"
#include "ki/msg.h"
#include "math/simd.h"

namespace kivrel {
namespace bvh_build {

constexpr uint32_t kBins = 16;
constexpr float kBinScale = 15.984f;  // keeps the largest centre in bin 15
constexpr uint32_t kChunkShift = 9;   // chunks of 512 positions
constexpr uint32_t kMaxDepth = 63;    // inner nodes lie at depths 1 to 63
constexpr uint32_t kSlots = 128;
// Children this large become tasks that any participant may take; smaller ones are built at
// once by the owner of their parent. Well below kCooperativeRange, so that the last levels of
// a shared build spread over the participants too.
constexpr uint32_t kTaskRange = 256;
// Ranges this large are binned and partitioned by all who help; smaller ones by their owner
// alone, which costs less than sharing a few chunks while other tasks wait to be taken.
constexpr uint32_t kSharedSplitRange = 16384;
constexpr uint32_t kNodeBlock = 64;  // node indices a cooperative participant takes at once
// Builds of this many nodes or more keep their nodes on huge pages.
constexpr uint32_t kHugeChunkNodes = 1u << 17;
// Ranges this small search their split without bins.
constexpr uint32_t kFewPrims = 16;
constexpr uint32_t kLeafMark = 0xFFFFFFFFu;
constexpr uint32_t kFailed = 0xFFFFFFFEu;
constexpr uint32_t kNoParent = 0xFFFFFFFFu;
constexpr uint32_t kDone = 0xFFFFFFFFu;
// Stands for the inverse of a zero half area in two-key priorities, so that the other key's
// value still decides.
constexpr float kZeroAreaInverse = 1e30f;

inline void LogAllocFailure(uint64_t bytes) {
  KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", (unsigned long)bytes, 64L, "?", "?",
             0);
}

template <class T>
T* AllocArray(uint64_t count) {
  const uint64_t bytes = count ? count * sizeof(T) : 64;
  // Arrays of a huge page or more start on one, and ask for huge pages (see AdviseHugePages).
  void* p = AllocAligned(bytes, bytes < kHugePage ? 64 : kHugePage);
  if (!p) {
    LogAllocFailure(bytes);
    return nullptr;
  }
  if (bytes >= kHugePage) AdviseHugePages(p, bytes);
  return static_cast<T*>(p);
}

// Gives a large block of the build's scratch straight from the system and back to it when
// the build ends, whatever allocator the process runs on: an allocator would keep the pages
// of a block this size for later, and a build's scratch is several times the size of the
// tree it leaves. Small blocks, of the many small builds, come from the allocator.
void* AllocScratch(uint64_t bytes);
void FreeScratch(void* block, uint64_t bytes);
constexpr uint64_t kSystemScratch = uint64_t(1) << 20;

template <class T>
class ScratchArray {
 public:
  ScratchArray() = default;
  ~ScratchArray() { reset(); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  // Room for count elements, uninitialised; false after the allocation message.
  bool allocate(uint64_t count) {
    reset();
    bytes_ = count ? count * sizeof(T) : 64;
    data_ = static_cast<T*>(AllocScratch(bytes_));
    if (!data_) bytes_ = 0;
    return data_ != nullptr;
  }
  void reset() {
    if (data_) FreeScratch(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
  }
  T* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  T& operator[](uint64_t i) const { return data_[i]; }
  T* operator+(uint64_t i) const { return data_ + i; }

 private:
  T* data_ = nullptr;
  uint64_t bytes_ = 0;
};

// A box as two four-lane rows; lane 3 carries nothing. Min and max take the running value as
// their second operand, which the processor keeps when the other is not a number.
struct Box {
  FloatSIMD lo, hi;

  static Box Empty() { return {FloatSIMD(INFINITY), FloatSIMD(-INFINITY)}; }
  void grow(const Box& b) {
    lo = min(b.lo, lo);
    hi = max(b.hi, hi);
  }
  void growPoint(FloatSIMD p) { growPoint(p, p); }
  void growPoint(FloatSIMD for_lo, FloatSIMD for_hi) {
    lo = min(for_lo, lo);
    hi = max(for_hi, hi);
  }
  FloatSIMD center() const { return (lo + hi) * FloatSIMD(0.5f); }
  // dx (dy + dz) + dy dz, worked out in lane 0 without a trip through memory.
  float halfArea() const {
    const FloatSIMD d = hi - lo, dy = d.shuffle<1, 1, 1, 1>(), dz = d.shuffle<2, 2, 2, 2>();
    return (d * (dy + dz) + dy * dz)[0];
  }
  // The same in double, which holds the area of any box of floats: in float, extents beyond
  // about 1e19 overflow.
  double halfAreaWide() const {
    const double dx = double(hi[0]) - lo[0], dy = double(hi[1]) - lo[1], dz = double(hi[2]) - lo[2];
    return dx * (dy + dz) + dy * dz;
  }
  template <class T>
  T halfAreaIn() const {
    if constexpr (std::is_same_v<T, double>)
      return halfAreaWide();
    else
      return halfArea();
  }
  // Whether the float half area is a number that costs can be worked out with.
  bool areaFits() const { return std::isfinite(halfArea()); }
};

// A primitive's box as the build keeps it, 24 bytes. Unpacking reads two overlapping runs of
// four floats inside the box, never past it, since the next box may belong to another
// participant's chunk of the bounds pass: the low corner and hi[0], and lo[2] and the high
// corner, turned so that lo[2] lands in lane 3. Lane 3 takes part in no result.
struct PackedBox {
  float lo[3], hi[3];

  Box unpack() const { return {FloatSIMD::load(lo), FloatSIMD::load(lo + 2).shuffle<1, 2, 3, 0>()}; }
};
static_assert(sizeof(PackedBox) == 24);

// A primitive box that is empty, infinite or not a number takes no part in any bounds: it is
// stored empty, and its centre, not a number, drops out of every centroid box and bins at 0.
inline PackedBox ToBox(const KtBBox& b) {
  const float lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
  for (int a = 0; a < 3; ++a)
    if (!(lo[a] <= hi[a]) || !std::isfinite(lo[a]) || !std::isfinite(hi[a]) || !std::isfinite(lo[a] + hi[a]))
      return {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  return {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
}

// Packet widths are powers of two.
inline uint32_t RoundUp(uint32_t n, uint32_t packet) { return (n + packet - 1) & ~(packet - 1); }

// The bins of a centre on each axis, 0 to 15; a centre that is not a number lands in bin 0.
inline IntSIMD BinsOf(FloatSIMD centre, FloatSIMD cmin, FloatSIMD scale) {
  const FloatSIMD x = (centre - cmin) * scale;
  return IntSIMD::truncate(min(max(x, FloatSIMD(0.0f)), FloatSIMD(float(kBins - 1))));
}

struct BinSet {
  Box box[3][kBins];
  uint32_t count[3][kBins];

  void clear() {
    for (int a = 0; a < 3; ++a)
      for (uint32_t i = 0; i < kBins; ++i) {
        box[a][i] = Box::Empty();
        count[a][i] = 0;
      }
  }
  void merge(const BinSet& o) {
    for (int a = 0; a < 3; ++a)
      for (uint32_t i = 0; i < kBins; ++i) {
        box[a][i].grow(o.box[a][i]);
        count[a][i] += o.count[a][i];
      }
  }
};

template <int K>
struct Range {
  uint32_t first = 0, count = 0;
  bool unsplittable = false;
  Box bounds[K];
  Box centroids[K];

  static Range Empty(uint32_t first) {
    Range r;
    r.first = first;
    for (int k = 0; k < K; ++k) r.bounds[k] = r.centroids[k] = Box::Empty();
    return r;
  }
  // Adds a primitive whose boxes at the keys start at b.
  void add(const PackedBox* b) {
    for (int k = 0; k < K; ++k) {
      const Box box = b[k].unpack();
      bounds[k].grow(box);
      centroids[k].growPoint(box.center());
    }
  }
  void merge(const Range& o) {
    for (int k = 0; k < K; ++k) {
      bounds[k].grow(o.bounds[k]);
      centroids[k].grow(o.centroids[k]);
    }
  }
};

struct Split {
  int axis = -1;
  uint32_t key = 0;
  uint32_t boundary = 0;
  uint32_t left_count = 0;
  FloatSIMD cmin, scale;
  // The split axis' lanes of cmin and scale, and the first bin of the right part.
  float axis_min = 0, axis_scale = 0, right_bin = 0;
  // A static split found from bins knows both parts' bounds already: the unions of the bins on
  // either side of the boundary, which are the unions of the same boxes.
  bool bounds_known = false;
  Box part_bounds[2];

  // Fixes the scalars of the side test once the axis and the boundary are chosen.
  void settle() {
    alignas(16) float lo[4], sc[4];
    cmin.store(lo);
    scale.store(sc);
    axis_min = lo[axis];
    axis_scale = sc[axis];
    right_bin = float(boundary + 1);
  }
  // The value that BinsOf truncates to the centre's bin on the split axis, by the same lane
  // arithmetic on the one lane. The bin is at most the boundary exactly when the value is below
  // the next bin; a value below 0 or not a number lands in bin 0.
  float binValue(const PackedBox& b) const {
    return ((b.lo[axis] + b.hi[axis]) * 0.5f - axis_min) * axis_scale;
  }
  bool isLeft(const PackedBox& b) const { return !(binValue(b) >= right_bin); }

  // Adds the primitive whose boxes at the keys start at b to the part it falls in, with each
  // centre computed once; true for the left part. When the parts' bounds are known only the
  // centroid boxes grow, both of them, each by the centre or by its own corner, so that the
  // side taken needs no branch and the boxes can stay in registers.
  template <int K>
  bool add(const PackedBox* b, Range<K>& left, Range<K>& right) const {
    const float x = binValue(b[key]);
    const bool is_left = !(x >= right_bin);
    if (K == 1 && bounds_known) {
      const FloatSIMD centre = b[0].unpack().center();
      const MaskSIMD to_right = FloatSIMD(x) >= FloatSIMD(right_bin);
      Box& l = left.centroids[0];
      Box& r = right.centroids[0];
      l.growPoint(select(l.lo, centre, to_right), select(l.hi, centre, to_right));
      r.growPoint(select(centre, r.lo, to_right), select(centre, r.hi, to_right));
      return is_left;
    }
    Range<K>& part = is_left ? left : right;
    for (int k = 0; k < K; ++k) {
      const Box box = b[k].unpack();
      part.bounds[k].grow(box);
      part.centroids[k].growPoint(box.center());
    }
    return is_left;
  }
  // The parts' bounds, when known, once every primitive has been added.
  template <int K>
  void finish(Range<K>& left, Range<K>& right) const {
    if (K == 1 && bounds_known) {
      left.bounds[0] = part_bounds[0];
      right.bounds[0] = part_bounds[1];
    }
  }
};

// How a node's children were split off, for the lane order of each ray octant.
struct SplitTree {
  struct Entry {
    int8_t lane, axis;
    uint8_t first, second;
  };
  Entry e[8] = {{0, -1, 0, 0}};
  uint8_t used = 1;

  int findLeaf(int i, int lane) const {
    if (e[i].lane == lane) return i;
    if (e[i].lane >= 0) return -1;
    const int f = findLeaf(e[i].first, lane);
    return f >= 0 ? f : findLeaf(e[i].second, lane);
  }
  // The leaf of lane becomes a split along axis between lane (lower part) and new_lane.
  void split(int lane, int axis, int new_lane) {
    const int i = findLeaf(0, lane);
    e[i] = {-1, int8_t(axis), used, uint8_t(used + 1)};
    e[used++] = {int8_t(lane), -1, 0, 0};
    e[used++] = {int8_t(new_lane), -1, 0, 0};
  }
  void emit(int i, uint32_t octant, uint8_t* list, int& pos) const {
    if (e[i].lane >= 0) {
      list[pos++] = uint8_t(e[i].lane);
      return;
    }
    const bool down = (octant >> e[i].axis) & 1;
    emit(down ? e[i].second : e[i].first, octant, list, pos);
    emit(down ? e[i].first : e[i].second, octant, list, pos);
  }
  uint8_t order(uint32_t octant) const {
    uint8_t list[4] = {0, 1, 2, 3};
    int pos = 0;
    emit(0, octant, list, pos);
    return uint8_t(list[0] | list[1] << 2 | list[2] << 4 | list[3] << 6);
  }
  // The order bytes of all eight octants. Octants that differ only in the signs of axes no
  // split is made along share their order.
  void orders(uint8_t out[8]) const {
    uint32_t axes = 0;
    for (uint32_t i = 0; i < used; ++i)
      if (e[i].lane < 0) axes |= 1u << e[i].axis;
    for (uint32_t o = 0; o < 8; ++o) out[o] = (o & ~axes) ? out[o & axes] : order(o);
  }
};

template <int K>
struct NodeRecord {
  Range<K> child[4];
  uint32_t count = 1;
  SplitTree tree;
};

template <int K>
struct Task {
  Range<K> range;
  uint32_t parent, lane, depth;
};

// A node while the build writes it. A leaf lane holds its first member position and its count
// of packets, until the final pass turns the position into a packet; the members of its last
// packet, less one, ride in the top bits of the position, which a set of packets of 2^s members
// never reaches (it has fewer than 2^(32 - s) of them).
template <int K>
struct BuildNode {
  BvhNode<K> node;

  void setLeaf(uint32_t lane, uint32_t first, uint32_t members, uint32_t packet_bits) {
    const uint32_t last = (members - 1) & ((1u << packet_bits) - 1);
    node.child[lane] = packet_bits ? first | last << (32 - packet_bits) : first;
    node.count[lane] = uint16_t(((members - 1) >> packet_bits) + 1);
  }
  uint32_t leafFirst(uint32_t lane, uint32_t packet_bits) const {
    return packet_bits ? node.child[lane] & (~0u >> packet_bits) : node.child[lane];
  }
  uint32_t leafMembers(uint32_t lane, uint32_t packet_bits) const {
    const uint32_t last = packet_bits ? node.child[lane] >> (32 - packet_bits) : 0;
    return ((uint32_t(node.count[lane]) - 1) << packet_bits) + last + 1;
  }
};
static_assert(sizeof(BuildNode<1>) == sizeof(BvhNode<1>) && sizeof(BuildNode<2>) == sizeof(BvhNode<2>));

// Chunks of `count` positions of a range. Chunk boundaries are multiples of 512, so every
// chunk has a counter of its own in one array: two ranges that are split at the same time are
// disjoint and at least two chunks long, so only one can start in a block of 512 and only one
// can cover a block's first position.
struct Chunks {
  uint32_t first, end, base;

  Chunks(uint32_t f, uint32_t n) : first(f), end(f + n), base(f >> kChunkShift) {}
  uint32_t count() const { return ((end - 1) >> kChunkShift) - base + 1; }
  uint32_t begin(uint32_t c) const { return c == 0 ? first : (base + c) << kChunkShift; }
  uint32_t finish(uint32_t c) const { return std::min(end, (base + c + 1) << kChunkShift); }
  uint32_t counter(uint32_t c) const { return 2 * (base + c) + (c == 0); }
};

// Work split into chunks that any participant may take.
struct ChunkJob {
  void (*run)(void* ctx, uint32_t chunk) = nullptr;
  void* ctx = nullptr;
  uint32_t count = 0;
  uint32_t groups = 1, per_group = 0;
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> done{0};

  // Chunks are taken in order, or, with kSpread, from kSpread groups in turn: the participants
  // that start together then write far apart, and the first writes into a fresh block do not
  // queue one behind another while the system clears its pages.
  static constexpr uint32_t kSpread = 16;
  void reset(void (*f)(void*, uint32_t), void* c, uint32_t n, uint32_t g = 1) {
    run = f;
    ctx = c;
    count = n;
    groups = g;
    per_group = (n + g - 1) / g;
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_relaxed);
  }
  // Runs chunks until none is left; the number it ran, and in *last whether it finished the
  // last one.
  uint32_t work(bool* last = nullptr) {
    uint32_t ran = 0;
    for (uint32_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < groups * per_group;) {
      const uint32_t c = t % groups * per_group + t / groups;
      if (c >= count) continue;
      run(ctx, c);
      ++ran;
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count && last) *last = true;
    }
    return ran;
  }
};

inline void Backoff(uint32_t& idle) {
  if (++idle < 64)
    CpuPause();
  else
    std::this_thread::yield();
}

// Where an owner shows its current job to the others. The owner takes it down and waits for
// its helpers before the job's memory goes away.
struct alignas(64) JobBoard {
  SpinLock lock;
  std::atomic<ChunkJob*> job{nullptr};
  std::atomic<uint32_t> helpers{0};

  void publish(ChunkJob* j) {
    lock.lock();
    job.store(j, std::memory_order_relaxed);
    lock.unlock();
  }
  void retire() {
    lock.lock();
    job.store(nullptr, std::memory_order_relaxed);
    lock.unlock();
    for (uint32_t idle = 0; helpers.load(std::memory_order_acquire) != 0;) Backoff(idle);
  }
  ChunkJob* join() {
    if (!job.load(std::memory_order_relaxed)) return nullptr;
    lock.lock();
    ChunkJob* j = job.load(std::memory_order_relaxed);
    if (j) helpers.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    return j;
  }
  // A helper that found every chunk taken takes the job down, so that the others stop
  // joining it while its last chunks run; the job cannot change while the helper is counted.
  void leave(ChunkJob* j) {
    if (job.load(std::memory_order_relaxed) == j) {
      lock.lock();
      if (job.load(std::memory_order_relaxed) == j) job.store(nullptr, std::memory_order_relaxed);
      lock.unlock();
    }
    helpers.fetch_sub(1, std::memory_order_release);
  }
};

struct alignas(64) Slot {
  JobBoard board;
  uint32_t block_next = 0, block_end = 0;  // node indices taken and not yet used
};

// Where participants that find nothing to do sleep until someone makes work: on a machine
// shared with other processes, a spinning participant would take the processor from the ones
// that work. The sleep is bounded, so a render abort is seen without a wake.
class IdleGate {
 public:
  // The count of wakes so far; sleep(seen) returns at once when it has moved on since.
  uint32_t ticket() const { return wakes_.load(std::memory_order_seq_cst); }
  // New work is visible: a task, a job or the end of a phase.
  void wake() {
    wakes_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    wakeup_.notify_all();
  }
  // The same for work that one more participant can take: a single task.
  void wakeOne() {
    wakes_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    wakeup_.notify_one();
  }
  void sleep(uint32_t seen) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wakeup_.wait_for(hold, std::chrono::milliseconds(2), [&] { return ticket() != seen; });
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> wakes_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable wakeup_;
};

}  // namespace bvh_build

// This header serves the builder's own two source files only.
using namespace bvh_build;  // NOLINT

template <int K>
struct BvhBuilder<K>::State {
  State(const BuildParams& params, BoundsSource bounds, BvhTree<K>* out)
      : p(params),
        src(bounds),
        trees(out),
        cooperative(params.count >= kCooperativeRange),
        packet_bits(uint32_t(std::countr_zero(params.packet))) {}

  BuildParams p;
  BoundsSource src;
  BvhTree<K>* trees;
  bool cooperative;
  uint32_t packet_bits;  // log2 of the packet width

  // K boxes a primitive, its boxes at the keys of the current tree. They stay in primitive
  // order: partitions move only the 4-byte entries of the index, and since every partition
  // of a large range is stable, a range's primitives stay in rising order and a pass over
  // it still reads the boxes forward.
  ScratchArray<PackedBox> boxes;
  ScratchArray<uint32_t> index;    // positions to primitives, permuted by the build
  ScratchArray<uint32_t> scatter;  // the second index array of the cooperative partitions
  ScratchArray<uint32_t> chunk_counts;
  Slot* slots = nullptr;
  uint32_t slot_count = 1;
  std::atomic<uint32_t> slots_seen{1};

  // Node storage in chunks that never move while builders write into them.
  ScratchArray<std::atomic<BuildNode<K>*>> chunks;
  uint32_t chunk_shift = 0, chunk_table = 0, node_capacity = 0;
  uint64_t chunkBytes() const { return (uint64_t(1) << chunk_shift) * sizeof(BuildNode<K>); }
  std::atomic<uint32_t> node_next{0};
  SpinLock chunk_lock;

  // The tree in progress: phase = 2 segment + (0 bounds pass, 1 tasks), kDone at the end.
  std::atomic<uint32_t> phase{0};
  uint32_t segment = 0;
  ChunkJob bounds_job;
  JobBoard bounds_board;
  SpinLock merge_lock;
  Range<K> root;
  uint32_t root_node = 0;
  // Each participant's tasks: it pushes and takes at the back, the others take from the front.
  struct alignas(64) TaskStack {
    SpinLock lock;
    std::vector<Task<K>> tasks;
    size_t front = 0;  // tasks before it were taken from the front

    bool push(const Task<K>& t) {
      std::lock_guard<SpinLock> hold(lock);
      try {
        tasks.push_back(t);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }
    bool take(bool own, Task<K>& t) {
      std::lock_guard<SpinLock> hold(lock);
      if (front == tasks.size()) return false;
      if (own) {
        t = tasks.back();
        tasks.pop_back();
      } else {
        t = tasks[front++];
      }
      if (front == tasks.size()) {
        tasks.clear();
        front = 0;
      }
      return true;
    }
  };
  TaskStack* stacks = nullptr;      // slot_count of them
  std::atomic<uint32_t> queued{0};  // tasks in all stacks, for a look without their locks
  std::atomic<uint32_t> active{0};  // tasks pushed and not finished

  IdleGate idle_gate;
  std::atomic<bool> failed{false};
  std::atomic<bool> finished{false};
  uint32_t* order = nullptr;
  uint64_t order_length = 0;

  ~State();
  bool allocate();
  bool stopping() const { return failed.load(std::memory_order_relaxed) || RenderAborted(); }
  void participate(uint32_t slot);

  // Tree control.
  void startBounds();
  static void BoundsChunk(void* self, uint32_t chunk);
  void finishBounds(uint32_t slot);
  bool takeTask(uint32_t slot, Task<K>& t);
  bool runTask(uint32_t slot);
  void finishTree(uint32_t slot);
  // A subtree below the top levels of a finished tree, which one chunk job counts and another
  // numbers and copies: its root, its nodes and leaf entries, and its first node number and
  // order entry.
  struct Subtree {
    uint32_t root, nodes = 0;
    uint64_t entries = 0;
    uint32_t first_node = 0;
    uint64_t first_entry = 0;
  };
  uint64_t leafEntries(const BuildNode<K>& b) const;
  template <class Visit>
  void walkSubtree(uint32_t root, uint32_t token, const Visit& visit);
  uint64_t copyNode(const BuildNode<K>& b, uint64_t at, BvhNode<K>& out);
  void copySubtree(const Subtree& t, BvhNode<K>* out);
  bool layoutTree(uint32_t slot);
  bool sinkOrder(uint32_t slot);

  // Node construction.
  const PackedBox* boxesAt(uint32_t position) const { return &boxes[uint64_t(index[position]) * K]; }
  BuildNode<K>* node(uint32_t i) {
    return chunks[i >> chunk_shift].load(std::memory_order_acquire) + (i & ((1u << chunk_shift) - 1));
  }
  bool makeChunk(uint32_t c);
  uint32_t allocNode(uint32_t slot);
  bool isLeaf(const Range<K>& r, uint32_t depth) const { return r.count <= p.max_leaf || depth > kMaxDepth; }
  // Costs and priorities are worked out in float, or in double (T) for a range whose float
  // area overflows, where every float cost would be a NaN and the range one leaf.
  NodeRecord<K> splitNode(const Range<K>& r, uint32_t depth, uint32_t slot);
  template <class T>
  NodeRecord<K> splitNodeIn(const Range<K>& r, uint32_t depth, uint32_t slot);
  template <class T>
  int selectChild(const NodeRecord<K>& rec, const T* inv) const;
  bool findSplit(const Range<K>& c, uint32_t key, uint32_t slot, Split& s);
  bool searchSplit(const BinSet& bins, const Range<K>& c, uint32_t key, Split& s) const;
  bool searchFew(const Range<K>& c, uint32_t key, Split& s) const;
  template <class T>
  bool searchSplitIn(const BinSet& bins, const Range<K>& c, uint32_t key, Split& s) const;
  template <class T>
  bool searchFewIn(const Range<K>& c, uint32_t key, Split& s) const;
  template <class T>
  bool searchPairIn(const Range<K>& c, uint32_t key, Split& s) const;
  void place(NodeRecord<K>& rec, int sel, const Range<K>& left, const Range<K>& right, uint32_t key);
  uint32_t buildSerial(const Range<K>& r, uint32_t depth, uint32_t slot);
  uint32_t emitNode(const NodeRecord<K>& rec, uint32_t depth, uint32_t slot);
  bool pushTask(const Range<K>& c, uint32_t parent, uint32_t lane, uint32_t depth, uint32_t slot);
  void writeBounds(BuildNode<K>& n, uint32_t lane, const Range<K>& r);
  bool leafLane(uint32_t node_index, uint32_t lane, const Range<K>& r, uint32_t depth, uint32_t slot);
  uint32_t halve(const Range<K>& r, uint32_t depth, uint32_t slot);
  uint32_t leafRoot(const Range<K>& r, uint32_t slot);
  Range<K> rangeOf(uint32_t first, uint32_t count) const;

  // Binning and partition, serial or shared by chunk jobs.
  void bin(const Range<K>& c, uint32_t key, FloatSIMD cmin, FloatSIMD scale, uint32_t slot, BinSet& bins);
  void partition(const Range<K>& c, const Split& s, uint32_t slot, Range<K>& left, Range<K>& right);
  void partitionSerial(const Range<K>& c, const Split& s, Range<K>& left, Range<K>& right);
  void partitionStable(const Range<K>& c, const Split& s, Range<K>& left, Range<K>& right);
  void partitionShared(const Range<K>& c, const Split& s, uint32_t slot, Range<K>& left, Range<K>& right);
  void runJob(uint32_t slot, ChunkJob& job);
  bool helpOthers(uint32_t slot);
};

}  // namespace kivrel
