// A fixture that runs each test in a session of its own and keeps every message it logs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ki.h"

namespace kivrel::testing {

struct LoggedLine {
  int severity;
  std::string text;
};

inline std::vector<LoggedLine>& CapturedLines() {
  static std::vector<LoggedLine> lines;
  return lines;
}

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
    KiMsgSetMaxWarnings(1 << 20);
    KiMsgInfo("test begins");  // delivers the session header, which the tests do not look at
    CapturedLines().clear();
  }
  void TearDown() override { KiEnd(); }

  // How many messages of the severity had exactly this text.
  static int Logged(int severity, const std::string& text) {
    const auto& lines = CapturedLines();
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const LoggedLine& l) { return l.severity == severity && l.text == text; }));
  }
  static int Errors(const std::string& text) { return Logged(KI_SEVERITY_ERROR, text); }
  static int Warnings(const std::string& text) { return Logged(KI_SEVERITY_WARNING, text); }
  static size_t LineCount() { return CapturedLines().size(); }
  static void Forget() { CapturedLines().clear(); }

 private:
  // Messages arrive on whichever thread logs them.
  static void Capture(uint32_t, int severity, const char* text, int) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    CapturedLines().push_back({severity, text});
  }
};

}  // namespace kivrel::testing
