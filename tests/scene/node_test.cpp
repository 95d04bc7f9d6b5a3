// Nodes: the built-in nodes of a session, creation and defaults, names, destruction and its
// refusals, the packed shape flags, shader gamma, copies, resets and in-place conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ki/array.h"
#include "log_capture.h"
#include "node_types.h"
#include "scene/node_copy.h"
#include "scene/node_jobs.h"
#include "scene/scene_services.h"

namespace kivrel::testing {
namespace {

// Creates nodes of built-in and locally defined types and checks values, parameter flags, names
// and universe counts after each operation. Values go in and out by parameter name through Write
// and Read, or directly through the value structs where the memory layout itself matters.
// UpdateNode drives the gamma conversion, while NodeClone, NodeCopyContents and
// ConvertNodeToPolymesh rebuild a node's contents. The tests share the session's universe with its
// root, default shader and options nodes, so expected counts include those.
class NodeTest : public LoggedTest {};

KtParamValue Value(float r, float g, float b) {
  KtParamValue v;
  v.RGB = {r, g, b};
  return v;
}

TEST_F(NodeTest, SessionBeginMakesRootDefaultShaderAndOptionsInThatOrder) {
  const auto nodes = UniverseNodeSnapshot(TheUniverse());
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_STREQ(NodeName(nodes[0]), "root");
  EXPECT_STREQ(NodeName(nodes[1]), "ki_default_reflection_shader");
  EXPECT_STREQ(NodeName(nodes[2]), "options");
  EXPECT_EQ(nodes[0]->getNodeEntry()->name, ks::list_aggregate);
  EXPECT_EQ(TheUniverse()->default_shader, nodes[1]);
  EXPECT_EQ(TheUniverse()->options, nodes[2]);
  EXPECT_EQ(Named("root"), nodes[0]);
  // The default shader is the one shader, and root, a list_aggregate, is the one shape.
  EXPECT_EQ(TheUniverse()->getNumShaders(), 1u);
  EXPECT_EQ(TheUniverse()->shape_count.load(), 1u);
}

TEST_F(NodeTest, NewNodesHoldDefaultsFlaggedModifiedNotSet) {
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "blob", nullptr,
                     MethodsOf<SizeOnly<sizeof(KtShapeValueHead)>>(), nullptr);
  KtNode* blob = Make("blob");
  const auto* head = static_cast<const KtShapeValueHead*>(blob->values);
  EXPECT_EQ(head->visibility, 255);
  EXPECT_EQ(head->flags, KI_SHAPE_FLAG_OPAQUE | KI_SHAPE_FLAG_RECEIVE_SHADOWS | KI_SHAPE_FLAG_SELF_SHADOWS);
  EXPECT_FLOAT_EQ(head->ray_bias, 1e-6f);
  ASSERT_NE(head->shader, nullptr);
  // The default for shader is not an empty array: its first element is the session's default
  // shader.
  EXPECT_EQ(static_cast<KtNode**>(head->shader->data)[0], TheUniverse()->default_shader);
  EXPECT_EQ(head->matrix->nelements, 0u);
  EXPECT_EQ(static_cast<float*>(head->deform_time_samples->data)[1], 1.0f);
  // The loop runs up to and including nparams, because param_flags has one element more than the
  // type has parameters.
  for (uint32_t i = 0; i <= blob->getNodeEntry()->nparams; ++i) {
    EXPECT_TRUE(blob->param_flags[i] & kParamModified) << i;
    EXPECT_FALSE(blob->param_flags[i] & kParamSet) << i;
  }
  EXPECT_EQ(blob->getShaderFlags() & kParamSet, 0);
  // A universe has one options node, and asking for another returns it.
  EXPECT_EQ(Make("options"), TheUniverse()->options);
  EXPECT_EQ(Make("not_a_type"), nullptr);
  EXPECT_EQ(Warnings("node \"not_a_type\" is not installed"), 1);
}

TEST_F(NodeTest, OnePackedFlagChangesAloneInTheSixteenBitWord) {
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "blob", nullptr,
                     MethodsOf<SizeOnly<sizeof(KtShapeValueHead)>>(), nullptr);
  KtNode* blob = Make("blob");
  auto* head = static_cast<KtShapeValueHead*>(blob->values);
  // These bits are set directly in the word. A write that rebuilt the word from the boolean
  // parameters would lose them.
  head->flags |= KI_SHAPE_FLAG_CURVES | KI_SHAPE_FLAG_INSTANCED_TWICE;
  const uint16_t before = head->flags;
  KtParamValue v;
  v.BOOL = true;
  Write(blob, "matte", v);
  EXPECT_EQ(head->flags, before | KI_SHAPE_FLAG_MATTE);
  v.BOOL = false;
  Write(blob, "opaque", v);
  // Clearing works like setting: matte stays on from the write before, and just the opaque bit
  // goes.
  EXPECT_EQ(head->flags, (before | KI_SHAPE_FLAG_MATTE) & ~KI_SHAPE_FLAG_OPAQUE);
  EXPECT_FALSE(Read(blob, "opaque").BOOL);
  EXPECT_TRUE(Read(blob, "matte").BOOL);
  EXPECT_TRUE(Read(blob, "self_shadows").BOOL);
}

TEST_F(NodeTest, NamesAreUniqueAndGoWithTheirNode) {
  KtNode* a = Make("flat");
  KtNode* b = Make("flat");
  EXPECT_TRUE(NodeRename(a, KtString("shared")));
  EXPECT_FALSE(NodeRename(b, KtString("shared")));
  // The first pair of quotes is empty because b has no name yet.
  EXPECT_EQ(Warnings("can't rename node \"\" to \"shared\": name already in use"), 1);
  // A node may be given the name it already has; the clash check concerns other nodes.
  EXPECT_TRUE(NodeRename(a, KtString("shared")));
  EXPECT_FALSE(NodeRename(TheUniverse()->options, KtString("other")));
  EXPECT_STREQ(NodeName(TheUniverse()->options), "options");
  EXPECT_TRUE(NodeRename(a, KtString("renamed")));
  // Renaming also releases the old name, so one node is never found under two.
  EXPECT_EQ(Named("shared"), nullptr);
  EXPECT_EQ(Named("renamed"), a);
  // A reset empties the name and the map forgets it, so the destroyed node is not found.
  NodeReset(a);
  EXPECT_STREQ(NodeName(a), "");
  EXPECT_EQ(Named("renamed"), nullptr);
  // Succeeds because the reset freed the name; destroying b then frees it once more.
  EXPECT_TRUE(NodeRename(b, KtString("renamed")));
  EXPECT_TRUE(NodeDestroy(TheUniverse(), b, true));
  EXPECT_EQ(Named("renamed"), nullptr);
}

TEST_F(NodeTest, ManyNamedNodesComeAndGoAndAnAbsentNameIsMissedAtOnce) {
  Universe* u = TheUniverse();
  for (int i = 0; i < 100000; ++i) {
    KtNode* node = Make("flat");
    NodeRename(node, KtString(("n" + std::to_string(i)).c_str()));
    NodeDestroy(u, node, true);
  }
  EXPECT_EQ(Named("absent"), nullptr);
  EXPECT_EQ(Named("n99999"), nullptr);
  // Removed slots count towards the load just as live names do. With a capacity of 64, both
  // together may take 32, so the search for an absent name soon meets a free slot, even after
  // 100000 names have come and gone.
  EXPECT_LE(u->name_map->count() + u->name_map->removedCount(), u->name_map->capacity() / 2);
  EXPECT_EQ(NodeEntryCount("flat"), 0u);
}

TEST_F(NodeTest, CheckedDestructionRefusesTheBuiltInNodesAndClearsWhatPointsAtOthers) {
  Universe* u = TheUniverse();
  for (KtNode* node : {u->root, u->default_shader, u->options}) EXPECT_FALSE(NodeDestroy(u, node, true));
  EXPECT_EQ(u->getNumNodes(), 3u);
  // Made at the first call, as the count of 3 before it shows; later calls return the same node.
  KtNode* bad = GetDefaultShader(u);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(GetDefaultShader(u), bad);
  EXPECT_STREQ(NodeName(bad), "ki_bad_shader");
  EXPECT_EQ(Read(bad, "color").RGB.g, 0.0f);  // the options' error colour (1, 0, 1)
  EXPECT_EQ(NodeStateOf(bad), uint8_t(NodeState::kInitialized));
  // Unlike the three built-in nodes this one may go. Its pointer in the universe is cleared, so
  // the next call makes a new one instead of returning a destroyed node.
  EXPECT_TRUE(NodeDestroy(u, bad, true));
  EXPECT_EQ(u->bad_shader.load(), nullptr);
  EXPECT_NE(GetDefaultShader(u), nullptr);
}

TEST_F(NodeTest, TheFirstCameraBecomesTheOptionsCameraUntilItGoes) {
  KiNodeEntryInstall(KI_NODE_CAMERA, KI_TYPE_NONE, "cam", nullptr, MethodsOf<NoParams>(), nullptr);
  KtNode* first = Make("cam");
  KtNode* second = Make("cam");
  EXPECT_EQ(Read(TheUniverse()->options, "camera").NODE, first);
  // Destroying a camera that the options do not refer to leaves them alone; destroying the one
  // they do refer to sets the parameter to null.
  EXPECT_TRUE(NodeDestroy(TheUniverse(), second, true));
  EXPECT_EQ(Read(TheUniverse()->options, "camera").NODE, first);
  EXPECT_TRUE(NodeDestroy(TheUniverse(), first, true));
  EXPECT_EQ(Read(TheUniverse()->options, "camera").NODE, nullptr);
}

// A shader with a colour to convert and one that stays linear.
void GammaShader(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamRGB(params, -1, "Kd_color", 0.5f, 0.5f, 0.5f);
  KiNodeParamRGB(params, -1, "linear", 0.5f, 0.5f, 0.5f);
  KiNodeParamArray(params, -1, "ramp", KiArray(1, 1, KI_TYPE_RGB, KtRGB{0.5f, 0.25f, 1.0f}));
  KtParamValue on;
  on.BOOL = true;
  // The metadata exempts this one parameter from the conversion, although its type and default
  // equal those of Kd_color.
  MetaDataStoreSet(mds, KtString("linear"), ks::always_linear, KI_TYPE_BOOLEAN, &on);
}

TEST_F(NodeTest, ShaderGammaConvertsEachGivenColourOnce) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "gamma_shader", nullptr, MethodsOf<GammaShader>(), nullptr);
  KtParamValue gamma;
  gamma.FLT = 2.2f;
  // Has to be set before the update, which is where the conversion takes place.
  Write(TheUniverse()->options, "shader_gamma", gamma);
  KtNode* shader = Make("gamma_shader");
  const float expected = std::pow(0.5f, 2.2f);
  UpdateNode(shader);
  EXPECT_NEAR(Read(shader, "Kd_color").RGB.r, expected, 1e-3);
  // The worked value for 0.5 to the power 2.2. Converting twice would give about 0.035, well
  // outside the tolerance.
  EXPECT_NEAR(Read(shader, "Kd_color").RGB.r, 0.2176, 1e-3);
  EXPECT_EQ(Read(shader, "linear").RGB.r, 0.5f);
  EXPECT_NEAR(static_cast<KtRGB*>(Read(shader, "ramp").ARRAY->data)->g, std::pow(0.25f, 2.2f), 1e-3);
  // A second pass, and a link (which marks the parameter modified), convert nothing again.
  for (int pass = 0; pass < 2; ++pass) {
    // Marks the parameter modified without marking it set. The conversion must tell the two apart,
    // or it would convert its own result.
    shader->param_flags[Param(shader, "Kd_color")->index] |= kParamModified;
    shader->param_flags[shader->getNodeEntry()->nparams] |= kParamModified;
    // Puts the node one state back; an updated node would be skipped and the pass would prove
    // nothing.
    shader->state.store(uint8_t(NodeState::kInitialized));
    UpdateNode(shader);
    EXPECT_NEAR(Read(shader, "Kd_color").RGB.r, expected, 1e-3) << pass;
  }
  // A value set again is converted again, once.
  Write(shader, "Kd_color", Value(0.25f, 0.25f, 0.25f));
  shader->state.store(uint8_t(NodeState::kInitialized));
  UpdateNode(shader);
  EXPECT_NEAR(Read(shader, "Kd_color").RGB.g, std::pow(0.25f, 2.2f), 1e-3);
  EXPECT_EQ(Read(shader, "linear").RGB.r, 0.5f);
}

// Two shape types of which the first can become the second in place: they share the common
// head, and each has one own value after it.
struct NurbsValues {
  KtShapeValueHead head;
  // Directly after the head here, but after vidxs in MeshValues. A conversion that copied bytes
  // instead of matching names would misplace it.
  bool smoothing;
  KtArray* knots;
};
struct MeshValues {
  KtShapeValueHead head;
  KtArray* vidxs;
  bool smoothing;
  // Has no counterpart in NurbsValues, so after the conversion it must hold its default of 3.
  float own;
};
void NurbsParams(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamBool(params, offsetof(NurbsValues, smoothing), "smoothing", false);
  KiNodeParamArray(params, offsetof(NurbsValues, knots), "knots", KiArray(2, 1, KI_TYPE_FLOAT, 0.0, 1.0));
  SetEntryInt(mds, "_struct_size", sizeof(NurbsValues));
  // The size of the head, the part of the structure that both types have in common.
  SetEntryInt(mds, "_base_struct_size", sizeof(KtShapeValueHead));
}
void MeshParams(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, offsetof(MeshValues, vidxs), "vidxs", KiArray(1, 1, KI_TYPE_UINT, 7));
  KiNodeParamBool(params, offsetof(MeshValues, smoothing), "smoothing", false);
  KiNodeParamFlt(params, offsetof(MeshValues, own), "own", 3);
  SetEntryInt(mds, "_struct_size", sizeof(MeshValues));
  SetEntryInt(mds, "_base_struct_size", sizeof(KtShapeValueHead));
}

TEST_F(NodeTest, ANurbsNodeBecomesAPolymeshInPlaceKeepingItsCommonValuesAndLinks) {
  // An installation under a name in use is refused, so types that already have these names must go
  // first.
  for (const char* name : {"nurbs", "polymesh"})
    if (KiNodeEntryLookUp(name)) KiNodeEntryUninstall(name);
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "nurbs", nullptr, MethodsOf<NurbsParams>(), nullptr);
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "polymesh", nullptr, MethodsOf<MeshParams>(), nullptr);
  KtNode* node = Make("nurbs");
  KtParamValue v;
  v.BOOL = true;
  Write(node, "smoothing", v);
  v.BYTE = 7;
  Write(node, "visibility", v);
  const uint32_t nurbs_vis = Param(node, "visibility")->index;
  // Builds the link table by hand: one slot of four words, 32 bytes, for each parameter. The node
  // takes it over, so the test does not free it.
  node->links = KiMalloc(32 * node->getNodeEntry()->nparams);
  for (uint32_t i = 0; i < node->getNodeEntry()->nparams; ++i)
    static_cast<LinkSlot*>(node->links)[i] = {{0, ~uintptr_t(0), 0, 0}};
  // The link under test: the node's address with 4 in its low bits. The word must come through the
  // conversion unchanged.
  static_cast<LinkSlot*>(node->links)[nurbs_vis].word[0] = reinterpret_cast<uintptr_t>(node) | 4;

  ConvertNodeToPolymesh(node);
  EXPECT_EQ(node->getNodeEntry()->name, ks::polymesh);
  // The node moves from one entry's count to the other's; it is not destroyed and made again.
  EXPECT_EQ(NodeEntryCount("nurbs"), 0u);
  EXPECT_EQ(NodeEntryCount("polymesh"), 1u);
  EXPECT_TRUE(Read(node, "smoothing").BOOL);
  EXPECT_EQ(Read(node, "visibility").BYTE, 7);
  EXPECT_TRUE(node->param_flags[Param(node, "visibility")->index] & kParamSet);
  EXPECT_EQ(Read(node, "own").FLT, 3.0f);
  EXPECT_EQ(static_cast<uint32_t*>(Read(node, "vidxs").ARRAY->data)[0], 7u);
  EXPECT_EQ(static_cast<KtNode**>(Read(node, "shader").ARRAY->data)[0], TheUniverse()->default_shader);
  const uint32_t mesh_vis = Param(node, "visibility")->index;
  // A type's own parameters come before the common ones: two for nurbs, three for polymesh. The
  // index therefore shifts by one, and without that shift the next check could not tell a moved
  // slot from one left in place.
  ASSERT_NE(mesh_vis, nurbs_vis);
  EXPECT_EQ(static_cast<LinkSlot*>(node->links)[mesh_vis].word[0], reinterpret_cast<uintptr_t>(node) | 4);
  EXPECT_TRUE(NodeDestroy(TheUniverse(), node, true));
}

void SharedArrayShape(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamArray(params, sizeof(KtShapeValueHead), "points", KiArray(1, 1, KI_TYPE_FLOAT, 1.0));
  // The array pointer sits right behind the head, hence the 8 extra bytes.
  SetEntryInt(mds, "_struct_size", sizeof(KtShapeValueHead) + 8);
  KtParamValue on;
  on.BOOL = true;
  // Marks the array to be shared, not copied, when a node becomes an instance.
  MetaDataStoreSet(mds, KtString("points"), ks::_skip_copy_on_instance, KI_TYPE_BOOLEAN, &on);
}

TEST_F(NodeTest, CopiesOwnTheirArraysAndInstancesShareTheMarkedOnes) {
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "pts", nullptr, MethodsOf<SharedArrayShape>(), nullptr);
  KtNode* source = Make("pts");
  NodeRename(source, KtString("source"));
  KtNode* clone = NodeClone(source);
  EXPECT_STREQ(NodeName(clone), "");
  // The mark concerns instances; a clone gets an array of its own.
  EXPECT_NE(Read(clone, "points").ARRAY, Read(source, "points").ARRAY);
  KtNode* instance = Make("flat");
  NodeRename(instance, KtString("instance"));
  // The node starts as a flat shader and takes over the source's type as well as its values, but
  // keeps its own name.
  NodeCopyContents(instance, source, true);
  EXPECT_EQ(instance->getNodeEntry()->name, KtString("pts"));
  EXPECT_STREQ(NodeName(instance), "instance");
  EXPECT_EQ(NodeInstanceSource(instance), source);
  EXPECT_EQ(Read(instance, "points").ARRAY, Read(source, "points").ARRAY);
  // An array without the mark is copied even for an instance.
  EXPECT_NE(Read(instance, "transform_time_samples").ARRAY, Read(source, "transform_time_samples").ARRAY);
  EXPECT_TRUE(instance->param_flags[Param(instance, "visibility")->index] & kParamCopied);
  EXPECT_EQ(TheUniverse()->getNumShaders(), 1u);  // the instance left the shaders
  // Either holder may go first; the shared array goes with the last.
  NodeSetParamDefault(instance, Param(instance, "points")->index);
  // Setting the default gave up the instance's hold on the array. The source's data must still be
  // readable.
  EXPECT_EQ(static_cast<float*>(Read(source, "points").ARRAY->data)[0], 1.0f);
  NodeCopyContents(instance, source, true);
  EXPECT_TRUE(NodeDestroy(TheUniverse(), source, true));
  // Now the source has gone first, and the instance alone keeps the array alive.
  EXPECT_EQ(static_cast<float*>(Read(instance, "points").ARRAY->data)[0], 1.0f);
  EXPECT_TRUE(NodeDestroy(TheUniverse(), instance, true));
  EXPECT_TRUE(NodeDestroy(TheUniverse(), clone, true));
}

// A shape type that declares two common parameters itself, so its common block is shorter.
struct OwnCommonValues {
  KtShapeValueHead head;
  // The head has a field of this name too, but the parameter is placed here, so the value is not
  // the one in the head.
  uint8_t visibility;
  KtArray* shader;
};
void OwnCommonParams(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamByte(params, offsetof(OwnCommonValues, visibility), "visibility", 1);
  KiNodeParamArray(params, offsetof(OwnCommonValues, shader), "shader", KiArrayAllocate(0, 1, KI_TYPE_NODE));
  SetEntryInt(mds, "_struct_size", sizeof(OwnCommonValues));
}

TEST_F(NodeTest, CommonParametersAreFoundByTheirOwnIndexInEveryType) {
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "plain", nullptr,
                     MethodsOf<SizeOnly<sizeof(KtShapeValueHead)>>(), nullptr);
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "own", nullptr, MethodsOf<OwnCommonParams>(), nullptr);
  KtNode* plain = Make("plain");
  KtNode* own = Make("own");
  // Two own parameters, 16 common ones and name: the same total as for plain, but in another
  // order, so an index from one type is wrong for the other.
  EXPECT_EQ(own->getNodeEntry()->nparams, 19u);
  KtParamValue v;
  // The default array is released by hand, because the write below puts another pointer in its
  // place.
  ParamReleaseArray(Read(own, "shader").ARRAY);
  v.ARRAY = KiArrayConvert(1, 1, KI_TYPE_NODE, &plain);
  Write(own, "shader", v);
  // The flags are found through each type's own index for shader, so setting it on one node does
  // not show on the other.
  EXPECT_TRUE(own->getShaderFlags() & kParamSet);
  EXPECT_FALSE(plain->getShaderFlags() & kParamSet);
  // The procedural side: a parent's common parameter marks the same parameter of the child.
  const struct {
    KtNode* parent;
    KtNode* child;
    const char* param;
    bool marked;
  } kCases[] = {
      {own, plain, "visibility", true}, {plain, own, "visibility", true}, {plain, own, "ray_bias", true},
      {plain, own, "matrix", false},    {own, plain, "shader", true},
  };
  for (const auto& c : kCases) {
    const int i = Param(c.parent, c.param)->index;
    // Takes the parent's index and returns the child's, or a negative number if nothing was
    // marked. matrix is the case that is not handed down.
    const int marked = NodeMarkInheritedParam(c.child, c.parent, i);
    EXPECT_EQ(marked >= 0, c.marked) << c.param;
    if (c.marked) {
      EXPECT_EQ(marked, Param(c.child, c.param)->index) << c.param;
      EXPECT_TRUE(c.child->param_flags[marked] & kParamInherited) << c.param;
    }
  }
  // A child that set its own "visibility" keeps it.
  KtNode* child = Make("plain");
  v.BYTE = 3;
  Write(child, "visibility", v);
  // Set on the child itself, so the parent's value does not override it and the call returns -1.
  EXPECT_EQ(NodeMarkInheritedParam(child, own, Param(own, "visibility")->index), -1);
}

}  // namespace
}  // namespace kivrel::testing
