// User parameters: declaration and its messages, lookup, iteration, removal and copies.
#include "scene/user_params.h"

#include <gtest/gtest.h>

#include <string>

#include "scene/log_capture.h"
#include "scene/scene_calls.h"

namespace kivrel {
namespace {

// Drives user parameters through the node calls and checks both what the calls return and the
// record array behind them. Declaring adds records to m_user_entries; an indexed parameter brings
// a companion record with it, and the two refer to each other by position in that array. Lookup,
// iteration, removal, disabling and cloning are then checked against those positions, so the order
// of declarations in a test decides the numbers it expects. The fixture gives each test a new node
// named up_node, a name that the expected messages quote.
class UserParamTest : public testing::LoggedTest {
 protected:
  // The base set-up runs first, and Forget comes last, so that the message counts of a test start
  // after the node has been created and named.
  void SetUp() override {
    LoggedTest::SetUp();
    testing::InstallTestTypes();
    node = KiNode("test_shader");
    ASSERT_NE(node, nullptr);
    KiNodeSetStr(node, "name", "up_node");
    Forget();
  }

  // Returns the record inside the node's own array, not a copy: the indexed test compares its
  // address with an array element. Records move when an earlier one is removed, so look the name
  // up again after a removal.
  const KtUserParamEntry* Find(const char* name) const { return KiNodeLookUpUserParameter(node, name); }

  // A test that destroys the node itself sets this back to null, so that no stale pointer stays in
  // the fixture.
  KtNode* node = nullptr;
};

TEST_F(UserParamTest, DeclarationsAndTheirMessages) {
  // The rows share one node, so their order matters: the second "ColMap" is refused because the
  // first row declared it. No row declares Kd, yet it is refused too, so names that the node has
  // from the start also count as in use.
  const struct {
    const char* name;
    const char* declaration;
    // Kept apart from severity because a call can succeed and still log an error, as the p7 row
    // does.
    bool ok;
    // -1 means that the call must log nothing at all.
    int severity;
    std::string message;
  } kCases[] = {
      {"ColMap", "constant STRING", true, -1, ""},
      {"ColMap-foo|bar/baz.bam", "Constant int", true, -1, ""},
      {"a(1):x_y", "constant ARRAY rgb", true, -1, ""},
      {"ColMap", "constant INT", false, KI_SEVERITY_WARNING,
       "cannot declare constant INT ColMap on up_node - name already in use"},
      {"Kd", "constant FLOAT", false, KI_SEVERITY_WARNING,
       "cannot declare constant FLOAT Kd on up_node - name already in use"},
      {"3ColMap", "constant INT", false, KI_SEVERITY_ERROR,
       "parameter name contains invalid characters: \"3ColMap\""},
      {"-Colmap3", "constant INT", false, KI_SEVERITY_ERROR,
       "parameter name contains invalid characters: \"-Colmap3\""},
      {"C0lM@p", "constant INT", false, KI_SEVERITY_ERROR,
       "parameter name contains invalid characters: \"C0lM@p\""},
      {"", "constant INT", false, KI_SEVERITY_ERROR, "parameter name contains invalid characters: \"\""},
      {"x\xe9", "constant INT", false, KI_SEVERITY_ERROR,
       "parameter name contains invalid characters: \"x\xe9\""},
      {"p1", nullptr, false, KI_SEVERITY_ERROR, "p1: missing declaration!"},
      {"p2", "constant", false, KI_SEVERITY_ERROR,
       "p2: poorly typed user-define -- too few parameters: constant"},
      {"p3", "contant STRING", false, KI_SEVERITY_ERROR,
       "p3: poorly typed user-defined var -- bad class: contant STRING"},
      {"p4", "constant STING", false, KI_SEVERITY_ERROR,
       "p4: poorly typed user-defined var -- bad type: constant STING"},
      {"p5", "constant ENUM", false, KI_SEVERITY_ERROR,
       "p5: poorly typed user-defined var -- bad type: constant ENUM"},
      {"p6", "constant ARRAY", false, KI_SEVERITY_ERROR, "p6: missing array type! constant ARRAY"},
      // Too many words is reported, and the declaration stands on the words before them.
      {"p7", "uniform FLOAT extra", true, KI_SEVERITY_ERROR,
       "p7: poorly typed user-define -- too many parameters: uniform FLOAT extra"},
      {"p8", "varying  POINT ", true, -1, ""},
  };
  for (const auto& c : kCases) {
    // Without this, the check for zero lines would also count the messages of earlier rows.
    Forget();
    EXPECT_EQ(KiNodeDeclare(node, c.name, c.declaration), c.ok) << c.name;
    if (c.severity >= 0)
      EXPECT_EQ(Logged(c.severity, c.message), 1) << c.message;
    else
      EXPECT_EQ(LineCount(), 0u) << c.name;
  }
  EXPECT_FALSE(KiNodeDeclare(node, nullptr, "constant INT"));
  EXPECT_FALSE(KiNodeDeclare(nullptr, "free", "constant INT"));

  // The refused "constant INT" row must leave the first declaration alone, so ColMap is still a
  // STRING.
  const KtUserParamEntry* colmap = Find("ColMap");
  ASSERT_NE(colmap, nullptr);
  EXPECT_EQ(KiUserParamGetCategory(colmap), KI_USERDEF_CONSTANT);
  EXPECT_EQ(KiUserParamGetType(colmap), KI_TYPE_STRING);
  EXPECT_STREQ(colmap->value.STR.c_str(), "");
  const KtUserParamEntry* rgbs = Find("a(1):x_y");
  EXPECT_EQ(KiUserParamGetType(rgbs), KI_TYPE_ARRAY);
  // The declaration spelled the element type "rgb", and another row wrote "Constant int", so the
  // words of a declaration match in either case.
  EXPECT_EQ(KiUserParamGetArrayType(rgbs), KI_TYPE_RGB);
  // A parameter that is not an array reports NONE as its element type.
  EXPECT_EQ(KiUserParamGetArrayType(colmap), KI_TYPE_NONE);
  const KtUserParamEntry* p7 = Find("p7");
  EXPECT_EQ(KiUserParamGetCategory(p7), KI_USERDEF_UNIFORM);
  EXPECT_EQ(KiUserParamGetType(p7), KI_TYPE_FLOAT);
  // Uniform data are held in an array even when the declared type is a plain FLOAT, and the
  // pointer stays null until an array is set.
  EXPECT_EQ(p7->value.ARRAY, nullptr);
  // Two blanks between the words and one after them do not count as extra words.
  EXPECT_EQ(KiUserParamGetCategory(Find("p8")), KI_USERDEF_VARYING);
  // The five that stand are ColMap, ColMap-foo|bar/baz.bam, a(1):x_y, p7 and p8; a refused
  // declaration leaves no record behind.
  EXPECT_EQ(node->m_num_user_entries, 5u);
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    EXPECT_EQ(node->m_user_entries[i].owner, node);
    // -1 marks a record without a companion.
    EXPECT_EQ(KiUserParamGetIndex(&node->m_user_entries[i]), -1);
  }
}

TEST_F(UserParamTest, InitialValues) {
  ASSERT_TRUE(KiNodeDeclare(node, "m", "constant MATRIX"));
  ASSERT_TRUE(KiNodeDeclare(node, "i", "constant INT"));
  const KtUserParamEntry* m = Find("m");
  // The matrix gets its storage and its identity value at declaration, before anything is set.
  ASSERT_NE(m->value.pMTX, nullptr);
  EXPECT_TRUE(KiM4IsIdentity(m->value.pMTX));
  EXPECT_EQ(KiNodeGetInt(node, "i"), 0);
  KiNodeSetInt(node, "i", 15);
  EXPECT_EQ(KiNodeGetInt(node, "i"), 15);
}

TEST_F(UserParamTest, IndexedParametersPairWithTheirCompanion) {
  // A name with text before a final "list" swaps that ending for "idxs", so uvlist gives uvidxs.
  // Other names get "idxs" appended, and so does the bare "list", which gives listidxs.
  const struct {
    const char* name;
    const char* companion;
  } kCases[] = {{"uvlist", "uvidxs"}, {"colors", "colorsidxs"}, {"list", "listidxs"}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(KiNodeDeclare(node, c.name, "indexed POINT2")) << c.name;
    const KtUserParamEntry* indexed = Find(c.name);
    const KtUserParamEntry* companion = Find(c.companion);
    ASSERT_NE(companion, nullptr) << c.companion;
    EXPECT_EQ(companion->category, KI_USERDEF_CONSTANT);
    EXPECT_EQ(companion->type, KI_TYPE_ARRAY);
    EXPECT_EQ(companion->array_type, KI_TYPE_UINT);
    // Each half stores the array position of the other. For the first pair, uvlist sits at 0 and
    // stores 1, while uvidxs sits at 1 and stores 0.
    EXPECT_EQ(&node->m_user_entries[indexed->index], companion);
    EXPECT_EQ(&node->m_user_entries[companion->index], indexed);
  }
}

TEST_F(UserParamTest, RemovalKeepsThePairsPointingAtEachOther) {
  ASSERT_TRUE(KiNodeDeclare(node, "first", "constant MATRIX"));
  ASSERT_TRUE(KiNodeDeclare(node, "uvlist", "indexed POINT2"));
  ASSERT_TRUE(KiNodeDeclare(node, "last", "uniform INT"));
  KiNodeSetArray(node, "last", KiArray(2, 1, KI_TYPE_INT, 4, 5));
  // The records are first, uvlist, uvidxs, last at 0 to 3, and the pair stores 2 and 1. Removing
  // position 0 moves the rest down by one, so the stored positions must drop to 1 and 0 as well.
  NodeRemoveUserParam(node, 0);
  ASSERT_EQ(node->m_num_user_entries, 3u);
  EXPECT_STREQ(node->m_user_entries[0].name.c_str(), "uvlist");
  EXPECT_EQ(node->m_user_entries[0].index, 1);
  EXPECT_EQ(node->m_user_entries[1].index, 0);
  // -1 is a marker and not a position, so the shift must not lower it.
  EXPECT_EQ(node->m_user_entries[2].index, -1);
  // Removing one half of a pair keeps the other, which then stores -1 like an unpaired record.
  NodeRemoveUserParam(node, 0);
  EXPECT_EQ(Find("uvlist"), nullptr);
  EXPECT_EQ(Find("uvidxs")->index, -1);
  // The array value moves along with its record, which has changed position twice by now.
  EXPECT_EQ(KiArrayGetInt(KiNodeGetArray(node, "last"), 1), 5);
  ASSERT_TRUE(KiNodeDeclare(node, "again", "constant INT"));
  // uvidxs, last and again.
  EXPECT_EQ(node->m_num_user_entries, 3u);
}

TEST_F(UserParamTest, DisabledParametersAreInvisibleToLookup) {
  ASSERT_TRUE(KiNodeDeclare(node, "gone", "constant ARRAY RGB"));
  ASSERT_TRUE(KiNodeDeclare(node, "kept", "constant STRING"));
  ASSERT_TRUE(KiNodeDeclare(node, "faces", "uniform FLOAT"));
  ASSERT_TRUE(KiNodeDeclare(node, "level", "constant FLOAT"));
  KiNodeSetArray(node, "gone", KiArray(1, 1, KI_TYPE_RGB, KtRGB{1, 2, 3}));
  KiNodeSetArray(node, "faces", KiArray(2, 1, KI_TYPE_FLOAT, 1.0, 2.0));
  // Disabling leaves the record in its place, so 2 and 3 below still mean faces and level.
  // Removing it would have shifted them.
  NodeDisableUserParam(node, 0);
  NodeDisableUserParam(node, 2);
  NodeDisableUserParam(node, 3);
  EXPECT_EQ(Find("gone"), nullptr);
  EXPECT_EQ(Find("faces"), nullptr);
  // The uniform's array is gone after disabling, whereas the constant array checked below is
  // replaced by an empty one that keeps its element type.
  EXPECT_EQ(node->m_user_entries[2].value.ARRAY, nullptr);
  EXPECT_NE(Find("kept"), nullptr);
  KtUserParamIterator* iter = KiNodeGetUserParamIterator(node);
  // Unlike lookup, the iterator still returns disabled records, so a walk over the parameters has
  // to check the category.
  const KtUserParamEntry* first = KiUserParamIteratorGetNext(iter);
  EXPECT_STREQ(KiUserParamGetName(first), "");
  EXPECT_EQ(KiUserParamGetCategory(first), KI_USERDEF_UNDEFINED);
  ASSERT_NE(first->value.ARRAY, nullptr);
  EXPECT_EQ(first->value.ARRAY->nelements, 0u);
  EXPECT_EQ(first->value.ARRAY->type, KI_TYPE_RGB);
  EXPECT_FALSE(KiUserParamIteratorFinished(iter));
  EXPECT_STREQ(KiUserParamGetName(KiUserParamIteratorGetNext(iter)), "kept");
  EXPECT_STREQ(KiUserParamGetName(KiUserParamIteratorGetNext(iter)), "");
  EXPECT_STREQ(KiUserParamGetName(KiUserParamIteratorGetNext(iter)), "");
  EXPECT_TRUE(KiUserParamIteratorFinished(iter));
  // Stepping past the last of the four records gives null.
  EXPECT_EQ(KiUserParamIteratorGetNext(iter), nullptr);
  KiUserParamIteratorDestroy(iter);
  // The name is free again.
  EXPECT_TRUE(KiNodeDeclare(node, "gone", "constant INT"));
}

TEST_F(UserParamTest, NullIteratorAndAccessors) {
  // A null node gives a null iterator, and the calls below accept one, so a loop over it ends at
  // once and needs no check of its own.
  EXPECT_EQ(KiNodeGetUserParamIterator(nullptr), nullptr);
  EXPECT_TRUE(KiUserParamIteratorFinished(nullptr));
  EXPECT_EQ(KiUserParamIteratorGetNext(nullptr), nullptr);
  KiUserParamIteratorDestroy(nullptr);
  // A node without user parameters still gets a real iterator, finished from the start, which has
  // to be destroyed like any other.
  KtUserParamIterator* empty = KiNodeGetUserParamIterator(node);
  EXPECT_TRUE(KiUserParamIteratorFinished(empty));
  KiUserParamIteratorDestroy(empty);
  EXPECT_EQ(KiUserParamGetName(nullptr), nullptr);
  EXPECT_EQ(KiUserParamGetType(nullptr), KI_TYPE_NONE);
  EXPECT_EQ(KiUserParamGetArrayType(nullptr), KI_TYPE_NONE);
  EXPECT_EQ(KiUserParamGetCategory(nullptr), KI_USERDEF_UNDEFINED);
  EXPECT_EQ(KiNodeLookUpUserParameter(nullptr, "x"), nullptr);
  EXPECT_EQ(KiNodeLookUpUserParameter(node, nullptr), nullptr);
  EXPECT_EQ(KiNodeLookUpUserParameter(node, ""), nullptr);
}

TEST_F(UserParamTest, InstancesFindTheirSourcesParameters) {
  ASSERT_TRUE(KiNodeDeclare(node, "shared", "constant INT"));
  KtNode* instance = KiNode("test_filter");
  // The field holds the address of the source node as an integer, which leaves the low bit free
  // for the flag set further down.
  instance->instance_source = reinterpret_cast<uintptr_t>(node);
  // The lookup falls through to the source and returns the source's own record, so both nodes give
  // the same pointer.
  EXPECT_EQ(KiNodeLookUpUserParameter(instance, "shared"), Find("shared"));
  KtUserParamIterator* own = KiNodeGetUserParamIterator(instance);
  // Iteration does not follow the link to the source: the instance has no records of its own yet.
  EXPECT_TRUE(KiUserParamIteratorFinished(own));
  KiUserParamIteratorDestroy(own);
  // Per-vertex data belong to the object itself.
  instance->state = uint8_t(NodeState::kInitialized);
  Forget();
  EXPECT_FALSE(KiNodeDeclare(instance, "uv", "varying POINT2"));
  // An unnamed node is named by its type and its place in the node list.
  EXPECT_EQ(Warnings("cannot declare varying POINT2 uv on instance unnamed test_filter #" +
                     std::to_string(instance->list_index)),
            1);
  // The same name and type pass as uniform, so it was the varying class that was refused.
  EXPECT_TRUE(KiNodeDeclare(instance, "uv", "uniform POINT2"));
  // A procedural's instance of a child it already loaded does not see the child's data.
  instance->instance_source |= kLowBit;
  // With the low bit set, lookup no longer goes on to the source.
  EXPECT_EQ(KiNodeLookUpUserParameter(instance, "shared"), nullptr);
  // Undoes the link and the state that this test wrote into the instance by hand.
  instance->instance_source = 0;
  instance->state = uint8_t(NodeState::kCreated);
}

TEST_F(UserParamTest, TheCountIsBounded) {
  // One record serves every pass and only its name changes. Adding it directly goes past the
  // parsing of a declaration, and index -1 says that it has no companion.
  KtUserParamEntry record{};
  record.index = -1;
  record.category = KI_USERDEF_CONSTANT;
  record.type = KI_TYPE_INT;
  // Fills the node exactly to its limit with p0 to p65534; each of these additions must still
  // succeed.
  for (uint32_t i = 0; i < 65535; ++i) {
    record.name = KtString(("p" + std::to_string(i)).c_str());
    ASSERT_TRUE(NodeAddUserParam(node, &record)) << i;
  }
  Forget();
  EXPECT_FALSE(KiNodeDeclare(node, "one_more", "constant INT"));
  EXPECT_EQ(node->m_num_user_entries, 65535u);
  EXPECT_EQ(Errors("cannot declare constant INT one_more on up_node - too many user parameters (65535)"), 1);
  EXPECT_STREQ(node->m_user_entries[65534].name.c_str(), "p65534");
}

TEST_F(UserParamTest, ACloneKeepsItsUserDataWhenItsSourceGoes) {
  // Covers the kinds of value storage: a constant array, per-face data, a matrix, a string and an
  // indexed pair. The five declarations make six records, as uvlist adds uvidxs.
  ASSERT_TRUE(KiNodeDeclare(node, "ints", "constant ARRAY INT"));
  ASSERT_TRUE(KiNodeDeclare(node, "per_face", "uniform FLOAT"));
  ASSERT_TRUE(KiNodeDeclare(node, "xform", "constant MATRIX"));
  ASSERT_TRUE(KiNodeDeclare(node, "label", "constant STRING"));
  ASSERT_TRUE(KiNodeDeclare(node, "uvlist", "indexed POINT2"));
  KiNodeSetArray(node, "ints", KiArray(3, 1, KI_TYPE_INT, 7, 8, 9));
  KiNodeSetArray(node, "per_face", KiArray(2, 1, KI_TYPE_FLOAT, 0.5, 1.5));
  KtNode* clone = KiNodeClone(node);
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(clone->m_num_user_entries, node->m_num_user_entries);
  // The clone must own a separate array, or its data would go with the source.
  EXPECT_NE(KiNodeGetArray(clone, "ints"), KiNodeGetArray(node, "ints"));
  ASSERT_TRUE(KiNodeDestroy(node));
  node = nullptr;

  // From here on the source no longer exists, so these reads succeed only if the clone holds its
  // own data.
  EXPECT_EQ(KiArrayGetInt(KiNodeGetArray(clone, "ints"), 2), 9);
  EXPECT_EQ(KiArrayGetFlt(KiNodeGetArray(clone, "per_face"), 1), 1.5f);
  EXPECT_TRUE(KiM4IsIdentity(KiNodeLookUpUserParameter(clone, "xform")->value.pMTX));
  const KtUserParamEntry* uvlist = KiNodeLookUpUserParameter(clone, "uvlist");
  // The owner must be rewritten for the clone, while the stored positions stay valid because the
  // records keep their order.
  EXPECT_EQ(uvlist->owner, clone);
  EXPECT_STREQ(clone->m_user_entries[uvlist->index].name.c_str(), "uvidxs");
  // The copy grows like any other node's records.
  ASSERT_TRUE(KiNodeDeclare(clone, "more", "constant INT"));
  // Adding a record must not disturb the values that the clone already holds.
  EXPECT_EQ(KiArrayGetInt(KiNodeGetArray(clone, "ints"), 0), 7);
}

}  // namespace
}  // namespace kivrel
