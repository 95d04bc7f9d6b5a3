// A batch of numbered work items that the work scheduler spreads over its workers. Workers
// claim item indices one at a time from an atomic counter, in increasing order; the worker
// that finishes the last item runs the finish hook, and the owner's wait returns once the job
// is finished and no scheduler thread refers to it any more, so the owner may destroy it then.
//
// The owner's protocol: reset(count), WorkScheduler::submitJob, waitFinished().
//
// The counters are sequentially consistent: a job cut short by the scheduler's stop and a
// worker finishing its last item each read what the other wrote, so exactly one of them
// runs the finish hook.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace kivrel {

class WorkScheduler;

class BatchJob {
 public:
  static constexpr uint32_t kNoItem = ~0u;

  BatchJob();
  virtual ~BatchJob();
  BatchJob(const BatchJob&) = delete;
  BatchJob& operator=(const BatchJob&) = delete;

  // Called by the dispatcher when it takes the job from the queue, before any item runs.
  virtual void begin() {}
  // Called once after the last item, on the worker that finished it (on the dispatcher for a
  // job without items).
  virtual void finish(uint32_t slot) {}
  // Items not handed out yet.
  virtual uint32_t remaining() const;
  // The next item index, or kNoItem when every item has been handed out.
  virtual uint32_t claimNext();
  // Does one item on the worker of the given slot.
  virtual void run(uint32_t slot, uint32_t item) = 0;
  // Counts finished items; true for exactly one call, the one that completes the job.
  virtual bool markDone(uint32_t items = 1);

  // Makes the job ready for a submission of count items. With reuse set, the owner's wait
  // clears the finished flag again after it returns.
  void reset(uint32_t count, bool reuse = false);
  // Blocks until the job is finished.
  void waitFinished();
  bool finished();
  uint32_t count() const { return CountOf(claim_.load()); }

 private:
  friend class WorkScheduler;

  // References of scheduler threads: the dispatcher while the job is current, every worker
  // handed the job, and one for the items that are not done yet. The finished flag is set when
  // the last reference goes.
  void hold() { holds_.fetch_add(1); }
  void release();
  // Runs items until none is left; the loop of a worker handed the job.
  void work(uint32_t slot);
  void runItem(uint32_t slot, uint32_t item);
  // Finishes the job now when all its items are done: the path of a job without items.
  void completeIfDone(uint32_t slot);
  // No further item is claimed; the items already claimed still run and finish the job.
  void cutShort(uint32_t slot);

  // The item count in the high half and the next item to hand out in the low half, in one
  // word, so that cutting a job short and claiming an item are ordered with each other.
  static uint32_t CountOf(uint64_t claim) { return uint32_t(claim >> 32); }
  static uint32_t NextOf(uint64_t claim) { return uint32_t(claim); }
  std::atomic<uint64_t> claim_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<uint32_t> holds_{0};
  std::atomic<bool> finish_claimed_{false};
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  bool reuse_ = false;
  bool finished_ = false;  // under mutex_
};

}  // namespace kivrel
