// An event: a flag that one thread sets and others wait for, over a mutex and a condition.
// An auto-reset event lets one wait through per setting; a manual one stays set until cleared.
#pragma once

#include <pthread.h>

namespace kivrel {

class Event {
 public:
  explicit Event(bool auto_reset);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void wait();
  void clear();

  // Sets the event only when pred() holds, deciding under the event's lock: a waiter that
  // changes pred's inputs under the same lock can neither miss the setting nor see a stale one.
  template <class Pred>
  void setIf(Pred pred) {
    pthread_mutex_lock(&mutex_);
    if (pred()) signalLocked();
    pthread_mutex_unlock(&mutex_);
  }
  // Runs fn under the event's lock.
  template <class Fn>
  void locked(Fn fn) {
    pthread_mutex_lock(&mutex_);
    fn();
    pthread_mutex_unlock(&mutex_);
  }
  // Waits, then runs fn under the same hold of the lock.
  template <class Fn>
  void waitThen(Fn fn) {
    pthread_mutex_lock(&mutex_);
    waitLocked();
    fn();
    pthread_mutex_unlock(&mutex_);
  }

 private:
  void signalLocked();
  void waitLocked();

  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  bool auto_reset_;
  bool signalled_ = false;
};

}  // namespace kivrel
