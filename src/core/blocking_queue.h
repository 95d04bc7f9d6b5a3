// A first-in-first-out queue of small trivially copyable elements under one lock, safe for
// any number of producers and consumers. A queue made with a capacity refuses pushes once it
// holds that many elements; capacity 0 means unbounded. Storage is a ring that doubles when
// full and comes from the library's allocator.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ki/memory.h"

namespace kivrel {

template <class T>
class BlockingQueue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit BlockingQueue(uint32_t capacity = 0) : capacity_(capacity) { pthread_mutex_init(&lock_, nullptr); }
  ~BlockingQueue() {
    KiFree_func(ring_);
    pthread_mutex_destroy(&lock_);
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends at the back; false when the queue is full or cannot grow.
  bool push(const T& value) {
    Hold hold(this);
    return pushLocked(value);
  }
  // Takes the front element; false when the queue is empty.
  bool pop(T* value) {
    Hold hold(this);
    return popLocked(value);
  }
  void clear() {
    Hold hold(this);
    head_ = size_ = 0;
  }
  uint32_t size() {
    Hold hold(this);
    return size_;
  }
  // A new capacity for an empty queue, with room for that many elements made now.
  bool reset(uint32_t capacity) {
    Hold hold(this);
    head_ = size_ = 0;
    capacity_ = capacity;
    return capacity == 0 || reserveLocked(capacity);
  }

  // Frees the storage of an empty queue; a later push allocates again.
  void freeStorage() {
    Hold hold(this);
    if (size_ != 0) return;
    KiFree_func(ring_);
    ring_ = nullptr;
    slots_ = head_ = 0;
  }

  // Holds the queue's lock for a scope, so that several queues can be read as one snapshot.
  class Hold {
   public:
    explicit Hold(BlockingQueue* q) : q_(q) { pthread_mutex_lock(&q_->lock_); }
    ~Hold() { pthread_mutex_unlock(&q_->lock_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BlockingQueue* q_;
  };
  // Reads for a caller that holds the lock.
  uint32_t sizeLocked() const { return size_; }

 private:
  bool pushLocked(const T& value) {
    if (capacity_ != 0 && size_ >= capacity_) return false;
    if (size_ == slots_ && !reserveLocked(slots_ ? slots_ * 2 : 64)) return false;
    ring_[(head_ + size_) % slots_] = value;
    ++size_;
    return true;
  }
  bool popLocked(T* value) {
    if (size_ == 0) return false;
    *value = ring_[head_];
    head_ = (head_ + 1) % slots_;
    --size_;
    return true;
  }
  // Grows the ring to at least n slots, unwrapping it so that the front sits at slot 0.
  bool reserveLocked(uint32_t n) {
    if (n <= slots_) return true;
    T* ring = static_cast<T*>(KiMalloc_func(uint64_t(n) * sizeof(T), "?", 0, "?"));
    if (!ring) return false;
    for (uint32_t i = 0; i < size_; ++i) ring[i] = ring_[(head_ + i) % slots_];
    KiFree_func(ring_);
    ring_ = ring;
    slots_ = n;
    head_ = 0;
    return true;
  }

  pthread_mutex_t lock_;
  T* ring_ = nullptr;
  uint32_t slots_ = 0;  // allocated ring size
  uint32_t head_ = 0;
  uint32_t size_ = 0;
  uint32_t capacity_;
};

}  // namespace kivrel
