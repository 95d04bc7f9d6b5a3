// Routing of messages: the flags, the line layout, colour, the log file and the backlog.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/log_fixture.h"
#include "core/signal_ticker.h"

namespace kivrel {
namespace {

// Any attempt to read it as a string crashes, so a message built from it must not be formatted.
const char* const kUnreadable = reinterpret_cast<const char*>(uintptr_t(1));

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid())))
      .string();
}

TEST_F(LogTest, HiddenMessagesAreNeitherFormattedNorCounted) {
  KiMsgSetLogFileFlags(KI_LOG_ALL);  // without a log file the file's flags show nothing
  for (int i = 0; i < 10; ++i) KiMsgWarning("[%s] %s", kUnreadable, kUnreadable);
  KiMsgInfo("%s", kUnreadable);
  KiMsgError("%s", kUnreadable);
  KiMsgFatal("%s", kUnreadable);
  MsgInfoMask(KI_LOG_STATS, "%s", kUnreadable);
  MsgWarningMask(KI_LOG_NAN, "%s", kUnreadable);
  EXPECT_TRUE(Logged().empty());

  // None of the hidden warnings counted, so the next five show.
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  for (int i = 0; i < 5; ++i) KiMsgWarning("[%s] %s", "t", "shown");
  EXPECT_EQ(CountOf("[t] shown"), 5);
  EXPECT_EQ(Logged().size(), 5u);
}

TEST_F(LogTest, AMaskNeedsAllItsBitsInOneFlagWord) {
  const std::string path = TempPath("ki_mask_log");
  KiMsgSetLogFileName(path.c_str());
  const struct {
    int console, file;
    bool shown;
  } kCases[] = {
      {KI_LOG_PLUGINS | KI_LOG_DEBUG, 0, true},
      {0, KI_LOG_PLUGINS | KI_LOG_DEBUG, true},
      {KI_LOG_PLUGINS, KI_LOG_DEBUG, false},
      {KI_LOG_DEBUG, KI_LOG_PLUGINS, false},
  };
  for (const auto& c : kCases) {
    Logged().clear();
    KiMsgSetConsoleFlags(c.console);
    KiMsgSetLogFileFlags(c.file);
    MsgInfoMask(KI_LOG_PLUGINS | KI_LOG_DEBUG, "unloading %s", "lib.so");
    ASSERT_EQ(Logged().size(), c.shown ? 1u : 0u) << c.console << " " << c.file;
    if (c.shown) {
      EXPECT_EQ(Logged()[0].mask, uint32_t(KI_LOG_PLUGINS | KI_LOG_DEBUG));
    }
  }
  std::filesystem::remove(path);
}

TEST_F(LogTest, CallbackGetsSeverityAndIndentRaisedToZero) {
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  KiMsgTab(2);
  KiMsgError("e %d", 1);
  KiMsgTab(-5);
  KiMsgDebug("d");
  ASSERT_EQ(Logged().size(), 2u);
  EXPECT_EQ(Logged()[0].severity, KI_SEVERITY_ERROR);
  EXPECT_EQ(Logged()[0].indent, 2);
  EXPECT_EQ(Logged()[0].text, "e 1");
  EXPECT_EQ(Logged()[1].mask, uint32_t(KI_LOG_DEBUG));
  EXPECT_EQ(Logged()[1].indent, 0);
  EXPECT_EQ(log_->indent.load(), -3);
}

TEST_F(LogTest, LongTextIsCutAtTheBuffer) {
  KiMsgSetConsoleFlags(KI_LOG_INFO);
  const std::string text(200 * 1024, 'a');
  KiMsgInfo("%s!", text.c_str());
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_EQ(Logged()[0].text, std::string(MessageText::kCapacity - 1, 'a'));
}

// A callback that logs while its own message is delivered must not overwrite that message.
void LogWhileDelivered(uint32_t mask, int severity, const char* text, int indent) {
  const std::string before = text;
  if (before == "outer") KiMsgInfo("inner %d", 2);
  LogTest::Record(mask, severity, before == text ? text : "overwritten", indent);
}

TEST_F(LogTest, CallbackMayLogWhileItsMessageIsDelivered) {
  KiMsgSetConsoleFlags(KI_LOG_INFO);
  KiMsgSetCallback(LogWhileDelivered);
  KiMsgInfo("outer");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"inner 2", "outer"}));
}

// Runs fn in a log state of its own with a log file and the default callback, and returns
// the file's text.
std::string FileLines(int file_flags, int indent, const std::function<void()>& fn) {
  Runtime& rt = TheRuntime();
  LogState* outer = rt.log.load();
  const std::string path = TempPath("ki_line_log");
  rt.log.store(LogStateCreate());
  KiMsgSetLogFileName(path.c_str());
  KiMsgSetLogFileFlags(file_flags);
  KiMsgTab(indent);
  fn();
  LogStateDestroy(rt.log.load());
  rt.log.store(outer);
  std::string text = ReadFile(path);
  std::filesystem::remove(path);
  return text;
}

TEST_F(LogTest, LogFileLines) {
  const struct {
    int flags, indent;
    std::function<void()> log;
    const char* expected;  // a regular expression
  } kCases[] = {
      {KI_LOG_WARNINGS, 2, [] { KiMsgWarning("x"); }, "WARNING \\|   x\n"},
      {KI_LOG_INFO, 0, [] { KiMsgInfo("x"); }, "        \\| x\n"},
      {KI_LOG_ERRORS, 1, [] { KiMsgError("x %d", 3); }, "ERROR   \\|  x 3\n"},
      {KI_LOG_INFO, -3, [] { KiMsgInfo("x"); }, "        \\| x\n"},
      {KI_LOG_WARNINGS, 0, [] { KiMsgInfo("x"); }, ""},
      // A line break in a quoted token stays on the line, escaped; one at the end is left off.
      {KI_LOG_WARNINGS, 0, [] { KiMsgWarning("[ksf] unknown '%s'", "a\nb\r\nc"); },
       R"(WARNING \| \[ksf\] unknown 'a\\nb\\r\\nc')"
       "\n"},
      {KI_LOG_WARNINGS, 0, [] { KiMsgWarning("x\n\n"); }, "WARNING \\| x\n"},
      // Never in colour, whatever the flags say.
      {KI_LOG_ALL, 0, [] { KiMsgWarning("x"); }, "00:00:0[0-9] [ 0-9]{4}[0-9]MB WARNING \\| x\n"},
      {KI_LOG_ALL, 0, [] { MsgInfoMask(KI_LOG_PROGRESS, "%3d%% done", 5); },
       "00:00:0[0-9] [ 0-9]{4,}MB         \\|   5% done\n"},
  };
  for (const auto& c : kCases) {
    const std::string text = FileLines(c.flags, c.indent, c.log);
    EXPECT_THAT(text, ::testing::MatchesRegex(c.expected));
  }
  // The one line that the summary of the log format promises exactly.
  EXPECT_EQ(FileLines(KI_LOG_WARNINGS, 2, [] { KiMsgWarning("x"); }), "WARNING |   x\n");
}

TEST_F(LogTest, OnlyTheFirstNonEmptyLogFileNameOpens) {
  const std::string first = TempPath("ki_first_log"), second = TempPath("ki_second_log");
  KiMsgSetLogFileName("");
  KiMsgSetLogFileName(nullptr);
  EXPECT_EQ(log_->log_file.load(), nullptr);
  KiMsgSetLogFileName(first.c_str());
  KiMsgSetLogFileName(second.c_str());
  KiMsgResetCallback();
  KiMsgSetLogFileFlags(KI_LOG_INFO);
  KiMsgInfo("here");
  EXPECT_EQ(ReadFile(first), "        | here\n");
  EXPECT_FALSE(std::filesystem::exists(second));
  // A path that cannot be opened leaves no log file.
  LogState* other = LogStateCreate();
  TheRuntime().log.store(other);
  KiMsgSetLogFileName("/nonexistent-dir/x.log");
  EXPECT_EQ(other->log_file.load(), nullptr);
  LogStateDestroy(other);
  TheRuntime().log.store(log_);
  std::filesystem::remove(first);
}

TEST_F(LogTest, FatalMessageReachesTheCallbackThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests of the binary leave threads
  // The dying child runs this test again from the start and finds the parent's path here.
  setenv("KI_TEST_FATAL_LOG", TempPath("ki_fatal_log").c_str(), 0);
  const std::string path = getenv("KI_TEST_FATAL_LOG");
  EXPECT_DEATH(
      {
        KiMsgResetCallback();
        KiMsgSetLogFileName(path.c_str());
        KiMsgSetLogFileFlags(KI_LOG_ERRORS);
        KiMsgFatal("bad %s", "thing");
      },
      "");
  EXPECT_EQ(ReadFile(path), "FATAL   | bad thing\n");
  std::filesystem::remove(path);
  // Filtered out, it returns.
  KiMsgFatal("quiet");
  EXPECT_TRUE(Logged().empty());
}

std::string LineOf(uint32_t flags, uint32_t mask, int severity, bool colour_allowed) {
  FILE* f = tmpfile();
  LogWriteLine(flags, mask, f, severity, "x", 0, colour_allowed);
  rewind(f);
  char line[128] = "";
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  return std::string(line, n);
}

TEST_F(LogTest, ColourBySeverityOnlyWhenAllowed) {
  const struct {
    uint32_t flags, mask;
    int severity;
    bool allowed;
    const char* expected;
  } kCases[] = {
      {KI_LOG_COLOR, KI_LOG_PROGRESS, 0, true, "\033[32m        | x\033[0m\n"},
      {KI_LOG_COLOR, KI_LOG_INFO, 0, true, "        | x\n"},
      {KI_LOG_COLOR, KI_LOG_WARNINGS, 1, true, "\033[33mWARNING | x\033[0m\n"},
      {KI_LOG_COLOR, KI_LOG_ERRORS, 2, true, "\033[31mERROR   | x\033[0m\n"},
      {KI_LOG_COLOR, KI_LOG_ERRORS, 3, true, "\033[41;37mFATAL   | x\033[0m\n"},
      {KI_LOG_COLOR, KI_LOG_WARNINGS, 1, false, "WARNING | x\n"},
      {KI_LOG_WARNINGS, KI_LOG_WARNINGS, 1, true, "WARNING | x\n"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(LineOf(c.flags, c.mask, c.severity, c.allowed), c.expected) << c.expected;
}

// What the default callback writes to standard output while that is the given descriptor.
std::string ConsoleOutputThrough(int fd, int read_fd) {
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  KiMsgWarning("x");
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  char buffer[256];
  const ssize_t n = read(read_fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

TEST_F(LogTest, ConsoleColourOnlyOnATerminal) {
  KiMsgResetCallback();
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_COLOR);
  KiMsgSetMaxWarnings(-1);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(ConsoleOutputThrough(pipe_fds[1], pipe_fds[0]), "WARNING | x\n");
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const std::string line = ConsoleOutputThrough(terminal, master);
  EXPECT_EQ(line.substr(0, line.find_first_of("\r\n")), "\033[33mWARNING | x\033[0m");
  close(terminal);
  close(master);
}

// render_scene | head: once the console's reader has gone, the console is not written again,
// even when a reader comes back, and the log file goes on.
TEST_F(LogTest, ConsoleWhoseReaderHasGoneIsNotWrittenAgain) {
  KiMsgResetCallback();
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
  KiMsgSetMaxWarnings(-1);
  const std::filesystem::path file = ::testing::TempDir() + "ki_gone_console_" + std::to_string(getpid());
  KiMsgSetLogFileName(file.c_str());
  KiMsgSetLogFileFlags(KI_LOG_WARNINGS);
  struct sigaction ignore {
  }, saved_pipe;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_pipe);

  int gone[2], fresh[2];
  ASSERT_EQ(pipe(gone), 0);
  ASSERT_EQ(pipe(fresh), 0);
  close(gone[0]);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(gone[1], STDOUT_FILENO);
  KiMsgWarning("lost");
  dup2(fresh[1], STDOUT_FILENO);
  KiMsgWarning("after");
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  for (int fd : {saved, gone[1], fresh[1]}) close(fd);
  sigaction(SIGPIPE, &saved_pipe, nullptr);

  char buffer[256];
  EXPECT_EQ(read(fresh[0], buffer, sizeof buffer), 0) << "the console was written again";
  close(fresh[0]);
  LogStateDestroy(log_);  // closes the log file
  log_ = nullptr;
  std::ifstream in(file);
  std::stringstream lines;
  lines << in.rdbuf();
  EXPECT_EQ(lines.str(), "WARNING | lost\nWARNING | after\n");
  std::filesystem::remove(file);
}

TEST_F(LogTest, ConsoleLinesReachASlowPipeWholeUnderATimer) {
  KiMsgResetCallback();
  KiMsgSetConsoleFlags(KI_LOG_INFO);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_ends[1], STDOUT_FILENO);
  close(pipe_ends[1]);
  std::string received;
  std::thread reader([&] { received = testing::ReadSlowly(pipe_ends[0]); });
  constexpr int kLines = 100000;
  {
    testing::SignalTicker ticker(pthread_self(), 3000);
    for (int i = 0; i < kLines; ++i) KiMsgInfo("line %d of the log", i);
    EXPECT_GT(testing::SignalTicker::count(), 10) << "the lines went out too quickly to be interrupted";
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(pipe_ends[0]);
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "        | line " + std::to_string(i) + " of the log\n";
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size()
                                    << " bytes";
}

// The image library's texts as they come: one cause and then the same with the file's name,
// or several lines of one failure.
TEST(OneLogLineTest, FoldsLinesAndDropsTheOnesAnotherHolds) {
  const struct {
    const char* text;
    const char* line;
  } kCases[] = {
      {"Not a PNG file\nInvalid image file \"a.png\": Not a PNG file\n",
       "Invalid image file \"a.png\": Not a PNG file"},
      {"Read error: end of file\nPNG read error: IDAT: Read error: end of file\nPNG library error\n"
       "Error reading from \"b.png\"",
       "PNG read error: IDAT: Read error: end of file; PNG library error; Error reading from \"b.png\""},
      {"  same\r\nsame\n\n", "same"},
      {"one line", "one line"},
      {"\n \n", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(OneLogLine(c.text), c.line) << c.text;
}

// Logs a message of its own when the first waiting message reaches it, during the flush.
void LogDuringFlush(uint32_t mask, int severity, const char* text, int indent) {
  LogTest::Record(mask, severity, text, indent);
  if (std::string(text) == "before 1") KiMsgInfo("from the callback");
}

TEST_F(LogTest, BacklogArrivesFirstInOrderFilteredByTheFlagsInForce) {
  TheRuntime().log.store(nullptr);
  KiMsgInfo("before %d", 1);
  KiMsgDebug("before debug");
  KiMsgWarning("before %d", 2);
  MsgInfoMask(KI_LOG_INFO, "internal messages are dropped without a log");
  KiMsgSetConsoleFlags(KI_LOG_ALL);  // nothing to set without a log state
  LogHeaderLine("header %s", "line");
  TheRuntime().log.store(log_);
  KiMsgSetCallback(LogDuringFlush);
  KiMsgSetConsoleFlags(KI_LOG_INFO | KI_LOG_WARNINGS);

  KiMsgInfo("first");
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"before 1", "from the callback", "before 2", "header line", "first"}));
  EXPECT_EQ(Logged()[2].severity, KI_SEVERITY_WARNING);

  Logged().clear();
  KiMsgInfo("second");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"second"}));
}

TEST_F(LogTest, HeaderLinesWaitEvenInASession) {
  KiMsgSetConsoleFlags(KI_LOG_INFO);
  LogHeaderLine("log started %s", "now");
  EXPECT_TRUE(Logged().empty());
  KiMsgWarning("hidden");  // a message that does not pass still delivers the backlog
  EXPECT_EQ(Texts(), (std::vector<std::string>{"log started now"}));
}

TEST_F(LogTest, FatalMessageInTheBacklogAbortsWhenFlushed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TheRuntime().log.store(nullptr);
        KiMsgFatal("kept");
        TheRuntime().log.store(log_);
        KiMsgSetConsoleFlags(KI_LOG_ERRORS);
        KiMsgInfo("flush");
      },
      "");
}

TEST_F(LogTest, SettersNeedALogState) {
  TheRuntime().log.store(nullptr);
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  KiMsgSetLogFileFlags(0);
  KiMsgTab(4);
  KiMsgSetCallback(nullptr);
  EXPECT_EQ(LogConsoleFlags(), 0u);
  EXPECT_EQ(LogFileFlags(), 0u);
  TheRuntime().log.store(log_);
  EXPECT_EQ(LogConsoleFlags(), 0u);
  EXPECT_EQ(LogFileFlags(), uint32_t(KI_LOG_ALL));
  EXPECT_EQ(log_->indent.load(), 0);
  EXPECT_NE(log_->callback.load(), nullptr);
}

TEST_F(LogTest, DestroyingTheCurrentLogStateClearsThePointer) {
  LogStateDestroy(log_);
  EXPECT_EQ(TheRuntime().log.load(), nullptr);
  log_ = nullptr;
}

}  // namespace
}  // namespace kivrel
