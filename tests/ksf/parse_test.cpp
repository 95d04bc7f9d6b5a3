// Node blocks, attribute text, overrides and the top level of scene files, read back through
// the node calls.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "core/runtime.h"
#include "core/simple_hash.h"
#include "core/stats.h"
#include "ki.h"
#include "ksf/ksf_files.h"
#include "scene/node_references.h"
#include "scene/override.h"
#include "scene/param_values_fixture.h"
#include "scene/universe.h"

namespace kivrel::testing {
namespace {

// Runs short scene texts through KiNodeSetAttributes or KiKSFLoad and reads the outcome back with
// the KiNodeGet calls and from the captured log. Named makes a node that a text can refer to, Load
// writes a text to the scratch directory and loads it, and Queued shows how many references still
// wait for their node. Tests call Forget after their setup, so that the counts of log lines cover
// the text under test and nothing earlier. The later tests leave attribute text behind and check
// whole files: the top level, overrides, includes and an interrupted load.
class ParseTest : public ValuesTest {
 protected:
  void TearDown() override {
    DisownAll();  // loads make nodes the fixture does not know; session end frees them all
    ValuesTest::TearDown();
  }
  KtNode* Named(const char* type, const char* name) {
    KtNode* node = Make(type);
    KiNodeSetStr(node, "name", name);
    return node;
  }
  // Writes to the same scene.ksf on each call, so a second load in a test replaces the first text.
  // The mask limits which kinds of node the load creates; the result is 0 on success and -1 on
  // failure.
  int Load(const std::string& text, uint32_t mask = KI_NODE_ALL) {
    return KiKSFLoad(dir_.write("scene.ksf", text).c_str(), mask);
  }
  // Counts the words read as references that named no existing node and wait in the universe to be
  // resolved.
  static uint32_t Queued() { return NodeReferenceCount(TheUniverse()->references); }

  ScratchDir dir_;
};

TEST_F(ParseTest, AttributeTextSetsEveryTypeAndSkipsUnknownNames) {
  KtNode* node = Named("values_struct", "target");
  KtNode* src = Named("values_slots", "src");
  Forget();
  const char* text =
      "f 4 unknown_param 6969.69 i -3\n"
      "bo on   b 65534  u 4294967295\n"
      "c 0.5 0.25 1  p2 .5 2.\n"
      "p\n1 2 3\n"
      "m 1 2 3 4\n5 6 7 8\n9 10 11 12\n13 14 15 16  e quadratic\n"
      "s \"a \\\"q\\\" b\" n src\n"
      "a 1 2 POINT 1.0 2.0 3.0 1.1 2.1 3.1 nodes src";
  // The first pass sets the values; the null and the empty text must then leave them all as they
  // are, so the same expectations hold three times.
  for (const char* pass : {text, static_cast<const char*>(nullptr), ""}) {
    KiNodeSetAttributes(node, pass);
    EXPECT_EQ(KiNodeGetFlt(node, "f"), 4.0f);
    EXPECT_EQ(KiNodeGetInt(node, "i"), -3);
    EXPECT_TRUE(KiNodeGetBool(node, "bo"));
    // 65534 is 0xFFFE; a byte parameter keeps the low eight bits, 0xFE, which is 254.
    EXPECT_EQ(KiNodeGetByte(node, "b"), 254);
    EXPECT_EQ(KiNodeGetUInt(node, "u"), 4294967295u);
    const KtRGB c = KiNodeGetRGB(node, "c");
    EXPECT_EQ(c.r, 0.5f);
    EXPECT_EQ(c.g, 0.25f);
    const KtPoint2 p2 = KiNodeGetPnt2(node, "p2");
    EXPECT_EQ(p2.x, 0.5f);
    EXPECT_EQ(p2.y, 2.0f);
    EXPECT_EQ(KiNodeGetPnt(node, "p").z, 3.0f);
    KtMatrix m;
    KiNodeGetMatrix(node, "m", m);
    // Numbers fill the matrix row by row, whatever the line breaks: the second lands in m[0][1],
    // the sixteenth in m[3][3].
    EXPECT_EQ(m[0][1], 2.0f);
    EXPECT_EQ(m[3][3], 16.0f);
    EXPECT_EQ(KiNodeGetInt(node, "e"), 2);
    EXPECT_STREQ(KiNodeGetStr(node, "s"), "a \"q\" b");
    EXPECT_EQ(KiNodeGetPtr(node, "n"), src);
    const KtArray* a = KiNodeGetArray(node, "a");
    ASSERT_NE(a, nullptr);
    // The header "1 2 POINT" means one element with two keys, so six floats follow. Index 1 is the
    // point of the second key, 1.1 2.1 3.1.
    EXPECT_EQ(a->nelements, 1u);
    EXPECT_EQ(a->nkeys, 2);
    EXPECT_EQ(KiArrayGetPnt(a, 1).y, 2.1f);
    // Without a header, the single value "src" makes an array of one element.
    const KtArray* nodes = KiNodeGetArray(node, "nodes");
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(KiArrayGetPtr(nodes, 0), src);
  }
  // The unknown name is reported once; the number after it is skipped silently.
  EXPECT_EQ(Warnings("[ksf] line 1: target.unknown_param: unknown 'unknown_param' parameter"), 1);
  // Still one line after three passes, so null and empty text log nothing.
  EXPECT_EQ(LineCount(), 1u);
}

TEST_F(ParseTest, ShortValuesWarnAndTheNextParameterIsRead) {
  KtNode* node = Named("values_slots", "target");
  Forget();
  KiNodeSetAttributes(node, "f 1\nc 1 2\ni 3\nf \"text\" } i 9");
  EXPECT_EQ(Warnings("[ksf] line 2: ignoring target.c (expected 3 values for type RGB but found 2)"), 1);
  // A short value is dropped whole: the 1 that was read does not reach the red component.
  EXPECT_EQ(KiNodeGetRGB(node, "c").r, 0.0f);
  // A string where a number belongs causes two warnings: f finds no number, and the string is then
  // left over where a parameter name should stand.
  EXPECT_EQ(Warnings("[ksf] line 4: ignoring target.f (expected 1 values for type FLOAT but found 0)"), 1);
  EXPECT_EQ(Warnings("[ksf] line 4: target: misplaced '\"text\"' value"), 1);
  // The "}" ends the text: what follows it is not read.
  EXPECT_EQ(KiNodeGetInt(node, "i"), 3);
  // The failed second f leaves the 1 from the first line in place.
  EXPECT_EQ(KiNodeGetFlt(node, "f"), 1.0f);
}

TEST_F(ParseTest, WordsInValuePositionsAreLinksOrBooleans) {
  KtNode* node = Named("values_slots", "target");
  KtNode* src = Named("values_slots", "src");
  Forget();
  // "src" exists already, so its three links are made at once; "on" is read as a boolean and never
  // joins the queue.
  KiNodeSetAttributes(node, "bo on\nc src\nca.g src.b\n@before src\nf maybe\ns word\nn later");
  EXPECT_TRUE(KiNodeGetBool(node, "bo"));
  EXPECT_EQ(KiNodeGetLink(node, "c"), src);
  int component = -1;
  // Both ends may name a component: output b of src drives ca.g, and b is index 2 in r, g, b.
  EXPECT_EQ(KiNodeGetLink(node, "ca.g", &component), src);
  EXPECT_EQ(component, 2);
  EXPECT_EQ(KiNodeGetLink(node, "@before"), src);
  // "maybe", "word" and "later" name no node yet: they wait for the end of the next load.
  EXPECT_EQ(Queued(), 3u);
  // These nodes are made after the text was read, so links to them can come from the queue alone.
  KtNode* later = Named("values_slots", "later");
  KtNode* maybe = Named("values_slots", "maybe");
  // Even an empty scene resolves the queue at its end, including references that came from
  // attribute text outside a load.
  EXPECT_EQ(Load(""), 0);
  EXPECT_EQ(KiNodeGetLink(node, "f"), maybe);
  EXPECT_EQ(KiNodeGetPtr(node, "n"), later);
  // A string that names no node at the end of a load takes the word itself.
  EXPECT_STREQ(KiNodeGetStr(node, "s"), "word");
  // The queue is emptied of the word that found no node as well.
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(ParseTest, EnumerationsByNameOrIndex) {
  KtNode* node = Named("values_slots", "target");
  Forget();
  const struct {
    const char* text;
    int expected;
    bool warns;
  } cases[] = {
      {"e 2", 2, false}, {"e linear", 1, false}, {"e \"off\"", 0, false},
      {"e 3", 0, true},  {"e bogus", 0, true},
  };
  for (const auto& c : cases) {
    // Back to 0 before each case, so that a value left from the case before cannot pass for the
    // expected one. Index 3 is past the last name and changes nothing.
    KiNodeSetInt(node, "e", 0);
    Forget();
    KiNodeSetAttributes(node, c.text);
    EXPECT_EQ(KiNodeGetInt(node, "e"), c.expected) << c.text;
    EXPECT_EQ(LineCount(), c.warns ? 1u : 0u) << c.text;
  }
  // The Forget in the loop has cleared the earlier cases, so this finds the warning only while "e
  // bogus" stays last in the table.
  EXPECT_EQ(Warnings("[ksf] line 1: target.e: invalid enumerated value \"bogus\""), 1);
}

TEST_F(ParseTest, RenamesAndDeclarations) {
  KtNode* node = Named("values_slots", "target");
  Named("values_slots", "taken");
  Forget();
  // Another node holds the name, so the rename is refused with one log line and the old name
  // stays.
  KiNodeSetAttributes(node, "name taken");
  EXPECT_STREQ(KiNodeGetName(node), "target");
  EXPECT_EQ(LineCount(), 1u);
  // A node's own name is no clash, and of two names in one text the last one wins.
  KiNodeSetAttributes(node, "name target  name renamed");
  EXPECT_STREQ(KiNodeGetName(node), "renamed");

  Forget();
  // A declaration takes effect at once, so the value that follows in the same text is already read
  // with the declared type.
  KiNodeSetAttributes(node,
                      "declare weight constant FLOAT weight 0.5\n"
                      "declare ids constant ARRAY UINT ids 3 1 UINT 7 8 9\n"
                      "declare uvs uniform POINT2 uvs 2 1 POINT2 0 1 2 3\n"
                      "declare bad constant NOPE\n"
                      "i 4");
  EXPECT_EQ(KiNodeGetFlt(node, "weight"), 0.5f);
  const KtArray* ids = KiNodeGetArray(node, "ids");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(KiArrayGetUInt(ids, 2), 9u);
  const KtArray* uvs = KiNodeGetArray(node, "uvs");
  ASSERT_NE(uvs, nullptr);
  // The four numbers make the pairs (0, 1) and (2, 3); index 1 is the second pair.
  EXPECT_EQ(KiArrayGetPnt2(uvs, 1).y, 3.0f);
  EXPECT_EQ(Warnings("[ksf] line 4: failed to add user-parameter bad of type constant NOPE  to node renamed"),
            1);
  EXPECT_EQ(KiNodeGetInt(node, "i"), 4);
}

TEST_F(ParseTest, TheTopLevelSkipsWhatItCannotRead) {
  const std::string text =
      "nope { f 1 }\n"
      "{ f 2 }\n"
      "nope { name hidden }\n"
      "values_shape { name masked }\n"
      "} values_slots { name swallowed } values_slots { name kept f 2 \n"
      "}\n";
  // Blocks that cannot be read cost a warning at most; the load as a whole still succeeds.
  EXPECT_EQ(Load(text, KI_NODE_SHADER), 0);
  EXPECT_EQ(Warnings("[ksf] line 1: node \"nope\" is not installed"), 1);
  EXPECT_EQ(Warnings("[ksf] line 2: ignoring orphan node block"), 1);
  EXPECT_EQ(Warnings("[ksf] line 5: node \"}\" is not installed"), 1);
  // The type is installed, but the mask admits shaders and this is a shape.
  EXPECT_EQ(KiNodeLookUpByName("masked"), nullptr);
  // The stray "}" is taken for a type word, and skipping its block runs to the next "}". That
  // swallows a good node; reading resumes at the one named kept.
  EXPECT_EQ(KiNodeLookUpByName("swallowed"), nullptr);
  ASSERT_NE(KiNodeLookUpByName("kept"), nullptr);
  EXPECT_EQ(KiNodeGetFlt(KiNodeLookUpByName("kept"), "f"), 2.0f);
  // Each missing type is reported once a session, also from a later load.
  Forget();
  EXPECT_EQ(Load("nope { }"), 0);
  EXPECT_EQ(Warnings("[ksf] line 1: node \"nope\" is not installed"), 0);
}

TEST_F(ParseTest, ANulByteEndsTheBlockLikeTheEndOfInput) {
  // The array holds a zero byte inside, so the string is built with an explicit length; the 1
  // taken off is the terminator that sizeof counts.
  const char kText[] = "values_slots { name cut f 2 \0 i 3 }\nvalues_slots { name next }";
  EXPECT_EQ(Load(std::string(kText, sizeof kText - 1)), 0);
  KtNode* cut = KiNodeLookUpByName("cut");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(KiNodeGetFlt(cut, "f"), 2.0f);
  EXPECT_EQ(KiNodeGetInt(cut, "i"), 0);
  // The load finds the next block although the rest of the cut one, " i 3 }", lies between them.
  EXPECT_NE(KiNodeLookUpByName("next"), nullptr);
}

TEST_F(ParseTest, FileNamesAndCompressedFallback) {
  EXPECT_EQ(KiKSFLoad(nullptr, KI_NODE_ALL), -1);
  EXPECT_EQ(Errors("[ksf] can't open .ksf file, no filename supplied"), 1);
  const std::string long_name(1024, 'x');
  EXPECT_EQ(KiKSFLoad(long_name.c_str(), KI_NODE_ALL), -1);
  EXPECT_EQ(Errors("[ksf] filename too long (size is 1024, max is 1024): " + long_name), 1);
  // With 1023 characters the name passes the length check and fails at opening instead, which
  // fixes the limit between the two lengths.
  EXPECT_EQ(KiKSFLoad(long_name.substr(1).c_str(), KI_NODE_ALL), -1);
  EXPECT_EQ(Errors("[ksf] can't open " + long_name.substr(1)), 1);

  // Just the .gz file exists; asking for packed.ksf has to find it.
  dir_.writeGzip("packed.ksf.gz", "values_slots { name unpacked }");
  EXPECT_EQ(KiKSFLoad(dir_.path("packed.ksf").c_str(), KI_NODE_ALL), 0);
  EXPECT_NE(KiNodeLookUpByName("unpacked"), nullptr);
}

TEST_F(ParseTest, OverridesApplyNowOrWhenTheNodeIsInitialised) {
  const std::string text =
      "values_slots { name now }\n"
      "override {\n"
      " later f 7\n"
      " now f 3\n"
      " later f 8\n"
      " \"later\" i\n"
      "   5\n"
      " later c 1 1 1 }\n"
      "values_slots { name later f 1 }\n";
  EXPECT_EQ(Load(text), 0);
  EXPECT_EQ(KiNodeGetFlt(KiNodeLookUpByName("now"), "f"), 3.0f);
  KtNode* later = KiNodeLookUpByName("later");
  ASSERT_NE(later, nullptr);
  // Making the node does not apply what was recorded for it; f keeps the 1 from its own block
  // until ApplyNodeOverrides runs.
  EXPECT_EQ(KiNodeGetFlt(later, "f"), 1.0f);
  // One line a parameter, the last value winning; the "}" ended the block.
  const KtNode* recorded = static_cast<KtNode*>(TheUniverse()->override_map->lookup(KtString("later")));
  ASSERT_NE(recorded, nullptr);
  // Four items name this node, but f 8 replaces f 7 in its place, which leaves f, i and c in order
  // of first appearance.
  ASSERT_EQ(OverrideLineCount(recorded), 3u);
  EXPECT_EQ(OverrideLineText(recorded, 0), "f 8\n");
  // One blank follows the name and three are the indent of the 5; the line break between them is
  // dropped.
  EXPECT_EQ(OverrideLineText(recorded, 1), "i    5\n");
  EXPECT_EQ(OverrideLineText(recorded, 2), "c 1 1 1 \n");
  ApplyNodeOverrides(TheUniverse(), later);
  EXPECT_EQ(KiNodeGetFlt(later, "f"), 8.0f);
  EXPECT_EQ(KiNodeGetInt(later, "i"), 5);
  EXPECT_EQ(KiNodeGetRGB(later, "c").r, 1.0f);

  // A "}" ends the value even inside quotes; the word left after it is an item that the end
  // of the file cuts short.
  EXPECT_EQ(Load("override {\n ghost s \"a}b\"\n"), -1);
  const KtNode* ghost = static_cast<KtNode*>(TheUniverse()->override_map->lookup(KtString("ghost")));
  ASSERT_NE(ghost, nullptr);
  // The load failed, yet the line recorded before the failure stays.
  EXPECT_EQ(OverrideLineText(ghost, 0), "s \"a\n");
}

TEST_F(ParseTest, OverridesKeepEveryLineInOrderPastTheFirstArrays) {
  KtNode* target = Named("values_slots", "many");
  // Recorded directly, since the node exists and override text would set its values at once
  // instead of recording them.
  KtNode* recorded = OverrideForName(TheUniverse(), KtString("many"));
  ASSERT_NE(recorded, nullptr);
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "d" + std::to_string(i);
    // The target needs the parameter too, or applying the line would have nothing to set.
    KiNodeDeclare(target, name.c_str(), "constant INT");
    ASSERT_TRUE(OverrideRecordLine(recorded, KtString(name.c_str()), std::to_string(i)));
  }
  ASSERT_EQ(OverrideLineCount(recorded), 1100u);
  EXPECT_EQ(OverrideLineText(recorded, 1099), "d1099 1099\n");
  ApplyNodeOverrides(TheUniverse(), target);
  EXPECT_EQ(KiNodeGetInt(target, "d0"), 0);
  EXPECT_EQ(KiNodeGetInt(target, "d1099"), 1099);
}

TEST_F(ParseTest, NestedIncludesCountTheirTimeOnce) {
  // Thirty files, each including the next: counted once per level, the times would add up to
  // many times the wall time of the whole load.
  for (int i = 0; i < 30; ++i)
    dir_.write("n" + std::to_string(i) + ".ksf",
               "values_slots { name n" + std::to_string(i) + " }\n" +
                   (i < 29 ? "include \"" + dir_.path("n" + std::to_string(i + 1) + ".ksf") + "\"\n" : ""));
  ThreadStats* shared = TheRuntime().thread_stats[kSharedStatsBlock];
  // The counter is shared and may hold time from earlier loads, so the test compares the growth.
  const uint64_t before = shared->ksf_parse_time;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(KiKSFLoad(dir_.path("n0.ksf").c_str(), KI_NODE_ALL), 0);
  const auto wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_NE(KiNodeLookUpByName("n29"), nullptr);
  // If each level also counted the files below it, the time of n29 would be added thirty times and
  // the sum could exceed the wall time.
  EXPECT_LE(shared->ksf_parse_time - before, uint64_t(wall.count()));
}

TEST_F(ParseTest, AStopSignalFailsTheLoadItCutsShortAndIsThenForgotten) {
  const std::string path = dir_.write("stopped.ksf", "values_slots { name stopped }");
  // raise returns after the handler has run, so the stop is already pending when the load begins.
  std::raise(SIGINT);
  EXPECT_EQ(KiKSFLoad(path.c_str(), KI_NODE_ALL), -1);
  EXPECT_EQ(KiNodeLookUpByName("stopped"), nullptr);
  // The failed load used up the stop, so the same file now loads.
  EXPECT_EQ(KiKSFLoad(path.c_str(), KI_NODE_ALL), 0);
  EXPECT_NE(KiNodeLookUpByName("stopped"), nullptr);
}

}  // namespace
}  // namespace kivrel::testing
