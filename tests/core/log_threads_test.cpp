// The log under contention: the repeat limiter's counts, the setters and the backlog.
#include <atomic>
#include <thread>
#include <vector>

#include "core/log_fixture.h"

namespace kivrel {
namespace {

// Runs the log functions from eight threads at once and checks the totals once they have ended.
// RunThreads starts the bodies together and joins them before it returns, so the assertions can
// read the recorded messages without taking their lock. The fixture gives each test a fresh log
// state whose callback records under a mutex.
constexpr int kThreads = 8;

// Runs fn(t) on kThreads threads. The counter is a starting gate: each thread adds itself and
// yields until all have arrived, so that short bodies overlap instead of finishing one after
// another.
template <typename Fn>
void RunThreads(Fn fn) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      fn(t);
    });
  for (std::thread& thread : threads) thread.join();
}

// Must match the limiter's text to the letter, since CountOf compares whole strings.
const char* const kNotice = "too many messages (>5) of type: \"%s\" -- not printing any more!";

std::string Notice(const char* key) {
  char text[256];
  snprintf(text, sizeof text, kNotice, key);
  return text;
}

TEST_F(LogTest, EightThreadsOfOneWarningPrintFiveAndOneNotice) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  RunThreads([](int t) {
    for (int i = 0; i < 1000; ++i) KiMsgWarning("thread %d warns", t);
  });
  // Five warnings and one notice. The key is the format string before formatting, so the eight
  // different texts share one count of 8 * 1000, which goes on rising after printing stops.
  EXPECT_EQ(Logged().size(), 6u);
  EXPECT_EQ(CountOf(Notice("thread %d warns")), 1);
  EXPECT_EQ(LogMessageCounts(CountedMessages::kWarnings),
            (std::vector<std::pair<std::string, uint64_t>>{{"thread %d warns", kThreads * 1000}}));
}

TEST_F(LogTest, EightThreadsOfTwoTagsPrintFiveOfEach) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  RunThreads([](int t) {
    // A leading tag becomes part of the key while the number does not, giving "[curves] %d". Each
    // thread alternates the tags, so each key gets 4000 calls.
    for (int i = 0; i < 1000; ++i) KiMsgWarning("[%s] %d", (i + t) % 2 ? "polymesh" : "curves", i);
  });
  int polymesh = 0, curves = 0;
  for (const LoggedMessage& m : Logged()) {
    // Matches at position 0 only, which leaves out the notices that quote the tag: 5 + 5 warnings
    // and 2 notices make 12.
    polymesh += m.text.rfind("[polymesh] ", 0) == 0;
    curves += m.text.rfind("[curves] ", 0) == 0;
  }
  EXPECT_EQ(polymesh, 5);
  EXPECT_EQ(curves, 5);
  EXPECT_EQ(CountOf(Notice("[polymesh] %d")), 1);
  EXPECT_EQ(CountOf(Notice("[curves] %d")), 1);
  EXPECT_EQ(Logged().size(), 12u);
}

TEST_F(LogTest, FlagsZeroOnEightThreadsReachNothing) {
  RunThreads([](int t) {
    for (int i = 0; i < 1000; ++i) KiMsgWarning("[%s] %d", "t", i);
  });
  EXPECT_TRUE(Logged().empty());
  EXPECT_TRUE(LogMessageCounts(CountedMessages::kWarnings).empty());
}

TEST_F(LogTest, SettersRaceWithMessages) {
  KiMsgSetMaxWarnings(-1);
  RunThreads([](int t) {
    for (int i = 0; i < 500; ++i) {
      if (t % 2 == 0) {
        // Each +1 is undone by the same thread, so the indent ends at 0 however the threads
        // interleave.
        KiMsgTab(1);
        KiMsgSetConsoleFlags(i % 2 ? KI_LOG_ALL : KI_LOG_INFO);
        KiMsgTab(-1);
      } else {
        KiMsgInfo("info %d", i);
        KiMsgWarning("warning %d", i);
      }
    }
  });
  EXPECT_EQ(log_->indent.load(), 0);
  EXPECT_GE(CountOf("info 0"), 0);
  for (const LoggedMessage& m : Logged()) EXPECT_GE(m.indent, 0);
}

TEST_F(LogTest, BacklogIsDeliveredOnceWhenThreadsRaceToFlushIt) {
  TheRuntime().log.store(nullptr);
  // Without a log state these messages wait in the backlog. The state and flags are set before the
  // threads start, so the first flush already lets them through.
  for (int i = 0; i < 100; ++i) KiMsgInfo("waiting %d", i);
  TheRuntime().log.store(log_);
  KiMsgSetConsoleFlags(KI_LOG_INFO);
  RunThreads([](int t) { KiMsgInfo("thread %d", t); });
  // A backlog flushed twice would exceed 108, and a lost message would fall short of it.
  ASSERT_EQ(Logged().size(), 100u + kThreads);
  // Whatever ran ahead of the flush, the waiting messages keep their order.
  int next = 0;
  for (const LoggedMessage& m : Logged())
    if (m.text.rfind("waiting ", 0) == 0) {
      EXPECT_EQ(m.text, "waiting " + std::to_string(next++));
    }
  EXPECT_EQ(next, 100);
}

}  // namespace
}  // namespace kivrel
