/*
 * Turns a parameter declaration into reads and writes of a node's value block, in whichever of the
 * two layouts the node type has. ParamRead and ParamWrite test their cases in the same order
 * (matrix, plain slot, packed bits, one-byte enum, natural width), so a change to one needs its
 * match in the other. An ARRAY write stores the pointer alone: it neither releases the old array
 * nor counts the new holder. That counting is done by the share and release pair at the end,
 * through one process-wide table under a mutex.
 */
#include "scene/param_storage.h"

#include "scene/param_types.h"

namespace kivrel {
namespace {

bool InStructure(const KtNodeEntry* entry) { return entry->struct_size != 0; }

uint16_t& FlagWord(void* at) { return *static_cast<uint16_t*>(at); }

uint32_t PackedValue(const KtParamValue& v, int type) {
  return type == KI_TYPE_BYTE || type == KI_TYPE_BOOLEAN ? v.BYTE : v.UINT;
}

}  // namespace

MatrixRows ParamMatrix(KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p, bool allocate) {
  void* at = ParamAddress(node, entry, p);
  if (InStructure(entry)) return static_cast<MatrixRows>(at);
  auto& block = *static_cast<MatrixRows*>(at);
  if (!block && allocate) block = static_cast<MatrixRows>(KiMalloc(sizeof(KtMatrix)));
  return block;
}

void ParamFreeMatrix(KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p) {
  if (InStructure(entry)) return;
  auto& block = *static_cast<MatrixRows*>(ParamAddress(node, entry, p));
  KiFree(block);
  // A cleared pointer makes the next allocating ParamMatrix call build a new block instead of
  // returning the freed one.
  block = nullptr;
}

KtParamValue ParamRead(const KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p) {
  KtParamValue v;
  const void* at = ParamAddress(node, entry, p);
  if (p->type == KI_TYPE_MATRIX) {
    v.pMTX = ParamMatrix(const_cast<KtNode*>(node), entry, p, false);
  } else if (!InStructure(entry)) {
    memcpy(&v, at, sizeof v);
  } else if (p->mask) {
    const uint32_t bits = (FlagWord(const_cast<void*>(at)) & p->mask) >> p->bit;
    if (p->type == KI_TYPE_BOOLEAN)
      v.BOOL = bits != 0;
    else
      v.UINT = bits;
  } else if (p->type == KI_TYPE_ENUM) {
    v.INT = *static_cast<const uint8_t*>(at);
  } else {
    memcpy(&v, at, ParamTypeStructSize(p->type));
  }
  return v;
}

bool ParamWrite(KtNode* node, const KtNodeEntry* entry, const KtParamEntry* p, const KtParamValue& value) {
  void* at = ParamAddress(node, entry, p);
  if (p->type == KI_TYPE_MATRIX) {
    MatrixRows m = ParamMatrix(node, entry, p, true);
    if (!m) return false;
    if (value.pMTX && value.pMTX != m) memmove(m, value.pMTX, sizeof(KtMatrix));
  } else if (!InStructure(entry)) {
    memcpy(at, &value, ParamTypeSlotSize(p->type));
  } else if (p->mask) {
    // With mask 0x0004 and bit 2 on a word of 0x0013, true shifts to 0x0004 and gives 0x0017,
    // while false gives 0x0013. The last mask keeps surplus value bits out of the neighbouring
    // flags.
    const uint32_t bits = PackedValue(value, p->type) << p->bit;
    FlagWord(at) = uint16_t((FlagWord(at) & ~p->mask) | (bits & p->mask));
  } else if (p->type == KI_TYPE_ENUM) {
    *static_cast<uint8_t*>(at) = uint8_t(value.INT);
  } else {
    memcpy(at, &value, ParamTypeStructSize(p->type));
  }
  return true;
}

}  // namespace kivrel

#include <mutex>
#include <unordered_map>

#include "ki/array.h"

namespace kivrel {
namespace {

// Holders beyond the first, by array. Looked at only while some array is shared.
struct SharedArrays {
  std::mutex lock;
  // One share leaves a count of 1, which means two holders: the first release erases the entry,
  // the second finds none and destroys the array.
  std::unordered_map<KtArray*, uint32_t> extra;
  std::atomic<size_t> size{0};
};

SharedArrays& Shared() {
  // Never deleted, so an array released during static destruction still finds the table.
  static SharedArrays* shared = new SharedArrays();
  return *shared;
}

}  // namespace

void ParamShareArray(KtArray* array) {
  if (!array) return;
  SharedArrays& s = Shared();
  std::lock_guard<std::mutex> hold(s.lock);
  ++s.extra[array];
  s.size.store(s.extra.size(), std::memory_order_release);
}

void ParamReleaseArray(KtArray* array) {
  if (!array) return;
  SharedArrays& s = Shared();
  if (s.size.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.extra.find(array);
    if (it != s.extra.end()) {
      if (--it->second == 0) s.extra.erase(it);
      s.size.store(s.extra.size(), std::memory_order_release);
      return;
    }
  }
  KiArrayDestroy(array);
}

}  // namespace kivrel
