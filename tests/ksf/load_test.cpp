// Loading scene files through KiKSFLoad: a scene with every kind of value, references that
// wait for later nodes, short values, and the failures that must give -1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/finishes_within.h"
#include "core/simple_hash.h"
#include "ksf/every_kind_scene.h"

namespace kivrel::testing {
namespace {

class LoadTest : public KsfSceneTest {};

TEST_F(LoadTest, EveryKindOfValueLoadsWithoutAWarning) {
  ASSERT_EQ(Load(WriteEveryKind()), 0);
  EXPECT_EQ(Problems(), "");
  ExpectEveryKind();
  ExpectOverrideApplies();
}

TEST_F(LoadTest, NeverDefinedReferenceWarnsOnceAtTheEndWithItsLine) {
  ASSERT_EQ(Load(dir_.write("ghost.ksf",
                            "values_slots\n"
                            "{\n"
                            " name x\n"
                            " n ghost\n"
                            "}\n")),
            0);
  // A later load settles the queue again; what still waits is not reported then.
  ASSERT_EQ(Load(dir_.write("other.ksf", "values_slots\n{\n name y\n}\n")), 0);
  EXPECT_EQ(Problems(), "");
  KiEnd();
  EXPECT_EQ(Problems(), "[ksf] line 4: x.n: unresolved reference to 'ghost'\n");
  KiBegin();  // for the fixture's own end
}

TEST_F(LoadTest, ShortColourWarnsAndTheNextParameterIsRead) {
  const std::string path = dir_.write("short.ksf",
                                      "values_slots\n"
                                      "{\n"
                                      " name x\n"
                                      " c 1 2\n"
                                      " f 0.5\n"
                                      "}\n");
  ASSERT_EQ(Load(path), 0);
  EXPECT_EQ(Problems(), "[ksf] line 4: ignoring x.c (expected 3 values for type RGB but found 2)\n");
  KtNode* x = KiNodeLookUpByName("x");
  ASSERT_NE(x, nullptr);
  const KtRGB c = KiNodeGetRGB(x, "c");
  EXPECT_EQ(c.r + c.g + c.b, 0.0f);
  EXPECT_EQ(KiNodeGetFlt(x, "f"), 0.5f);
}

TEST_F(LoadTest, MissingIncludeFailsEveryEnclosingFile) {
  const std::string missing = dir_.path("missing.ksf");
  const std::string inner = dir_.write("inner.ksf", "include \"" + missing + "\"\n");
  const std::string outer = dir_.write("outer.ksf",
                                       "values_slots\n{\n name kept\n}\n"
                                       "include \"" +
                                           inner + "\"\n" + "values_slots\n{\n name never\n}\n");
  EXPECT_EQ(Load(outer), -1);
  EXPECT_EQ(Errors("[ksf] can't open " + missing), 1);
  EXPECT_EQ(Errors("[ksf] error loading " + inner), 1);
  EXPECT_EQ(Errors("[ksf] error loading " + outer), 1);
  EXPECT_NE(KiNodeLookUpByName("kept"), nullptr);  // what came before the failure stays
  EXPECT_EQ(KiNodeLookUpByName("never"), nullptr);
}

TEST_F(LoadTest, TruncatedGzipFails) {
  const std::string whole = dir_.writeGzip("whole.ksf.gz", EveryKindScene(dir_.write("part.ksf", "")));
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 100u);
  const std::string cut = dir_.write("cut.ksf.gz", bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(Load(cut), -1);
  EXPECT_EQ(Errors("[ksf] error loading " + cut), 1) << Problems();
  Forget();
  EXPECT_EQ(Load(whole), 0);  // the same stream whole loads
}

// A file cut short (a full disk, a failed copy) fails its load, plain, compressed or piped. The
// message gives the line where the cut item began; what came before stays, and the node whose
// block was cut is not made.
TEST_F(LoadTest, AFileCutShortFailsAndTheCutNodeIsNotMade) {
  const std::string whole = "values_slots\n{\n name whole\n f 1\n}\n";  // lines 1 to 5
  const struct {
    const char* cut;
    uint32_t line;
    const char* what;
  } kCases[] = {
      {"values_slots\n{\n name cut\n s \"never closed\n", 9, "quoted text"},
      {"values_slots\n{\n name cut\n a 2 1 POINT 1 2 3 4", 6, "values_slots block"},
      {"values_slots\n{\n name cut\n f 2\n", 6, "values_slots block"},
      {"values_slots\n{\n name cut\n f", 6, "values_slots block"},
      {"no_such_type\n{\n x 1\n", 6, "no_such_type block"},
      {"{\n x 1\n", 6, "orphan block"},
      {"override\n{\n whole f 3\n", 6, "override block"},
      {"override\n{\n later", 6, "override block"},
      {"include \"part", 6, "quoted text"},
      {"values_slots", 6, "values_slots block"},
      {"values_slots\n\n# the end\n", 6, "values_slots block"},
      {"\xFF\n", 6, "\xFF block"},
      {"override\n", 6, "override block"},
      {"include\n", 6, "include"},
  };
  for (const auto& c : kCases) {
    const std::string text = whole + c.cut;
    const std::string plain = dir_.write("cut.ksf", text), gzip = dir_.writeGzip("cut.ksf.gz", text);
    const std::string pipe = "|cat " + plain;
    for (const std::string& name : {plain, gzip, pipe}) {
      NewSession();
      Forget();
      EXPECT_EQ(Load(name), -1) << name << ":\n" << text;
      // Standard input and pipes count their first line as 0.
      const uint32_t line = name == pipe ? c.line - 1 : c.line;
      EXPECT_EQ(
          Errors("[ksf] " + name + " line " + std::to_string(line) + ": unexpected end-of-file in " + c.what),
          1)
          << text << Problems();
      EXPECT_EQ(Errors("[ksf] error loading " + name), 1) << Problems();
      EXPECT_NE(KiNodeLookUpByName("whole"), nullptr) << text;
      EXPECT_EQ(KiNodeLookUpByName("cut"), nullptr) << text;
      EXPECT_EQ(KiNodeEntryGetCount(KiNodeEntryLookUp("values_slots")), 1) << text;
    }
  }
  // A recorded override cut inside its value keeps the system's own message and records nothing.
  NewSession();
  const std::string value = dir_.write("value.ksf", "override\n{\n later f 3");
  EXPECT_EQ(Load(value), -1);
  EXPECT_EQ(Errors("[ksf] line 3: unexpected end-of-file in override string"), 1) << Problems();
  EXPECT_EQ(TheUniverse()->override_map->lookup(KtString("later")), nullptr);
}

// A stray "}" or a comment after the last item begins no item and is not counted.
TEST_F(LoadTest, AStrayCloseOrACommentAtTheEndBeginsNothing) {
  for (const char* tail : {"}\n", "# the end\n"}) {
    Forget();
    EXPECT_EQ(Load(dir_.write("tail.ksf", std::string("values_slots\n{\n}\n") + tail)), 0) << tail;
    EXPECT_EQ(Problems(), "") << tail;
    const auto& lines = CapturedLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LoggedLine& l) {
      return l.text.find(" bytes, 1 nodes in ") != std::string::npos;
    })) << tail;
  }
}

// An override entry whose name is refused is one line: the next line is the next entry, for
// another node, whether the entries apply at once or when the nodes are initialised.
TEST_F(LoadTest, ARefusedOverrideLineEndsAtItsLineEnd) {
  const std::string nodes = "values_slots\n{\n name sh\n}\nvalues_slots\n{\n name sh2\n}\n";
  const std::string entries = "override\n{\n sh nosuch 3\n sh2 f 0.5\n sh 7 8\n sh2 i 4\n}\n";
  for (const bool immediate : {true, false}) {
    NewSession();
    Forget();
    ASSERT_EQ(Load(dir_.write("over.ksf", immediate ? nodes + entries : entries + nodes)), 0);
    KtNode* sh = KiNodeLookUpByName("sh");
    KtNode* sh2 = KiNodeLookUpByName("sh2");
    ASSERT_TRUE(sh && sh2);
    if (!immediate) {
      ApplyNodeOverrides(TheUniverse(), sh);
      ApplyNodeOverrides(TheUniverse(), sh2);
    }
    EXPECT_NE(KiNodeGetFlt(sh, "f"), 0.5f) << immediate;  // its own value stays
    EXPECT_EQ(KiNodeGetFlt(sh2, "f"), 0.5f) << immediate;
    EXPECT_EQ(KiNodeGetInt(sh2, "i"), 4) << immediate;
    // One warning a refused line, each from its own line (a recorded line counts from 1).
    const std::string first = immediate ? "11" : "1", second = immediate ? "13" : "1";
    EXPECT_EQ(Problems(), "[ksf] line " + first + ": sh.nosuch: unknown 'nosuch' parameter\n[ksf] line " +
                              second + ": sh: misplaced '7' value\n");
  }
}

TEST_F(LoadTest, WriteToAFullDeviceFails) {
  ASSERT_EQ(Load(WriteEveryKind()), 0);
  EXPECT_EQ(KiKSFWrite("/dev/full", KI_NODE_ALL, false, true), -1);
  EXPECT_GE(Errors("[ksf] Problem writing to ksf-file: '/dev/full'"), 1);
}

// A cycle is named once, whatever names close it, and each file of it fails once.
TEST_F(LoadTest, IncludeCyclesAreNamedOnceWithTheirChain) {
  const std::string self = dir_.path("self.ksf"), a = dir_.path("a.ksf"), b = dir_.path("b.ksf");
  const std::string alias = dir_.dir() + "/./a.ksf";
  dir_.write("self.ksf", "include \"" + self + "\"\n");
  dir_.write("a.ksf", "values_slots\n{\n name in_a\n}\ninclude \"" + b + "\"\n");
  dir_.write("b.ksf", "include \"" + alias + "\"\n");
  const struct {
    std::string file, chain;
    std::vector<std::string> failed;
  } kCases[] = {
      {self, self + " -> " + self, {self}},
      {a, a + " -> " + b + " -> " + alias, {a, b}},
  };
  for (const auto& c : kCases) {
    Forget();
    EXPECT_EQ(Load(c.file), -1) << c.file;
    EXPECT_EQ(Errors("[ksf] include cycle: " + c.chain), 1) << Problems();
    for (const std::string& f : c.failed) EXPECT_EQ(Errors("[ksf] error loading " + f), 1) << Problems();
    EXPECT_EQ(Problems().find("too many"), std::string::npos);
  }
  EXPECT_NE(KiNodeLookUpByName("in_a"), nullptr);  // what came before the cycle stays
  // The same file included twice in a row is no cycle.
  Forget();
  const std::string part = dir_.write("part.ksf", "values_slots\n{\n}\n");
  EXPECT_EQ(Load(dir_.write("twice.ksf", "include \"" + part + "\"\ninclude \"" + part + "\"\n")), 0);
  EXPECT_EQ(Problems(), "");
}

// A scene may not name a FIFO or a device: reading one would wait for a writer, or read for
// ever, out of reach of an interrupt.
TEST_F(LoadTest, IncludesOfFifosAndDevicesAreRefusedBeforeTheyOpen) {
  const std::string fifo = dir_.path("fifo.ksf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    Forget();
    const std::string scene = dir_.write("includer.ksf", "include \"" + target + "\"\n");
    int result = 0;
    FinishesWithin(std::chrono::seconds(20), "including " + target, [&] { result = Load(scene); });
    EXPECT_EQ(result, -1) << target;
    EXPECT_EQ(Errors("[ksf] " + target + " is not a regular file"), 1) << Problems();
    EXPECT_EQ(Errors("[ksf] error loading " + scene), 1) << Problems();
  }
}

// The host may name one on purpose, as it may name a pipe: a FIFO that a writer fills loads.
TEST_F(LoadTest, AFifoThatTheHostNamesIsRead) {
  const std::string fifo = dir_.path("host.ksf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo) << "values_slots\n{\n name from_fifo\n}\n"; });
  int result = -1;
  FinishesWithin(std::chrono::seconds(20), "loading a FIFO", [&] { result = Load(fifo); });
  writer.join();
  EXPECT_EQ(result, 0) << Problems();
  EXPECT_NE(KiNodeLookUpByName("from_fifo"), nullptr);
}

TEST_F(LoadTest, PipeNamesInSceneTextRunNothing) {
  const std::string command = "|touch " + dir_.path("x");
  EXPECT_EQ(Load(dir_.write("include.ksf", "include \"" + command + "\"\n")), -1);
  EXPECT_EQ(Errors("[ksf] can't open " + command), 1);
  // A search directory is put in front of a name that is not found as it stands.
  const std::string searched =
      dir_.write("searched.ksf", "options\n{\n procedural_searchpath \"|touch " + dir_.path("y") +
                                     ";\"\n}\n"
                                     "include \"not_here.ksf\"\n");
  EXPECT_EQ(Load(searched), -1);
  EXPECT_EQ(Errors("[ksf] can't open not_here.ksf"), 1);
  EXPECT_FALSE(dir_.exists("x"));
  EXPECT_FALSE(dir_.exists("y"));
}

// An interrupt that stops a load fails that load, and only that one.
TEST_F(LoadTest, InterruptedLoadFailsAndTheNextOneReads) {
  std::string blocks;
  for (int i = 0; i < 10000; ++i) blocks += "values_slots\n{\n f 1\n}\n";
  const std::string command = "|kill -INT $PPID; sleep 0.2; cat " + dir_.write("many.ksf", blocks);
  EXPECT_EQ(KiKSFLoad(command.c_str(), KI_NODE_ALL), -1);
  EXPECT_EQ(Load(dir_.write("after.ksf", "values_slots\n{\n name after\n}\n")), 0);
  EXPECT_NE(KiNodeLookUpByName("after"), nullptr);
}

// A stop ends a load that waits for input which never comes, on whichever thread the signal
// lands, and a command left waiting is ended with it.
TEST_F(LoadTest, AStopEndsALoadThatWaitsOnSilentInput) {
  using std::chrono::seconds;
  int result = 0;
  FinishesWithin(seconds(20), "a silent command",
                 [&] { result = KiKSFLoad("|kill -TERM $PPID; exec sleep 60", KI_NODE_ALL); });
  EXPECT_EQ(result, -1);
  // Standard input that stays open and silent.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGINT);
  });
  result = 0;
  FinishesWithin(seconds(20), "a silent standard input", [&] { result = KiKSFLoad("-", KI_NODE_ALL); });
  stopper.join();
  dup2(saved, STDIN_FILENO);
  for (int fd : {saved, fds[0], fds[1]}) close(fd);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Errors("[ksf] read error in file -"), 0) << Problems();
  EXPECT_EQ(Load(dir_.write("after.ksf", "values_slots\n{\n name after\n}\n")), 0);
}

}  // namespace
}  // namespace kivrel::testing
