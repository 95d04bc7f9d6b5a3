// The work scheduler: waits, jobs, resizing, stopping with work queued, and pinning.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/threads.h"
#include "core/work_scheduler.h"
#include "ki/thread.h"

namespace kivrel {
namespace {

// A started scheduler has no workers yet, so the tests choose their own count with setThreadCount.
// The stop in TearDown may follow one made by the test itself, which does no harm.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { s.start(); }
  void TearDown() override { s.stop(); }
  WorkScheduler s;
};

// Records every item it runs, and the finish call.
class RecordingJob : public BatchJob {
 public:
  // The vector gets its full size here because atomics can be neither copied nor moved. The size
  // only provides counters; a test still has to call reset with the item count before it submits
  // the job.
  explicit RecordingJob(uint32_t n) : runs(n) {
    for (auto& r : runs) r = 0;
  }
  void run(uint32_t slot, uint32_t item) override {
    runs[item]++;
    last_slot = int(slot);
    // The slot passed in must agree with the index the thread reports for itself. The flag only
    // ever goes from false to true, so one mismatch among many items is enough to show.
    if (CurrentWorkerIndex() != int(slot)) wrong_slot = true;
  }
  void finish(uint32_t slot) override {
    finishes++;
    finish_slot = int(slot);
  }
  std::vector<std::atomic<int>> runs;
  std::atomic<int> finishes{0}, last_slot{-1}, finish_slot{-1};
  std::atomic<bool> wrong_slot{false};
};

void Count(void* counter, uint32_t, uint32_t) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

TEST_F(SchedulerTest, WaitAllWithNothingSubmittedReturns) {
  // No worker exists at this point, so a wait that relied on one to wake it would hang here.
  s.waitAll();
  s.setThreadCount(4, PinMode::kOff);
  s.waitAll();
  std::atomic<int> n{0};
  s.submit(Count, &n);
  s.waitAll();
  s.waitAll();  // nothing new since the last wait
  EXPECT_EQ(n, 1);
}

// A job with 0 items still has to finish once, or its owner would wait forever. The counts 1, 2
// and 7 leave some of the eight workers without an item, while 10000 makes them all compete for
// the next one.
TEST_F(SchedulerTest, JobsRunEveryItemOnceAndFinishOnce) {
  s.setThreadCount(8, PinMode::kOff);
  for (uint32_t count : {0u, 1u, 2u, 7u, 10000u}) {
    RecordingJob job(count);
    job.reset(count);
    ASSERT_TRUE(s.submitJob(&job));
    // The job lives on the stack of this loop, so it must be finished before the round ends.
    job.waitFinished();
    EXPECT_EQ(job.finishes, 1) << count;
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(job.runs[i], 1) << "item " << i << " of " << count;
    EXPECT_FALSE(job.wrong_slot);
    if (count == 1) {
      EXPECT_EQ(job.finish_slot, job.last_slot) << "the one worker finishes its job";
    }
    s.waitAll();
  }
}

// The job is queued between two batches of tasks. Its own wait covers only the job; waitAll covers
// the 50 + 50 tasks around it.
TEST_F(SchedulerTest, TasksAndJobsMixInOneWait) {
  s.setThreadCount(3, PinMode::kOff);
  std::atomic<int> n{0};
  RecordingJob job(500);
  job.reset(500);
  for (int i = 0; i < 50; ++i) s.submit(Count, &n);
  s.submitJob(&job);
  for (int i = 0; i < 50; ++i) s.submit(Count, &n);
  job.waitFinished();
  s.waitAll();
  EXPECT_EQ(n, 100);
  EXPECT_EQ(job.finishes, 1);
}

// A worker index per task, to see which workers ran.
struct Seen {
  std::atomic<int> max_index{-1};
  std::atomic<int> count{0};
};

void NoteWorker(void* arg, uint32_t slot, uint32_t) {
  auto* seen = static_cast<Seen*>(arg);
  int prev = seen->max_index.load();
  // Raises the maximum without a lock. A failed exchange loads the present value into prev, so the
  // loop ends either when this slot is stored or when another worker has stored one at least as
  // high.
  while (int(slot) > prev && !seen->max_index.compare_exchange_weak(prev, int(slot))) {
  }
  seen->count++;
  // The pause keeps one quick worker from emptying the queue alone, so that the others get a
  // share.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST_F(SchedulerTest, ResizeEndsAndRemakesWorkers) {
  s.setThreadCount(8, PinMode::kOff);
  ASSERT_EQ(s.threadCount(), 8u);
  s.setThreadCount(4, PinMode::kOff);
  ASSERT_EQ(s.threadCount(), 4u);
  // Shrinking ends the highest slots: with four workers left, 0 to 3 remain and slot 4 is empty.
  EXPECT_EQ(s.slot(4), nullptr);
  Seen seen;
  for (int i = 0; i < 64; ++i) s.submit(NoteWorker, &seen);
  s.waitAll();
  EXPECT_EQ(seen.count, 64);
  EXPECT_LE(seen.max_index, 3);

  s.setThreadCount(8, PinMode::kOff);
  ASSERT_EQ(s.threadCount(), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_NE(s.slot(i)->thread, pthread_t(0)) << i;
  Seen again;
  for (int i = 0; i < 200; ++i) s.submit(NoteWorker, &again);
  s.waitAll();
  EXPECT_EQ(again.count, 200);
  // An index of 4 or more can only come from a slot that was ended and made again, so this shows
  // that the new threads take tasks and do not merely exist.
  EXPECT_GE(again.max_index, 4) << "the remade workers take work";
}

TEST_F(SchedulerTest, ResizeIsRefusedWhileWorkRuns) {
  s.setThreadCount(2, PinMode::kOff);
  std::atomic<bool> release{false};
  // This task keeps one worker busy until release is set, which makes the refusal below certain
  // and not a matter of timing.
  s.submit(
      [](void* flag, uint32_t, uint32_t) {
        while (!static_cast<std::atomic<bool>*>(flag)->load()) std::this_thread::yield();
      },
      &release);
  s.setThreadCount(5, PinMode::kOff);
  EXPECT_EQ(s.threadCount(), 2u);
  s.setThreadCount(2, PinMode::kOff);  // the present count changes nothing, also now
  // Must come before waitAll, which would otherwise wait for a task that cannot end.
  release = true;
  s.waitAll();
  s.setThreadCount(5, PinMode::kOff);
  EXPECT_EQ(s.threadCount(), 5u);
}

// A task that queues the next link of a chain just before it returns: its worker turns idle
// right after the queue became non-empty, which a wait must not take for the end.
struct Chain {
  WorkScheduler* s;
  std::atomic<int> links{0};
  int length;
};

void ChainLink(void* arg, uint32_t, uint32_t) {
  auto* chain = static_cast<Chain*>(arg);
  // The count goes up before the comparison, so a length of 4 means four runs: links 1, 2 and 3
  // each submit another and link 4 does not.
  if (++chain->links < chain->length) chain->s->submit(ChainLink, chain);
}

TEST_F(SchedulerTest, WaitAllCoversTasksThatTasksSubmit) {
  s.setThreadCount(2, PinMode::kOff);
  // The moment between the submit and the worker turning idle is short, so many rounds are needed
  // to hit it. The chain is on the stack, and a wait that returned early would leave a running
  // link with a dead object.
  for (int round = 0; round < 300; ++round) {
    Chain chain{&s, {0}, 4};
    s.submit(ChainLink, &chain);
    s.waitAll();
    ASSERT_EQ(chain.links, 4) << "round " << round;
  }
}

void BlockUntil(void* flag, uint32_t, uint32_t) {
  while (!static_cast<std::atomic<bool>*>(flag)->load()) std::this_thread::yield();
}

// The only worker is held by the first task, so the ten counters and the job are certain to be
// still queued when the stop comes.
TEST_F(SchedulerTest, StopDropsQueuedTasksAndReleasesQueuedJobs) {
  s.setThreadCount(1, PinMode::kOff);
  std::atomic<bool> release{false};
  std::atomic<int> n{0};
  RecordingJob job(5);
  job.reset(5);
  s.submit(BlockUntil, &release);
  for (int i = 0; i < 10; ++i) s.submit(Count, &n);
  s.submitJob(&job);
  // The queued job's owner is released by the stop, which lets the running task end.
  std::thread owner([&] {
    // The running task ends only after the job's wait returns. The stop must therefore release
    // queued jobs before it waits for its workers; the other way round, each would wait for the
    // other.
    job.waitFinished();
    release = true;
  });
  s.stop();
  owner.join();
  EXPECT_EQ(n, 0);
  for (auto& r : job.runs) EXPECT_EQ(r, 0);
  // None of the five items ran, yet finish is still called once, so an owner can rely on it after
  // a stop as well.
  EXPECT_EQ(job.finishes, 1);
  s.stop();  // stopping a stopped scheduler is harmless
}

// Items 0 and 1 hold their workers until the job has been cut short.
class CutJob : public RecordingJob {
 public:
  CutJob() : RecordingJob(1000) {}
  void run(uint32_t slot, uint32_t item) override {
    // The item is recorded before it blocks, since the test waits for both counters to move before
    // it stops the scheduler.
    RecordingJob::run(slot, item);
    if (item < 2)
      while (remaining() != 0) std::this_thread::yield();
  }
};

TEST_F(SchedulerTest, StopCutsARunningJobShort) {
  s.setThreadCount(2, PinMode::kOff);
  CutJob job;
  job.reset(1000);
  s.submitJob(&job);
  while (job.runs[0] == 0 || job.runs[1] == 0) std::this_thread::yield();
  s.stop();
  job.waitFinished();
  int ran = 0;
  for (auto& r : job.runs) ran += r;
  // Both workers are held in items 0 and 1 until nothing remains, so neither can fetch a third of
  // the 1000 items.
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(job.finishes, 1);
}

TEST_F(SchedulerTest, SecondStartKeepsTheRunningScheduler) {
  s.setThreadCount(3, PinMode::kOff);
  s.start();  // warns
  EXPECT_EQ(s.threadCount(), 3u);
  s.stop();
  s.start();
  // A restart does not bring back the earlier three workers; the count has to be set again before
  // tasks can run.
  EXPECT_EQ(s.threadCount(), 0u);
  s.setThreadCount(2, PinMode::kOff);
  std::atomic<int> n{0};
  s.submit(Count, &n);
  s.waitAll();
  EXPECT_EQ(n, 1);
}

// Half is rounded up for an odd number of processors: with 5 the border is 3, so 3 workers stay
// free and 4 are pinned. With 8 it is 4, so pinning starts at 5. The on and off modes ignore the
// processor count.
TEST(SchedulerPinning, AutoPinsAboveHalfTheProcessors) {
  const struct {
    uint32_t n;
    PinMode pin;
    int cpus;
    bool pinned;
  } kCases[] = {
      {4, PinMode::kAuto, 8, false}, {5, PinMode::kAuto, 8, true},   {8, PinMode::kAuto, 16, false},
      {9, PinMode::kAuto, 16, true}, {3, PinMode::kAuto, 5, false},  {4, PinMode::kAuto, 5, true},
      {1, PinMode::kOn, 64, true},   {128, PinMode::kOff, 1, false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(WorkScheduler::PinsWorkers(c.n, c.pin, c.cpus), c.pinned) << c.n << " of " << c.cpus;
}

cpu_set_t AffinityOf(pthread_t thread) {
  cpu_set_t set;
  // Cleared first, so that a failed query gives an empty set and not random bits.
  CPU_ZERO(&set);
  pthread_getaffinity_np(thread, sizeof(set), &set);
  return set;
}

bool SameSet(const cpu_set_t& a, const cpu_set_t& b) { return std::memcmp(&a, &b, sizeof(cpu_set_t)) == 0; }

void* Nothing(void*) { return nullptr; }

// Pinning captures the processor set once for the process; this test owns the capture.
TEST(SchedulerPinning, WorkersArePinnedWithoutTouchingTheCaller) {
  // Taken before any worker exists, as the reference for both the caller's own set and the
  // captured one.
  const cpu_set_t before = AffinityOf(pthread_self());
  const int cpus = CPU_COUNT(&before);
  WorkScheduler s;
  s.start();
  s.setThreadCount(64, PinMode::kOn);
  ASSERT_EQ(s.threadCount(), 64u) << "64 workers on any machine";
  EXPECT_TRUE(SameSet(AffinityOf(pthread_self()), before));
  EXPECT_EQ(CapturedProcessorCount(), cpus);

  // The allowed processors need not be numbered without gaps. If they were 2, 3 and 6, worker 2
  // would belong on processor 6, so the expected place is looked up by position in this list.
  std::vector<int> order;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) order.push_back(cpu);
  for (uint32_t i = 0; i < 64; ++i) {
    const cpu_set_t got = AffinityOf(s.slot(i)->thread);
    // Pinned workers get one processor each, in order. With 8 processors, workers 0 to 7 are
    // pinned and 8 to 63 may run on all of them.
    if (int(i) < cpus) {
      EXPECT_EQ(CPU_COUNT(&got), 1) << "worker " << i;
      EXPECT_TRUE(CPU_ISSET(order[i], &got)) << "worker " << i;
    } else {
      EXPECT_TRUE(SameSet(got, before)) << "worker " << i << " beyond the processors gets them all";
    }
  }
  s.stop();
  s.stop();

  // Threads made later run on the captured set, never on one processor.
  pthread_t t = KiThreadCreate(Nothing, nullptr);
  ASSERT_NE(t, pthread_t(0));
  EXPECT_TRUE(SameSet(AffinityOf(t), before));
  EXPECT_EQ(KiThreadWait(t), 0);
  EXPECT_TRUE(SameSet(AffinityOf(pthread_self()), before));
}

// A thread outside the scheduler reports -1, so no slot number can be mistaken for it. Inside the
// job each worker must report the slot it was given.
TEST(SchedulerWorkers, OnlyWorkersHaveAnIndex) {
  EXPECT_EQ(CurrentWorkerIndex(), -1);
  WorkScheduler s;
  s.start();
  s.setThreadCount(4, PinMode::kOff);
  RecordingJob job(400);
  job.reset(400);
  s.submitJob(&job);
  job.waitFinished();
  EXPECT_FALSE(job.wrong_slot);
  s.stop();
}

// The refusal is told by the return value. The wait and the stop must also return on a scheduler
// that was not started, so that cleanup code may call them without checking.
TEST(SchedulerWorkers, SubmitBeforeStartIsRefused) {
  WorkScheduler s;
  std::atomic<int> n{0};
  EXPECT_FALSE(s.submit(Count, &n));
  s.waitAll();
  s.stop();
}

}  // namespace
}  // namespace kivrel
