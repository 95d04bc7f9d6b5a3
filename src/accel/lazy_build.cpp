/*
 * Coordinates one shared build under a mutex that is released while participants work, so they run
 * in parallel, and the last one out completes it.
 */
#include "accel/lazy_build.h"

#include "core/runtime.h"

namespace kivrel {

bool LazyBuild::ensure(Client& client) {
  if (ready()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (built_.load(std::memory_order_relaxed)) return true;
  if (!running_) {
    if (RenderAborted() || !client.start()) return false;
    running_ = true;
    tickets_ = 0;
    participants_ = 0;
  }
  const uint64_t generation = generation_;
  if (tickets_ < client.maxParticipants()) {
    const uint32_t slot = tickets_++;
    ++participants_;
    lock.unlock();
    client.work(slot);
    lock.lock();
    if (--participants_ == 0) return complete(client);
  }
  // A failed build leaves built_ at 0, so only the changed generation lets its waiters go.
  done_.wait(lock, [&] { return built_.load(std::memory_order_relaxed) || generation_ != generation; });
  return built_.load(std::memory_order_relaxed) != 0;
}

// The last participant, holding the lock.
bool LazyBuild::complete(Client& client) {
  const bool ok = !RenderAborted() && client.finish();
  client.drop(ok);
  running_ = false;
  ++generation_;
  // Stored after finish and drop, so a thread that sees 1 through ready() also sees the final
  // result without the mutex.
  if (ok) built_.store(1, std::memory_order_release);
  done_.notify_all();
  return ok;
}

}  // namespace kivrel
