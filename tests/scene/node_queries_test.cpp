#include "scene/node_queries.h"

#include <cstring>

#include "core/runtime.h"
#include "scene/param_values.h"
#include "scene/param_values_fixture.h"

namespace kivrel::testing {
namespace {

TEST_F(ValuesTest, OutsideASessionNothingIsMadeOrFound) {
  KtNode* node = Make("values_slots");
  KiNodeSetStr(node, "name", "kept");
  DisownAll();  // the session's end destroys every node
  KiEnd();
  static KtNode stale;
  EXPECT_EQ(KiNode("values_slots"), nullptr);
  EXPECT_EQ(KiNode("options"), nullptr);
  EXPECT_EQ(KiNodeKtString(KtString("values_slots")), nullptr);
  EXPECT_EQ(KiNodeLookUpByName("kept"), nullptr);
  EXPECT_EQ(KiNodeLookUpByName("root"), nullptr);
  EXPECT_FALSE(KiNodeDestroy(&stale));
  KiBegin();
  EXPECT_EQ(KiNodeLookUpByName("kept"), nullptr);  // a new session starts from a new universe
  EXPECT_NE(KiNodeLookUpByName("root"), nullptr);
  EXPECT_EQ(KiNode("values_slots"), nullptr);  // and the plug-in types went with the old one
  EXPECT_EQ(KiNode("no_such_type"), nullptr);
}

TEST_F(ValuesTest, ANodeIsNotDestroyedDuringARender) {
  KtNode* node = Make("values_slots");
  KiNodeSetStr(node, "name", "busy");
  TheRuntime().render->state = 1;
  EXPECT_FALSE(KiNodeDestroy(node));
  TheRuntime().render->state = 0;
  EXPECT_EQ(Warnings("cannot destroy node \"busy\" while rendering; ignoring call to KiNodeDestroy()"), 1);
  EXPECT_EQ(KiNodeLookUpByName("busy"), node);
}

TEST_F(ValuesTest, PrivateDataAndTheDisabledBitAreIndependent) {
  KtNode* node = Make("values_slots");
  alignas(8) static int data[2];
  KiNodeSetDisabled(node, true);
  KiNodeSetLocalData(node, data);
  EXPECT_TRUE(KiNodeIsDisabled(node));
  EXPECT_EQ(KiNodeGetLocalData(node), data);
  KiNodeSetDisabled(node, false);
  EXPECT_EQ(KiNodeGetLocalData(node), data);
  EXPECT_FALSE(KiNodeIsDisabled(node));
  KiNodeSetLocalData(node, nullptr);
  EXPECT_FALSE(KiNodeIsDisabled(nullptr));
  EXPECT_EQ(KiNodeGetLocalData(nullptr), nullptr);
}

TEST_F(ValuesTest, TypeQueries) {
  KtNode* node = Make("values_struct");
  EXPECT_TRUE(KiNodeIs(node, "values_struct"));
  EXPECT_FALSE(KiNodeIs(node, "Values_struct"));
  EXPECT_FALSE(KiNodeIs(node, nullptr));
  EXPECT_FALSE(KiNodeIs(nullptr, "values_struct"));
  EXPECT_EQ(KiNodeGetNodeEntry(node)->name, KtString("values_struct"));
  EXPECT_EQ(KiNodeGetNodeEntry(nullptr), nullptr);
  KiNodeSetFlt(node, "f", 4.f);
  EXPECT_EQ(static_cast<ShaderValues*>(KiNodeGetParams(node))->own.f, 4.f);
  EXPECT_EQ(KiNodeGetParams(nullptr), nullptr);
}

// The three shapes keep "ray_bias" at three different positions, so a value found at the
// position of another type would be the wrong one.
TEST_F(ValuesTest, InheritedValuesForTheSceneWriter) {
  KtNode* node = Make("values_shape");
  KtNode* inner = Make("values_own_common");
  KtNode* outer = Make("procedural");
  ASSERT_NE(IndexOf(node, "ray_bias"), IndexOf(inner, "ray_bias"));
  KiNodeSetFlt(node, "ray_bias", 1.f);
  KiNodeSetFlt(inner, "ray_bias", 2.f);
  KiNodeSetFlt(outer, "ray_bias", 3.f);
  const uint16_t own = IndexOf(node, "ray_bias"), in = IndexOf(inner, "ray_bias");
  KtNode* chain[] = {outer, inner};
  KtParamValue out;
  out.FLT = -1.f;
  WriteInheritedParamValue(node, chain, 0, own, &out);
  EXPECT_EQ(out.FLT, -1.f);  // depth 0 leaves it alone
  WriteInheritedParamValue(node, chain, 2, own, &out);
  EXPECT_EQ(out.FLT, 1.f);  // not inherited: its own value
  node->param_flags[own] |= kParamInherited;
  WriteInheritedParamValue(node, chain, 2, own, &out);
  EXPECT_EQ(out.FLT, 2.f);  // the inner procedural set it itself
  inner->param_flags[in] = kParamInherited;
  WriteInheritedParamValue(node, chain, 2, own, &out);
  EXPECT_EQ(out.FLT, 3.f);  // handed down from the outer one
  inner->param_flags[in] = 0;
  WriteInheritedParamValue(node, chain, 2, own, &out);
  EXPECT_EQ(out.FLT, 1.f);  // the procedural holds only its default
  out.FLT = -1.f;
  node->param_flags[kF] |= kParamInherited;  // not a common parameter: never handed down
  WriteInheritedParamValue(node, chain, 2, kF, &out);
  EXPECT_EQ(out.FLT, 0.25f);
}

// A node whose "f" is s and whose "bo" is set scales by s; any other node translates x by "f".
void LocalMatrix(const KtNode* node, KtMatrix* m, KtMatrix* inv, float) {
  KiM4Identity(*m);
  KiM4Identity(*inv);
  const float f = KiNodeGetFlt(node, "f");
  if (KiNodeGetBool(node, "bo")) {
    for (int i = 0; i < 3; ++i) (*m)[i][i] = f, (*inv)[i][i] = 1 / f;
  } else {
    (*m)[3][0] = f;
    (*inv)[3][0] = -f;
  }
}

TEST_F(ValuesTest, AnObjectMatrixComposesOwnFirstThenParents) {
  KtNode* object = Make("values_slots");
  KtNode* parent = Make("values_slots");
  KiNodeSetFlt(object, "f", 2.f);
  KiNodeSetBool(object, "bo", true);
  KiNodeSetFlt(parent, "f", 3.f);
  KtNode* parents[] = {parent};
  KtMatrix to_world, to_object;
  const ObjectPath none = {nullptr, nullptr, 0};
  ComposeObjectMatrixAtTime(&none, &to_world, &to_object, 0.f);
  EXPECT_TRUE(KiM4IsIdentity(to_world) && KiM4IsIdentity(to_object));
  TheObjectMatrixHook() = LocalMatrix;
  const ObjectPath path = {object, parents, 1};
  ComposeObjectMatrixAtTime(&path, &to_world, &to_object, 0.f);
  TheObjectMatrixHook() = nullptr;
  // (1, 0, 0) is scaled to 2 by the object, then moved to 5 by the parent.
  EXPECT_EQ(to_world[0][0] * 1 + to_world[3][0], 5.f);
  EXPECT_EQ(to_object[0][0] * 5 + to_object[3][0], 1.f);
}

}  // namespace
}  // namespace kivrel::testing
