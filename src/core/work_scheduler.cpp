// The work scheduler: a dispatcher thread that hands queued tasks and batch jobs to idle
// workers, and the workers that run them.
#include "core/work_scheduler.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/memory.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/sysinfo.h"
#include "core/threads.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

thread_local int t_worker_index = -1;

using TaskHold = BlockingQueue<WorkTask>::Hold;
using IdleHold = BlockingQueue<WorkerSlot*>::Hold;

}  // namespace

int CurrentWorkerIndex() { return t_worker_index; }

// Never destroyed by the runtime: the session's exit handler stops it and frees its storage
// with destroy(), and may run after the static destructors of the library.
WorkScheduler& TheScheduler() {
  static WorkScheduler* scheduler = new WorkScheduler;
  return *scheduler;
}

WorkScheduler::WorkScheduler() = default;

WorkScheduler::~WorkScheduler() { stop(); }

bool WorkScheduler::start() {
  if (slots_) {
    KiMsgWarning("Work scheduler was already started\n");
    return true;
  }
  const size_t bytes = sizeof(WorkerSlot) * kMaxThreads;
  void* block = AllocAligned(bytes, 64);
  if (!block) {
    KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", bytes, 64L, "?", "?", 0);
    return false;
  }
  auto* slots = static_cast<WorkerSlot*>(block);
  for (uint32_t i = 0; i < kMaxThreads; ++i) {
    new (&slots[i]) WorkerSlot;
    slots[i].scheduler = this;
    slots[i].index = i;
  }
  slots_ = slots;
  owner_ = ::getpid();
  thread_count_ = 0;
  stop_ = false;
  running_ = false;
  done_.locked([this] { waiting_ = false; });
  done_.clear();
  if (!idle_.reset(kMaxThreads) || !StartThread(&dispatcher_, DispatcherMain, this)) {
    KiMsgError("the work scheduler could not start its dispatcher thread: %s", strerror(errno));
    freeSlots();
    return false;
  }
  return true;
}

void WorkScheduler::stop() {
  if (!slots_) return;
  // Once stop is set under the job lock the dispatcher hands nothing more out, so the job
  // hooks that cutting short may run are called without the lock.
  BatchJob* job = nullptr;
  {
    std::lock_guard<SpinLock> hold(job_lock_);
    stop_ = true;
    job = current_job_;
    current_job_ = nullptr;
  }
  dropQueuedTasks();
  if (job) {
    job->cutShort(0);
    job->release();
  }
  if (dispatcher_) {
    wake_.set();
    pthread_join(dispatcher_, nullptr);
    dispatcher_ = 0;
  }
  // Tasks that the last running tasks submitted.
  dropQueuedTasks();
  idle_.clear();
  freeSlots();
  running_ = false;
}

void WorkScheduler::destroy() {
  stop();
  tasks_.reset(0);
  idle_.reset(0);
  tasks_.freeStorage();
  idle_.freeStorage();
}

void WorkScheduler::freeSlots() {
  for (uint32_t i = 0; i < kMaxThreads; ++i) slots_[i].~WorkerSlot();
  FreeAligned(slots_);
  slots_ = nullptr;
  thread_count_ = 0;
}

// Queued jobs are released as finished without running an item, so that their owners' waits
// return; plain tasks are simply dropped.
void WorkScheduler::dropQueuedTasks() {
  for (WorkTask task; tasks_.pop(&task);)
    if (task.is_job) static_cast<BatchJob*>(task.argument)->cutShort(0);
}

bool WorkScheduler::submit(WorkFunction function, void* argument) {
  return function && push({function, argument, false});
}

bool WorkScheduler::submitJob(BatchJob* job) { return job && push({RunJob, job, true}); }

bool WorkScheduler::push(const WorkTask& task) {
  if (!slots_) return false;
  if (!running_.exchange(true)) done_.clear();
  if (!tasks_.push(task)) return false;
  wake_.set();
  return true;
}

void WorkScheduler::waitAll() {
  if (!running_) return;
  done_.locked([this] { waiting_ = true; });
  wake_.set();
  done_.waitThen([this] {
    waiting_ = false;
    running_ = false;
  });
}

// ---- dispatcher --------------------------------------------------------------------------

void* WorkScheduler::DispatcherMain(void* self) {
  static_cast<WorkScheduler*>(self)->dispatcherMain();
  return nullptr;
}

void WorkScheduler::dispatcherMain() {
  for (;;) {
    wake_.wait();
    if (stop_) break;
    std::lock_guard<std::mutex> hold(pool_lock_);
    dispatch();
    done_.setIf([this] { return waiting_ && allFinished(); });
  }
  shutdownWorkers();
  // A wait that raced with the stop has nothing left to wait for.
  done_.set();
}

// Hands work to idle workers while both exist.
void WorkScheduler::dispatch() {
  job_handouts_ = 0;
  for (WorkerSlot* slot; !stop_ && idle_.pop(&slot);) {
    if (!handOut(slot)) {
      idle_.push(slot);
      return;
    }
    slot->wake.set();
  }
}

// Gives the slot the current job or the next task; false when there is nothing to give.
bool WorkScheduler::handOut(WorkerSlot* slot) {
  std::lock_guard<SpinLock> hold(job_lock_);
  if (stop_) return false;
  for (;;) {
    if (current_job_) {
      // Workers handed the job earlier claim from the same counter, so a job is handed to
      // no more workers in one pass than it has items left.
      if (current_job_->remaining() > job_handouts_) {
        ++job_handouts_;
        current_job_->hold();
        GiveTo(slot, RunJob, current_job_);
        return true;
      }
      if (current_job_->remaining() > 0) return false;
      current_job_->release();
      current_job_ = nullptr;
    }
    WorkTask task;
    if (!tasks_.pop(&task)) return false;
    if (!task.is_job) {
      GiveTo(slot, task.function, task.argument);
      return true;
    }
    beginJob(static_cast<BatchJob*>(task.argument), slot->index);
  }
}

void WorkScheduler::beginJob(BatchJob* job, uint32_t slot) {
  job->begin();
  if (job->remaining() == 0) {
    job->completeIfDone(slot);
    return;
  }
  job->hold();
  current_job_ = job;
  job_handouts_ = 0;
}

void WorkScheduler::GiveTo(WorkerSlot* slot, WorkFunction function, void* argument) {
  slot->function = function;
  slot->argument = argument;
  slot->item = 0;
}

// Nothing is queued, no job is being handed out and every worker is idle, read as one
// snapshot: a task that a task submits is queued before its worker turns idle, so no
// snapshot can miss both.
bool WorkScheduler::allFinished() {
  std::lock_guard<SpinLock> hold(job_lock_);
  TaskHold tasks(&tasks_);
  IdleHold idle(&idle_);
  return !current_job_ && tasks_.sizeLocked() == 0 && idle_.sizeLocked() == thread_count_;
}

void WorkScheduler::shutdownWorkers() {
  const uint32_t count = thread_count_;
  for (uint32_t i = 0; i < count; ++i) {
    slots_[i].quit = true;
    slots_[i].wake.set();
  }
  for (uint32_t i = 0; i < count; ++i) {
    pthread_join(slots_[i].thread, nullptr);
    slots_[i].thread = 0;
    slots_[i].thread_id = 0;
  }
}

// ---- workers -----------------------------------------------------------------------------

void* WorkScheduler::WorkerMain(void* slot) {
  auto* s = static_cast<WorkerSlot*>(slot);
  s->scheduler->workerMain(s);
  return nullptr;
}

// Work handed over always runs, also when the quit request arrives with it: a handed job
// item holds its job, and the job's owner waits for that hold to go.
void WorkScheduler::workerMain(WorkerSlot* slot) {
  t_worker_index = int(slot->index);
  slot->thread_id = pthread_self();
  while (!slot->quit) {
    slot->wake.wait();
    if (WorkFunction function = slot->function) {
      slot->function = nullptr;
      RunTask(function, slot);
      idle_.push(slot);
      wake_.set();
    }
  }
  t_worker_index = -1;
}

// A task that throws ends as if it had returned, so that the scheduler's waits end; the
// render it belongs to fails.
void WorkScheduler::RunTask(WorkFunction function, WorkerSlot* slot) {
  try {
    function(slot->argument, slot->index, slot->item);
  } catch (...) {
    LogEscapedException("a render thread");
    FailRender();
  }
}

void WorkScheduler::RunJob(void* job, uint32_t slot, uint32_t) { static_cast<BatchJob*>(job)->work(slot); }

// ---- pool size ---------------------------------------------------------------------------

bool WorkScheduler::PinsWorkers(uint32_t n, PinMode pin, int cpus) {
  switch (pin) {
    case PinMode::kOn:
      return true;
    case PinMode::kOff:
      return false;
    case PinMode::kAuto:
      return float(n) > std::ceil(float(cpus) * 0.5f);
  }
  return false;
}

void WorkScheduler::setThreadCount(uint32_t n, PinMode pin) {
  if (!slots_) return;
  n = n < 1 ? 1 : n > kMaxThreads ? kMaxThreads : n;
  const uint32_t count = thread_count_;
  if (n == count) return;
  // The dispatcher holds the pool lock while a slot it popped is out of the idle queue.
  std::lock_guard<std::mutex> hold(pool_lock_);
  if (running_ || idle_.size() != count) {
    KiMsgWarning("Cannot change the number of worker threads while they are running");
    return;
  }
  const bool pinned = PinsWorkers(n, pin, GetUsableProcessorCount());
  idle_.reset(kMaxThreads);
  uint32_t made = n;
  for (uint32_t i = count; i < n; ++i)
    if (!startWorker(i, pinned)) {
      made = i;
      break;
    }
  for (uint32_t i = made; i < count; ++i) endWorker(i);
  for (uint32_t i = 0; i < made; ++i) idle_.push(&slots_[i]);
  thread_count_ = made;
}

bool WorkScheduler::startWorker(uint32_t i, bool pinned) {
  WorkerSlot& slot = slots_[i];
  slot.quit = false;
  // A worker ended before it first waited leaves its wake-up behind; the new thread must not
  // take it for a hand-over, which it would read unsynchronised with the dispatcher.
  slot.wake.clear();
  CreateWorkerThreadStats(int(i));
  cpu_set_t one;
  if (pinned) {
    // The statistics report warns when pinning left fewer processors than threads.
    if (ThreadStats* stats = GetThreadStats()) stats->available_cores = uint32_t(CaptureProcessorMask());
    one = PinnedProcessorSet(i);
  }
  if (StartThread(&slot.thread, WorkerMain, &slot, pinned ? &one : nullptr)) return true;
  KiMsgError("can't create worker thread %u: %s", i, strerror(errno));
  return false;
}

void WorkScheduler::endWorker(uint32_t i) {
  WorkerSlot& slot = slots_[i];
  slot.quit = true;
  slot.wake.set();
  pthread_join(slot.thread, nullptr);
  slot.thread = 0;
  slot.thread_id = 0;
  slot.quit = false;
}

}  // namespace kivrel
