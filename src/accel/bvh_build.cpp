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

void* bvh_build::AllocScratch(uint64_t bytes) {
  if (bytes < kSystemScratch) {
    void* block = AllocAligned(bytes, 64);
    if (!block) LogAllocFailure(bytes);
    return block;
  }
  // Blocks of a huge page or more start on one, as AllocArray's do: the slack before and after
  // the aligned block goes straight back.
  const uint64_t slack = bytes < kHugePage ? 0 : kHugePage;
  const uint64_t length = (bytes + 4095) & ~uint64_t(4095);  // munmap's length rounds up alike
  void* mapped = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    LogAllocFailure(bytes);
    return nullptr;
  }
  const uint64_t at = reinterpret_cast<uint64_t>(mapped);
  const uint64_t start = slack ? (at + slack - 1) & ~(slack - 1) : at;
  if (start > at) munmap(mapped, start - at);
  if (at + slack > start) munmap(reinterpret_cast<void*>(start + length), at + slack - start);
  void* block = reinterpret_cast<void*>(start);
  AdviseHugePages(block, bytes);
  return block;
}

void bvh_build::FreeScratch(void* block, uint64_t bytes) {
  if (bytes < kSystemScratch)
    FreeAligned(block);
  else
    munmap(block, bytes);
}

template <int K>
BvhBuilder<K>::State::~State() {
  if (chunks)
    for (uint32_t c = 0; c < chunk_table; ++c)
      if (BuildNode<K>* chunk = chunks[c].load(std::memory_order_relaxed)) FreeScratch(chunk, chunkBytes());
  FreeAligned(slots);
  delete[] stacks;
  std::free(order);
}

template <int K>
bool BvhBuilder<K>::State::allocate() {
  const uint32_t n = p.count;
  if (!boxes.allocate(uint64_t(n) * K) || !index.allocate(n)) return false;
  // Inner nodes are fewer than the primitives; each participant may leave one block unused,
  // and halving a giant leaf adds a node per 32767 members.
  const uint32_t block = cooperative ? kNodeBlock : 1;
  node_capacity = n + n / 16384 + 16 + (cooperative ? kSlots * block + block : 0);
  // A shared build's chunks come from the system (AllocScratch), a small build's from the
  // allocator, the smallest that holds its nodes. The chunks of a large build span whole huge
  // pages: on small pages its nodes took some 10,000 faults a million primitives, which the
  // participants took side by side, queued on the system's locks.
  chunk_shift = cooperative ? 13 : 10;
  if (!cooperative)
    while (chunk_shift > 4 && (1u << (chunk_shift - 1)) >= node_capacity) --chunk_shift;
  if (cooperative && node_capacity >= kHugeChunkNodes)
    while (chunkBytes() % kHugePage != 0) ++chunk_shift;
  chunk_table = (node_capacity >> chunk_shift) + 1;
  if (!chunks.allocate(chunk_table)) return false;
  for (uint32_t c = 0; c < chunk_table; ++c) new (&chunks[c]) std::atomic<BuildNode<K>*>(nullptr);
  slot_count = cooperative ? kSlots : 1;
  slots = AllocArray<Slot>(slot_count);
  if (!slots) return false;
  for (uint32_t i = 0; i < slot_count; ++i) new (&slots[i]) Slot();
  stacks = new (std::nothrow) TaskStack[slot_count];
  if (!stacks) {
    LogAllocFailure(slot_count * sizeof(TaskStack));
    return false;
  }
  if (cooperative)
    return scatter.allocate(n) && chunk_counts.allocate(2 * ((uint64_t(n) >> kChunkShift) + 2));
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
    if (!chunks[c].load(std::memory_order_acquire) && !makeChunk(c)) {
      failed.store(true, std::memory_order_relaxed);
      return kFailed;
    }
    // The first block of a chunk makes the next one, so that the participants that cross into
    // it do not wait for the system while they hold no work.
    if ((b & ((1u << chunk_shift) - 1)) < block && c + 1 < chunk_table &&
        !chunks[c + 1].load(std::memory_order_relaxed))
      makeChunk(c + 1);
    s.block_next = b;
    s.block_end = b + block;
  }
  return s.block_next++;
}

// A failure leaves the chunk absent, for the next participant that needs it to try again.
template <int K>
bool BvhBuilder<K>::State::makeChunk(uint32_t c) {
  std::lock_guard<SpinLock> hold(chunk_lock);
  if (chunks[c].load(std::memory_order_relaxed)) return true;
  auto* chunk = static_cast<BuildNode<K>*>(AllocScratch(chunkBytes()));
  chunks[c].store(chunk, std::memory_order_release);
  return chunk != nullptr;
}

// ---- the control of a build: bounds pass, tasks, final pass, tree after tree

template <int K>
void BvhBuilder<K>::State::participate(uint32_t slot) {
  for (uint32_t seen = slots_seen.load(std::memory_order_relaxed); slot + 1 > seen;)
    if (slots_seen.compare_exchange_weak(seen, slot + 1, std::memory_order_relaxed)) break;
  uint32_t idle = 0;
  while (!stopping()) {
    const uint32_t ticket = idle_gate.ticket();
    const uint32_t ph = phase.load(std::memory_order_acquire);
    if (ph == kDone) return;
    bool worked;
    if (ph & 1) {
      worked = runTask(slot);
    } else if (ChunkJob* j = bounds_board.join()) {
      bool last = false;
      worked = j->work(&last) > 0;
      bounds_board.leave(j);
      if (last) finishBounds(slot);
    } else {
      worked = false;
    }
    if (!worked) worked = helpOthers(slot);
    if (worked)
      idle = 0;
    else if (++idle < 64)
      CpuPause();
    else
      idle_gate.sleep(ticket);
  }
}

template <int K>
void BvhBuilder<K>::State::startBounds() {
  root = Range<K>::Empty(0);
  root.count = p.count;
  node_next.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < slot_count; ++i) slots[i].block_next = slots[i].block_end = 0;
  bounds_job.reset(BoundsChunk, this, (p.count + (1u << kChunkShift) - 1) >> kChunkShift, ChunkJob::kSpread);
  bounds_board.publish(&bounds_job);
  phase.store(2 * segment, std::memory_order_release);
  idle_gate.wake();
}

// A static tree takes key 0; the tree of interval s takes keys s and s + 1, and the boxes at
// key s are those the tree before it computed.
template <int K>
void BvhBuilder<K>::State::BoundsChunk(void* self, uint32_t chunk) {
  State& st = *static_cast<State*>(self);
  const uint32_t begin = chunk << kChunkShift, end = std::min(st.p.count, begin + (1u << kChunkShift));
  Range<K> acc = Range<K>::Empty(0);
  for (uint32_t i = begin; i < end; ++i) {
    st.index[i] = i;
    PackedBox* b = st.boxes + uint64_t(i) * K;
    if (K == 1) {
      b[0] = ToBox(st.src.fn(st.src.set, i, 0));
    } else {
      b[0] = st.segment == 0 ? ToBox(st.src.fn(st.src.set, i, 0)) : b[K - 1];
      b[K - 1] = ToBox(st.src.fn(st.src.set, i, st.segment + 1));
    }
    acc.add(b);
  }
  st.merge_lock.lock();
  st.root.merge(acc);
  st.merge_lock.unlock();
}

template <int K>
void BvhBuilder<K>::State::finishBounds(uint32_t slot) {
  bounds_board.retire();
  active.store(1, std::memory_order_relaxed);
  if (!stacks[slot].push(Task<K>{root, kNoParent, 0, 1})) {
    failed.store(true, std::memory_order_relaxed);
    return;
  }
  queued.fetch_add(1, std::memory_order_relaxed);
  phase.store(2 * segment + 1, std::memory_order_release);
  idle_gate.wake();
}

// A task of the participant's own stack, the last it pushed, or else the first of another's,
// the largest that participant left.
template <int K>
bool BvhBuilder<K>::State::takeTask(uint32_t slot, Task<K>& t) {
  if (queued.load(std::memory_order_relaxed) == 0) return false;
  const uint32_t seen = slots_seen.load(std::memory_order_relaxed);
  bool taken = stacks[slot].take(true, t);
  for (uint32_t j = 1; !taken && j < seen; ++j) taken = stacks[(slot + j) % seen].take(false, t);
  if (taken) queued.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

template <int K>
bool BvhBuilder<K>::State::runTask(uint32_t slot) {
  Task<K> t;
  if (!takeTask(slot, t)) return false;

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
  if (active.fetch_sub(1, std::memory_order_acq_rel) == 1) finishTree(slot);
  return true;
}

template <int K>
void BvhBuilder<K>::State::finishTree(uint32_t slot) {
  if (stopping()) return;
  if (root_node == kFailed || !layoutTree(slot)) {
    failed.store(true, std::memory_order_relaxed);
    return;
  }
  if (++segment < p.intervals) {
    startBounds();
  } else {
    if (!sinkOrder(slot)) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    finished.store(true, std::memory_order_release);
    phase.store(kDone, std::memory_order_release);
    idle_gate.wake();
  }
}

// Hands the whole order to the set's sink, its survey and fill shared by chunk jobs.
template <int K>
bool BvhBuilder<K>::State::sinkOrder(uint32_t slot) {
  const OrderSink& sink = p.sink;
  if (!sink.fill) return true;
  constexpr uint64_t kEntriesAChunk = 8192;
  ChunkJob job;
  if (sink.survey) {
    job.reset(
        [](void* v, uint32_t chunk) {
          const State& st = *static_cast<const State*>(v);
          const uint32_t begin = uint32_t(chunk * kEntriesAChunk);
          st.p.sink.survey(st.p.sink.set, begin,
                           uint32_t(std::min<uint64_t>(st.p.count, begin + kEntriesAChunk)));
        },
        this, uint32_t((p.count + kEntriesAChunk - 1) / kEntriesAChunk));
    runJob(slot, job);
  }
  if (!sink.prepare(sink.set, order_length)) return false;
  job.reset(
      [](void* v, uint32_t chunk) {
        const State& st = *static_cast<const State*>(v);
        const uint64_t begin = chunk * kEntriesAChunk;
        st.p.sink.fill(st.p.sink.set, st.order, begin, std::min(st.order_length, begin + kEntriesAChunk));
      },
      this, uint32_t((order_length + kEntriesAChunk - 1) / kEntriesAChunk), ChunkJob::kSpread);
  runJob(slot, job);
  return true;
}

template <int K>
uint64_t BvhBuilder<K>::State::leafEntries(const BuildNode<K>& b) const {
  uint64_t entries = 0;
  for (uint32_t lane = 0; lane < 4; ++lane)
    if (b.node.count[lane] != 0 && b.node.count[lane] != kEmptyCount)
      entries += uint64_t(b.node.count[lane]) << packet_bits;
  return entries;
}

// Calls visit(build node, token, lane) for every node of the subtree at root, depth first in
// lane order, with the token that visit returned for the node's parent and the node's lane in
// it. A walk holds at most three pending siblings a level, and a tree is at most 63 levels of
// splits and 32 of halved leaves deep.
template <int K>
template <class Visit>
void BvhBuilder<K>::State::walkSubtree(uint32_t root, uint32_t token, const Visit& visit) {
  struct Entry {
    uint32_t build, token, lane;
  };
  Entry stack[512];
  uint32_t depth = 0;
  stack[depth++] = {root, token, 0};
  while (depth) {
    const Entry e = stack[--depth];
    const BuildNode<K>& b = *node(e.build);
    const uint32_t t = visit(b, e.token, e.lane);
    for (uint32_t lane = 4; lane-- > 0;)
      if (b.node.count[lane] == 0) stack[depth++] = {b.node.child[lane], t, lane};
  }
}

// Node b in its final place, but for its inner lanes, which its children fill in once they are
// numbered: leaf lanes name their packets, their primitives appended to the order from entry
// at, padded to whole packets with the last one. The entry after them.
template <int K>
uint64_t BvhBuilder<K>::State::copyNode(const BuildNode<K>& b, uint64_t at, BvhNode<K>& out) {
  BvhNode<K> n = b.node;
  const uint32_t offset = segment * p.count;
  for (uint32_t lane = 0; lane < 4; ++lane) {
    if (n.count[lane] == kEmptyCount || n.count[lane] == 0) continue;
    const uint32_t first = b.leafFirst(lane, packet_bits), m = b.leafMembers(lane, packet_bits);
    const uint64_t start = at;
    for (uint32_t j = 0; j < m; ++j) order[at++] = offset + index[first + j];
    while ((at - start) & (p.packet - 1)) order[at++] = offset + index[first + m - 1];
    n.child[lane] = uint32_t(start / p.packet);
    n.count[lane] = uint16_t((at - start) / p.packet);
  }
  out = n;
  return at;
}

// Numbers the nodes of a subtree from its place and copies them there; its root's number is
// in its parent already.
template <int K>
void BvhBuilder<K>::State::copySubtree(const Subtree& t, BvhNode<K>* out) {
  uint32_t number = t.first_node;
  uint64_t at = t.first_entry;
  walkSubtree(t.root, kNoParent, [&](const BuildNode<K>& b, uint32_t parent, uint32_t lane) {
    const uint32_t f = number++;
    if (parent != kNoParent) out[parent].child[lane] = f;
    at = copyNode(b, at, out[f]);
    return f;
  });
}

// Copies a finished tree into exact-size nodes, numbered depth first in lane order from the
// root, so that node numbers and the primitive order do not depend on which participant made
// which node. The top levels are placed here; the subtrees below them are counted by chunk
// jobs, placed in walk order, and numbered and copied by chunk jobs from their places, since a
// large tree's nodes and order are written all over memory.
template <int K>
bool BvhBuilder<K>::State::layoutTree(uint32_t slot) {
  constexpr uint32_t kTopLevels = 5;
  // A node of the top levels or a subtree below them, in walk order, with the item and lane of
  // its parent.
  struct Item {
    uint32_t build;
    bool subtree;
    uint32_t parent, lane;
    uint32_t number = 0;
    uint64_t entry = 0;
  };
  std::vector<Item> top;
  std::vector<Subtree> subtrees;
  try {
    struct Pending {
      uint32_t build, depth, parent, lane;
    };
    std::vector<Pending> stack{{root_node, 0, kNoParent, 0}};
    while (!stack.empty()) {
      const Pending e = stack.back();
      stack.pop_back();
      if (e.depth == kTopLevels) {
        top.push_back({uint32_t(subtrees.size()), true, e.parent, e.lane});
        subtrees.push_back({e.build});
        continue;
      }
      const uint32_t item = uint32_t(top.size());
      top.push_back({e.build, false, e.parent, e.lane});
      const BuildNode<K>& b = *node(e.build);
      for (uint32_t lane = 4; lane-- > 0;)
        if (b.node.count[lane] == 0) stack.push_back({b.node.child[lane], e.depth + 1, item, lane});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  struct Ctx {
    State* st;
    Subtree* subtrees;
    BvhNode<K>* out;
  } ctx{this, subtrees.data(), nullptr};
  ChunkJob job;
  job.reset(
      [](void* v, uint32_t chunk) {
        const Ctx& x = *static_cast<const Ctx*>(v);
        Subtree& t = x.subtrees[chunk];
        x.st->walkSubtree(t.root, 0, [&](const BuildNode<K>& b, uint32_t, uint32_t) {
          ++t.nodes;
          t.entries += x.st->leafEntries(b);
          return 0u;
        });
      },
      &ctx, uint32_t(subtrees.size()));
  runJob(slot, job);
  uint32_t nodes = 0;
  uint64_t entry = order_length;
  for (Item& item : top) {
    item.number = nodes;
    item.entry = entry;
    if (item.subtree) {
      Subtree& t = subtrees[item.build];
      t.first_node = nodes;
      t.first_entry = entry;
      nodes += t.nodes;
      entry += t.entries;
    } else {
      nodes += 1;
      entry += leafEntries(*node(item.build));
    }
  }
  auto* out = AllocArray<BvhNode<K>>(nodes);
  auto* grown = static_cast<uint32_t*>(std::realloc(order, entry * sizeof(uint32_t)));
  if (!out || !grown) {
    if (!grown) LogAllocFailure(entry * sizeof(uint32_t));
    FreeAligned(out);
    return false;
  }
  order = grown;
  ctx.out = out;
  job.reset(
      [](void* v, uint32_t chunk) {
        const Ctx& x = *static_cast<const Ctx*>(v);
        x.st->copySubtree(x.subtrees[chunk], x.out);
      },
      &ctx, uint32_t(subtrees.size()), ChunkJob::kSpread);
  runJob(slot, job);
  // The top levels last, since their few nodes lie all over the new block, whose pages the
  // subtrees' jobs have touched first together. Parents come before their children in walk
  // order, so each is in place when a child fills in its lane.
  for (const Item& item : top) {
    if (!item.subtree) copyNode(*node(item.build), item.entry, out[item.number]);
    if (item.parent != kNoParent) out[top[item.parent].number].child[item.lane] = item.number;
  }
  order_length = entry;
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
