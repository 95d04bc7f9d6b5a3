/*
 * Exercises reading and writing of node parameters through the plain-text calls and their KtString
 * twins, checking stored values, flags, log lines and node state after each step. LayoutTest cases
 * run once for "values_struct" and once for "values_slots", so both storage forms must behave
 * alike; the other tests fix one node type. The fixture makes the nodes and captures the log,
 * which tests count by exact text, so many name their node first to know what the message will
 * say. The later tests also replace a shared table of hooks or link nodes by hand, and must undo
 * that before the nodes go away.
 */
#include "scene/param_values.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "core/decimal_comma.h"
#include "core/list.h"
#include "scene/param_values_fixture.h"
#include "scene/user_params.h"

namespace kivrel::testing {
namespace {

KtString S(const char* text) { return KtString(text); }

// Compares bytes, not numbers: 0 and -0 would differ here. The arguments decay to pointers, so the
// size has to come from the type; sizeof(a) would give a pointer's size.
bool SameMatrix(const KtMatrix a, const KtMatrix b) { return std::memcmp(a, b, sizeof(KtMatrix)) == 0; }

// The test parameter is a node type name, which each test hands to Make.
class LayoutTest : public ValuesTest, public ::testing::WithParamInterface<const char*> {};

// Each case sets a value through one twin and reads it through the other, then the reverse.
struct RoundTrip {
  // Printed when a case fails, since all cases run inside one test body.
  const char* what;
  // A true flag picks the plain-text call, false the KtString twin.
  std::function<void(KtNode*, bool text)> set;
  // Returns whether the value read back is the one that set wrote; the flag picks the twin as in
  // set.
  std::function<bool(const KtNode*, bool text)> check;
};

// Runs every case twice per node type, each time on a new node: first set by text and read by
// KtString, then the other way round. A twin that resolved a name or stored a value differently
// from its partner would fail in one of the directions.
TEST_P(LayoutTest, EveryTypeRoundTripsThroughBothTwins) {
  // Static, like the matrix below, so that the lambdas can use it without a capture. Only its
  // address matters.
  static KtNode dummy;
  static const KtMatrix m = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
  const std::vector<RoundTrip> cases = {
      {"byte",
       [](KtNode* n, bool t) { t ? KiNodeSetByte(n, "b", 200) : KiNodeSetByteKtString(n, S("b"), 200); },
       [](const KtNode* n, bool t) {
         // 200 is above 127, so a byte treated as signed would come back as -56 and fail.
         return (t ? KiNodeGetByte(n, "b") : KiNodeGetByteKtString(n, S("b"))) == 200;
       }},
      {"int", [](KtNode* n, bool t) { t ? KiNodeSetInt(n, "i", -7) : KiNodeSetIntKtString(n, S("i"), -7); },
       [](const KtNode* n, bool t) {
         return (t ? KiNodeGetInt(n, "i") : KiNodeGetIntKtString(n, S("i"))) == -7;
       }},
      {"uint",
       [](KtNode* n, bool t) {
         // The value is above 2147483647, so it fits an unsigned 32-bit integer but not a signed
         // one.
         t ? KiNodeSetUInt(n, "u", 4000000000u) : KiNodeSetUIntKtString(n, S("u"), 4000000000u);
       },
       [](const KtNode* n, bool t) {
         return (t ? KiNodeGetUInt(n, "u") : KiNodeGetUIntKtString(n, S("u"))) == 4000000000u;
       }},
      {"bool",
       [](KtNode* n, bool t) { t ? KiNodeSetBool(n, "bo", true) : KiNodeSetBoolKtString(n, S("bo"), true); },
       [](const KtNode* n, bool t) {
         return t ? KiNodeGetBool(n, "bo") : KiNodeGetBoolKtString(n, S("bo"));
       }},
      {"float",
       [](KtNode* n, bool t) { t ? KiNodeSetFlt(n, "f", 999.f) : KiNodeSetFltKtString(n, S("f"), 999.f); },
       [](const KtNode* n, bool t) {
         return (t ? KiNodeGetFlt(n, "f") : KiNodeGetFltKtString(n, S("f"))) == 999.f;
       }},
      {"rgb",
       [](KtNode* n, bool t) {
         t ? KiNodeSetRGB(n, "c", 1, 2, 3) : KiNodeSetRGBKtString(n, S("c"), 1, 2, 3);
       },
       [](const KtNode* n, bool t) {
         const KtRGB c = t ? KiNodeGetRGB(n, "c") : KiNodeGetRGBKtString(n, S("c"));
         return c.r == 1 && c.g == 2 && c.b == 3;
       }},
      {"rgba",
       [](KtNode* n, bool t) {
         t ? KiNodeSetRGBA(n, "ca", 1, 2, 3, 4) : KiNodeSetRGBAKtString(n, S("ca"), 1, 2, 3, 4);
       },
       [](const KtNode* n, bool t) {
         const KtRGBA c = t ? KiNodeGetRGBA(n, "ca") : KiNodeGetRGBAKtString(n, S("ca"));
         return c.r == 1 && c.g == 2 && c.b == 3 && c.a == 4;
       }},
      {"vector",
       [](KtNode* n, bool t) {
         t ? KiNodeSetVec(n, "v", 4, 5, 6) : KiNodeSetVecKtString(n, S("v"), 4, 5, 6);
       },
       [](const KtNode* n, bool t) {
         const KtVector v = t ? KiNodeGetVec(n, "v") : KiNodeGetVecKtString(n, S("v"));
         return v.x == 4 && v.y == 5 && v.z == 6;
       }},
      {"point",
       [](KtNode* n, bool t) {
         t ? KiNodeSetPnt(n, "p", 7, 8, 9) : KiNodeSetPntKtString(n, S("p"), 7, 8, 9);
       },
       [](const KtNode* n, bool t) {
         const KtPoint p = t ? KiNodeGetPnt(n, "p") : KiNodeGetPntKtString(n, S("p"));
         return p.x == 7 && p.y == 8 && p.z == 9;
       }},
      {"point2",
       [](KtNode* n, bool t) {
         t ? KiNodeSetPnt2(n, "p2", 1, -1) : KiNodeSetPnt2KtString(n, S("p2"), 1, -1);
       },
       [](const KtNode* n, bool t) {
         const KtPoint2 p = t ? KiNodeGetPnt2(n, "p2") : KiNodeGetPnt2KtString(n, S("p2"));
         return p.x == 1 && p.y == -1;
       }},
      {"string",
       [](KtNode* n, bool t) {
         t ? KiNodeSetStr(n, "s", "hello") : KiNodeSetStrKtString(n, S("s"), S("hello"));
       },
       [](const KtNode* n, bool t) {
         return t ? std::string(KiNodeGetStr(n, "s")) == "hello"
                  : KiNodeGetStrKtString(n, S("s")) == S("hello");
       }},
      {"pointer",
       [](KtNode* n, bool t) {
         t ? KiNodeSetPtr(n, "ptr", &dummy) : KiNodeSetPtrKtString(n, S("ptr"), &dummy);
       },
       [](const KtNode* n, bool t) {
         return (t ? KiNodeGetPtr(n, "ptr") : KiNodeGetPtrKtString(n, S("ptr"))) == &dummy;
       }},
      {"node as pointer",
       [](KtNode* n, bool t) { t ? KiNodeSetPtr(n, "n", &dummy) : KiNodeSetPtrKtString(n, S("n"), &dummy); },
       [](const KtNode* n, bool t) {
         return (t ? KiNodeGetPtr(n, "n") : KiNodeGetPtrKtString(n, S("n"))) == &dummy;
       }},
      {"array",
       [](KtNode* n, bool t) {
         // Built anew for every call, because an array that the node accepts is no longer the
         // caller's to reuse or destroy.
         KtArray* a = KiArray(2, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6});
         t ? KiNodeSetArray(n, "a", a) : KiNodeSetArrayKtString(n, S("a"), a);
       },
       [](const KtNode* n, bool t) {
         const KtArray* a = t ? KiNodeGetArray(n, "a") : KiNodeGetArrayKtString(n, S("a"));
         return a && a->nelements == 2 && KiArrayGetPnt(a, 1).z == 6;
       }},
      {"matrix",
       [](KtNode* n, bool t) { t ? KiNodeSetMatrix(n, "m", m) : KiNodeSetMatrixKtString(n, S("m"), m); },
       [](const KtNode* n, bool t) {
         // Starts as zeros, while m has no zero cell, so a getter that writes nothing cannot pass.
         KtMatrix out = {};
         t ? KiNodeGetMatrix(n, "m", out) : KiNodeGetMatrixKtString(n, S("m"), out);
         return SameMatrix(out, m);
       }},
      {"enum",
       [](KtNode* n, bool t) { t ? KiNodeSetStr(n, "e", "quadratic") : KiNodeSetIntKtString(n, S("e"), 2); },
       [](const KtNode* n, bool t) {
         // The value was stored either as the text "quadratic" or as the index 2. Whichever it
         // was, the integer read must give 2 and the text read must give the name.
         return (t ? KiNodeGetIntKtString(n, S("e")) : KiNodeGetInt(n, "e")) == 2 &&
                std::string(KiNodeGetStr(n, "e")) == "quadratic";
       }},
  };
  for (const bool text_first : {true, false}) {
    for (const auto& c : cases) {
      // A new node for each case and direction, so a value left by an earlier write cannot make
      // the check pass.
      KtNode* node = Make(GetParam());
      ASSERT_NE(node, nullptr);
      c.set(node, text_first);
      // The negated flag is what crosses the twins; passing text_first unchanged would test each
      // twin only against itself.
      EXPECT_TRUE(c.check(node, !text_first)) << c.what << (text_first ? " set by text" : " set by KtString");
    }
  }
  // Reading an enumeration as INT is an accepted use, so it must not log a failed read.
  EXPECT_EQ(Warnings("values_struct: could not read INT parameter \"e\""), 0);
}

// Every TEST_P of LayoutTest runs for both names, so its expectations must hold for both or branch
// on GetParam().
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::Values("values_struct", "values_slots"));

// NaN, infinities and magnitudes of 2e30 are refused with a warning that quotes the value, while
// exactly 1e30 of either sign is still accepted.
TEST_P(LayoutTest, BadFloatsLeaveTheOldValue) {
  KtNode* node = Make(GetParam());
  KiNodeSetStr(node, "name", "n1");
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf, 2e30f, -2e30f}) {
    KiNodeSetFlt(node, "f", bad);
    // 0.25 is the default of f. It has to survive all five writes, so a refused write neither
    // stores nor resets anything.
    EXPECT_EQ(KiNodeGetFlt(node, "f"), 0.25f) << bad;
  }
  // The float nearest to 2e30 prints as 2.00000003e+30 with nine significant digits, so the
  // expected text depends on that precision.
  EXPECT_EQ(Warnings("ignoring parameter f on n1 (found bad float: 2.00000003e+30)"), 1);
  EXPECT_EQ(Warnings("ignoring parameter f on n1 (found bad float: nan)"), 1);
  EXPECT_EQ(Warnings("ignoring parameter f on n1 (found bad float: -inf)"), 1);
  // One bad component refuses the whole colour, and the message lists all three in order.
  KiNodeSetRGB(node, "c", 0, nan, 0);
  EXPECT_EQ(Warnings("ignoring parameter c on n1 (found bad float: 0 nan 0)"), 1);
  // The infinity sits in the last of the sixteen cells, where a check that stopped early would
  // miss it.
  KtMatrix m = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, inf}};
  KiNodeSetMatrix(node, "m", m);
  EXPECT_EQ(Warnings("ignoring parameter m on n1 (found bad matrix)"), 1);
  KiNodeSetFlt(node, "f", 1e30f);
  EXPECT_EQ(KiNodeGetFlt(node, "f"), 1e30f);
  KiNodeSetFlt(node, "f", -1e30f);
  EXPECT_EQ(KiNodeGetFlt(node, "f"), -1e30f);
}

// With a decimal comma in force, ordinary C formatting would print 0.5 as "0,5". The warning must
// keep the point whatever locale the host has chosen.
TEST_F(ValuesTest, BadFloatWarningsIgnoreTheHostLocale) {
  if (!SetDecimalCommaLocale(LC_NUMERIC)) GTEST_SKIP() << kNoDecimalCommaLocale;
  KtNode* node = Make("values_slots");
  KiNodeSetStr(node, "name", "n10");
  // Only the second component is bad; the first is there because its fraction shows which decimal
  // sign was used.
  KiNodeSetPnt2(node, "p2", 0.5f, 2e30f);
  // The locale belongs to the whole process, so it is put back before the check and before other
  // tests run.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(Warnings("ignoring parameter p2 on n10 (found bad float: 0.5 2.00000003e+30)"), 1);
}

// 65534 is 0xFFFE and its low eight bits are 0xFE, so the byte parameter ends up as 254 instead of
// being clamped to 255 or refused.
TEST_P(LayoutTest, AnIntIntoAByteKeepsTheLowEightBits) {
  KtNode* node = Make(GetParam());
  KiNodeSetStr(node, "name", "n2");
  KiNodeSetInt(node, "b", 65534);
  EXPECT_EQ(KiNodeGetByte(node, "b"), 254);
  EXPECT_EQ(KiNodeGetInt(node, "b"), 254);
  // One line comes from the INT write and one from the INT read; the BYTE read between them adds
  // none.
  EXPECT_EQ(Warnings("n2.b: use type BYTE, not INT (converted automatically)"), 2);
  if (std::string(GetParam()) == "values_slots") {
    // The cast holds only for this type, whose parameter block is an array of KtParamValue indexed
    // by parameter. Hence the test on the type name.
    const auto* slots = static_cast<const KtParamValue*>(KiNodeGetParams(node));
    EXPECT_EQ(slots[kB].RAW[0], 254u);  // stored as a byte, not as the INT given
  }
  // INT is refused by FLOAT and BOOL; a FLOAT reads as INT 0 after two warnings.
  KiNodeSetInt(node, "f", 3);
  KiNodeSetInt(node, "bo", 1);
  EXPECT_EQ(KiNodeGetFlt(node, "f"), 0.25f);
  EXPECT_FALSE(KiNodeGetBool(node, "bo"));
  EXPECT_EQ(KiNodeGetInt(node, "f"), 0);
  // The INT write to f logs this line once and the INT read logs it again. The FLOAT read uses the
  // declared type and stays silent.
  EXPECT_EQ(Warnings("n2.f: use type FLOAT, not INT"), 2);
  EXPECT_EQ(Warnings("n2: could not read INT parameter \"f\""), 1);
  EXPECT_EQ(Warnings("n2: could not set INT parameter \"bo\""), 1);
}

TEST_P(LayoutTest, AWriteMarksItsFlagsAndTheSummary) {
  KtNode* node = Make(GetParam());
  // A new node holds defaults: modified and awaiting gamma, not set.
  EXPECT_EQ(node->param_flags[kF], kParamModified | kParamGammaPending);
  // One byte more than there are parameters is cleared, so that the checks below see only what the
  // next write sets.
  const uint32_t count = KiNodeGetNodeEntry(node)->nparams + 1;
  std::fill(node->param_flags, node->param_flags + count, uint8_t(0));  // as an update leaves them
  KiNodeSetFlt(node, "f", 2.f);
  EXPECT_EQ(node->param_flags[kF], kParamModified | kParamSet | kParamGammaPending);
  // The summary takes the modified bit alone, not the set or gamma bits that the parameter's own
  // flags receive.
  EXPECT_EQ(Summary(node), kParamModified);
  // The neighbouring parameter was not written, so its flags stay clear.
  EXPECT_EQ(node->param_flags[kI], 0);
  KiNodeSetFlt(node, "f", std::nanf(""));  // refused: no mark
  KiNodeSetStr(node, "name", "marked");
  // A name is checked for uniqueness before it is stored, yet its write must leave the same three
  // marks as any other.
  EXPECT_EQ(node->param_flags[IndexOf(node, "name")], kParamModified | kParamSet | kParamGammaPending);
  node->param_flags[kA] = 0;
  KiNodeSetArray(node, "a", KiArray(1, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}));
  EXPECT_EQ(node->param_flags[kA], kParamModified | kParamSet | kParamGammaPending);
}

// An enumeration accepts one of its names, an index or an index written as text. Index 2 is
// accepted in the round trip above and 3 is refused here, so the range ends at 2.
TEST_P(LayoutTest, EnumerationsTakeTextOrIndexInRange) {
  KtNode* node = Make(GetParam());
  KiNodeSetStr(node, "name", "n3");
  KiNodeSetStr(node, "e", "1");
  EXPECT_EQ(KiNodeGetInt(node, "e"), 1);
  KiNodeSetStr(node, "e", "cubic");
  KiNodeSetInt(node, "e", 3);
  KiNodeSetStr(node, "e", "7");
  // Still the 1 set at the start: none of the three refused writes changed it.
  EXPECT_EQ(KiNodeGetInt(node, "e"), 1);
  // The unknown name "cubic" and the out-of-range text "7" both turn into -1, which makes two
  // lines. The integer 3 is reported as itself.
  EXPECT_EQ(Warnings("n3.e: enumerated value -1 is out of range"), 2);
  EXPECT_EQ(Warnings("n3.e: enumerated value 3 is out of range"), 1);
  EXPECT_EQ(Warnings("n3: could not set INT parameter \"e\""), 3);
}

// Follows one array parameter through conversion, storing the same array again, a wrong element
// type and bad values. An accepted array belongs to the node, while a refused one must be
// destroyed by the caller.
TEST_P(LayoutTest, ArraysConvertOrAreRefused) {
  KtNode* node = Make(GetParam());
  KiNodeSetStr(node, "name", "n4");
  KtArray* floats = KiArray(9, 1, KI_TYPE_FLOAT, 0., 1., 2., 3., 4., 5., 6., 7., 8.);
  KiNodeSetArray(node, "a", floats);
  KtArray* held = KiNodeGetArray(node, "a");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->type, KI_TYPE_POINT);
  // Nine floats make three points of three, so element 2 holds 6, 7 and 8 and its x is 6.
  EXPECT_EQ(held->nelements, 3u);
  EXPECT_EQ(KiArrayGetPnt(held, 2).x, 6.f);
  KiNodeSetArray(node, "a", held);  // the array already held is kept
  // Storing the held array again must not free it first, or the node would be left with a dangling
  // pointer.
  EXPECT_EQ(KiNodeGetArray(node, "a"), held);
  EXPECT_EQ(KiNodeGetPnt(node, "a").y, 1.f);  // a scalar read gives element 0

  KtArray* bytes = KiArray(2, 1, KI_TYPE_BYTE, 1, 2);
  KiNodeSetArray(node, "a", bytes);
  EXPECT_EQ(Errors("n4: parameter a is an array of type POINT, not BYTE"), 1);
  // Bytes do not convert to points. The refusal is logged as an error, and the earlier array stays
  // in place, still the same pointer.
  EXPECT_EQ(KiNodeGetArray(node, "a"), held);
  KiArrayDestroy(bytes);  // refused, so still the caller's

  // A single NaN in one component is enough to refuse the whole array.
  KtArray* bad = KiArray(1, 1, KI_TYPE_POINT, KtPoint{0, std::nanf(""), 0});
  KiNodeSetArray(node, "a", bad);
  EXPECT_EQ(Warnings("ignoring parameter a on n4 (found: nans or infs)"), 1);
  KiArrayDestroy(bad);

  static KtNode shader;
  EXPECT_EQ(KiNodeGetPtr(node, "nodes"), nullptr);
  // A pointer written to an array of nodes is wrapped in an array of one element, and a pointer
  // read returns that element. With no element to give, the read above returns null.
  KiNodeSetPtr(node, "nodes", &shader);
  EXPECT_EQ(KiNodeGetPtr(node, "nodes"), &shader);
  EXPECT_EQ(KiNodeGetArray(node, "nodes")->nelements, 1u);
  EXPECT_EQ(node->param_flags[kNodes] & kParamSet, kParamSet);
}

TEST_P(LayoutTest, AMatrixArrayReadsItsFirstKeyOrTheIdentity) {
  KtNode* node = Make(GetParam());
  // The 5 marks a cell that a getter must not touch when it has nothing to read.
  KtMatrix out = {{5}};
  KiNodeSetArray(node, "mats", nullptr);  // a null array is stored
  KiNodeGetMatrix(node, "mats", out);     // no array at all: nothing to read
  EXPECT_EQ(out[0][0], 5.f);
  // An array with no elements differs from no array: it makes the read write the identity.
  KiNodeSetArray(node, "mats", KiArrayAllocate(0, 1, KI_TYPE_MATRIX));
  KiNodeGetMatrix(node, "mats", out);
  EXPECT_TRUE(KiM4IsIdentity(out));
  KtMatrix moved;
  KiM4Identity(moved);
  moved[3][0] = 1, moved[3][1] = 2, moved[3][2] = 3;
  // A single matrix written to the array parameter becomes an array of one key, which the scalar
  // read then returns unchanged.
  KiNodeSetMatrix(node, "mats", moved);
  const KtArray* held = KiNodeGetArray(node, "mats");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->nelements, 1u);
  KiNodeGetMatrix(node, "mats", out);
  EXPECT_TRUE(SameMatrix(out, moved));
}

// A dotted name such as "c.r" is looked up whole, and no parameter has that name. The write is
// refused, and a read of an unknown name gives zeros, each with a warning.
TEST_P(LayoutTest, ComponentsAndUnknownNamesAreNotParameters) {
  KtNode* node = Make(GetParam());
  KiNodeSetStr(node, "name", "n5");
  KiNodeSetFlt(node, "c.r", 0.5f);
  EXPECT_EQ(Warnings("n5: could not set FLOAT parameter \"c.r\""), 1);
  EXPECT_EQ(KiNodeGetRGB(node, "nothing").r, 0.f);
  EXPECT_EQ(Warnings("n5: could not read RGB parameter \"nothing\""), 1);
}

// The old name resolves to f itself, so the read gives the value stored under the new name. One
// read logs one warning.
TEST_P(LayoutTest, AnOldNameReadsTheParameterWithAWarning) {
  KtNode* node = Make(GetParam());
  KiNodeSetStr(node, "name", "n6");
  KiNodeSetFlt(node, "f", 3.f);
  EXPECT_EQ(KiNodeGetFlt(node, "old_f"), 3.f);
  EXPECT_EQ(Warnings("n6: parameter \"old_f\" is deprecated, use \"f\""), 1);
}

// Several BOOL parameters share one word, so a write must change its own bit and keep the rest.
// The values are checked in memory because the getters cannot show the renderer's bits.
TEST_F(ValuesTest, OnePackedFlagLeavesTheOthersAlone) {
  KtNode* node = Make("values_shape");
  auto* values = static_cast<ShapeValues*>(KiNodeGetParams(node));
  // Bits 0, 2, 5 and 7 to 9: the renderer's bits 7 to 9 are not parameters.
  values->head.flags = KI_SHAPE_FLAG_OPAQUE | KI_SHAPE_FLAG_RECEIVE_SHADOWS | KI_SHAPE_FLAG_USE_LIGHT_GROUP |
                       KI_SHAPE_FLAG_CURVES | KI_SHAPE_FLAG_INSTANCED | KI_SHAPE_FLAG_INSTANCED_TWICE;
  const uint8_t sidedness = values->head.sidedness;
  KiNodeSetBool(node, "matte", true);
  // The starting word is 0x3a5, and "matte" adds bit 1 (0x2), which gives 0x3a7.
  EXPECT_EQ(values->head.flags, 0x3a7);
  KiNodeSetBool(node, "use_light_group", false);
  // Clearing "use_light_group" removes bit 5 (0x20) and nothing else: 0x3a7 becomes 0x387.
  EXPECT_EQ(values->head.flags, 0x387);
  KiNodeSetInt(node, "self_shadows", 1);  // refused: BOOL takes no INT
  EXPECT_EQ(values->head.flags, 0x387);
  EXPECT_TRUE(KiNodeGetBool(node, "opaque"));
  EXPECT_FALSE(KiNodeGetBool(node, "self_shadows"));
  EXPECT_TRUE(KiNodeGetBool(node, "matte"));
  EXPECT_EQ(values->head.sidedness, sidedness);  // the byte before the word is untouched
}

TEST_F(ValuesTest, StringsAndTheInvalidText) {
  KtNode* node = Make("values_slots");
  KiNodeSetStr(node, "s", "NULL");
  EXPECT_EQ(Errors("parameter \"s\" set to an invalid string: \"NULL\""), 1);
  EXPECT_STREQ(KiNodeGetStr(node, "s"), "");
  // One character more than the longest node name allowed; an ordinary string parameter takes it
  // in full.
  const std::string long_text(65537, 'x');
  KiNodeSetStr(node, "s", long_text.c_str());
  EXPECT_EQ(std::strlen(KiNodeGetStr(node, "s")), 65537u);
  // A null pointer is stored as empty text, so a reader of a real node gets "" and not null.
  KiNodeSetStr(node, "s", nullptr);
  EXPECT_STREQ(KiNodeGetStr(node, "s"), "");
}

// Follows the name table through renames, refusals, resets and destruction. A name finds its node
// from the moment it is set until it is replaced, cleared or the node is gone.
TEST_F(ValuesTest, NamesAreUniqueAndForgottenWithTheirNode) {
  KtNode* a = Make("values_slots");
  KtNode* b = Make("values_struct");
  KiNodeSetStr(a, "name", "alpha");
  KiNodeSetStr(b, "name", "beta");
  EXPECT_EQ(KiNodeLookUpByName("alpha"), a);
  KiNodeSetStr(b, "name", "alpha");
  EXPECT_EQ(Warnings("can't rename node \"beta\" to \"alpha\": name already in use"), 1);
  // A refused rename keeps the old name.
  EXPECT_STREQ(KiNodeGetName(b), "beta");
  // Finding itself under that name must not count as a clash. The line count further down would
  // show an extra warning.
  KiNodeSetStr(b, "name", "beta");  // its own name
  KiNodeSetStr(b, "name", "");      // ignored
  EXPECT_STREQ(KiNodeGetName(b), "beta");
  KiNodeSetStr(b, "name", "gamma");
  // A rename releases the old name at once.
  EXPECT_EQ(KiNodeLookUpByName("beta"), nullptr);
  EXPECT_EQ(KiNodeLookUpByName("gamma"), b);

  const std::string too_long(65537, 'n');
  KiNodeSetStr(a, "name", too_long.c_str());
  EXPECT_EQ(LineCount(), 2u);  // the duplicate's warning and the length error
  // 65536 characters is the longest name accepted; one more was refused above.
  const std::string longest(65536, 'n');
  KiNodeSetStr(a, "name", longest.c_str());
  EXPECT_EQ(KiNodeLookUpByName(longest.c_str()), a);

  KiNodeSetStr(a, "name", "delta");
  KiNodeReset(a);
  EXPECT_EQ(KiNodeLookUpByName("delta"), nullptr);
  KiNodeSetStr(a, "name", "zeta");
  // Resetting just the name must remove it from the table too, as the reset of the whole node
  // does.
  KiNodeResetParameter(a, "name");
  EXPECT_EQ(KiNodeLookUpByName("zeta"), nullptr);
  EXPECT_STREQ(KiNodeGetName(a), "");
  KiNodeSetStr(b, "name", nullptr);  // a null name clears it
  EXPECT_STREQ(KiNodeGetName(b), "");
  EXPECT_EQ(KiNodeLookUpByName("gamma"), nullptr);
  KiNodeSetStr(b, "name", "epsilon");
  // The test destroys this node itself, so the fixture has to give it up first.
  Disown(b);
  EXPECT_TRUE(KiNodeDestroy(b));
  EXPECT_EQ(KiNodeLookUpByName("epsilon"), nullptr);
  // Node a has an empty name by now, yet looking up an empty name finds nothing.
  EXPECT_EQ(KiNodeLookUpByName(""), nullptr);
  EXPECT_EQ(KiNodeLookUpByName(nullptr), nullptr);
}

// While an entry of the form type.parameter is in the list, that parameter can be neither written
// nor read on nodes of that type.
TEST_F(ValuesTest, TheIgnoreListHidesTypeDotParameter) {
  KtNode* options = TheUniverse()->options;
  KtNode* node = Make("values_slots");
  KiNodeSetStr(node, "name", "n7");
  KiNodeSetArray(options, "ignore_list", KiArray(2, 1, KI_TYPE_STRING, "values_slots.f", "other.x"));
  KiNodeSetFlt(node, "f", 5.f);
  EXPECT_EQ(Warnings("n7: could not set FLOAT parameter \"f\""), 1);
  // A hidden parameter reads as zero, not as its default of 0.25.
  EXPECT_EQ(KiNodeGetFlt(node, "f"), 0.f);
  EXPECT_EQ(Warnings("n7: could not read FLOAT parameter \"f\""), 1);
  KiNodeSetStr(node, "name", "n8");  // "name" is never ignored
  EXPECT_STREQ(KiNodeGetName(node), "n8");

  // An array of another element type is refused before anything reads it as strings.
  KtArray* ints = KiArray(2, 1, KI_TYPE_INT, 1, 2);
  KiNodeSetArray(options, "ignore_list", ints);
  KiArrayDestroy(ints);
  // A null list hides nothing, so f can be written and read again.
  KiNodeSetArray(options, "ignore_list", nullptr);
  KiNodeSetFlt(node, "f", 5.f);
  EXPECT_EQ(KiNodeGetFlt(node, "f"), 5.f);
  // The replaced list is kept in a retired list, since other threads may still be walking it. The
  // refused INT array never became the list and adds nothing.
  EXPECT_EQ(ListSize(TheUniverse()->retired_ignore_lists), 1u);
}

// Parameters declared on one node go through the same setters and getters as those of its type,
// with the same type checks.
TEST_F(ValuesTest, UserParametersTakeWhatNoDeclarationDoes) {
  KtNode* node = Make("values_slots");
  KiNodeSetStr(node, "name", "n9");
  ASSERT_TRUE(KiNodeDeclare(node, "extra", "constant FLOAT"));
  ASSERT_TRUE(KiNodeDeclare(node, "label", "constant STRING"));
  ASSERT_TRUE(KiNodeDeclare(node, "per_face", "uniform FLOAT"));
  KiNodeSetFlt(node, "extra", 1.5f);
  EXPECT_EQ(KiNodeGetFlt(node, "extra"), 1.5f);
  KiNodeSetStr(node, "label", "text");
  EXPECT_STREQ(KiNodeGetStr(node, "label"), "text");
  KiNodeSetStr(node, "label", "NULL");
  EXPECT_EQ(Errors("parameter \"label\" set to an invalid string: \"NULL\""), 1);
  // Here the refused text leaves the old value, whereas the built-in string above reads as empty
  // after the same write.
  EXPECT_STREQ(KiNodeGetStr(node, "label"), "text");
  KiNodeSetArray(node, "per_face", KiArray(2, 1, KI_TYPE_FLOAT, 1., 2.));
  EXPECT_EQ(KiNodeGetArray(node, "per_face")->nelements, 2u);
  // An INT is not converted for a FLOAT user parameter, just as for a built-in one.
  KiNodeSetInt(node, "extra", 1);
  EXPECT_EQ(Warnings("n9: could not set INT parameter \"extra\""), 1);
}

// Entries point at their companion by position, so removing one must shift the indices stored in
// the others.
TEST_F(ValuesTest, RemovingAUserParameterKeepsCompanionsRight) {
  KtNode* node = Make("values_slots");
  ASSERT_TRUE(KiNodeDeclare(node, "first", "constant FLOAT"));
  ASSERT_TRUE(KiNodeDeclare(node, "uvlist", "indexed POINT2"));  // declares "uvidxs" with it
  ASSERT_EQ(node->m_num_user_entries, 3);
  ASSERT_EQ(node->m_user_entries[2].name, S("uvidxs"));
  // The order is "first", "uvlist", "uvidxs" at 0, 1 and 2, so "uvlist" points at 2.
  ASSERT_EQ(node->m_user_entries[1].index, 2);
  KiNodeResetParameter(node, "first");
  ASSERT_EQ(node->m_num_user_entries, 2);
  EXPECT_EQ(node->m_user_entries[0].name, S("uvlist"));
  // With "first" gone both move down by one: "uvlist" at 0 points at 1, and "uvidxs" at 1 points
  // back at 0.
  EXPECT_EQ(node->m_user_entries[0].index, 1);
  EXPECT_EQ(node->m_user_entries[1].index, 0);
  KiNodeResetParameter(node, "uvlist");
  ASSERT_EQ(node->m_num_user_entries, 1);
  // The companion itself was removed, so the link becomes -1 instead of pointing at a vanished
  // entry.
  EXPECT_EQ(node->m_user_entries[0].index, -1);
  KiNodeSetFlt(node, "f", 8.f);
  // Resetting a user parameter removes it, but a parameter of the type only goes back to its
  // default.
  KiNodeResetParameter(node, "f");
  EXPECT_EQ(KiNodeGetFlt(node, "f"), 0.25f);
}

// On a null node a setter does nothing, a getter returns zero or null, and the matrix getter
// leaves its output alone. None of them logs.
TEST_F(ValuesTest, NullNodesGiveTheDefaults) {
  KiNodeSetFlt(nullptr, "f", 1.f);
  EXPECT_EQ(KiNodeGetInt(nullptr, "i"), 0);
  EXPECT_FALSE(KiNodeGetBool(nullptr, "bo"));
  EXPECT_EQ(KiNodeGetRGBA(nullptr, "ca").a, 0.f);
  EXPECT_EQ(KiNodeGetStr(nullptr, "s"), nullptr);
  EXPECT_EQ(KiNodeGetStrKtString(nullptr, S("s")).handle(), nullptr);
  EXPECT_EQ(KiNodeGetArray(nullptr, "a"), nullptr);
  KtMatrix out = {{7}};
  KiNodeGetMatrix(nullptr, "m", out);
  EXPECT_EQ(out[0][0], 7.f);
  EXPECT_EQ(KiNodeGetName(nullptr), nullptr);
  EXPECT_EQ(LineCount(), 0u);
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

struct HookCalls {
  std::vector<std::pair<KtNode*, bool>> rebuilds;
  std::vector<std::pair<KtNode*, uint16_t>> marks;
};
// The hooks below capture nothing, so they need a record they can reach without the test object.
// It outlives each test, which is why SetUp empties it.
HookCalls& Calls() {
  static HookCalls calls;
  return calls;
}

// Puts recorders into the shared hook table for one test. Derive from this when a test needs to
// see which hooks a write calls.
class WriteMarksTest : public ValuesTest {
 protected:
  void SetUp() override {
    ValuesTest::SetUp();
    Calls() = {};
    TheShapeValueHooks().request_rebuild = [](KtNode* n, bool m) { Calls().rebuilds.push_back({n, m}); };
    TheShapeValueHooks().mark_children = [](KtNode* n, uint16_t i) { Calls().marks.push_back({n, i}); };
  }
  void TearDown() override {
    // Emptied before the base class cleans up, so nothing done there can reach the recorders.
    TheShapeValueHooks() = {};
    ValuesTest::TearDown();
  }
};

// A rebuild is requested only if the shape has local data and the written parameter is marked for
// it. Of the three writes here only the last meets both conditions.
TEST_F(WriteMarksTest, AShapeAsksForARebuildOnlyForMarkedParametersOnceInitialised) {
  static int shape_data;
  KtNode* shape = Make("values_shape");
  KiNodeSetPnt(shape, "p", 1, 2, 3);  // no shape data yet
  // Any nonzero address will do, as the test needs only the field to be set.
  shape->local_data = reinterpret_cast<uintptr_t>(&shape_data);
  KiNodeSetFlt(shape, "f", 1.f);  // not marked "_triggers_rebuild"
  KiNodeSetPnt(shape, "p", 1, 2, 3);
  ASSERT_EQ(Calls().rebuilds.size(), 1u);
  EXPECT_EQ(Calls().rebuilds[0].first, shape);
  EXPECT_FALSE(Calls().rebuilds[0].second);
  // The address is not real shape data, so it must be gone before the node is destroyed.
  shape->local_data = 0;
}

// A write to a procedural with local data reports the parameter's index, so that its children can
// be marked for the same parameter.
TEST_F(WriteMarksTest, AProceduralMarksItsChildrenWithTheParameterIndex) {
  static int proc_data;
  KtNode* proc = Make("procedural");
  KiNodeSetFlt(proc, "f", 1.f);  // not expanded yet: no children
  EXPECT_TRUE(Calls().marks.empty());
  proc->local_data = reinterpret_cast<uintptr_t>(&proc_data);
  KiNodeSetFlt(proc, "f", 2.f);
  KiNodeSetStr(proc, "s", "x");
  // The write made before local data was set is not recorded; the two after it are, in call order.
  ASSERT_EQ(Calls().marks.size(), 2u);
  EXPECT_EQ(Calls().marks[0], (std::pair<KtNode*, uint16_t>{proc, kF}));
  EXPECT_EQ(Calls().marks[1].second, kS);
  proc->local_data = 0;
}

// Reads follow the owner chain for as long as each node's flag says inherited: first 3 from the
// child, then 5 from inner, then 7 from outer. Outer is of another type than the other two, so the
// chain also crosses storage forms.
TEST_F(ValuesTest, AnInheritedParameterReadsFromTheOwnerChain) {
  KtNode* outer = Make("values_struct");
  KtNode* inner = Make("values_slots");
  KtNode* child = Make("values_slots");
  KiNodeSetFlt(outer, "f", 7.f);
  KiNodeSetFlt(inner, "f", 5.f);
  KiNodeSetFlt(child, "f", 3.f);
  child->proc_owner = inner;
  inner->proc_owner = outer;
  EXPECT_EQ(KiNodeGetFlt(child, "f"), 3.f);
  child->param_flags[kF] |= kParamInherited;
  EXPECT_EQ(KiNodeGetFlt(child, "f"), 5.f);
  inner->param_flags[kF] |= kParamInherited;
  EXPECT_EQ(KiNodeGetFlt(child, "f"), 7.f);
  child->proc_owner = inner->proc_owner = nullptr;  // destruction follows the owner chain
}

}  // namespace
}  // namespace kivrel::testing
