// The work scheduler, the session's thread pool (core/scheduler.h reaches the one instance).
//
// The dispatcher alone hands work out, to idle workers: queued tasks in the order they were
// submitted, and a batch job to as many workers as it has items left. A job blocks the tasks
// queued behind it until all its items have been handed out. Workers claim job items straight
// from the job's counter, so a job costs the dispatcher one hand-over per worker, not per item.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/batch_job.h"
#include "core/blocking_queue.h"
#include "core/event.h"
#include "core/scheduler.h"
#include "core/spin_lock.h"

namespace kivrel {

// What a worker calls: (argument, slot index, item index).
using WorkFunction = void (*)(void* argument, uint32_t slot, uint32_t item);

// The options' "pin_threads": never, always, or when the workers outnumber half the
// processors that the process may run on.
enum class PinMode : int { kOff = 0, kOn = 1, kAuto = 2 };

// One queued unit of work.
struct WorkTask {
  WorkFunction function;
  void* argument;  // for a job entry, the BatchJob
  bool is_job;
};

class WorkScheduler;

// One possible worker; the scheduler has 128 of them.
struct alignas(64) WorkerSlot {
  WorkScheduler* scheduler = nullptr;
  uint32_t index = 0;
  uint32_t item = 0;  // item index handed over with the function
  WorkFunction function = nullptr;
  void* argument = nullptr;
  pthread_t thread = 0;                 // 0 when the slot has no thread
  std::atomic<pthread_t> thread_id{0};  // written by the worker itself at its start
  Event wake{true};                     // work handed over, or quit
  std::atomic<bool> quit{false};
};

class WorkScheduler {
 public:
  static constexpr uint32_t kMaxThreads = 128;

  WorkScheduler();
  ~WorkScheduler();
  WorkScheduler(const WorkScheduler&) = delete;
  WorkScheduler& operator=(const WorkScheduler&) = delete;

  // Makes the slots and starts the dispatcher, with no workers yet. A second start warns.
  // False, with the error logged, when the dispatcher cannot be made: nothing is started.
  bool start();
  // Drops queued work, cuts the current job short (its handed-out items still run and release
  // its owner), ends and joins every thread and frees the slots. Harmless when stopped.
  void stop();
  // Stops and frees the queues' storage, as process exit does; start works again afterwards.
  void destroy();
  // Makes or ends workers so that n exist, n in 1..128, pinned to processors as the mode says.
  // Refused with a warning while work is in flight; called before a render submits anything.
  // Threads that cannot be made are left out, with an error: the count may end below n, and
  // at 0 nothing submitted would ever run, so the caller must not submit then.
  void setThreadCount(uint32_t n, PinMode pin);
  // Queue a task or a job from any thread, tasks and jobs of running work included. False
  // when the scheduler is not started or the queue cannot grow; nothing is queued then.
  // Work queued before setThreadCount made workers waits for them.
  bool submit(WorkFunction function, void* argument);
  bool submitJob(BatchJob* job);
  // Returns once nothing submitted since the last wait is queued or running. One thread at a
  // time, never a worker (it would wait for itself).
  void waitAll();

  // Whether n workers are pinned when the process may run on `cpus` processors: "auto" pins
  // when n exceeds half of them, rounded up (5 of 8, 9 of 15 or 16).
  static bool PinsWorkers(uint32_t n, PinMode pin, int cpus);

  bool started() const { return slots_ != nullptr; }
  // Whether this process is a child forked after start: the child has none of the threads.
  bool inForkedChild() const { return slots_ && owner_ != ::getpid(); }
  uint32_t threadCount() const { return thread_count_; }
  // The slot of a worker, for the statistics and the tests; null outside 0..threadCount()-1.
  const WorkerSlot* slot(uint32_t i) const { return slots_ && i < thread_count_ ? &slots_[i] : nullptr; }

 private:
  static void* DispatcherMain(void* self);
  static void* WorkerMain(void* slot);
  static void RunJob(void* job, uint32_t slot, uint32_t item);
  static void RunTask(WorkFunction function, WorkerSlot* slot);
  void dispatcherMain();
  void workerMain(WorkerSlot* slot);

  bool push(const WorkTask& task);
  void dispatch();
  bool handOut(WorkerSlot* slot);
  void beginJob(BatchJob* job, uint32_t slot);
  static void GiveTo(WorkerSlot* slot, WorkFunction function, void* argument);
  bool allFinished();
  void shutdownWorkers();
  void dropQueuedTasks();
  void freeSlots();

  bool startWorker(uint32_t i, bool pinned);
  void endWorker(uint32_t i);

  BlockingQueue<WorkTask> tasks_{0};
  BlockingQueue<WorkerSlot*> idle_{0};
  BatchJob* current_job_ = nullptr;  // under job_lock_
  uint32_t job_handouts_ = 0;        // workers handed the current job in this pass; dispatcher only
  SpinLock job_lock_;
  // Held by the dispatcher over a pass and by a resize, which rebuilds the idle queue.
  std::mutex pool_lock_;
  WorkerSlot* slots_ = nullptr;
  std::atomic<uint32_t> thread_count_{0};
  pthread_t dispatcher_ = 0;
  pid_t owner_ = 0;  // the process that started the threads
  Event done_{false};
  Event wake_{true};
  std::atomic<bool> running_{false};
  bool waiting_ = false;  // under done_'s lock
  std::atomic<bool> stop_{false};
};

}  // namespace kivrel
