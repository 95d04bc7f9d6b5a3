/*
 * Reads a source on a second thread, one chunk ahead of its consumer. Two slots alternate in the
 * same order on both sides: the thread fills one while the consumer holds the other, and the full
 * flag, changed under the lock, passes ownership between them. After a chunk marked last the
 * thread ends, so next() must not be called again.
 */
#include "ksf/read_ahead.h"

#include "core/threads.h"
#include "ki/memory.h"

namespace kivrel {

std::unique_ptr<KsfReadAhead> KsfReadAhead::Start(KsfSource* source, size_t size) {
  std::unique_ptr<KsfReadAhead> ahead(new KsfReadAhead(source, size));
  for (Slot& slot : ahead->slots_) {
    slot.data = static_cast<char*>(KiMalloc_func(size, nullptr, 0, nullptr));
    if (!slot.data) return nullptr;
  }
  if (!StartThread(&ahead->thread_, &KsfReadAhead::Main, ahead.get())) return nullptr;
  return ahead;
}

KsfReadAhead::~KsfReadAhead() {
  if (thread_) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    freed_.notify_all();
    // Joined before the slots are freed, because a fill may still be writing; stop_ does not
    // interrupt a read in progress.
    pthread_join(thread_, nullptr);
  }
  for (Slot& slot : slots_) KiFree_func(slot.data);
}

void* KsfReadAhead::Main(void* self) {
  static_cast<KsfReadAhead*>(self)->produce();
  return nullptr;
}

void KsfReadAhead::produce() {
  for (int i = 0;; i ^= 1) {
    Slot& slot = slots_[i];
    {
      std::unique_lock<std::mutex> hold(lock_);
      freed_.wait(hold, [&] { return stop_ || !slot.full; });
      if (stop_) return;
    }
    // An empty slot belongs to this thread alone until it is marked full.
    fill(&slot);
    {
      std::lock_guard<std::mutex> hold(lock_);
      slot.full = true;
    }
    filled_.notify_one();
    if (slot.last) return;
  }
}

// Short reads are joined: with capacity 8, reads of 5 and then 0 give size 5 and last.
void KsfReadAhead::fill(Slot* slot) {
  slot->size = 0;
  while (slot->size < capacity_) {
    const long got = source_->read(slot->data + slot->size, capacity_ - slot->size);
    if (got <= 0) {
      slot->last = true;
      slot->failed = got < 0;
      return;
    }
    slot->size += size_t(got);
  }
}

KsfReadAhead::Chunk KsfReadAhead::next() {
  std::unique_lock<std::mutex> hold(lock_);
  // Asking for a chunk gives back the previous one, whose data may then be overwritten.
  if (held_ >= 0) {
    slots_[held_].full = false;
    freed_.notify_one();
  }
  Slot& slot = slots_[current_];
  filled_.wait(hold, [&] { return slot.full; });
  held_ = current_;
  current_ ^= 1;
  return {slot.data, slot.size, slot.last, slot.failed};
}

}  // namespace kivrel
