// The bank of messages that shaders pass to each other within one camera sample on one
// thread, and the scope that gives a stretch of work a fresh bank and fresh scratch memory.
#pragma once

#include <cstdint>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/params.h"
#include "ki/types.h"

namespace kivrel {

struct MessageSlot {
  KtString name;
  uint32_t type;
  KtParamValue value;  // a set writes only the bytes of its type
};
static_assert(sizeof(MessageSlot) == 32);

struct MessageBank {
  static constexpr uint32_t kCapacity = 64;
  uint32_t capacity;
  uint32_t count;
  MessageSlot slots[kCapacity];
};

// Bytes that a bank counts in the statistics: its header and its slots.
constexpr uint64_t kMessageBankBytes = 8 + 32 * MessageBank::kCapacity;

// An empty bank from the pool; only its header is written. Null when the pool has no memory.
MessageBank* MessageBankCreate(MemPool* pool);
// The slot of that name when it has this type; -2 (after the type error) for another type;
// -3 (after the fatal report) when the name is new and the bank full; else a new slot.
int32_t MessageBankInsert(MessageBank* bank, const KtString& name, uint32_t type);
// Removes the message of that name and type; the last message takes its place.
bool MessageBankRemove(MessageBank* bank, const KtString& name, uint32_t type);
// Forgets every message; the slots keep their bytes.
inline void MessageBankEmpty(MessageBank* bank) {
  if (bank) bank->count = 0;
}
// The lines of a full bank's report, one per slot, within 2047 characters.
void MessageBankDump(const MessageBank* bank, char* text, uint32_t size);

// A stretch of work with a bank of its own and scratch memory given back at its end: marks on
// the thread's two shading pools, a fresh bank from the sample pool, the sample seed set. The
// outer bank, seed and memory return when the scope closes. Lazy work (an accelerator build,
// a cache fill) runs in one, so it neither sees nor wipes the messages of the sample that
// happened to trigger it.
// Every camera sample runs in one, so it is inline in the caller.
class SampleScope {
 public:
  SampleScope(ThreadShadingRecord* record, uint32_t seed)
      : record_(record), saved_bank_(record->message_bank), saved_seed_(record->sample_seed) {
    MemPoolPushMark(record->shading_pool);
    MemPoolPushMark(record->sample_pool);
    MessageBank* fresh = MessageBankCreate(record->sample_pool);
    if (fresh) record->message_bank = fresh;
    record->sample_seed = seed;
  }
  ~SampleScope() {
    record_->message_bank = saved_bank_;
    record_->sample_seed = saved_seed_;
    MemPoolPopMark(record_->sample_pool);
    MemPoolPopMark(record_->shading_pool);
  }
  SampleScope(const SampleScope&) = delete;
  SampleScope& operator=(const SampleScope&) = delete;

 private:
  ThreadShadingRecord* record_;
  MessageBank* saved_bank_;
  uint32_t saved_seed_;
};

}  // namespace kivrel
