// A block of trivially copyable elements from the library's allocator for the duration of a
// tessellation. A failed allocation is logged by the allocator and leaves the block empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ki/memory.h"

namespace kivrel {

template <class T>
class ScratchBlock {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ScratchBlock() = default;
  explicit ScratchBlock(uint64_t count) { allocate(count); }
  ~ScratchBlock() { KiFree(data_); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;

  // Replaces the contents by `count` elements, not initialised.
  void allocate(uint64_t count) {
    KiFree(data_);
    count_ = count;
    data_ = count ? static_cast<T*>(KiMalloc(count * sizeof(T))) : nullptr;
  }
  // False when elements were asked for and could not be had.
  bool ok() const { return count_ == 0 || data_ != nullptr; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  T* data_ = nullptr;
  uint64_t count_ = 0;
};

}  // namespace kivrel
