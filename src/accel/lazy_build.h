// The one-time build of an accelerator on the first rays that reach it. Every thread whose
// ray arrives while the build runs may take part in it; the last to leave finishes it and
// publishes the result, and the rest sleep until then. After the build a ray pays one
// acquire load. A build cut short by a render abort or a failed allocation is dropped, the
// waiters are released without a result, and a later ray starts again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kivrel {

class LazyBuild {
 public:
  // What the accelerator does at each point of the build.
  class Client {
   public:
    // Makes the build's scratch; false (after its message) when it cannot.
    virtual bool start() = 0;
    // Threads that may share the build; the others only wait.
    virtual uint32_t maxParticipants() const = 0;
    // Works with a participant slot of its own, 0 to maxParticipants() - 1.
    virtual void work(uint32_t slot) = 0;
    // Run by the last participant when the build completed and the render goes on: makes the
    // result final; false (after its message) when it cannot.
    virtual bool finish() = 0;
    // Releases the scratch, and with it every partial result unless the build is done.
    virtual void drop(bool built) = 0;

   protected:
    ~Client() = default;
  };

  bool ready() const { return built_.load(std::memory_order_acquire) != 0; }
  // Builds, joins the build under way or waits for it. True when the result is ready.
  bool ensure(Client& client);

 private:
  bool complete(Client& client);

  std::atomic<uint8_t> built_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;       // a scratch exists
  uint32_t tickets_ = 0;       // participant slots handed out in this build
  uint32_t participants_ = 0;  // participants still working
  uint64_t generation_ = 0;    // builds ended, successful or not
};

}  // namespace kivrel
