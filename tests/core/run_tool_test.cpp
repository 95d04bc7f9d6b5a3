// Running outside tools: lines collected, arguments passed untouched, input fed while output
// is read, and nothing left behind (descriptors, children, a pending SIGPIPE).
#include "core/run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kivrel {
namespace {

using Lines = std::vector<std::string>;

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

TEST(RunToolTest, CollectsLinesAndPassesArgumentsUntouched) {
  const struct {
    std::vector<std::string> argv;
    Lines expected;
  } kCases[] = {
      {{"printf", "one\ntwo\nlast"}, {"one", "two", "last"}},
      {{"printf", "a\n\nb\n"}, {"a", "", "b"}},
      {{"true"}, {}},
      // A shell would run the command substitution and expand the star.
      {{"printf", "%s\n", "$(echo no) ; * 'x'"}, {"$(echo no) ; * 'x'"}},
  };
  for (const auto& c : kCases) {
    Lines lines = {"stale"};
    EXPECT_TRUE(RunTool(c.argv, &lines)) << c.argv[1 % c.argv.size()];
    EXPECT_EQ(lines, c.expected);
  }
}

TEST(RunToolTest, MissingToolFailsWithNoLines) {
  Lines lines = {"stale"};
  EXPECT_FALSE(RunTool({"kivrel-no-such-tool"}, &lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(RunTool({}, &lines));
}

TEST(RunToolTest, FeedsLargeInputWhileReadingLargeOutput) {
  // Far more than a pipe holds in either direction, so writing all input first would stall.
  std::string input;
  Lines expected;
  for (int i = 0; i < 40000; ++i) {
    expected.push_back("line " + std::to_string(i) + std::string(40, 'x'));
    input += expected.back() + "\n";
  }
  Lines lines;
  ASSERT_TRUE(RunTool({"cat"}, &lines, input));
  EXPECT_EQ(lines, expected);
}

TEST(RunToolTest, ToolThatIgnoresItsInputLeavesNoBrokenPipe) {
  Lines lines;
  EXPECT_TRUE(RunTool({"true"}, &lines, std::string(1 << 20, 'x')));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(RunToolTest, ErrorOutputIsDiscarded) {
  int capture[2];
  ASSERT_EQ(pipe2(capture, O_NONBLOCK), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(capture[1], STDERR_FILENO);
  Lines lines;
  const bool ran = RunTool({"ls", "/kivrel/no/such/dir"}, &lines);
  dup2(saved, STDERR_FILENO);
  close(saved);
  char byte;
  const ssize_t leaked = read(capture[0], &byte, 1);
  close(capture[0]);
  close(capture[1]);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(leaked, -1) << "the tool's error output reached ours";
}

TEST(RunToolTest, LeavesNoDescriptorsOrChildrenAndSharesNoDescriptors) {
  // A host descriptor without close-on-exec must not reach the tool.
  constexpr int kHostFd = 200;
  ASSERT_EQ(dup2(STDOUT_FILENO, kHostFd), kHostFd);
  const int before = OpenDescriptorCount();
  Lines lines;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(RunTool({"ls", "/proc/self/fd"}, &lines, "ignored input"));
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  close(kHostFd);
  ASSERT_FALSE(lines.empty());
  for (const std::string& fd : lines) EXPECT_LE(std::stoi(fd), 3) << "the tool saw descriptor " << fd;
}

}  // namespace
}  // namespace kivrel
