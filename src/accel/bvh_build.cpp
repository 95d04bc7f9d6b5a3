#include "accel/bvh_build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/runtime.h"
#include "core/spin_lock.h"
#include "ki/msg.h"
#include "math/simd.h"

namespace kivrel {
namespace {

constexpr uint32_t kBins = 16;
constexpr float kBinScale = 15.984f;  // keeps the largest centre in bin 15
constexpr uint32_t kChunkShift = 9;   // chunks of 512 positions
constexpr uint32_t kMaxDepth = 63;    // inner nodes lie at depths 1 to 63
constexpr uint32_t kSlots = 128;
constexpr uint32_t kNodeBlock = 64;  // node indices a cooperative participant takes at once
constexpr uint32_t kLeafMark = 0xFFFFFFFFu;
constexpr uint32_t kFailed = 0xFFFFFFFEu;
constexpr uint32_t kNoParent = 0xFFFFFFFFu;
constexpr uint32_t kDone = 0xFFFFFFFFu;
// Stands for the inverse of a zero half area in two-key priorities, so that the other key's
// value still decides.
constexpr float kZeroAreaInverse = 1e30f;

void LogAllocFailure(uint64_t bytes) {
  KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", (unsigned long)bytes, 64L, "?", "?",
             0);
}

template <class T>
T* AllocArray(uint64_t count) {
  const uint64_t bytes = count ? count * sizeof(T) : 64;
  void* p = AllocAligned(bytes, 64);
  if (!p) LogAllocFailure(bytes);
  return static_cast<T*>(p);
}

// A box as two four-lane rows; lane 3 carries nothing. Min and max take the running value as
// their second operand, which the processor keeps when the other is not a number.
struct Box {
  FloatSIMD lo, hi;

  static Box Empty() { return {FloatSIMD(INFINITY), FloatSIMD(-INFINITY)}; }
  void grow(const Box& b) {
    lo = min(b.lo, lo);
    hi = max(b.hi, hi);
  }
  void growPoint(FloatSIMD p) {
    lo = min(p, lo);
    hi = max(p, hi);
  }
  FloatSIMD center() const { return (lo + hi) * FloatSIMD(0.5f); }
  float halfArea() const {
    alignas(16) float d[4];
    (hi - lo).store(d);
    return d[0] * (d[1] + d[2]) + d[1] * d[2];
  }
};

// A primitive box that is empty, infinite or not a number takes no part in any bounds: it is
// stored empty, and its centre, not a number, drops out of every centroid box and bins at 0.
Box ToBox(const KtBBox& b) {
  const float lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
  for (int a = 0; a < 3; ++a)
    if (!(lo[a] <= hi[a]) || !std::isfinite(lo[a]) || !std::isfinite(hi[a]) || !std::isfinite(lo[a] + hi[a]))
      return Box::Empty();
  return {FloatSIMD(lo[0], lo[1], lo[2], 0), FloatSIMD(hi[0], hi[1], hi[2], 0)};
}

// Packet widths are powers of two.
uint32_t RoundUp(uint32_t n, uint32_t packet) { return (n + packet - 1) & ~(packet - 1); }

// The bins of a centre on each axis, 0 to 15; a centre that is not a number lands in bin 0.
IntSIMD BinsOf(FloatSIMD centre, FloatSIMD cmin, FloatSIMD scale) {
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
  void add(const Box* b) {
    for (int k = 0; k < K; ++k) {
      bounds[k].grow(b[k]);
      centroids[k].growPoint(b[k].center());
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

  bool left(const Box& b) const {
    int32_t bins[4];
    BinsOf(b.center(), cmin, scale).store(bins);
    return uint32_t(bins[axis]) <= boundary;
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

// A node while the build writes it: leaf lanes hold a member position and a member count that
// may exceed 16 bits until the final pass turns them into packets.
template <int K>
struct BuildNode {
  BvhNode<K> node;
  uint32_t members[4];
};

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
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> done{0};

  void reset(void (*f)(void*, uint32_t), void* c, uint32_t n) {
    run = f;
    ctx = c;
    count = n;
    next.store(0, std::memory_order_relaxed);
    done.store(0, std::memory_order_relaxed);
  }
  // Runs chunks until none is left; true for the thread that finished the last one.
  bool work() {
    bool last = false;
    for (uint32_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      run(ctx, c);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) last = true;
    }
    return last;
  }
};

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
    while (helpers.load(std::memory_order_acquire) != 0) CpuPause();
  }
  ChunkJob* join() {
    if (!job.load(std::memory_order_relaxed)) return nullptr;
    lock.lock();
    ChunkJob* j = job.load(std::memory_order_relaxed);
    if (j) helpers.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    return j;
  }
  void leave() { helpers.fetch_sub(1, std::memory_order_release); }
};

struct alignas(64) Slot {
  JobBoard board;
  uint32_t block_next = 0, block_end = 0;  // node indices taken and not yet used
};

void Backoff(uint32_t& idle) {
  if (++idle < 64)
    CpuPause();
  else
    std::this_thread::yield();
}

}  // namespace

template <int K>
struct BvhBuilder<K>::State {
  State(const BuildParams& params, BoundsSource bounds, BvhTree<K>* out)
      : p(params), src(bounds), trees(out), cooperative(params.count >= kCooperativeRange) {}

  BuildParams p;
  BoundsSource src;
  BvhTree<K>* trees;
  bool cooperative;

  // K boxes a position, the boxes of the primitive there at the keys of the current tree; they
  // move with the primitives, so every pass over a range reads memory in order.
  Box* boxes = nullptr;
  Box* scatter_boxes = nullptr;  // the second box array of the cooperative partitions
  Box* carry = nullptr;          // by primitive: the box at the key the next tree starts from
  uint32_t* index = nullptr;     // positions to primitives, permuted by the build
  uint32_t* scatter = nullptr;   // the second index array of the cooperative partitions
  uint32_t* chunk_counts = nullptr;
  Slot* slots = nullptr;
  uint32_t slot_count = 1;
  std::atomic<uint32_t> slots_seen{1};

  // Node storage in chunks that never move while builders write into them.
  std::atomic<BuildNode<K>*>* chunks = nullptr;
  uint32_t chunk_shift = 0, chunk_table = 0, node_capacity = 0;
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
  SpinLock task_lock;
  std::vector<Task<K>> tasks;
  std::atomic<uint32_t> active{0};  // tasks pushed and not finished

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
  void finishBounds();
  bool runTask(uint32_t slot);
  void finishTree();
  bool layoutTree();

  // Node construction.
  BuildNode<K>* node(uint32_t i) {
    return chunks[i >> chunk_shift].load(std::memory_order_acquire) + (i & ((1u << chunk_shift) - 1));
  }
  uint32_t allocNode(uint32_t slot);
  bool isLeaf(const Range<K>& r, uint32_t depth) const { return r.count <= p.max_leaf || depth > kMaxDepth; }
  NodeRecord<K> splitNode(const Range<K>& r, uint32_t depth, uint32_t slot);
  int selectChild(const NodeRecord<K>& rec, const float* inv) const;
  bool findSplit(const Range<K>& c, uint32_t depth, uint32_t slot, Split& s);
  bool searchSplit(const BinSet& bins, const Range<K>& c, uint32_t key, Split& s) const;
  void place(NodeRecord<K>& rec, int sel, const Range<K>& left, const Range<K>& right, uint32_t key);
  uint32_t buildSerial(const Range<K>& r, uint32_t depth, uint32_t slot);
  uint32_t emitNode(const NodeRecord<K>& rec, uint32_t depth, uint32_t slot);
  void writeBounds(BuildNode<K>& n, uint32_t lane, const Range<K>& r);
  bool leafLane(uint32_t node_index, uint32_t lane, const Range<K>& r, uint32_t depth, uint32_t slot);
  uint32_t halve(const Range<K>& r, uint32_t depth, uint32_t slot);
  uint32_t leafRoot(const Range<K>& r, uint32_t slot);
  Range<K> rangeOf(uint32_t first, uint32_t count) const;

  // Binning and partition, serial or shared by chunk jobs.
  void bin(const Range<K>& c, uint32_t key, FloatSIMD cmin, FloatSIMD scale, uint32_t slot, BinSet& bins);
  void partition(const Range<K>& c, const Split& s, uint32_t slot, Range<K>& left, Range<K>& right);
  void partitionSerial(const Range<K>& c, const Split& s, Range<K>& left, Range<K>& right);
  void partitionShared(const Range<K>& c, const Split& s, uint32_t slot, Range<K>& left, Range<K>& right);
  void runJob(uint32_t slot, ChunkJob& job);
  bool helpOthers(uint32_t slot);
};

// ---- memory

template <int K>
BvhBuilder<K>::State::~State() {
  FreeAligned(boxes);
  FreeAligned(scatter_boxes);
  FreeAligned(carry);
  FreeAligned(index);
  FreeAligned(scatter);
  FreeAligned(chunk_counts);
  if (chunks)
    for (uint32_t c = 0; c < chunk_table; ++c) FreeAligned(chunks[c].load(std::memory_order_relaxed));
  FreeAligned(chunks);
  FreeAligned(slots);
  std::free(order);
}

template <int K>
bool BvhBuilder<K>::State::allocate() {
  const uint32_t n = p.count;
  boxes = AllocArray<Box>(uint64_t(n) * K);
  index = AllocArray<uint32_t>(n);
  if (!boxes || !index) return false;
  if (K == 2 && p.intervals > 1 && !(carry = AllocArray<Box>(n))) return false;
  // Inner nodes are fewer than the primitives; each participant may leave one block unused,
  // and halving a giant leaf adds a node per 32767 members.
  const uint32_t block = cooperative ? kNodeBlock : 1;
  node_capacity = n + n / 16384 + 16 + (cooperative ? kSlots * block + block : 0);
  chunk_shift = 10;
  if (!cooperative)
    while (chunk_shift > 4 && (1u << (chunk_shift - 1)) >= node_capacity) --chunk_shift;
  chunk_table = (node_capacity >> chunk_shift) + 1;
  chunks = AllocArray<std::atomic<BuildNode<K>*>>(chunk_table);
  if (!chunks) return false;
  for (uint32_t c = 0; c < chunk_table; ++c) new (&chunks[c]) std::atomic<BuildNode<K>*>(nullptr);
  slot_count = cooperative ? kSlots : 1;
  slots = AllocArray<Slot>(slot_count);
  if (!slots) return false;
  for (uint32_t i = 0; i < slot_count; ++i) new (&slots[i]) Slot();
  if (cooperative) {
    scatter = AllocArray<uint32_t>(n);
    scatter_boxes = AllocArray<Box>(uint64_t(n) * K);
    chunk_counts = AllocArray<uint32_t>(2 * ((uint64_t(n) >> kChunkShift) + 2));
    if (!scatter || !scatter_boxes || !chunk_counts) return false;
  }
  return true;
}

template <int K>
uint32_t BvhBuilder<K>::State::allocNode(uint32_t slot) {
  Slot& s = slots[slot];
  if (s.block_next == s.block_end) {
    const uint32_t block = cooperative ? kNodeBlock : 1;
    const uint32_t b = node_next.fetch_add(block, std::memory_order_relaxed);
    if (b + block > node_capacity) {
      failed.store(true, std::memory_order_relaxed);
      return kFailed;
    }
    const uint32_t c = b >> chunk_shift;
    if (!chunks[c].load(std::memory_order_acquire)) {
      chunk_lock.lock();
      if (!chunks[c].load(std::memory_order_relaxed)) {
        auto* chunk = AllocArray<BuildNode<K>>(uint64_t(1) << chunk_shift);
        if (!chunk) failed.store(true, std::memory_order_relaxed);
        chunks[c].store(chunk, std::memory_order_release);
      }
      chunk_lock.unlock();
      if (!chunks[c].load(std::memory_order_acquire)) return kFailed;
    }
    s.block_next = b;
    s.block_end = b + block;
  }
  return s.block_next++;
}

// ---- the control of a build: bounds pass, tasks, final pass, tree after tree

template <int K>
void BvhBuilder<K>::State::participate(uint32_t slot) {
  for (uint32_t seen = slots_seen.load(std::memory_order_relaxed); slot + 1 > seen;)
    if (slots_seen.compare_exchange_weak(seen, slot + 1, std::memory_order_relaxed)) break;
  uint32_t idle = 0;
  while (!stopping()) {
    const uint32_t ph = phase.load(std::memory_order_acquire);
    if (ph == kDone) return;
    bool worked;
    if (ph & 1) {
      worked = runTask(slot);
    } else if (ChunkJob* j = bounds_board.join()) {
      const bool last = j->work();
      bounds_board.leave();
      if (last) finishBounds();
      worked = true;
    } else {
      worked = false;
    }
    if (!worked) worked = helpOthers(slot);
    if (worked)
      idle = 0;
    else
      Backoff(idle);
  }
}

template <int K>
void BvhBuilder<K>::State::startBounds() {
  root = Range<K>::Empty(0);
  root.count = p.count;
  node_next.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < slot_count; ++i) slots[i].block_next = slots[i].block_end = 0;
  bounds_job.reset(BoundsChunk, this, (p.count + (1u << kChunkShift) - 1) >> kChunkShift);
  bounds_board.publish(&bounds_job);
  phase.store(2 * segment, std::memory_order_release);
}

// A static tree takes key 0; the tree of interval s takes keys s and s + 1, and the boxes at
// key s are those the tree before it computed, kept by primitive.
template <int K>
void BvhBuilder<K>::State::BoundsChunk(void* self, uint32_t chunk) {
  State& st = *static_cast<State*>(self);
  const uint32_t begin = chunk << kChunkShift, end = std::min(st.p.count, begin + (1u << kChunkShift));
  Range<K> acc = Range<K>::Empty(0);
  for (uint32_t i = begin; i < end; ++i) {
    st.index[i] = i;
    Box* b = st.boxes + uint64_t(i) * K;
    if (K == 1) {
      b[0] = ToBox(st.src.fn(st.src.set, i, 0));
    } else {
      b[0] = st.segment == 0 ? ToBox(st.src.fn(st.src.set, i, 0)) : st.carry[i];
      b[K - 1] = ToBox(st.src.fn(st.src.set, i, st.segment + 1));
      if (st.carry) st.carry[i] = b[K - 1];
    }
    acc.add(b);
  }
  st.merge_lock.lock();
  st.root.merge(acc);
  st.merge_lock.unlock();
}

template <int K>
void BvhBuilder<K>::State::finishBounds() {
  bounds_board.retire();
  task_lock.lock();
  bool pushed = true;
  try {
    tasks.push_back(Task<K>{root, kNoParent, 0, 1});
  } catch (const std::bad_alloc&) {
    pushed = false;
  }
  task_lock.unlock();
  if (!pushed) {
    failed.store(true, std::memory_order_relaxed);
    return;
  }
  active.store(1, std::memory_order_relaxed);
  phase.store(2 * segment + 1, std::memory_order_release);
}

template <int K>
bool BvhBuilder<K>::State::runTask(uint32_t slot) {
  task_lock.lock();
  if (tasks.empty()) {
    task_lock.unlock();
    return false;
  }
  const Task<K> t = tasks.back();
  tasks.pop_back();
  task_lock.unlock();

  uint32_t result = kLeafMark;
  if (!isLeaf(t.range, t.depth)) {
    const NodeRecord<K> rec = splitNode(t.range, t.depth, slot);
    if (rec.count > 1) result = emitNode(rec, t.depth, slot);
  }
  if (t.parent == kNoParent) {
    root_node = result == kLeafMark ? leafRoot(t.range, slot) : result;
  } else if (result == kLeafMark) {
    leafLane(t.parent, t.lane, t.range, t.depth, slot);
  } else if (result != kFailed) {
    BuildNode<K>* parent = node(t.parent);
    parent->node.child[t.lane] = result;
    parent->node.count[t.lane] = 0;
  }
  if (active.fetch_sub(1, std::memory_order_acq_rel) == 1) finishTree();
  return true;
}

template <int K>
void BvhBuilder<K>::State::finishTree() {
  if (stopping()) return;
  if (root_node == kFailed || !layoutTree()) {
    failed.store(true, std::memory_order_relaxed);
    return;
  }
  if (++segment < p.intervals) {
    startBounds();
  } else {
    finished.store(true, std::memory_order_release);
    phase.store(kDone, std::memory_order_release);
  }
}

// Copies the tree depth first in lane order into exact-size nodes, and appends its primitive
// order, leaf by leaf, each leaf padded to whole packets.
template <int K>
bool BvhBuilder<K>::State::layoutTree() {
  struct Item {
    uint32_t build, parent, lane;
  };
  std::vector<Item> stack;
  uint32_t nodes = 0;
  uint64_t entries = 0;
  try {
    stack.push_back({root_node, kNoParent, 0});
    while (!stack.empty()) {
      const BuildNode<K>* b = node(stack.back().build);
      stack.pop_back();
      ++nodes;
      for (uint32_t lane = 0; lane < 4; ++lane) {
        if (b->node.count[lane] == 0) stack.push_back({b->node.child[lane], 0, lane});
        if (b->node.count[lane] != 0 && b->node.count[lane] != kEmptyCount)
          entries += RoundUp(b->members[lane], p.packet);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  try {
    stack.reserve(nodes);  // the copy below never holds more entries than there are nodes
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto* out = AllocArray<BvhNode<K>>(nodes);
  auto* grown = static_cast<uint32_t*>(std::realloc(order, (order_length + entries) * sizeof(uint32_t)));
  if (!out || !grown) {
    if (!grown) LogAllocFailure((order_length + entries) * sizeof(uint32_t));
    FreeAligned(out);
    return false;
  }
  order = grown;
  const uint32_t offset = segment * p.count;
  uint32_t next = 0;
  stack.push_back({root_node, kNoParent, 0});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const uint32_t f = next++;
    if (item.parent != kNoParent) out[item.parent].child[item.lane] = f;
    const BuildNode<K>* b = node(item.build);
    BvhNode<K>& o = out[f];
    o = b->node;
    for (uint32_t lane = 0; lane < 4; ++lane) {
      if (o.count[lane] == 0 || o.count[lane] == kEmptyCount) continue;
      const uint32_t first = b->node.child[lane], m = b->members[lane];
      const uint64_t start = order_length;
      for (uint32_t j = 0; j < m; ++j) order[order_length++] = offset + index[first + j];
      while ((order_length - start) % p.packet) order[order_length++] = offset + index[first + m - 1];
      o.child[lane] = uint32_t(start / p.packet);
      o.count[lane] = uint16_t((order_length - start) / p.packet);
    }
    for (uint32_t lane = 4; lane-- > 0;)
      if (o.count[lane] == 0) stack.push_back({b->node.child[lane], f, lane});
  }
  trees[segment] = {out, nodes};
  return true;
}

// ---- node construction

template <int K>
int BvhBuilder<K>::State::selectChild(const NodeRecord<K>& rec, const float* inv) const {
  int sel = -1;
  float best = 0;
  for (uint32_t i = 0; i < rec.count; ++i) {
    const Range<K>& c = rec.child[i];
    if (c.unsplittable) continue;
    float priority = -1;
    for (int k = 0; k < K; ++k) {
      const float v = float(c.count) * inv[k] * c.bounds[k].halfArea() + p.traversal_cost;
      if (v > priority) priority = v;  // a value that is not a number never wins
    }
    if (priority > best) {
      best = priority;
      sel = int(i);
    }
  }
  return sel;
}

template <int K>
NodeRecord<K> BvhBuilder<K>::State::splitNode(const Range<K>& r, uint32_t depth, uint32_t slot) {
  NodeRecord<K> rec;
  rec.child[0] = r;
  rec.child[0].unsplittable = false;
  float inv[K];
  for (int k = 0; k < K; ++k) {
    const float a = r.bounds[k].halfArea();
    inv[k] = K == 1 || a != 0 ? 1.0f / a : kZeroAreaInverse;
  }
  while (rec.count < 4 && !failed.load(std::memory_order_relaxed)) {
    const int sel = selectChild(rec, inv);
    if (sel < 0) break;
    Range<K>& c = rec.child[sel];
    Split s;
    if (c.count <= p.max_leaf || !findSplit(c, depth, slot, s)) {
      c.unsplittable = true;
      continue;
    }
    Range<K> left, right;
    partition(c, s, slot, left, right);
    place(rec, sel, left, right, s.key);
  }
  return rec;
}

// Two-key trees search the key of the node's depth parity first, then the other.
template <int K>
bool BvhBuilder<K>::State::findSplit(const Range<K>& c, uint32_t depth, uint32_t slot, Split& s) {
  for (uint32_t attempt = 0; attempt < uint32_t(K); ++attempt) {
    const uint32_t key = (depth + attempt) % K;
    const Box& cb = c.centroids[key];
    const FloatSIMD extent = cb.hi - cb.lo;
    float scale[3];
    for (int a = 0; a < 3; ++a) scale[a] = extent[a] > 0 ? kBinScale / extent[a] : 0.0f;
    if (scale[0] == 0 && scale[1] == 0 && scale[2] == 0) continue;
    s.cmin = cb.lo;
    s.scale = FloatSIMD(scale[0], scale[1], scale[2], 0);
    BinSet bins;
    bin(c, key, s.cmin, s.scale, slot, bins);
    if (searchSplit(bins, c, key, s)) return true;
  }
  return false;
}

template <int K>
bool BvhBuilder<K>::State::searchSplit(const BinSet& bins, const Range<K>& c, uint32_t key, Split& s) const {
  float best = c.count < 65536 ? float(RoundUp(c.count, p.packet)) : INFINITY;
  const float inv = 1.0f / c.bounds[key].halfArea();
  bool found = false;
  for (int a = 0; a < 3; ++a) {
    if (s.scale[a] == 0) continue;
    float right_area[kBins];
    uint32_t right_count[kBins];
    Box acc = Box::Empty();
    uint32_t n = 0;
    for (uint32_t i = kBins; i-- > 1;) {
      if (bins.count[a][i]) {
        acc.grow(bins.box[a][i]);
        n += bins.count[a][i];
        right_area[i] = acc.halfArea();
      } else {
        right_area[i] = i + 1 < kBins ? right_area[i + 1] : INFINITY;
      }
      right_count[i] = n;
    }
    acc = Box::Empty();
    n = 0;
    for (uint32_t i = 0; i + 1 < kBins; ++i) {
      // Past an empty bin both sides are those of the boundary before: the same cost.
      if (!bins.count[a][i]) continue;
      acc.grow(bins.box[a][i]);
      n += bins.count[a][i];
      if (right_count[i + 1] == 0) break;
      const float cost = (float(RoundUp(n, p.packet)) * acc.halfArea() +
                          float(RoundUp(right_count[i + 1], p.packet)) * right_area[i + 1]) *
                             inv +
                         p.traversal_cost;
      if (cost < best) {
        best = cost;
        s.axis = a;
        s.key = key;
        s.boundary = i;
        s.left_count = n;
        found = true;
      }
    }
  }
  return found;
}

// The part whose centre is lower along the axis of the largest centre difference keeps the
// split lane, the first subtree of the split record.
template <int K>
void BvhBuilder<K>::State::place(NodeRecord<K>& rec, int sel, const Range<K>& left, const Range<K>& right,
                                 uint32_t key) {
  const FloatSIMD d = right.centroids[key].center() - left.centroids[key].center();
  int axis = 0;
  if (std::fabs(d[1]) > std::fabs(d[0])) axis = 1;
  if (std::fabs(d[2]) > std::fabs(d[axis])) axis = 2;
  const int lane = int(rec.count);
  const bool swap = d[axis] < 0;
  rec.child[sel] = swap ? right : left;
  rec.child[lane] = swap ? left : right;
  rec.tree.split(sel, axis, lane);
  ++rec.count;
}

template <int K>
uint32_t BvhBuilder<K>::State::buildSerial(const Range<K>& r, uint32_t depth, uint32_t slot) {
  if (isLeaf(r, depth)) return kLeafMark;
  const NodeRecord<K> rec = splitNode(r, depth, slot);
  return rec.count > 1 ? emitNode(rec, depth, slot) : kLeafMark;
}

template <int K>
void BvhBuilder<K>::State::writeBounds(BuildNode<K>& n, uint32_t lane, const Range<K>& r) {
  // Empty bounds are written as the largest finite values: blending infinities at a key
  // fraction of 0 would give a NaN plane that every ray enters.
  for (int k = 0; k < K; ++k) {
    const FloatSIMD lo = max(min(r.bounds[k].lo, FloatSIMD(FLT_MAX)), FloatSIMD(-FLT_MAX));
    const FloatSIMD hi = max(min(r.bounds[k].hi, FloatSIMD(FLT_MAX)), FloatSIMD(-FLT_MAX));
    for (uint32_t a = 0; a < 3; ++a) {
      BvhNode<K>::Row(n.node, 2 * a, k, lane) = lo[int(a)];
      BvhNode<K>::Row(n.node, 2 * a + 1, k, lane) = hi[int(a)];
    }
  }
}

template <int K>
uint32_t BvhBuilder<K>::State::emitNode(const NodeRecord<K>& rec, uint32_t depth, uint32_t slot) {
  const uint32_t index_ = allocNode(slot);
  if (index_ == kFailed) return kFailed;
  BuildNode<K>* n = node(index_);
  for (uint32_t lane = 0; lane < 4; ++lane) n->node.clearLane(lane);
  for (uint32_t o = 0; o < 8; ++o) n->node.order[o] = rec.tree.order(o);
  for (uint32_t lane = 0; lane < rec.count; ++lane) {
    const Range<K>& c = rec.child[lane];
    writeBounds(*n, lane, c);
    if (c.unsplittable || isLeaf(c, depth + 1)) {
      if (!leafLane(index_, lane, c, depth + 1, slot)) return kFailed;
      continue;
    }
    if (c.count >= kCooperativeRange) {
      // The lane is written by whoever runs the task.
      n->node.count[lane] = 0;
      n->node.child[lane] = kEmptyChild;
      task_lock.lock();
      bool pushed = true;
      try {
        tasks.push_back(Task<K>{c, index_, lane, depth + 1});
        active.fetch_add(1, std::memory_order_relaxed);
      } catch (const std::bad_alloc&) {
        pushed = false;
      }
      task_lock.unlock();
      if (!pushed) {
        failed.store(true, std::memory_order_relaxed);
        return kFailed;
      }
      continue;
    }
    const uint32_t sub = buildSerial(c, depth + 1, slot);
    if (sub == kFailed) return kFailed;
    if (sub == kLeafMark) {
      if (!leafLane(index_, lane, c, depth + 1, slot)) return kFailed;
    } else {
      n->node.child[lane] = sub;
      n->node.count[lane] = 0;
    }
  }
  return index_;
}

// A leaf lane, or, for a range too large for one lane, a node over its two halves by position.
template <int K>
bool BvhBuilder<K>::State::leafLane(uint32_t node_index, uint32_t lane, const Range<K>& r, uint32_t depth,
                                    uint32_t slot) {
  if ((r.count + p.packet - 1) / p.packet <= kMaxLeafCount) {
    BuildNode<K>* n = node(node_index);
    n->node.child[lane] = r.first;
    n->node.count[lane] = 1;
    n->members[lane] = r.count;
    return true;
  }
  const uint32_t h = halve(r, depth, slot);
  if (h == kFailed) return false;
  BuildNode<K>* n = node(node_index);
  n->node.child[lane] = h;
  n->node.count[lane] = 0;
  return true;
}

template <int K>
Range<K> BvhBuilder<K>::State::rangeOf(uint32_t first, uint32_t count) const {
  Range<K> r = Range<K>::Empty(first);
  r.count = count;
  for (uint32_t i = first; i < first + count; ++i) r.add(boxes + uint64_t(i) * K);
  return r;
}

template <int K>
uint32_t BvhBuilder<K>::State::halve(const Range<K>& r, uint32_t depth, uint32_t slot) {
  const uint32_t h = allocNode(slot);
  if (h == kFailed) return kFailed;
  BuildNode<K>* n = node(h);
  for (uint32_t lane = 0; lane < 4; ++lane) n->node.clearLane(lane);
  for (uint32_t o = 0; o < 8; ++o) n->node.order[o] = (o & 1) ? kReversedOrder : kPlainOrder;
  const uint32_t half = r.count / 2;
  const Range<K> parts[2] = {rangeOf(r.first, half), rangeOf(r.first + half, r.count - half)};
  for (uint32_t lane = 0; lane < 2; ++lane) {
    writeBounds(*n, lane, parts[lane]);
    if (!leafLane(h, lane, parts[lane], depth + 1, slot)) return kFailed;
  }
  return h;
}

template <int K>
uint32_t BvhBuilder<K>::State::leafRoot(const Range<K>& r, uint32_t slot) {
  const uint32_t root_index = allocNode(slot);
  if (root_index == kFailed) return kFailed;
  BuildNode<K>* n = node(root_index);
  for (uint32_t lane = 0; lane < 4; ++lane) n->node.clearLane(lane);
  for (uint32_t o = 0; o < 8; ++o) n->node.order[o] = (o & 1) ? kReversedOrder : kPlainOrder;
  writeBounds(*n, 0, r);
  return leafLane(root_index, 0, r, 1, slot) ? root_index : kFailed;
}

// ---- binning and partition

namespace {

template <int K>
void BinPositions(const Box* boxes, uint32_t begin, uint32_t end, uint32_t key, FloatSIMD cmin,
                  FloatSIMD scale, BinSet& bins) {
  for (uint32_t i = begin; i < end; ++i) {
    const Box& b = boxes[uint64_t(i) * K + key];
    int32_t at[4];
    BinsOf(b.center(), cmin, scale).store(at);
    for (int a = 0; a < 3; ++a) {
      bins.count[a][at[a]] += 1;
      bins.box[a][at[a]].grow(b);
    }
  }
}

}  // namespace

template <int K>
void BvhBuilder<K>::State::runJob(uint32_t slot, ChunkJob& job) {
  JobBoard& board = slots[slot].board;
  board.publish(&job);
  job.work();
  board.retire();
}

template <int K>
bool BvhBuilder<K>::State::helpOthers(uint32_t slot) {
  if (!cooperative) return false;
  const uint32_t seen = slots_seen.load(std::memory_order_relaxed);
  for (uint32_t j = 1; j < seen; ++j) {
    JobBoard& board = slots[(slot + j) % seen].board;
    if (ChunkJob* job = board.join()) {
      job->work();
      board.leave();
      return true;
    }
  }
  return false;
}

template <int K>
void BvhBuilder<K>::State::bin(const Range<K>& c, uint32_t key, FloatSIMD cmin, FloatSIMD scale,
                               uint32_t slot, BinSet& bins) {
  bins.clear();
  if (c.count < kCooperativeRange || !cooperative) {
    BinPositions<K>(boxes, c.first, c.first + c.count, key, cmin, scale, bins);
    return;
  }
  struct Ctx {
    State* st;
    Chunks chunks;
    uint32_t key;
    FloatSIMD cmin, scale;
    BinSet* bins;
    SpinLock lock;
  } ctx{this, Chunks(c.first, c.count), key, cmin, scale, &bins, {}};
  ChunkJob job;
  job.reset(
      [](void* v, uint32_t chunk) {
        Ctx& x = *static_cast<Ctx*>(v);
        BinSet local;
        local.clear();
        BinPositions<K>(x.st->boxes, x.chunks.begin(chunk), x.chunks.finish(chunk), x.key, x.cmin, x.scale,
                        local);
        x.lock.lock();
        x.bins->merge(local);
        x.lock.unlock();
      },
      &ctx, ctx.chunks.count());
  runJob(slot, job);
}

template <int K>
void BvhBuilder<K>::State::partition(const Range<K>& c, const Split& s, uint32_t slot, Range<K>& left,
                                     Range<K>& right) {
  if (c.count < kCooperativeRange || !cooperative)
    partitionSerial(c, s, left, right);
  else
    partitionShared(c, s, slot, left, right);
}

template <int K>
void BvhBuilder<K>::State::partitionSerial(const Range<K>& c, const Split& s, Range<K>& left,
                                           Range<K>& right) {
  left = Range<K>::Empty(c.first);
  right = Range<K>::Empty(c.first);
  int64_t i = c.first, j = int64_t(c.first) + c.count - 1;
  while (i <= j) {
    Box* b = boxes + uint64_t(i) * K;
    if (s.left(b[s.key])) {
      left.add(b);
      ++i;
    } else {
      right.add(b);
      std::swap(index[i], index[j]);
      std::swap_ranges(b, b + K, boxes + uint64_t(j) * K);
      --j;
    }
  }
  left.count = uint32_t(i - c.first);
  right.first = uint32_t(i);
  right.count = c.count - left.count;
}

// A stable partition shared by chunk jobs: each chunk counts its left members, a prefix sum
// gives every chunk its places, each chunk scatters into the second index array, and the
// range is copied back.
template <int K>
void BvhBuilder<K>::State::partitionShared(const Range<K>& c, const Split& s, uint32_t slot, Range<K>& left,
                                           Range<K>& right) {
  struct Ctx {
    State* st;
    Chunks chunks;
    const Split* split;
    uint32_t left_total;
    Range<K>* parts;
    SpinLock lock;
  } ctx{this, Chunks(c.first, c.count), &s, 0, nullptr, {}};
  Range<K> parts[2] = {Range<K>::Empty(c.first), Range<K>::Empty(c.first)};
  ctx.parts = parts;
  const uint32_t nchunks = ctx.chunks.count();
  ChunkJob job;
  job.reset(
      [](void* v, uint32_t chunk) {
        Ctx& x = *static_cast<Ctx*>(v);
        uint32_t n = 0;
        for (uint32_t i = x.chunks.begin(chunk), e = x.chunks.finish(chunk); i < e; ++i)
          n += x.split->left(x.st->boxes[uint64_t(i) * K + x.split->key]);
        x.st->chunk_counts[x.chunks.counter(chunk)] = n;
      },
      &ctx, nchunks);
  runJob(slot, job);
  uint32_t total = 0;
  for (uint32_t k = 0; k < nchunks; ++k) {
    uint32_t& at = chunk_counts[ctx.chunks.counter(k)];
    const uint32_t n = at;
    at = total;
    total += n;
  }
  ctx.left_total = total;
  job.reset(
      [](void* v, uint32_t chunk) {
        Ctx& x = *static_cast<Ctx*>(v);
        State& st = *x.st;
        const uint32_t begin = x.chunks.begin(chunk);
        const uint32_t left_before = st.chunk_counts[x.chunks.counter(chunk)];
        uint32_t l = x.chunks.first + left_before;
        uint32_t r = x.chunks.first + x.left_total + (begin - x.chunks.first - left_before);
        Range<K> local[2] = {Range<K>::Empty(0), Range<K>::Empty(0)};
        for (uint32_t i = begin, e = x.chunks.finish(chunk); i < e; ++i) {
          const Box* b = st.boxes + uint64_t(i) * K;
          const bool goes_left = x.split->left(b[x.split->key]);
          const uint32_t to = goes_left ? l++ : r++;
          st.scatter[to] = st.index[i];
          std::copy(b, b + K, st.scatter_boxes + uint64_t(to) * K);
          local[goes_left ? 0 : 1].add(b);
        }
        x.lock.lock();
        x.parts[0].merge(local[0]);
        x.parts[1].merge(local[1]);
        x.lock.unlock();
      },
      &ctx, nchunks);
  runJob(slot, job);
  job.reset(
      [](void* v, uint32_t chunk) {
        Ctx& x = *static_cast<Ctx*>(v);
        const uint32_t b = x.chunks.begin(chunk);
        const uint32_t e = x.chunks.finish(chunk);
        std::memcpy(x.st->index + b, x.st->scatter + b, (e - b) * sizeof(uint32_t));
        std::memcpy(static_cast<void*>(x.st->boxes + uint64_t(b) * K),
                    static_cast<const void*>(x.st->scatter_boxes + uint64_t(b) * K),
                    uint64_t(e - b) * K * sizeof(Box));
      },
      &ctx, nchunks);
  runJob(slot, job);
  left = parts[0];
  left.count = total;
  right = parts[1];
  right.first = c.first + total;
  right.count = c.count - total;
}

// ---- the public face

template <int K>
BvhBuilder<K>* BvhBuilder<K>::Create(const BuildParams& params, BoundsSource bounds, BvhTree<K>* trees) {
  if (params.count == 0 || params.intervals == 0 || params.packet == 0 ||
      (params.packet & (params.packet - 1)) ||
      uint64_t(params.count) * params.intervals * params.packet >= 0xFFFFFFF0ull) {
    KiMsgError("[accel] can't build a hierarchy of %u primitives in %u key intervals", params.count,
               params.intervals);
    return nullptr;
  }
  auto* builder = new (std::nothrow) BvhBuilder;
  State* st = builder ? new (std::nothrow) State(params, bounds, trees) : nullptr;
  if (!st) {
    LogAllocFailure(sizeof(State));
    delete builder;
    return nullptr;
  }
  builder->state_ = st;
  if (!st->allocate()) {
    Destroy(builder);
    return nullptr;
  }
  st->startBounds();
  return builder;
}

template <int K>
void BvhBuilder<K>::Destroy(BvhBuilder* builder) {
  if (!builder) return;
  delete builder->state_;
  delete builder;
}

template <int K>
uint32_t BvhBuilder<K>::maxParticipants() const {
  return state_->cooperative ? kSlots : 1;
}

template <int K>
void BvhBuilder<K>::participate(uint32_t slot) {
  if (slot < state_->slot_count) state_->participate(slot);
}

template <int K>
bool BvhBuilder<K>::complete() const {
  return state_->finished.load(std::memory_order_acquire);
}

template <int K>
std::span<const uint32_t> BvhBuilder<K>::order() const {
  return {state_->order, size_t(state_->order_length)};
}

template class BvhBuilder<1>;
template class BvhBuilder<2>;

}  // namespace kivrel
