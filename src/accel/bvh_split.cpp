// The construction of nodes: the choice of the child to split, binning and the split search,
// the partition, lane placement and order bytes, leaves, and the serial recursion.
#include <cstring>

#include "accel/bvh_build_parts.h"

namespace kivrel {

// ---- node construction

// The splittable child that promises most: its share of the node's area times its count, at
// the key where that is larger, plus the traversal cost.
template <int K>
template <class T>
int BvhBuilder<K>::State::selectChild(const NodeRecord<K>& rec, const T* inv) const {
  int sel = -1;
  T best = 0;
  for (uint32_t i = 0; i < rec.count; ++i) {
    const Range<K>& c = rec.child[i];
    if (c.unsplittable) continue;
    T priority = -1;
    for (int k = 0; k < K; ++k) {
      const T v = T(c.count) * inv[k] * c.bounds[k].template halfAreaIn<T>() + T(p.traversal_cost);
      if (v > priority) priority = v;  // a value that is not a number never wins
    }
    if (priority > best) {
      best = priority;
      sel = int(i);
    }
  }
  return sel;
}

// Splits a range into up to four children by binned surface-area costs, one child at a time,
// and records how, for the lane order of every ray octant. A static node of zero area has an
// infinite inverse: no priority is a number, and the range stays one leaf.
template <int K>
NodeRecord<K> BvhBuilder<K>::State::splitNode(const Range<K>& r, uint32_t depth, uint32_t slot) {
  bool fits = true;
  for (int k = 0; k < K; ++k) fits = fits && r.bounds[k].areaFits();
  return fits ? splitNodeIn<float>(r, depth, slot) : splitNodeIn<double>(r, depth, slot);
}

template <int K>
template <class T>
NodeRecord<K> BvhBuilder<K>::State::splitNodeIn(const Range<K>& r, uint32_t depth, uint32_t slot) {
  NodeRecord<K> rec;
  rec.child[0] = r;
  rec.child[0].unsplittable = false;
  T inv[K];
  for (int k = 0; k < K; ++k) {
    const T a = r.bounds[k].template halfAreaIn<T>();
    inv[k] = K == 1 || a != 0 ? T(1) / a : T(kZeroAreaInverse);
  }
  // Two-key trees search each child on the key of the node's depth parity first, then on the
  // other. A node large enough to be split the shared way keeps the key it had to switch to
  // for its later children, and searches them on that key alone.
  const uint32_t home = depth % K;
  uint32_t key = home;
  const bool keep_switch = K > 1 && r.count >= kCooperativeRange;
  while (rec.count < 4 && !failed.load(std::memory_order_relaxed)) {
    const int sel = selectChild<T>(rec, inv);
    if (sel < 0) break;
    Range<K>& c = rec.child[sel];
    Split s;
    bool found = findSplit(c, key, slot, s);
    if (!found && K > 1 && key == home) {
      const uint32_t other = (home + 1) % K;
      found = findSplit(c, other, slot, s);
      if (keep_switch) key = other;
    }
    if (!found) {
      c.unsplittable = true;
      continue;
    }
    Range<K> left, right;
    partition(c, s, slot, left, right);
    place(rec, sel, left, right, s.key);
  }
  return rec;
}

// The best split of a child on one key, false when that key offers none.
template <int K>
bool BvhBuilder<K>::State::findSplit(const Range<K>& c, uint32_t key, uint32_t slot, Split& s) {
  const Box& cb = c.centroids[key];
  const FloatSIMD extent = cb.hi - cb.lo;
  float scale[3];
  for (int a = 0; a < 3; ++a) scale[a] = extent[a] > 0 ? kBinScale / extent[a] : 0.0f;
  if (scale[0] == 0 && scale[1] == 0 && scale[2] == 0) return false;
  s.cmin = cb.lo;
  s.scale = FloatSIMD(scale[0], scale[1], scale[2], 0);
  s.bounds_known = false;
  if (c.count <= kFewPrims) {
    if (!searchFew(c, key, s)) return false;
    s.settle();
    return true;
  }
  BinSet bins;
  bin(c, key, s.cmin, s.scale, slot, bins);
  if (!searchSplit(bins, c, key, s)) return false;
  s.settle();
  if (K == 1) {
    s.part_bounds[0] = s.part_bounds[1] = Box::Empty();
    for (uint32_t i = 0; i < kBins; ++i) s.part_bounds[i > s.boundary].grow(bins.box[s.axis][i]);
    s.bounds_known = true;
  }
  return true;
}

template <int K>
bool BvhBuilder<K>::State::searchSplit(const BinSet& bins, const Range<K>& c, uint32_t key, Split& s) const {
  return c.bounds[key].areaFits() ? searchSplitIn<float>(bins, c, key, s)
                                  : searchSplitIn<double>(bins, c, key, s);
}

template <int K>
bool BvhBuilder<K>::State::searchFew(const Range<K>& c, uint32_t key, Split& s) const {
  return c.bounds[key].areaFits() ? searchFewIn<float>(c, key, s) : searchFewIn<double>(c, key, s);
}

template <int K>
template <class T>
bool BvhBuilder<K>::State::searchSplitIn(const BinSet& bins, const Range<K>& c, uint32_t key,
                                         Split& s) const {
  T best = c.count < 65536 ? T(RoundUp(c.count, p.packet)) : T(INFINITY);
  const T inv = T(1) / c.bounds[key].template halfAreaIn<T>();
  bool found = false;
  for (int a = 0; a < 3; ++a) {
    if (s.scale[a] == 0) continue;
    T right_area[kBins];
    uint32_t right_count[kBins];
    Box acc = Box::Empty();
    uint32_t n = 0;
    for (uint32_t i = kBins; i-- > 1;) {
      if (bins.count[a][i]) {
        acc.grow(bins.box[a][i]);
        n += bins.count[a][i];
        right_area[i] = acc.template halfAreaIn<T>();
      } else {
        right_area[i] = i + 1 < kBins ? right_area[i + 1] : T(INFINITY);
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
      const T cost = (T(RoundUp(n, p.packet)) * acc.template halfAreaIn<T>() +
                      T(RoundUp(right_count[i + 1], p.packet)) * right_area[i + 1]) *
                         inv +
                     T(p.traversal_cost);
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

// The split search of searchSplit for a range of at most kFewPrims members without the bins,
// which would cost more to clear and sweep than the members themselves: on each axis the
// members in bin order, and a candidate after the last member of each occupied bin. A bin's
// box is the union of its members' boxes and a union is exact in any order, so every side's
// box, count and cost, and so the choice, are those of the bins.
template <int K>
template <class T>
bool BvhBuilder<K>::State::searchFewIn(const Range<K>& c, uint32_t key, Split& s) const {
  const uint32_t n = c.count;
  if (n == 2) return searchPairIn<T>(c, key, s);
  Box box[kFewPrims];
  IntSIMD bins[kFewPrims];
  int32_t bin[kFewPrims][4];
  for (uint32_t j = 0; j < n; ++j) {
    box[j] = boxesAt(c.first + j)[key].unpack();
    bins[j] = BinsOf(box[j].center(), s.cmin, s.scale);
    bins[j].store(bin[j]);
  }
  // The members by bin on each axis, in member order within a bin. A member's place counts
  // the members before it in that order, compared pair by pair on all three axes at once,
  // which for a handful of members costs less than counting them into the bins.
  IntSIMD place[kFewPrims];
  for (uint32_t j = 0; j < n; ++j) {
    place[j] = int32_t(j);
    for (uint32_t i = 0; i < j; ++i) {
      const IntSIMD after = IntSIMD::bits(bins[i] > bins[j]);  // -1 where i follows j
      place[j] = place[j] + after;
      place[i] = place[i] - after;
    }
  }
  uint8_t by_bin[3][kFewPrims];
  for (uint32_t j = 0; j < n; ++j) {
    int32_t at[4];
    place[j].store(at);
    for (int a = 0; a < 3; ++a) by_bin[a][at[a]] = uint8_t(j);
  }
  T best = n < 65536 ? T(RoundUp(n, p.packet)) : T(INFINITY);
  const T inv = T(1) / c.bounds[key].template halfAreaIn<T>();
  bool found = false;
  for (int a = 0; a < 3; ++a) {
    if (s.scale[a] == 0) continue;
    const uint8_t* order = by_bin[a];
    T right_area[kFewPrims];
    Box right = Box::Empty();
    for (uint32_t j = n; j-- > 1;) {
      right.grow(box[order[j]]);
      right_area[j] = right.template halfAreaIn<T>();
    }
    Box left = Box::Empty();
    for (uint32_t j = 0; j + 1 < n; ++j) {
      left.grow(box[order[j]]);
      const int32_t b = bin[order[j]][a];
      if (bin[order[j + 1]][a] == b) continue;
      const uint32_t m = j + 1;
      const T cost = (T(RoundUp(m, p.packet)) * left.template halfAreaIn<T>() +
                      T(RoundUp(n - m, p.packet)) * right_area[m]) *
                         inv +
                     T(p.traversal_cost);
      if (cost < best) {
        best = cost;
        s.axis = a;
        s.key = key;
        s.boundary = uint32_t(b);
        s.left_count = m;
        found = true;
      }
    }
  }
  return found;
}

// Two members, the commonest range by far: each axis on which their bins differ offers the
// same candidate, one member a side, at the same cost, a sum of the same two areas. So the
// first such axis is the only one that can win.
template <int K>
template <class T>
bool BvhBuilder<K>::State::searchPairIn(const Range<K>& c, uint32_t key, Split& s) const {
  const Box b0 = boxesAt(c.first)[key].unpack(), b1 = boxesAt(c.first + 1)[key].unpack();
  int32_t bin0[4], bin1[4];
  BinsOf(b0.center(), s.cmin, s.scale).store(bin0);
  BinsOf(b1.center(), s.cmin, s.scale).store(bin1);
  int a = 0;
  while (a < 3 && (s.scale[a] == 0 || bin0[a] == bin1[a])) ++a;
  if (a == 3) return false;
  const T one = T(RoundUp(1, p.packet));
  const T cost = (one * b0.template halfAreaIn<T>() + one * b1.template halfAreaIn<T>()) *
                     (T(1) / c.bounds[key].template halfAreaIn<T>()) +
                 T(p.traversal_cost);
  if (!(cost < T(RoundUp(2, p.packet)))) return false;
  s.axis = a;
  s.key = key;
  s.boundary = uint32_t(std::min(bin0[a], bin1[a]));
  s.left_count = 1;
  return true;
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

// A task's lane is written by whoever runs it.
template <int K>
bool BvhBuilder<K>::State::pushTask(const Range<K>& c, uint32_t parent, uint32_t lane, uint32_t depth,
                                    uint32_t slot) {
  BuildNode<K>* n = node(parent);
  n->node.count[lane] = 0;
  n->node.child[lane] = kEmptyChild;
  active.fetch_add(1, std::memory_order_relaxed);
  if (!stacks[slot].push(Task<K>{c, parent, lane, depth})) {
    failed.store(true, std::memory_order_relaxed);
    return false;
  }
  queued.fetch_add(1, std::memory_order_relaxed);
  idle_gate.wakeOne();
  return true;
}

// Writes the node of a split range: leaves, tasks for large children in a shared build, and
// the subtrees of the others, built here.
template <int K>
uint32_t BvhBuilder<K>::State::emitNode(const NodeRecord<K>& rec, uint32_t depth, uint32_t slot) {
  const uint32_t at = allocNode(slot);
  if (at == kFailed) return kFailed;
  BuildNode<K>* n = node(at);
  for (uint32_t lane = 0; lane < 4; ++lane) n->node.clearLane(lane);
  rec.tree.orders(n->node.order);
  for (uint32_t lane = 0; lane < rec.count; ++lane) {
    const Range<K>& c = rec.child[lane];
    writeBounds(*n, lane, c);
    bool ok;
    if (c.unsplittable || isLeaf(c, depth + 1)) {
      ok = leafLane(at, lane, c, depth + 1, slot);
    } else if (cooperative && c.count >= kTaskRange) {
      ok = pushTask(c, at, lane, depth + 1, slot);
    } else {
      const uint32_t sub = buildSerial(c, depth + 1, slot);
      ok = sub != kFailed;
      if (sub == kLeafMark) {
        ok = leafLane(at, lane, c, depth + 1, slot);
      } else if (ok) {
        n->node.child[lane] = sub;
        n->node.count[lane] = 0;
      }
    }
    if (!ok) return kFailed;
  }
  return at;
}

// A leaf lane, or, for a range too large for one lane, a node over its two halves by position.
template <int K>
bool BvhBuilder<K>::State::leafLane(uint32_t node_index, uint32_t lane, const Range<K>& r, uint32_t depth,
                                    uint32_t slot) {
  if ((r.count + p.packet - 1) / p.packet <= kMaxLeafCount) {
    BuildNode<K>* n = node(node_index);
    n->setLeaf(lane, r.first, r.count, packet_bits);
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
  for (uint32_t i = first; i < first + count; ++i) r.add(boxesAt(i));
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
[[gnu::always_inline]] inline void BinPosition(const PackedBox* boxes, const uint32_t* index, uint32_t i,
                                               uint32_t key, FloatSIMD cmin, FloatSIMD scale, BinSet& bins) {
  const Box b = boxes[uint64_t(index[i]) * K + key].unpack();
  int32_t at[4];
  BinsOf(b.center(), cmin, scale).store(at);
  for (int a = 0; a < 3; ++a) {
    bins.count[a][at[a]] += 1;
    bins.box[a][at[a]].grow(b);
  }
}

// Neighbouring primitives mostly fall in the same bins, so each addition would wait for the
// one before it; a long run alternates between two bin sets, merged at the end (a union and a
// sum, exact in any order).
template <int K>
void BinPositions(const PackedBox* boxes, const uint32_t* index, uint32_t begin, uint32_t end, uint32_t key,
                  FloatSIMD cmin, FloatSIMD scale, BinSet& bins) {
  constexpr uint32_t kTwoSets = 256;
  uint32_t i = begin;
  if (end - begin >= kTwoSets) {
    BinSet odd;
    odd.clear();
    for (; i + 1 < end; i += 2) {
      BinPosition<K>(boxes, index, i, key, cmin, scale, bins);
      BinPosition<K>(boxes, index, i + 1, key, cmin, scale, odd);
    }
    bins.merge(odd);
  }
  for (; i < end; ++i) BinPosition<K>(boxes, index, i, key, cmin, scale, bins);
}

}  // namespace

template <int K>
void BvhBuilder<K>::State::runJob(uint32_t slot, ChunkJob& job) {
  JobBoard& board = slots[slot].board;
  board.publish(&job);
  idle_gate.wake();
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
      const bool ran = job->work() > 0;
      board.leave(job);
      if (ran) return true;
    }
  }
  return false;
}

template <int K>
void BvhBuilder<K>::State::bin(const Range<K>& c, uint32_t key, FloatSIMD cmin, FloatSIMD scale,
                               uint32_t slot, BinSet& bins) {
  bins.clear();
  if (c.count < kSharedSplitRange || !cooperative) {
    BinPositions<K>(boxes.get(), index.get(), c.first, c.first + c.count, key, cmin, scale, bins);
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
        BinPositions<K>(x.st->boxes.get(), x.st->index.get(), x.chunks.begin(chunk), x.chunks.finish(chunk),
                        x.key, x.cmin, x.scale, local);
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
  // Ranges of kCooperativeRange or more are partitioned stably, whoever does it.
  if (c.count < kCooperativeRange || !cooperative)
    partitionSerial(c, s, left, right);
  else if (c.count < kSharedSplitRange)
    partitionStable(c, s, left, right);
  else
    partitionShared(c, s, slot, left, right);
}

template <int K>
void BvhBuilder<K>::State::partitionSerial(const Range<K>& c, const Split& s, Range<K>& left,
                                           Range<K>& right) {
  // The parts grow in locals, which the index's stores cannot touch.
  Range<K> l = Range<K>::Empty(c.first), r = Range<K>::Empty(c.first);
  int64_t i = c.first, j = int64_t(c.first) + c.count - 1;
  while (i <= j) {
    if (s.add(boxesAt(uint32_t(i)), l, r)) {
      ++i;
    } else {
      std::swap(index[i], index[j]);
      --j;
    }
  }
  s.finish(l, r);
  left = l;
  right = r;
  left.count = uint32_t(i - c.first);
  right.first = uint32_t(i);
  right.count = c.count - left.count;
}

// The stable partition of a range that one thread splits: left members close up in place,
// right ones wait in the second index array.
template <int K>
void BvhBuilder<K>::State::partitionStable(const Range<K>& c, const Split& s, Range<K>& left,
                                           Range<K>& right) {
  Range<K> lp = Range<K>::Empty(c.first), rp = Range<K>::Empty(c.first);
  uint32_t l = c.first, r = c.first;
  for (uint32_t i = c.first, e = c.first + c.count; i < e; ++i) {
    const uint32_t prim = index[i];
    const bool is_left = s.add(&boxes[uint64_t(prim) * K], lp, rp);
    index[l] = prim;
    scatter[r] = prim;
    l += is_left;
    r += !is_left;
  }
  std::memcpy(index + l, scatter + c.first, (r - c.first) * sizeof(uint32_t));
  s.finish(lp, rp);
  left = lp;
  right = rp;
  left.count = l - c.first;
  right.first = l;
  right.count = c.count - left.count;
}

namespace {

// A stable partition shared by chunk jobs: each chunk partitions itself stably into its own
// span of the second index array and counts its left members, a prefix sum gives every chunk
// its places, and each chunk moves its two parts there.
template <class State, int K>
struct SharedPartition {
  SharedPartition(State* state, const Range<K>& c, const Split* s)
      : st(state), chunks(c.first, c.count), split(s) {}

  State* st;
  Chunks chunks;
  const Split* split;
  uint32_t left_total = 0;
  Range<K> parts[2] = {Range<K>::Empty(chunks.first), Range<K>::Empty(chunks.first)};
  SpinLock lock;

  // The count of chunk c's left members, then, after placeChunks, the left members before it.
  uint32_t& leftOf(uint32_t c) const { return st->chunk_counts[chunks.counter(c)]; }

  static void splitChunk(void* v, uint32_t chunk) {
    auto& x = *static_cast<SharedPartition*>(v);
    State& st = *x.st;
    const uint32_t begin = x.chunks.begin(chunk), end = x.chunks.finish(chunk);
    uint32_t right[1u << kChunkShift];
    uint32_t l = begin, r = 0;
    Range<K> local[2] = {Range<K>::Empty(0), Range<K>::Empty(0)};
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t prim = st.index[i];
      // Both stores, and the cursors moved by the test: the side a member falls on is not
      // for the processor to guess.
      const bool is_left = x.split->add(&st.boxes[uint64_t(prim) * K], local[0], local[1]);
      st.scatter[l] = prim;
      right[r] = prim;
      l += is_left;
      r += !is_left;
    }
    std::memcpy(st.scatter + l, right, r * sizeof(uint32_t));
    x.leftOf(chunk) = l - begin;
    x.lock.lock();
    x.parts[0].merge(local[0]);
    x.parts[1].merge(local[1]);
    x.lock.unlock();
  }

  void placeChunks(uint32_t nchunks) {
    uint32_t total = 0;
    for (uint32_t k = 0; k < nchunks; ++k) {
      uint32_t& at = leftOf(k);
      const uint32_t n = at;
      at = total;
      total += n;
    }
    left_total = total;
  }

  static void moveChunk(void* v, uint32_t chunk) {
    auto& x = *static_cast<SharedPartition*>(v);
    State& st = *x.st;
    const uint32_t begin = x.chunks.begin(chunk), end = x.chunks.finish(chunk);
    const uint32_t before = x.leftOf(chunk);
    const uint32_t n = (chunk + 1 < x.chunks.count() ? x.leftOf(chunk + 1) : x.left_total) - before;
    std::memcpy(st.index + x.chunks.first + before, st.scatter + begin, n * sizeof(uint32_t));
    std::memcpy(st.index + x.chunks.first + x.left_total + (begin - x.chunks.first - before),
                st.scatter + begin + n, (end - begin - n) * sizeof(uint32_t));
  }
};

}  // namespace

template <int K>
void BvhBuilder<K>::State::partitionShared(const Range<K>& c, const Split& s, uint32_t slot, Range<K>& left,
                                           Range<K>& right) {
  using Shared = SharedPartition<State, K>;
  Shared ctx(this, c, &s);
  const uint32_t nchunks = ctx.chunks.count();
  ChunkJob job;
  job.reset(Shared::splitChunk, &ctx, nchunks);
  runJob(slot, job);
  ctx.placeChunks(nchunks);
  job.reset(Shared::moveChunk, &ctx, nchunks);
  runJob(slot, job);
  const uint32_t total = ctx.left_total;
  left = ctx.parts[0];
  right = ctx.parts[1];
  s.finish(left, right);
  left.count = total;
  right.first = c.first + total;
  right.count = c.count - total;
}

template struct BvhBuilder<1>::State;
template struct BvhBuilder<2>::State;

}  // namespace kivrel
