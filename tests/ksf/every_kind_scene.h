// A scene that holds every kind of value a scene file can carry, split over a file and a file
// it includes, and the check that the universe holds exactly that scene. The included part
// defines the node that the main file refers to before it exists, so every reference to it is
// a forward one; the override names that node too, before it is made.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ki.h"
#include "ksf/ksf_files.h"
#include "scene/override.h"
#include "scene/param_values_fixture.h"
#include "scene/universe.h"

namespace kivrel::testing {

// Provides a scene as text and the checks that belong to it, so that tests which load it by
// different routes can share one set of expectations. EveryKindScene and EveryKindIncluded write
// the text, and ExpectEveryKind looks the four nodes up by name and passes them to the checks for
// values, user data and links. Text and checks are a pair: a value changed in one must be changed
// in the other. KsfSceneTest supplies the session, the files and the messages logged.
inline uint32_t FloatBits(float f) {
  uint32_t bits;
  // The bits are copied, because reading a float through a pointer to uint32_t is undefined in
  // C++.
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Floats compared bit for bit: -0 is not 0, and a denormal must survive as itself.
#define KI_EXPECT_FLOAT_BITS(got, want) EXPECT_EQ(FloatBits(got), FloatBits(want)) << #got

inline std::string EveryKindBytes() {
  std::string text;
  // The mask keeps the values in a byte: i = 36 gives 252 and i = 37 gives 259 - 256 = 3.
  // ExpectFirstUserData repeats this formula, so both must change together.
  for (int i = 0; i < 40; ++i) text += " " + std::to_string((i * 7) & 255);
  return text;
}

// The included part: the node that the main file names before it is read.
inline std::string EveryKindIncluded() {
  // Here f is 0.5 and the override in the main file says 0.75, so a test can tell whether the
  // override has been applied.
  return "values_slots\n"
         "{\n"
         " name later\n"
         " f 0.5\n"
         " i 3\n"
         " c 0.25 0.5 0.75\n"
         "}\n";
}

// The order of the blocks matters. "first" and "second" name "later" before the include brings it
// in, and the override block stands between them: its line for "first" meets an existing node, its
// line for "later" does not.
inline std::string EveryKindScene(const std::string& include_path) {
  // Floats such as 0.333333343 have nine significant digits, enough to give back the same float,
  // here 1/3. The lists "ids" and "offsets" have nine elements, which makes them long enough for a
  // binary writer to pack.
  return "### every kind of value\n"
         "options\n"
         "{\n"
         " preserve_scene_data on\n"
         "}\n"
         "\n"
         "values_slots\n"
         "{\n"
         " name first\n"
         " b 200\n"
         " i -7\n"
         " u 4000000000\n"
         " bo on\n"
         " f 0.333333343\n"
         " c 1 0.5 1e-10\n"
         " ca 1 2 3 4\n"
         " v -1 0 1\n"
         " p 0.25 -0.5 16777215\n"
         " p2 3 4\n"
         " s \"say \\\"hi\\\"\"  # a comment after a value\n"
         " n later\n"
         " e \"quadratic\"\n"
         " m\n"
         "  1 2 3 4\n"
         "  5 6 7 8\n"
         "  9 10 11 12\n"
         "  13 14 15 16\n"
         " a 2 3 POINT\n"
         "  1 2 3 4 5 6\n"
         "  -0 1e-40 1.00000012 -7.5 8 9\n"
         "  13 14 15 16 17 1e30\n"
         " nodes 3 1 NODE later NULL \"first\"\n"
         " mats 1 2 MATRIX\n"
         "  1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
         "  2 0 0 0 0 2 0 0 0 0 2 0 1 2 3 1\n"
         " declare k constant FLOAT\n"
         " k 2.5\n"
         " declare tag constant STRING\n"
         " tag \"hello world\"\n"
         " declare ref constant NODE\n"
         " ref later\n"
         " declare where constant MATRIX\n"
         " where 1 0 0 0 0 1 0 0 0 0 1 0 7 8 9 1\n"
         " declare per_face uniform INT\n"
         " per_face 3 1 INT -1 2 -2147483648\n"
         " declare rest varying POINT\n"
         " rest 2 1 POINT 1 2 3 4 5 0.142857149\n"
         " declare uvlist indexed POINT2\n"
         " uvlist 2 1 POINT2 0 1 1 0\n"
         " uvidxs 3 1 UINT 0 1 0\n"
         " declare ids constant ARRAY UINT\n"
         " ids 9 1 UINT 0 1 2 3 4 5 6 7 1023\n"
         " declare offsets constant ARRAY INT\n"
         " offsets 9 1 INT -1 -2 3 0 -2147483648 5 6 7 8\n"
         " declare flags constant ARRAY BOOL\n"
         " flags 3 1 BOOL on 0 1\n"
         " declare bytes constant ARRAY BYTE\n"
         " bytes 40 1 BYTE" +
         EveryKindBytes() +
         "\n"
         " declare names constant ARRAY STRING\n"
         " names 2 1 STRING \"a b\" \"c\"\n"
         " declare cols constant ARRAY RGB\n"
         " cols 3 1 RGB 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9\n"
         " declare parts constant ARRAY ARRAY\n"
         " parts 2 1 ARRAY\n"
         "  1 1 FLOAT 5\n"
         "  2 1 INT -1 2\n"
         "}\n"
         "\n"
         "values_struct\n"
         "{\n"
         " name second\n"
         " c first\n"
         " v 1 2 3\n"
         " v.x first.r\n"
         " f later.g\n"
         " @before first\n"
         "}\n"
         "\n"
         "override\n"
         "{\n"
         " later f 0.75\n"
         " first p2 5 6\n"
         "}\n"
         "\n"
         "include \"" +
         include_path +
         "\"\n"
         "\n"
         "values_shape\n"
         "{\n"
         " name \"shape one\"\n"
         " matrix 1 2 MATRIX\n"
         "  1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
         "  1 0 0 0 0 1 0 0 0 0 1 0 4 5 6 1\n"
         " shader first\n"
         " id 12\n"
         "}\n";
}

// Returns the array only if its shape and type are as expected, otherwise null. Callers put their
// element checks inside an if, so a wrong array is reported here and its data are never read.
inline const KtArray* ExpectArray(const KtNode* node, const char* name, uint32_t elements, uint8_t keys,
                                  uint8_t type) {
  const KtArray* a = KiNodeGetArray(node, name);
  EXPECT_TRUE(a && a->data) << name;
  if (!a || !a->data) return nullptr;
  EXPECT_EQ(a->nelements, elements) << name;
  EXPECT_EQ(a->nkeys, keys) << name;
  EXPECT_EQ(a->type, type) << name;
  // Tested again because EXPECT_EQ reports and carries on. Without it, a caller would read past
  // the data of an array that is too short.
  const bool shaped = a->nelements == elements && a->nkeys == keys && a->type == type;
  return shaped ? a : nullptr;
}

// The cast is unchecked, so T must suit the type that ExpectArray has confirmed. Points, colours
// and matrices are read as plain floats, one component after another.
template <typename T>
const T* ArrayData(const KtArray* a) {
  return static_cast<const T*>(a->data);
}

// The length comes from want, so got must point to at least that many floats. Callers pass the
// address of a struct's first member and rely on the others following it without gaps.
inline void ExpectFloats(const float* got, std::initializer_list<float> want, const char* what) {
  size_t i = 0;
  for (float w : want) {
    EXPECT_EQ(FloatBits(got[i]), FloatBits(w)) << what << "[" << i << "]";
    ++i;
  }
}

inline void ExpectMatrix(const KtMatrix& m, std::initializer_list<float> want, const char* what) {
  ExpectFloats(&m[0][0], want, what);
}

// Checks the parameters that the node type itself declares; those added by "declare" lines are
// left to ExpectFirstUserData.
inline void ExpectFirst(KtNode* first, KtNode* later) {
  EXPECT_EQ(KiNodeGetByte(first, "b"), 200);
  EXPECT_EQ(KiNodeGetInt(first, "i"), -7);
  EXPECT_EQ(KiNodeGetUInt(first, "u"), 4000000000u);
  EXPECT_TRUE(KiNodeGetBool(first, "bo"));
  // The text says 0.333333343, which must come back as exactly the float nearest to 1/3.
  KI_EXPECT_FLOAT_BITS(KiNodeGetFlt(first, "f"), 1.0f / 3.0f);
  const KtRGB c = KiNodeGetRGB(first, "c");
  ExpectFloats(&c.r, {1, 0.5f, 1e-10f}, "c");
  const KtRGBA ca = KiNodeGetRGBA(first, "ca");
  ExpectFloats(&ca.r, {1, 2, 3, 4}, "ca");
  const KtVector v = KiNodeGetVec(first, "v");
  ExpectFloats(&v.x, {-1, 0, 1}, "v");
  const KtPoint p = KiNodeGetPnt(first, "p");
  ExpectFloats(&p.x, {0.25f, -0.5f, 16777215.0f}, "p");
  const KtPoint2 p2 = KiNodeGetPnt2(first, "p2");  // the override for a node that existed
  ExpectFloats(&p2.x, {5, 6}, "p2");
  EXPECT_STREQ(KiNodeGetStr(first, "s"), "say \"hi\"");
  EXPECT_EQ(KiNodeGetPtr(first, "n"), later);
  // The text gives the name "quadratic", and the node holds its index in the enum.
  EXPECT_EQ(KiNodeGetInt(first, "e"), 2);
  KtMatrix m;
  KiNodeGetMatrix(first, "m", m);
  ExpectMatrix(m, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "m");
  // 2 points with 3 keys make 2 * 3 * 3 = 18 floats. They lie in the order of the text: both
  // points of the first key, then those of the second and third.
  if (const KtArray* a = ExpectArray(first, "a", 2, 3, KI_TYPE_POINT))
    ExpectFloats(ArrayData<float>(a),
                 {1, 2, 3, 4, 5, 6, -0.0f, 1e-40f, 1.00000012f, -7.5f, 8, 9, 13, 14, 15, 16, 17, 1e30f}, "a");
  if (const KtArray* a = ExpectArray(first, "nodes", 3, 1, KI_TYPE_NODE)) {
    EXPECT_EQ(ArrayData<KtNode*>(a)[0], later);
    EXPECT_EQ(ArrayData<KtNode*>(a)[1], nullptr);
    // The list names the node that it belongs to, which must resolve like a reference to another
    // node.
    EXPECT_EQ(ArrayData<KtNode*>(a)[2], first);
  }
  if (const KtArray* a = ExpectArray(first, "mats", 1, 2, KI_TYPE_MATRIX))
    ExpectFloats(ArrayData<float>(a), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                       2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1},
                 "mats");
}

inline void ExpectFirstUserData(KtNode* first, KtNode* later) {
  KI_EXPECT_FLOAT_BITS(KiNodeGetFlt(first, "k"), 2.5f);
  EXPECT_STREQ(KiNodeGetStr(first, "tag"), "hello world");
  EXPECT_EQ(KiNodeGetPtr(first, "ref"), later);
  KtMatrix where;
  KiNodeGetMatrix(first, "where", where);
  ExpectMatrix(where, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 8, 9, 1}, "where");
  // One parameter for each of the four categories that the scene declares.
  const struct {
    const char* name;
    uint8_t category;
  } kCategories[] = {{"k", KI_USERDEF_CONSTANT},
                     {"per_face", KI_USERDEF_UNIFORM},
                     {"rest", KI_USERDEF_VARYING},
                     {"uvlist", KI_USERDEF_INDEXED}};
  for (const auto& c : kCategories)
    EXPECT_EQ(KiUserParamGetCategory(KiNodeLookUpUserParameter(first, c.name)), c.category) << c.name;
  if (const KtArray* a = ExpectArray(first, "per_face", 3, 1, KI_TYPE_INT)) {
    const int32_t* d = ArrayData<int32_t>(a);
    EXPECT_EQ(d[0], -1);
    EXPECT_EQ(d[1], 2);
    EXPECT_EQ(d[2], INT32_MIN);
  }
  if (const KtArray* a = ExpectArray(first, "rest", 2, 1, KI_TYPE_POINT))
    ExpectFloats(ArrayData<float>(a), {1, 2, 3, 4, 5, 1.0f / 7.0f}, "rest");
  if (const KtArray* a = ExpectArray(first, "uvlist", 2, 1, KI_TYPE_POINT2))
    ExpectFloats(ArrayData<float>(a), {0, 1, 1, 0}, "uvlist");
  // The scene has no "declare" line for uvidxs: it comes with the indexed parameter uvlist, and
  // its three values select among the two elements of that list.
  if (const KtArray* a = ExpectArray(first, "uvidxs", 3, 1, KI_TYPE_UINT)) {
    EXPECT_EQ(ArrayData<uint32_t>(a)[1], 1u);
    EXPECT_EQ(ArrayData<uint32_t>(a)[2], 0u);
  }
  if (const KtArray* a = ExpectArray(first, "ids", 9, 1, KI_TYPE_UINT)) {
    // The scene ends this list with 1023 after 0 to 7, so the last value shows whether a packed
    // width was wide enough.
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(ArrayData<uint32_t>(a)[i], i < 8 ? i : 1023u) << i;
  }
  if (const KtArray* a = ExpectArray(first, "offsets", 9, 1, KI_TYPE_INT)) {
    const int32_t want[9] = {-1, -2, 3, 0, INT32_MIN, 5, 6, 7, 8};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(ArrayData<int32_t>(a)[i], want[i]) << i;
  }
  if (const KtArray* a = ExpectArray(first, "flags", 3, 1, KI_TYPE_BOOLEAN)) {
    const uint8_t* d = ArrayData<uint8_t>(a);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(d[2], 1);
  }
  if (const KtArray* a = ExpectArray(first, "bytes", 40, 1, KI_TYPE_BYTE)) {
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ArrayData<uint8_t>(a)[i], (i * 7) & 255) << i;
  }
  if (const KtArray* a = ExpectArray(first, "names", 2, 1, KI_TYPE_STRING)) {
    EXPECT_STREQ(ArrayData<KtString>(a)[0].c_str(), "a b");
    EXPECT_STREQ(ArrayData<KtString>(a)[1].c_str(), "c");
  }
  if (const KtArray* a = ExpectArray(first, "cols", 3, 1, KI_TYPE_RGB))
    ExpectFloats(ArrayData<float>(a), {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}, "cols");
  if (const KtArray* a = ExpectArray(first, "parts", 2, 1, KI_TYPE_ARRAY)) {
    const KtArray* const* subs = ArrayData<KtArray*>(a);
    // Fatal, because the lines below use both pointers. ASSERT leaves only this function, so the
    // caller goes on with its other checks.
    ASSERT_TRUE(subs[0] && subs[1]);
    EXPECT_EQ(subs[0]->type, KI_TYPE_FLOAT);
    ASSERT_EQ(subs[0]->nelements, 1u);
    KI_EXPECT_FLOAT_BITS(ArrayData<float>(subs[0])[0], 5.0f);
    EXPECT_EQ(subs[1]->type, KI_TYPE_INT);
    ASSERT_EQ(subs[1]->nelements, 2u);
    EXPECT_EQ(ArrayData<int32_t>(subs[1])[0], -1);
    EXPECT_EQ(ArrayData<int32_t>(subs[1])[1], 2);
  }
}

inline void ExpectLinks(KtNode* second, KtNode* first, KtNode* later) {
  // Starts at a value that no check expects, so the -1 below proves that the call wrote it.
  int comp = -5;
  EXPECT_EQ(KiNodeGetLink(second, "c", &comp), first);
  // -1 stands for a link to the whole output. A link to a component gives its index: r is 0, as
  // for "v.x", and g is 1, as for "f".
  EXPECT_EQ(comp, -1);
  // The link on v.x leaves the value given for v in place, so all three numbers can still be read.
  const KtVector v = KiNodeGetVec(second, "v");
  ExpectFloats(&v.x, {1, 2, 3}, "second.v");
  EXPECT_EQ(KiNodeGetLink(second, "v.x", &comp), first);
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(KiNodeGetLink(second, "f", &comp), later);  // made by the included file
  EXPECT_EQ(comp, 1);
  // A name that starts with @ is kept as a link on the node and can be asked for like one on a
  // parameter.
  EXPECT_EQ(KiNodeGetLink(second, "@before", &comp), first);
}

// The universe holds the scene of EveryKindScene, wherever it was read from.
inline void ExpectEveryKind() {
  KtNode* first = KiNodeLookUpByName("first");
  KtNode* second = KiNodeLookUpByName("second");
  KtNode* later = KiNodeLookUpByName("later");
  KtNode* shape = KiNodeLookUpByName("shape one");
  // The checks below need all four nodes, so a node that is not there ends this function at once.
  ASSERT_TRUE(first && second && later && shape);
  EXPECT_TRUE(KiNodeIs(first, "values_slots"));
  EXPECT_TRUE(KiNodeIs(second, "values_struct"));
  EXPECT_TRUE(KiNodeGetBool(KiUniverseGetOptions(), "preserve_scene_data"));
  ExpectFirst(first, later);
  ExpectFirstUserData(first, later);
  ExpectLinks(second, first, later);
  KI_EXPECT_FLOAT_BITS(KiNodeGetFlt(later, "f"), 0.5f);  // its override waits for initialisation
  EXPECT_EQ(KiNodeGetInt(later, "i"), 3);
  // Skips the 16 floats of the first key's matrix. The second has 4 5 6 in its last row, so
  // mixed-up keys would show.
  if (const KtArray* a = ExpectArray(shape, "matrix", 1, 2, KI_TYPE_MATRIX))
    ExpectFloats(ArrayData<float>(a) + 16, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1}, "matrix");
  // The scene gives one node without a header, and the array parameter receives it as an array of
  // one element.
  if (const KtArray* a = ExpectArray(shape, "shader", 1, 1, KI_TYPE_NODE)) {
    EXPECT_EQ(ArrayData<KtNode*>(a)[0], first);
  }
  EXPECT_EQ(KiNodeGetInt(shape, "id"), 12);
}

// The override recorded for "later" before it existed takes effect when it is initialised.
// Changes the node, so it comes after anything that writes the scene.
inline void ExpectOverrideApplies() {
  KtNode* later = KiNodeLookUpByName("later");
  ASSERT_NE(later, nullptr);
  ApplyNodeOverrides(TheUniverse(), later);
  KI_EXPECT_FLOAT_BITS(KiNodeGetFlt(later, "f"), 0.75f);
}

// Each test in a session of its own with the test types, and a scratch directory.
class KsfSceneTest : public ValuesTest {
 protected:
  // Ends the session and begins another, as a new process would.
  void NewSession() {
    // Pointers to nodes of the old session must not be used afterwards; look the nodes up by name
    // again. The scratch directory stays, so files written before can be loaded into the new
    // session.
    KiEnd();
    ValuesTest::SetUp();
  }
  static int Load(const std::string& path) { return KiKSFLoad(path.c_str(), KI_NODE_ALL); }
  // Warnings and errors logged since the last Forget, one a line.
  static std::string Problems() {
    // Empty text means that nothing went wrong, so a test can compare with "" and see the messages
    // themselves when it fails.
    std::string text;
    for (const LoggedLine& l : CapturedLines())
      if (l.severity >= KI_SEVERITY_WARNING) text += l.text + "\n";
    return text;
  }
  // The scene of EveryKindScene and its included part; returns the main file's path.
  std::string WriteEveryKind(const std::string& name = "every.ksf") const {
    // The inner write happens first, because its path goes into the text of the main file. The
    // part always has the same name, so main files written under different names include the same
    // one.
    return dir_.write(name, EveryKindScene(dir_.write("part.ksf", EveryKindIncluded())));
  }

  ScratchDir dir_;
};

}  // namespace kivrel::testing
