// A log state of its own for each test, and a callback that records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_internal.h"
#include "core/runtime.h"

namespace kivrel {

struct LoggedMessage {
  uint32_t mask;
  int severity;
  std::string text;
  int indent;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogStateCreate();
    TheRuntime().log.store(log_);
    DrainBacklog();
    Logged().clear();
    KiMsgSetCallback(Record);
  }

  // Leaves the backlog empty for whatever runs next.
  void TearDown() override {
    if (!log_) return;
    TheRuntime().log.store(log_);
    DrainBacklog();
    LogStateDestroy(log_);
  }

  // Whatever is waiting in the backlog goes to no one.
  static void DrainBacklog() {
    KiMsgSetCallback(nullptr);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
    KiMsgInfo("%s", "");
    KiMsgSetConsoleFlags(0);
  }

 public:
  static void Record(uint32_t mask, int severity, const char* text, int indent) {
    std::lock_guard<std::mutex> hold(LoggedLock());
    Logged().push_back({mask, severity, text, indent});
  }

  static std::vector<LoggedMessage>& Logged() {
    static std::vector<LoggedMessage> logged;
    return logged;
  }
  static std::mutex& LoggedLock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const LoggedMessage& m : Logged()) texts.push_back(m.text);
    return texts;
  }
  static int CountOf(const std::string& text) {
    int n = 0;
    for (const LoggedMessage& m : Logged()) n += m.text == text;
    return n;
  }

 protected:
  LogState* log_ = nullptr;
};

}  // namespace kivrel
