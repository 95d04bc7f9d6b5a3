// Holds a critical section for a scope.
#pragma once

#include "ki/thread.h"

namespace kivrel {

class CritSecLock {
 public:
  explicit CritSecLock(KtCritSec* cs) : cs_(cs) { KiCritSecEnter(cs_); }
  ~CritSecLock() { KiCritSecLeave(cs_); }
  CritSecLock(const CritSecLock&) = delete;
  CritSecLock& operator=(const CritSecLock&) = delete;

 private:
  KtCritSec* cs_;
};

}  // namespace kivrel
