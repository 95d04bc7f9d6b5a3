// Work tables of the mesh stages. They come from the library's allocator, so a failure is
// logged with the usual message (the caller then abandons its step with the mesh unchanged),
// and they go back to it when the stage ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ki/memory.h"
#include "scene/packed_idx_array.h"

namespace kivrel {

// count elements of T, not initialised unless `zero` is set; null after a failed allocation.
template <class T>
T* MeshAlloc(uint64_t count, bool zero = false) {
  const uint64_t bytes = count * sizeof(T);
  // No position: the failure reads "can't allocate %llu bytes (virtual memory : %llu Mb)".
  void* block = KiMalloc_func(bytes, nullptr, 0, nullptr);
  if (block && zero) std::memset(block, 0, size_t(bytes));
  return static_cast<T*>(block);
}

// A block of count elements owned for one stage.
template <class T>
class MeshBuffer {
 public:
  MeshBuffer() = default;
  explicit MeshBuffer(uint64_t count, bool zero = false) : data_(MeshAlloc<T>(count, zero)) {}
  ~MeshBuffer() { KiFree_func(data_); }
  MeshBuffer(const MeshBuffer&) = delete;
  MeshBuffer& operator=(const MeshBuffer&) = delete;

  // False after a failed allocation of a non-empty block.
  bool ok() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](uint64_t i) const { return data_[i]; }
  // Hands the block over; the caller frees it with KiFree_func.
  T* release() {
    T* d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  T* data_ = nullptr;
};

// Frees a block of the record and clears its pointer.
template <class T>
void FreeBlock(T*& p) {
  KiFree(p);
  p = nullptr;
}

// Deletes a packed array of the record and clears its pointer.
inline void DeletePacked(PackedIdxArray*& p) {
  delete p;
  p = nullptr;
}

// A packed index array for count values up to max, zeroed; null after a failed allocation.
inline PackedIdxArray* NewIndexArray(uint32_t count, uint32_t max) {
  PackedIdxArray* array = CreatePackedIdxArray(count, max, false);
  if (count != 0 && array->data == nullptr) {
    delete array;
    return nullptr;
  }
  return array;
}

}  // namespace kivrel
