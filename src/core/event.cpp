/*
 * All access to the flag happens under one mutex, and signalLocked and waitLocked rely on their
 * caller already holding it.
 */
#include "core/event.h"

namespace kivrel {

Event::Event(bool auto_reset) : auto_reset_(auto_reset) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&cond_, nullptr);
}

Event::~Event() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void Event::set() {
  locked([this] { signalLocked(); });
}

void Event::wait() {
  pthread_mutex_lock(&mutex_);
  waitLocked();
  pthread_mutex_unlock(&mutex_);
}

void Event::clear() {
  locked([this] { signalled_ = false; });
}

void Event::signalLocked() {
  signalled_ = true;
  pthread_cond_signal(&cond_);
}

void Event::waitLocked() {
  while (!signalled_) pthread_cond_wait(&cond_, &mutex_);
  // Taken back before the mutex is released, so a second waiter finds the flag false and sleeps
  // on.
  if (auto_reset_) signalled_ = false;
}

}  // namespace kivrel
