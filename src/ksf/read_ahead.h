// A thread that reads a scene file ahead of the parser into two large buffers, so that
// reading and decompression overlap tokenizing. The buffers are handed back and forth: the
// parser reads one while the thread fills the other, in order.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "ksf/source.h"

namespace kivrel {

class KsfReadAhead {
 public:
  // One filled buffer. `last` marks the final one (possibly empty); with `failed` the input
  // ended in an error, whose text the source holds.
  struct Chunk {
    const char* data;
    size_t size;
    bool last;
    bool failed;
  };

  // Allocates two buffers of `size` bytes and starts the thread in the captured processor
  // set. Null when a buffer cannot be allocated (the allocator logs it) or no thread starts.
  static std::unique_ptr<KsfReadAhead> Start(KsfSource* source, size_t size);
  // Stops the thread and waits for it.
  ~KsfReadAhead();
  KsfReadAhead(const KsfReadAhead&) = delete;
  KsfReadAhead& operator=(const KsfReadAhead&) = delete;

  // Gives the previous chunk back to the thread and waits for the next one. Not to be called
  // again after a last chunk.
  Chunk next();

 private:
  struct Slot {
    char* data = nullptr;
    size_t size = 0;
    bool full = false;  // filled and not yet given back; guarded by lock_
    bool last = false;
    bool failed = false;
  };

  KsfReadAhead(KsfSource* source, size_t size) : source_(source), capacity_(size) {}
  static void* Main(void* self);
  void produce();
  void fill(Slot* slot);

  KsfSource* source_;
  size_t capacity_;
  Slot slots_[2];
  std::mutex lock_;
  std::condition_variable filled_;
  std::condition_variable freed_;
  bool stop_ = false;  // guarded by lock_
  int current_ = 0;    // the consumer's next slot
  int held_ = -1;      // the slot the consumer reads, or -1
  pthread_t thread_ = 0;
};

}  // namespace kivrel
