// The repeat limiter, abort on error and the two message utilities.
#include <string>
#include <utility>
#include <vector>

#include "core/log_fixture.h"
#include "ki/thread.h"

namespace kivrel {
namespace {

// The key is the unexpanded format string, so a test passes "w %d" here and not "w 0". The text
// must match the limiter's notice character for character, since the tests compare whole strings.
std::string Notice(int max, const std::string& key) {
  return "too many messages (>" + std::to_string(max) + ") of type: \"" + key +
         "\" -- not printing any more!";
}

using Counts = std::vector<std::pair<std::string, uint64_t>>;

// Seven warnings share the key "w %d" although their texts differ. With the limit at 5, i = 0 to 4
// print, i = 5 prints the notice in place of "w 5", and i = 6 prints nothing.
TEST_F(LogTest, SixthRepeatPrintsTheNoticeAndLaterOnesNothing) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  for (int i = 0; i < 7; ++i) KiMsgWarning("w %d", i);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"w 0", "w 1", "w 2", "w 3", "w 4", Notice(5, "w %d")}));
  EXPECT_EQ(Logged().back().severity, KI_SEVERITY_WARNING);
  // The report's counts hold every occurrence that passed the flags, the suppressed included.
  EXPECT_EQ(LogMessageCounts(CountedMessages::kWarnings), (Counts{{"w %d", 7}}));
  // A warning must leave the error counts alone, as the two kinds are kept apart.
  EXPECT_TRUE(LogMessageCounts(CountedMessages::kErrors).empty());
}

// A leading "[%s]" is filled in before the message is counted, while the rest of the format stays
// raw. The keys are therefore "[a] bad %d" and "[b] bad %d", each with its own limit of five.
TEST_F(LogTest, TaggedFormatsCountOneKeyPerTag) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  // Alternating keys miss the one-entry cache on every message.
  for (int i = 0; i < 7; ++i) {
    KiMsgWarning("[%s] bad %d", "a", i);
    KiMsgWarning("[%s] bad %d", "b", i);
  }
  EXPECT_EQ(CountOf("[a] bad 4"), 1);
  EXPECT_EQ(CountOf("[a] bad 5"), 0);
  EXPECT_EQ(CountOf(Notice(5, "[a] bad %d")), 1);
  EXPECT_EQ(CountOf(Notice(5, "[b] bad %d")), 1);
  // Each tag gives five messages and one notice, so 2 * (5 + 1) = 12; the seventh of each tag
  // leaves no trace here, only in the counts.
  EXPECT_EQ(Logged().size(), 12u);
  EXPECT_EQ(LogMessageCounts(CountedMessages::kWarnings), (Counts{{"[a] bad %d", 7}, {"[b] bad %d", 7}}));
}

// A limit of 0 turns the very first message into the notice, 2 lets two through before it, and -1
// switches the limiter off, so all eight print and no notice follows.
TEST_F(LogTest, LimitSettings) {
  const struct {
    int max;
    int logged;
    std::vector<std::string> expected;
  } kCases[] = {
      {0, 3, {Notice(0, "m")}},
      {2, 4, {"m", "m", Notice(2, "m")}},
      {-1, 8, std::vector<std::string>(8, "m")},
  };
  for (const auto& c : kCases) {
    // Each case gets a new log state, because all of them use the key "m" and counts left from one
    // case would use up the next one's limit. The callback and flags are set again for the same
    // reason.
    LogState* log = LogStateCreate();
    TheRuntime().log.store(log);
    KiMsgSetCallback(Record);
    KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
    KiMsgSetMaxWarnings(c.max);
    Logged().clear();
    for (int i = 0; i < c.logged; ++i) KiMsgWarning("m");
    EXPECT_EQ(Texts(), c.expected) << c.max;
    LogStateDestroy(log);
  }
  // The last case's state is already destroyed, so the runtime has to point back at the fixture's
  // own log before anything logs again.
  TheRuntime().log.store(log_);
}

// Five warnings reach the limit without passing it. The errors then start from zero under the same
// key, so five more print and the sixth becomes the notice: 5 + 5 + 1 = 11 entries.
TEST_F(LogTest, ErrorsAndWarningsCountApartAndTheNoticeIsAWarning) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  for (int i = 0; i < 5; ++i) KiMsgWarning("same");
  for (int i = 0; i < 6; ++i) KiMsgError("same");
  EXPECT_EQ(CountOf("same"), 10);
  ASSERT_EQ(Logged().size(), 11u);
  // The notice was caused by an error but goes out under the warning flag.
  EXPECT_EQ(Logged().back().mask, uint32_t(KI_LOG_WARNINGS));
  EXPECT_EQ(Logged().back().text, Notice(5, "same"));

  // Where only errors show, the notice of an error does not.
  Logged().clear();
  KiMsgSetConsoleFlags(KI_LOG_ERRORS);
  for (int i = 0; i < 6; ++i) KiMsgError("other");
  EXPECT_EQ(Texts(), std::vector<std::string>(5, "other"));
}

// Both calls count under the key "slow": three with the stats mask and two plain ones print, and
// the third plain one becomes the notice. The mask decides whether a message shows, while its
// severity stays that of a warning.
TEST_F(LogTest, MaskedWarningsShareTheWarningCounts) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_STATS);
  for (int i = 0; i < 3; ++i) MsgWarningMask(KI_LOG_STATS, "slow");
  for (int i = 0; i < 3; ++i) KiMsgWarning("slow");
  EXPECT_EQ(CountOf("slow"), 5);
  EXPECT_EQ(CountOf(Notice(5, "slow")), 1);
  EXPECT_EQ(Logged()[0].mask, uint32_t(KI_LOG_STATS));
  EXPECT_EQ(Logged()[0].severity, KI_SEVERITY_WARNING);
}

TEST_F(LogTest, NoticeTextItselfIsNeverCounted) {
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  // The format has to equal the notice's own, since it is the format that serves as the key. All
  // eight print despite the limit of five, and no count entry appears.
  for (int i = 0; i < 8; ++i)
    KiMsgWarning("too many messages (>%lu) of type: \"%s\" -- not printing any more!", 1ul, "k");
  EXPECT_EQ(Logged().size(), 8u);
  EXPECT_TRUE(LogMessageCounts(CountedMessages::kWarnings).empty());
}

class AbortOnErrorTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // The lock is ready before the runtime points at the render state, so a message that finds the
    // render can already take it.
    KiCritSecInit(&render_.abort_lock);
    Runtime& rt = TheRuntime();
    rt.render = &render_;
    rt.universe_active = true;
  }
  void TearDown() override {
    Runtime& rt = TheRuntime();
    // Undone in reverse: the runtime lets go of the render before its lock is closed, and the log
    // fixture goes last.
    rt.universe_active = false;
    rt.render = nullptr;
    KiCritSecClose(&render_.abort_lock);
    LogTest::TearDown();
  }
  RenderState render_;
};

// The flag rises for an error or fatal message when the option is on and a render is running,
// whether or not the message is printed. Hidden and suppressed errors therefore count too, while
// warnings do not.
TEST_F(AbortOnErrorTest, ErrorsStopARunningRenderWhenAsked) {
  const struct {
    const char* name;
    bool abort_on_error;
    int render_state;
    int console_flags;
    void (*log)();
    int expected_flag;
  } kCases[] = {
      {"error", true, 1, KI_LOG_ERRORS, [] { KiMsgError("e"); }, 1},
      {"suppressed error", true, 1, KI_LOG_ERRORS,
       [] {
         KiMsgSetMaxWarnings(0);
         KiMsgError("e");
       },
       1},
      {"hidden error", true, 1, 0, [] { KiMsgError("e"); }, 1},
      {"option off", false, 1, KI_LOG_ERRORS, [] { KiMsgError("e"); }, 0},
      {"no render", true, 0, KI_LOG_ERRORS, [] { KiMsgError("e"); }, 0},
      {"warning", true, 1, KI_LOG_ALL, [] { KiMsgWarning("w"); }, 0},
      {"hidden fatal", true, 1, KI_LOG_WARNINGS, [] { KiMsgFatal("f"); }, 1},
      {"error before the session", true, 1, KI_LOG_ALL,
       [] {
         // With no log state in the runtime, the error leaves the flag at 0 although the option is
         // on and a render runs. The state is put back at once for the fixture's teardown.
         LogState* log = TheRuntime().log.exchange(nullptr);
         KiMsgError("e");
         TheRuntime().log.store(log);
       },
       0},
  };
  for (const auto& c : kCases) {
    render_.abort_on_error = c.abort_on_error;
    render_.state = c.render_state;
    render_.abort_flag = 0;
    KiMsgSetConsoleFlags(c.console_flags);
    // The suppressed case lowers the limit to 0, so every case sets it again.
    KiMsgSetMaxWarnings(5);
    c.log();
    EXPECT_EQ(render_.abort_flag.load(), c.expected_flag) << c.name;
  }
}

TEST(MsgUtilTest, ElapsedTimeCountsFromSessionBegin) {
  Runtime& rt = TheRuntime();
  ASSERT_FALSE(rt.active.load());
  EXPECT_EQ(KiMsgUtilGetElapsedTime(), 0);
  // The start time is in microseconds and the result in milliseconds: 5000000 back gives 5000, and
  // the upper bound leaves a second for a slow machine.
  rt.start_time = WallClockMicros() - 5000000;
  rt.active = true;
  const int64_t elapsed = KiMsgUtilGetElapsedTime();
  rt.active = false;
  rt.start_time = 0;
  EXPECT_GE(elapsed, 5000);
  EXPECT_LT(elapsed, 6000);
  EXPECT_GT(KiMsgUtilGetUsedMemory(), 0u);
}

}  // namespace
}  // namespace kivrel
