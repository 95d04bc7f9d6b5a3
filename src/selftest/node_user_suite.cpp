// Node suite: what lies beside a type's parameters: user parameters and their walk, the
// metadata of a type and its parameters, what a clone copies and what it shares, and the flag
// that marks an explicitly set "shader".
#define KI_TEST_FUNCTION ki_function

#include <cstring>

#include "ki/array.h"
#include "ki/math.h"
#include "ki/metadata.h"
#include "ki/node.h"
#include "ki/params.h"
#include "ki/universe.h"
#include "ki/user_params.h"
#include "selftest/node_suite.h"

#undef KiArrayGetStr
// Drives the public node calls and compares what they read back, for user parameters, metadata,
// clones and the flag on "shader". The metadata helpers split the work: one set of items is
// written to the store of the "lambert" type, read back through the type's entry, and then walked
// key by key. Those helpers contain checks themselves, so each takes ki_function, the name under
// which KI_TEST_FUNCTION finds the running test. The metadata lives on the type and not on a node,
// so what one step writes is still there for the next.
#define KiArrayGetStr(a, i) KiArrayGetStrFunc((a), (i), "?", 0)

namespace kivrel::selftest {
namespace {

// Leaves the caller's pointer as it was, so the lines after a call go on with other nodes, such as
// the clone. A null node is skipped, which lets a test whose node could not be made run on to its
// checks.
void DestroyAsHostDoes(KtNode* node) {
  if (node) NodeDestroy(TheUniverse(), node, true);
}

// The -1 for a null node cannot be mistaken for a real count, so a comparison with 1, 2 or 3 fails
// without a dereference.
int UserEntryCount(const KtNode* node) { return node ? int(node->m_num_user_entries) : -1; }

}  // namespace

// Declares three parameters of different types on one node and follows the entry count after each:
// 1, 2, 3.
KI_SELFTEST(NodeTestUserDefinedParameters) {
  KtNode* p1 = KiNode("polymesh");
  // The declaration gives the category and then the type, and it comes before the set because the
  // node has no parameter of this name until then.
  KiNodeDeclare(p1, "barfoo", "constant INT");
  KiNodeSetInt(p1, "barfoo", 15);
  KI_ASSERT_INT_EQUALS(15, KiNodeGetInt(p1, "barfoo"));
  // The _AS checks take the texts to report ahead of the values, so a report can name the field
  // while the value comes from the null-proof helper.
  KI_ASSERT_INT_EQUALS_AS("1", "p1->m_num_user_entries", 1, UserEntryCount(p1));
  KiNodeDeclare(p1, "newParam2", "uniform FLOAT");
  KI_ASSERT_INT_EQUALS_AS("2", "p1->m_num_user_entries", 2, UserEntryCount(p1));
  // Entries lie in the order of declaration, so index 1 is newParam2. The count is tested first so
  // that entry 1 is read only when it exists; otherwise -1 is compared.
  KI_ASSERT_INT_EQUALS_AS("KI_TYPE_FLOAT", "KiUserParamGetType(p1->m_user_entries+1)", KI_TYPE_FLOAT,
                          UserEntryCount(p1) >= 2 ? KiUserParamGetType(p1->m_user_entries + 1) : -1);
  KiNodeDeclare(p1, "newMatrix", "constant MATRIX");
  KI_ASSERT_INT_EQUALS_AS("3", "p1->m_num_user_entries", 3, UserEntryCount(p1));
  // Starts as all zeros, so the identity found below can only have come from the getter: a
  // declared matrix that was never set reads as the identity.
  KtMatrix matrix = {};
  KiNodeGetMatrix(p1, "newMatrix", matrix);
  KI_ASSERT_TRUE(KiM4IsIdentity(matrix));
  DestroyAsHostDoes(p1);
}

namespace {

// The values of the metadata checks; the getters write through the same variables.
struct MetaValues {
  // These values differ from the false, zero and NULL that CheckItems starts from, so a getter
  // that reports success without writing is caught. CheckItems repeats them as literals, and the
  // two must be changed together.
  bool b = true;
  int i = 1234;
  float f = 456.789f;
  KtPoint p = {12, 34, 45};
  KtVector v = {67, 89, 10};
  KtPoint2 p2 = {12, 34};
  KtRGB c = {0.12f, 0.34f, 0.56f};
  const char* s = "my meta data string";
};

// None of the eight kinds is found under the key before anything is set.
void CheckNothingSet(const char* ki_function, const KtNodeEntry* e, const char* param,
                     const char* const texts[8]) {
  MetaValues m;
  // Each kind asks for a key of its own, and none of these keys occurs in the item sets below.
  KI_ASSERT_FALSE_AS(texts[0], KiMetaDataGetBool(e, param, "abc", &m.b));
  KI_ASSERT_FALSE_AS(texts[1], KiMetaDataGetInt(e, param, "def", &m.i));
  KI_ASSERT_FALSE_AS(texts[2], KiMetaDataGetFlt(e, param, "ghi", &m.f));
  KI_ASSERT_FALSE_AS(texts[3], KiMetaDataGetPnt(e, param, "jkl", &m.p));
  KI_ASSERT_FALSE_AS(texts[4], KiMetaDataGetVec(e, param, "mno", &m.v));
  KI_ASSERT_FALSE_AS(texts[5], KiMetaDataGetPnt2(e, param, "pqr", &m.p2));
  KI_ASSERT_FALSE_AS(texts[6], KiMetaDataGetRGB(e, param, "stu", &m.c));
  KI_ASSERT_FALSE_AS(texts[7], KiMetaDataGetStr(e, param, "vwx", &m.s));
}

// Entry k belongs to read k of CheckNothingSet, in the order Bool, Int, Flt, Pnt, Vec, Pnt2, RGB,
// Str. A swapped pair would pass unnoticed and report the wrong expression.
constexpr const char* kTypeUnsetTexts[8] = {
    "KiMetaDataGetBool(e, NULL, \"abc\", &b)", "KiMetaDataGetInt (e, NULL, \"def\", &i)",
    "KiMetaDataGetFlt (e, NULL, \"ghi\", &f)", "KiMetaDataGetPnt (e, NULL, \"jkl\", &p)",
    "KiMetaDataGetVec (e, NULL, \"mno\", &v)", "KiMetaDataGetPnt2(e, NULL, \"pqr\", &p2)",
    "KiMetaDataGetRGB (e, NULL, \"stu\", &c)", "KiMetaDataGetStr (e, NULL, \"vwx\", &s)",
};
constexpr const char* kKdUnsetTexts[8] = {
    "KiMetaDataGetBool(e, \"Kd\", \"abc\", &b)", "KiMetaDataGetInt (e, \"Kd\", \"def\", &i)",
    "KiMetaDataGetFlt (e, \"Kd\", \"ghi\", &f)", "KiMetaDataGetPnt (e, \"Kd\", \"jkl\", &p)",
    "KiMetaDataGetVec (e, \"Kd\", \"mno\", &v)", "KiMetaDataGetPnt2(e, \"Kd\", \"pqr\", &p2)",
    "KiMetaDataGetRGB (e, \"Kd\", \"stu\", &c)", "KiMetaDataGetStr (e, \"Kd\", \"vwx\", &s)",
};

// The names of one set of eight items, one of each kind, and the source texts of their reads.
struct MetaItems {
  // Index k means the same kind and the same parameter key in SetItems and CheckItems: index 1,
  // for instance, is an integer under "Kd" in both.
  const char* names[8];
  const char* texts[8];
};

// The type itself gets mybool and mycolor, and "Kd" gets myint and myvector. The two walks in
// NodeTestMetadata expect just these pairs.
constexpr MetaItems kStoreItems = {
    {"mybool", "myint", "myfloat", "mypoint", "myvector", "mypoint2", "mycolor", "mystring"},
    {"KiMetaDataGetBool(e, \"\" , \"mybool\" , &b)", "KiMetaDataGetInt (e, \"Kd\" , \"myint\" , &i)",
     "KiMetaDataGetFlt (e, \"Kd_color\", \"myfloat\" , &f)",
     "KiMetaDataGetPnt (e, \"random\" , \"mypoint\" , &p)", "KiMetaDataGetVec (e, \"Kd\" , \"myvector\", &v)",
     "KiMetaDataGetPnt2(e, \"opacity\" , \"mypoint2\", &p2)", "KiMetaDataGetRGB (e, NULL , \"mycolor\" , &c)",
     "KiMetaDataGetStr (e, \"random\" , \"mystring\", &s)"},
};

// The same kinds and keys under longer names, so this set can join the first in one store without
// replacing its items.
constexpr MetaItems kExportedItems = {
    {"mybool_node_entry", "myint_node_entry", "myfloat_node_entry", "mypoint_node_entry",
     "myvector_node_entry", "mypoint2_node_entry", "mycolor_node_entry", "mystring_node_entry"},
    {"KiMetaDataGetBool(e, \"\" , \"mybool_node_entry\" , &b)",
     "KiMetaDataGetInt (e, \"Kd\" , \"myint_node_entry\" , &i)",
     "KiMetaDataGetFlt (e, \"Kd_color\", \"myfloat_node_entry\" , &f)",
     "KiMetaDataGetPnt (e, \"random\" , \"mypoint_node_entry\" , &p)",
     "KiMetaDataGetVec (e, \"Kd\" , \"myvector_node_entry\", &v)",
     "KiMetaDataGetPnt2(e, \"opacity\" , \"mypoint2_node_entry\", &p2)",
     "KiMetaDataGetRGB (e, NULL , \"mycolor_node_entry\" , &c)",
     "KiMetaDataGetStr (e, \"random\" , \"mystring_node_entry\", &s)"},
};

// The parameter keys of the eight items: the type itself (as the empty name and as NULL), a
// parameter of the type, and "random", which names none.
void SetItems(KtMetaDataStore* store, const MetaItems& items) {
  // A fresh set of values, so nothing an earlier getter wrote can reach the store.
  const MetaValues m;
  KiMetaDataSetBool(store, "", items.names[0], m.b);
  KiMetaDataSetInt(store, "Kd", items.names[1], m.i);
  KiMetaDataSetFlt(store, "Kd_color", items.names[2], m.f);
  KiMetaDataSetPnt(store, "random", items.names[3], m.p);
  KiMetaDataSetVec(store, "Kd", items.names[4], m.v);
  KiMetaDataSetPnt2(store, "opacity", items.names[5], m.p2);
  KiMetaDataSetRGB(store, NULL, items.names[6], m.c);
  KiMetaDataSetStr(store, "random", items.names[7], m.s);
}

void CheckItems(const char* ki_function, const KtNodeEntry* e, const MetaItems& items) {
  // The results start at false, zero and NULL, so each value check also proves that the getter
  // wrote its result.
  bool b = false;
  int i = 0;
  float f = 0;
  KtPoint p = {};
  KtVector v = {};
  KtPoint2 p2 = {};
  KtRGB c = {};
  const char* s = NULL;
  KI_ASSERT_TRUE_AS(items.texts[0], KiMetaDataGetBool(e, "", items.names[0], &b));
  KI_ASSERT_TRUE(b);
  KI_ASSERT_TRUE_AS(items.texts[1], KiMetaDataGetInt(e, "Kd", items.names[1], &i));
  KI_ASSERT_INT_EQUALS(1234, i);
  KI_ASSERT_TRUE_AS(items.texts[2], KiMetaDataGetFlt(e, "Kd_color", items.names[2], &f));
  // A tolerance of 0 leaves no room for rounding, since the value is only stored and read back,
  // not computed with.
  KI_ASSERT_FLT_EQUALS(456.789, f, 0);
  KI_ASSERT_TRUE_AS(items.texts[3], KiMetaDataGetPnt(e, "random", items.names[3], &p));
  KI_ASSERT_FLT_EQUALS(p.x, 12, 0);
  KI_ASSERT_FLT_EQUALS(p.y, 34, 0);
  KI_ASSERT_FLT_EQUALS(p.z, 45, 0);
  KI_ASSERT_TRUE_AS(items.texts[4], KiMetaDataGetVec(e, "Kd", items.names[4], &v));
  KI_ASSERT_FLT_EQUALS(v.x, 67, 0);
  KI_ASSERT_FLT_EQUALS(v.y, 89, 0);
  KI_ASSERT_FLT_EQUALS(v.z, 10, 0);
  KI_ASSERT_TRUE_AS(items.texts[5], KiMetaDataGetPnt2(e, "opacity", items.names[5], &p2));
  KI_ASSERT_FLT_EQUALS(p2.x, 12, 0);
  KI_ASSERT_FLT_EQUALS(p2.y, 34, 0);
  KI_ASSERT_TRUE_AS(items.texts[6], KiMetaDataGetRGB(e, NULL, items.names[6], &c));
  KI_ASSERT_FLT_EQUALS(c.r, 0.12f, 0);
  KI_ASSERT_FLT_EQUALS(c.g, 0.34f, 0);
  KI_ASSERT_FLT_EQUALS(c.b, 0.56f, 0);
  KI_ASSERT_TRUE_AS(items.texts[7], KiMetaDataGetStr(e, "random", items.names[7], &s));
  KI_ASSERT_STR_EQUALS(s, "my meta data string");
}

// The walk of one key finds exactly the two items, in either order.
struct WalkExpectation {
  const char* first_name;
  // Each _text member is the source text reported for the value declared just before it.
  const char* first_name_text;
  int first_type;
  const char* first_type_text;
  const char* second_name;
  const char* second_name_text;
  int second_type;
  const char* second_type_text;
};

// Steps the walk once and returns a copy, which CheckWalk still needs after it has destroyed the
// iterator. A missing item is reported as a failed check and replaced by a default-made entry, so
// the caller needs no null test of its own.
KtMetaDataEntry NextItem(const char* ki_function, KtMetaDataIterator* iter) {
  const KtMetaDataEntry* item = KiMetaDataIteratorGetNext(iter);
  KI_ASSERT_NOT_NULL_AS("metadata", item);
  if (item) return *item;
  KtMetaDataEntry none{};
  return none;
}

// A name without a handle matches nothing, which keeps strcmp away from a null pointer.
bool NameIs(const KtMetaDataEntry& item, const char* name) {
  return item.name.handle() && std::strcmp(item.name.handle(), name) == 0;
}

// Asks whether the walk is finished before the first item, between the two and after the second.
// The answers no, no, yes together prove that the key holds two items, neither more nor fewer.
void CheckWalk(const char* ki_function, const KtNodeEntry* e, const char* param, const WalkExpectation& w) {
  KtMetaDataIterator* iter = KiNodeEntryGetMetaDataIterator(e, param);
  KI_ASSERT_FALSE(KiMetaDataIteratorFinished(iter));
  const KtMetaDataEntry metadata1 = NextItem(ki_function, iter);
  KI_ASSERT_FALSE(KiMetaDataIteratorFinished(iter));
  const KtMetaDataEntry metadata2 = NextItem(ki_function, iter);
  KI_ASSERT_TRUE(KiMetaDataIteratorFinished(iter));
  KiMetaDataIteratorDestroy(iter);
  // The order of the walk is not fixed, so the first item decides which expectation goes with
  // which. In this branch its name has already matched and only the other name is left to check.
  if (NameIs(metadata1, w.first_name)) {
    KI_ASSERT_STR_EQUALS_AS("metadata2.name", w.second_name_text, metadata2.name.handle(), w.second_name);
    KI_ASSERT_INT_EQUALS_AS("metadata1.type", w.first_type_text, metadata1.type, w.first_type);
    KI_ASSERT_INT_EQUALS_AS("metadata2.type", w.second_type_text, metadata2.type, w.second_type);
  } else {
    // Here the first item did not match, so both names are checked. If "Kd" gives myvector and
    // then myint, metadata2 is compared with myint and metadata1 with myvector.
    KI_ASSERT_STR_EQUALS_AS("metadata2.name", w.first_name_text, metadata2.name.handle(), w.first_name);
    KI_ASSERT_STR_EQUALS_AS("metadata1.name", w.second_name_text, metadata1.name.handle(), w.second_name);
    KI_ASSERT_INT_EQUALS_AS("metadata2.type", w.first_type_text, metadata2.type, w.first_type);
    KI_ASSERT_INT_EQUALS_AS("metadata1.type", w.second_type_text, metadata1.type, w.second_type);
  }
}

}  // namespace

// The order of the steps matters: both walks count items, so they have to run before the second
// set is added.
KI_SELFTEST(NodeTestMetadata) {
  const KtNodeEntry* e = KiNodeEntryLookUp("lambert");
  CheckNothingSet(ki_function, e, NULL, kTypeUnsetTexts);
  CheckNothingSet(ki_function, e, "Kd", kKdUnsetTexts);
  // The store belongs to the type's entry, so what is set through it is read back through e.
  KtMetaDataStore* store = KiNodeEntryGetMetaDataStore_private(e);
  SetItems(store, kStoreItems);
  CheckItems(ki_function, e, kStoreItems);
  int i = 0;
  // The key holds a boolean, and a read as an integer fails instead of converting it.
  KI_ASSERT_FALSE_AS("KiMetaDataGetInt(e, NULL , \"mybool\" , &i)", KiMetaDataGetInt(e, NULL, "mybool", &i));

  // mybool was stored under the empty name and mycolor under NULL. Finding both in one walk shows
  // that the two spellings mean the same key.
  CheckWalk(ki_function, e, NULL,
            {"mybool", "\"mybool\"", KI_TYPE_BOOLEAN, "KI_TYPE_BOOLEAN", "mycolor", "\"mycolor\"",
             KI_TYPE_RGB, "KI_TYPE_RGB"});
  CheckWalk(ki_function, e, "Kd",
            {"myint", "\"myint\"", KI_TYPE_INT, "KI_TYPE_INT", "myvector", "\"myvector\"", KI_TYPE_VECTOR,
             "KI_TYPE_VECTOR"});
  // The walk of a parameter without metadata is finished from the start, and asking it for an item
  // gives NULL.
  KtMetaDataIterator* iter = KiNodeEntryGetMetaDataIterator(e, "fake_param");
  KI_ASSERT_TRUE(KiMetaDataIteratorFinished(iter));
  const KtMetaDataEntry* metadata = KiMetaDataIteratorGetNext(iter);
  KI_ASSERT_NULL(metadata);
  KiMetaDataIteratorDestroy(iter);

  // From here on the type holds four items, mybool, mycolor and their longer-named partners, so a
  // walk that expects two would fail.
  SetItems(store, kExportedItems);
  CheckItems(ki_function, e, kExportedItems);
}

KI_SELFTEST(NodeTestClone) {
  KI_ASSERT_NULL(KiNodeClone(NULL));
  // The universe's own options node cannot be cloned and gives NULL, just as no node does.
  KI_ASSERT_NULL(KiNodeClone(KiUniverseGetOptions()));

  KtNode* lambert = KiNode("lambert");
  KiNodeSetStr(lambert, "name", "cloned_lambert");
  KiNodeSetFlt(lambert, "Kd", 0.123f);
  KtNode* lambert_clone = KiNodeClone(lambert);
  KI_ASSERT_NOT_NULL(lambert_clone);
  KI_ASSERT_TRUE(lambert != lambert_clone);
  KI_ASSERT_STR_EQUALS_AS("\"lambert\"", "KiNodeEntryGetName(lambert_clone->getNodeEntry())", "lambert",
                          KiNodeEntryGetName(KiNodeGetNodeEntry(lambert_clone)));
  const char* clone_name = KiNodeGetName(lambert_clone);
  // The clone's name may be null, in which case strcmp is not reached. What counts is only that it
  // is not the source's name.
  KI_ASSERT_FALSE_AS("strcmp(KiNodeGetName(lambert),KiNodeGetName(lambert_clone))==0",
                     clone_name && std::strcmp(KiNodeGetName(lambert), clone_name) == 0);
  // A clone's values are its own: changing or destroying its source leaves them.
  const char* kd_text = "KiNodeGetFlt(lambert_clone,\"Kd\")";
  KI_ASSERT_FLT_EQUALS_AS("0.123f", kd_text, 0.123f, KiNodeGetFlt(lambert_clone, "Kd"), 0);
  KiNodeSetFlt(lambert, "Kd", 1.0f);
  KI_ASSERT_FLT_EQUALS_AS("0.123f", kd_text, 0.123f, KiNodeGetFlt(lambert_clone, "Kd"), 0);
  DestroyAsHostDoes(lambert);
  KI_ASSERT_FLT_EQUALS_AS("0.123f", kd_text, 0.123f, KiNodeGetFlt(lambert_clone, "Kd"), 0);

  // The same for a string value: the clone must still read it once the source is gone.
  KtNode* img = KiNode("image");
  KiNodeSetStr(img, "filename", "whatever");
  KtNode* img_clone = KiNodeClone(img);
  KI_ASSERT_NOT_NULL(img_clone);
  KI_ASSERT_TRUE(img != img_clone);
  DestroyAsHostDoes(img);
  KI_ASSERT_STR_EQUALS("whatever", KiNodeGetStr(img_clone, "filename"));

  KtNode* obj = KiNode("sphere");
  KiNodeSetArray(obj, "trace_sets", KiArray(2, 1, KI_TYPE_STRING, "hola", "adios"));
  // The shader has to be the clone, because lambert itself was destroyed above.
  KiNodeSetPtr(obj, "shader", lambert_clone);
  KtNode* obj_clone = KiNodeClone(obj);
  KI_ASSERT_NOT_NULL(obj_clone);
  KI_ASSERT_TRUE(obj != obj_clone);
  // Different pointers show that the clone got an array of its own and does not share the
  // source's.
  KI_ASSERT_FALSE_AS("KiNodeGetArray(obj,\"trace_sets\") == KiNodeGetArray(obj_clone,\"trace_sets\")",
                     KiNodeGetArray(obj, "trace_sets") == KiNodeGetArray(obj_clone, "trace_sets"));
  DestroyAsHostDoes(obj);
  // A node reference is copied as a pointer: the clone of the sphere refers to the very same
  // shader, which was not cloned along with it.
  KI_ASSERT_PTR_EQUALS(lambert_clone, KiNodeGetPtr(obj_clone, "shader"));
  KI_ASSERT_STR_EQUALS("adios", KiArrayGetStr(KiNodeGetArray(obj_clone, "trace_sets"), 1));
}

KI_SELFTEST(NodeTestUserParamIterator) {
  KtUserParamIterator* iter = KiNodeGetUserParamIterator(NULL);
  KI_ASSERT_NULL(iter);
  KtNode* node = KiNode("sphere");
  KiNodeDeclare(node, "dummy", "constant INT");
  KiNodeSetInt(node, "dummy", 42);
  iter = KiNodeGetUserParamIterator(node);
  KI_ASSERT_NOT_NULL(iter);
  // The sphere has one user parameter, so each entry the walk gives must be "dummy". Its
  // declaration "constant INT" comes back split into the type and the category.
  while (!KiUserParamIteratorFinished(iter)) {
    const KtUserParamEntry* upentry = KiUserParamIteratorGetNext(iter);
    KI_ASSERT_NOT_NULL(upentry);
    KI_ASSERT_STR_EQUALS("dummy", KiUserParamGetName(upentry));
    KI_ASSERT_INT_EQUALS(KI_TYPE_INT, KiUserParamGetType(upentry));
    KI_ASSERT_INT_EQUALS(KI_USERDEF_CONSTANT, KiUserParamGetCategory(upentry));
  }
  KiUserParamIteratorDestroy(iter);

  // An instance walks its own user parameters, not those of the node it references.
  KtNode* inst = KiNode("ginstance");
  KiNodeSetPtr(inst, "node", node);
  iter = KiNodeGetUserParamIterator(inst);
  while (!KiUserParamIteratorFinished(iter)) {
    KiUserParamIteratorGetNext(iter);
    // Reached only if the instance yields an entry, so it always fails. The step before it moves
    // the walk on, which lets the loop end.
    KI_ASSERT_TRUE(false);
  }
  KiUserParamIteratorDestroy(iter);
  DestroyAsHostDoes(node);
}

// Treats a user parameter of type NODE as the values suite treats the built-in "shader": NULL is
// accepted, and a write of the wrong type is refused.
KI_SELFTEST(NodeTestSetGetUserParams) {
  KtNode* node = KiNode("sphere");
  KiNodeDeclare(node, "test_node", "constant NODE");
  KiNodeSetPtr(node, "test_node", NULL);
  KI_ASSERT_NULL(KiNodeGetPtr(node, "test_node"));
  KtNode* shader = KiNode("lambert");
  KiNodeSetPtr(node, "test_node", shader);
  KI_ASSERT_PTR_EQUALS(shader, KiNodeGetPtr(node, "test_node"));
  KiNodeSetPtr(node, "test_node", shader);
  // An integer cannot go into a NODE parameter, so the pointer set just before stays.
  KiNodeSetInt(node, "test_node", 127);
  KI_ASSERT_PTR_EQUALS(shader, KiNodeGetPtr(node, "test_node"));
}

KI_SELFTEST(NodeTestSetShader) {
  constexpr const char* kText = "node->getShaderFlags() & PARAM_OVERRIDDEN";
  KtNode* shader = KiNode("lambert");
  for (const char* type : {"sphere", "procedural"}) {
    KtNode* node = KiNode(type);
    // A new node must not have the flag yet. A null node passes here but fails the check after the
    // set, so it is still reported.
    KI_ASSERT_FALSE_AS(kText, node && (node->getShaderFlags() & kParamSet));
    KiNodeSetPtr(node, "shader", shader);
    KI_ASSERT_TRUE_AS(kText, node && (node->getShaderFlags() & kParamSet));
  }
}

}  // namespace kivrel::selftest
