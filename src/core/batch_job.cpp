#include "core/batch_job.h"

#include "core/memory.h"
#include "core/runtime.h"

namespace kivrel {

BatchJob::BatchJob() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&cond_, nullptr);
}

BatchJob::~BatchJob() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

uint32_t BatchJob::remaining() const {
  const uint64_t claim = claim_.load();
  return NextOf(claim) < CountOf(claim) ? CountOf(claim) - NextOf(claim) : 0;
}

// The next index runs past the count by one for each claim that finds the job exhausted;
// the test on the word that the increment returned turns those claims away. Each worker stops
// at its first such claim, so the overshoot stays far from carrying into the count.
uint32_t BatchJob::claimNext() {
  const uint64_t claim = claim_.fetch_add(1);
  return NextOf(claim) < CountOf(claim) ? NextOf(claim) : kNoItem;
}

bool BatchJob::markDone(uint32_t items) {
  const uint32_t done = done_.fetch_add(items) + items;
  return done >= count() && !finish_claimed_.exchange(true);
}

void BatchJob::reset(uint32_t count, bool reuse) {
  claim_.store(uint64_t(count) << 32);
  done_.store(0);
  holds_.store(1);
  finish_claimed_.store(false);
  pthread_mutex_lock(&mutex_);
  reuse_ = reuse;
  finished_ = false;
  pthread_mutex_unlock(&mutex_);
}

void BatchJob::waitFinished() {
  pthread_mutex_lock(&mutex_);
  while (!finished_) pthread_cond_wait(&cond_, &mutex_);
  if (reuse_) finished_ = false;
  pthread_mutex_unlock(&mutex_);
}

bool BatchJob::finished() {
  pthread_mutex_lock(&mutex_);
  const bool finished = finished_;
  pthread_mutex_unlock(&mutex_);
  return finished;
}

// After the unlock the job may be destroyed by its owner: nothing touches it afterwards.
void BatchJob::release() {
  if (holds_.fetch_sub(1) != 1) return;
  pthread_mutex_lock(&mutex_);
  finished_ = true;
  pthread_cond_signal(&cond_);
  pthread_mutex_unlock(&mutex_);
}

// A worker counts its items as done when it leaves the job, not one by one: the only thing
// that waits on the done count is the finish, which needs all of them.
void BatchJob::work(uint32_t slot) {
  uint32_t ran = 0;
  for (uint32_t item; (item = claimNext()) != kNoItem; ++ran) runItem(slot, item);
  if (ran != 0 && markDone(ran)) {
    finish(slot);
    release();
  }
  release();
}

// An item that throws still counts as done, so that the job finishes and its owner's wait
// returns; the render it belongs to fails.
void BatchJob::runItem(uint32_t slot, uint32_t item) {
  try {
    run(slot, item);
  } catch (...) {
    LogEscapedException("a render thread");
    FailRender();
  }
}

void BatchJob::completeIfDone(uint32_t slot) {
  if (done_.load() < count()) return;
  if (finish_claimed_.exchange(true)) return;
  finish(slot);
  release();
}

// The count becomes the number of items claimed so far, in one exchange with the claims.
void BatchJob::cutShort(uint32_t slot) {
  uint64_t claim = claim_.load();
  for (;;) {
    const uint32_t claimed = NextOf(claim) < CountOf(claim) ? NextOf(claim) : CountOf(claim);
    const uint64_t cut = (uint64_t(claimed) << 32) | claimed;
    if (claim_.compare_exchange_weak(claim, cut)) break;
  }
  completeIfDone(slot);
}

}  // namespace kivrel
