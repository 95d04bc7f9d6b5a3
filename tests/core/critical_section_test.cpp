// Critical sections, threads and the pool of striped mutexes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "core/mutex_pool.h"
#include "ki/thread.h"

namespace kivrel {
namespace {

TEST(CritSec, CloseTwiceAndRecursiveEntry) {
  KtCritSec plain = nullptr, rec = nullptr;
  ASSERT_EQ(KiCritSecInit(&plain), 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(KiCritSecEnter(&plain), 0);
  EXPECT_EQ(KiCritSecLeave(&plain), 0);
  KiCritSecClose(&plain);
  EXPECT_EQ(plain, nullptr);
  KiCritSecClose(&plain);  // already closed: nothing
  KiCritSecClose(nullptr);
  EXPECT_NE(KiCritSecEnter(&plain), 0) << "a closed handle is refused, not dereferenced";

  ASSERT_EQ(KiCritSecInitRecursive(&rec), 0);
  EXPECT_EQ(KiCritSecEnter(&rec), 0);
  EXPECT_EQ(KiCritSecEnter(&rec), 0);
  EXPECT_EQ(KiCritSecLeave(&rec), 0);
  EXPECT_EQ(KiCritSecLeave(&rec), 0);
  KiCritSecClose(&rec);
}

void* AddOne(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return nullptr;
}

TEST(Threads, CreateWaitSelf) {
  std::atomic<int> n{0};
  pthread_t t = KiThreadCreate(AddOne, &n);
  ASSERT_NE(t, pthread_t(0));
  EXPECT_EQ(KiThreadWait(t), 0);
  KiThreadClose(t);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(pthread_equal(KiThreadSelf(), pthread_self()));
  EXPECT_EQ(KiThreadCreate(nullptr, nullptr), pthread_t(0));
}

TEST(MutexPool, SameAddressSameMutexAndReentrant) {
  InitMutexPool();
  InitMutexPool();  // a second run keeps the pool
  int objects[64];
  EXPECT_EQ(MutexPool::indexOf(&objects[0]), Mix64(uint64_t(uintptr_t(&objects[0]))) & 4095);
  {
    PoolLock outer(&objects[0]);
    PoolLock inner(&objects[0]);  // recursive: code under a pool mutex may come back to it
  }
  MutexPool::lock(&objects[1]);
  MutexPool::unlock(&objects[1]);
}

}  // namespace
}  // namespace kivrel
