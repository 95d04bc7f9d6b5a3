#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "accel/bvh_build_parts.h"
#include "core/memory.h"
#include "ki/msg.h"

namespace kivrel {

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

// The nodes a walk from the root reaches, and the order entries of their leaves.
template <int K>
bool BvhBuilder<K>::State::measureTree(std::vector<LayoutItem>& stack, uint32_t& nodes, uint64_t& entries) {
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
    stack.reserve(nodes);  // the copy never holds more entries than there are nodes
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Appends a leaf's primitives to the order, padded to whole packets with its last one, and
// makes the lane name its packets.
template <int K>
void BvhBuilder<K>::State::copyLeaf(const BuildNode<K>& b, uint32_t lane, BvhNode<K>& out) {
  const uint32_t offset = segment * p.count, first = b.node.child[lane], m = b.members[lane];
  const uint64_t start = order_length;
  for (uint32_t j = 0; j < m; ++j) order[order_length++] = offset + index[first + j];
  while ((order_length - start) & (p.packet - 1)) order[order_length++] = offset + index[first + m - 1];
  out.child[lane] = uint32_t(start / p.packet);
  out.count[lane] = uint16_t((order_length - start) / p.packet);
}

// Copies the tree depth first in lane order into exact-size nodes, so that node numbers and
// the primitive order do not depend on which participant made which node.
template <int K>
bool BvhBuilder<K>::State::layoutTree() {
  std::vector<LayoutItem> stack;
  uint32_t nodes = 0;
  uint64_t entries = 0;
  if (!measureTree(stack, nodes, entries)) return false;
  auto* out = AllocArray<BvhNode<K>>(nodes);
  auto* grown = static_cast<uint32_t*>(std::realloc(order, (order_length + entries) * sizeof(uint32_t)));
  if (!out || !grown) {
    if (!grown) LogAllocFailure((order_length + entries) * sizeof(uint32_t));
    FreeAligned(out);
    return false;
  }
  order = grown;
  uint32_t next = 0;
  stack.push_back({root_node, kNoParent, 0});
  while (!stack.empty()) {
    const LayoutItem item = stack.back();
    stack.pop_back();
    const uint32_t f = next++;
    if (item.parent != kNoParent) out[item.parent].child[item.lane] = f;
    const BuildNode<K>& b = *node(item.build);
    out[f] = b.node;
    for (uint32_t lane = 0; lane < 4; ++lane)
      if (b.node.count[lane] != 0 && b.node.count[lane] != kEmptyCount) copyLeaf(b, lane, out[f]);
    for (uint32_t lane = 4; lane-- > 0;)
      if (b.node.count[lane] == 0) stack.push_back({b.node.child[lane], f, lane});
  }
  trees[segment] = {out, nodes};
  return true;
}

// ---- the public face

void AdviseHugePages(void* block, uint64_t bytes) {
  const uint64_t start = (reinterpret_cast<uint64_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uint64_t end = (reinterpret_cast<uint64_t>(block) + bytes) & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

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
