// Merging of equal packed values: normals (one tuple of values across the deformation keys)
// and quantised texture coordinates (one key). Up to kDedupeSortLimit indices the entries are
// sorted; beyond, they are bucketed by the low bits of their key-0 value and matched against
// the latest entry of the same value in the bucket, which is linear in the number of indices.
#include "mesh/dedupe.h"

#include <algorithm>

#include "mesh/mesh_buffer.h"

namespace kivrel {
namespace {

// The values of one entry across the keys. K is the key count, or 0 when it is known only at
// run time: the one template serves the common counts 1, 2 and 3 with fixed strides.
template <uint32_t K>
struct Tuples {
  const uint32_t* values;
  uint32_t count;
  uint32_t runtime_keys;

  uint32_t keys() const { return K ? K : runtime_keys; }
  uint32_t at(uint32_t k, uint32_t entry) const { return values[uint64_t(k) * count + entry]; }
  bool equal(uint32_t a, uint32_t b) const {
    for (uint32_t k = 0; k < keys(); ++k)
      if (at(k, a) != at(k, b)) return false;
    return true;
  }
  // Lexicographic over the keys from key 1 on; key 0 is compared by the caller.
  bool lessAfterFirst(uint32_t a, uint32_t b) const {
    for (uint32_t k = 1; k < keys(); ++k)
      if (at(k, a) != at(k, b)) return at(k, a) < at(k, b);
    return false;
  }
};

struct SortRecord {
  uint32_t key0;
  uint32_t entry;
  uint32_t position;
};

// Ids in ascending order of the entries' values; the merged count.
template <uint32_t K>
uint32_t DedupNormalsBySort(const Tuples<K>& t, const uint32_t* entries, uint32_t n, uint32_t* ids) {
  MeshBuffer<SortRecord> records(n);
  if (!records.ok()) return 0;
  for (uint32_t i = 0; i < n; ++i) records[i] = {t.at(0, entries[i]), entries[i], i};
  std::sort(records.get(), records.get() + n, [&t](const SortRecord& a, const SortRecord& b) {
    if (a.key0 != b.key0) return a.key0 < b.key0;
    return K != 1 && t.lessAfterFirst(a.entry, b.entry);
  });
  uint32_t id = 0;
  ids[records[0].position] = 0;
  for (uint32_t i = 1; i < n; ++i) {
    const SortRecord &a = records[i - 1], &b = records[i];
    if (a.entry != b.entry && (a.key0 != b.key0 || !t.equal(a.entry, b.entry))) ++id;
    ids[b.position] = id;
  }
  return id + 1;
}

constexpr uint32_t kBuckets = 4096;    // by the low 12 bits of the key-0 value
constexpr uint32_t kSlots = 1u << 20;  // by the high 20 bits
constexpr uint32_t kNoPosition = ~0u;

// Ids in order of bucket, then of first appearance in the bucket; the merged count. A slot
// and a bucket together name the whole key-0 value, so the slot tables serve every bucket
// without being cleared.
template <uint32_t K>
uint32_t DedupNormalsByHash(const Tuples<K>& t, const uint32_t* entries, uint32_t n, uint32_t* ids) {
  MeshBuffer<uint32_t> start(kBuckets + 1, true), members(n), last_key(kSlots, true), last_pos(kSlots);
  if (!start.ok() || !members.ok() || !last_key.ok() || !last_pos.ok()) return 0;
  std::fill(last_pos.get(), last_pos.get() + kSlots, kNoPosition);
  for (uint32_t i = 0; i < n; ++i) ++start[(t.at(0, entries[i]) & (kBuckets - 1)) + 1];
  for (uint32_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  {
    MeshBuffer<uint32_t> fill(kBuckets);
    if (!fill.ok()) return 0;
    std::copy(start.get(), start.get() + kBuckets, fill.get());
    for (uint32_t i = 0; i < n; ++i) members[fill[t.at(0, entries[i]) & (kBuckets - 1)]++] = i;
  }
  uint32_t id = ~0u;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    const uint32_t* bucket = members.get() + start[b];
    for (uint32_t p = 0, size = start[b + 1] - start[b]; p < size; ++p) {
      const uint32_t i = bucket[p], h = t.at(0, entries[i]), s = h >> 12;
      if (last_key[s] == h && last_pos[s] < p) {
        const uint32_t e = bucket[last_pos[s]];
        if (K == 1 || t.equal(entries[i], entries[e])) {
          ids[i] = ids[e];
          continue;
        }
      }
      ids[i] = ++id;
      last_key[s] = h;
      last_pos[s] = p;
    }
  }
  return id + 1;
}

// The merged tables; false after an allocation failure, with nothing replaced.
bool Rebuild(uint32_t*& values, uint32_t& count, uint32_t keys, PackedIdxArray*& indices,
             const uint32_t* entries, const uint32_t* ids, uint32_t merged) {
  const uint32_t n = indices->count;
  MeshBuffer<uint32_t> table(uint64_t(merged) * keys);
  PackedIdxArray* rebuilt = table.ok() ? NewIndexArray(n, merged - 1) : nullptr;
  if (!rebuilt) return false;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t k = 0; k < keys; ++k)
      table[uint64_t(k) * merged + ids[i]] = values[uint64_t(k) * count + entries[i]];
    rebuilt->set(i, ids[i]);
  }
  KiFree_func(values);
  values = table.release();
  count = merged;
  delete indices;
  indices = rebuilt;
  return true;
}

template <uint32_t K>
bool Dedupe(uint32_t*& values, uint32_t& count, uint32_t keys, PackedIdxArray*& indices,
            DedupeMethod method) {
  const uint32_t n = indices->count;
  MeshBuffer<uint32_t> entries(n), ids(n);
  if (!entries.ok() || !ids.ok()) return false;
  for (uint32_t i = 0; i < n; ++i) entries[i] = indices->get(i);
  const Tuples<K> tuples{values, count, keys};
  const bool sort = method == DedupeMethod::kSort || (method == DedupeMethod::kAuto && n <= kDedupeSortLimit);
  const uint32_t merged = sort ? DedupNormalsBySort(tuples, entries.get(), n, ids.get())
                               : DedupNormalsByHash(tuples, entries.get(), n, ids.get());
  if (merged == 0) return false;
  if (merged >= count) return true;
  return Rebuild(values, count, keys, indices, entries.get(), ids.get(), merged);
}

}  // namespace

bool DedupePackedValues(uint32_t*& values, uint32_t& count, uint32_t keys, PackedIdxArray*& indices,
                        DedupeMethod method) {
  if (!values || count == 0 || keys == 0 || !indices || indices->borrowed || indices->count == 0 ||
      !indices->data)
    return true;
  switch (keys) {
    case 1:
      return Dedupe<1>(values, count, keys, indices, method);
    case 2:
      return Dedupe<2>(values, count, keys, indices, method);
    case 3:
      return Dedupe<3>(values, count, keys, indices, method);
    default:
      return Dedupe<0>(values, count, keys, indices, method);
  }
}

}  // namespace kivrel
