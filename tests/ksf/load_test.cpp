// Loading scene files through KiKSFLoad: a scene with every kind of value, references that
// wait for later nodes, short values, and the failures that must give -1.
#include <filesystem>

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

TEST_F(LoadTest, WriteToAFullDeviceFails) {
  ASSERT_EQ(Load(WriteEveryKind()), 0);
  EXPECT_EQ(KiKSFWrite("/dev/full", KI_NODE_ALL, false, true), -1);
  EXPECT_GE(Errors("[ksf] Problem writing to ksf-file: '/dev/full'"), 1);
}

TEST_F(LoadTest, FileThatIncludesItselfEndsWithAnError) {
  const std::string self = dir_.path("self.ksf");
  dir_.write("self.ksf", "include \"" + self + "\"\n");
  EXPECT_EQ(Load(self), -1);
  EXPECT_GE(Errors("[ksf] error loading " + self), 1);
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

}  // namespace
}  // namespace kivrel::testing
