// Node suite: creating, resetting, copying, naming, finding and destroying nodes, declaring user
// parameters, and installing and uninstalling node types, among them the test's own "bogus".
#define KI_TEST_FUNCTION ki_function

#include <string>

#include "core/list.h"
#include "ki/link.h"
#include "ki/node.h"
#include "ki/params.h"
#include "ki/shader.h"
#include "ki/universe.h"
#include "ki/user_params.h"
#include "ki/version.h"
#include "scene/node_copy.h"
#include "scene/node_entry.h"
#include "selftest/node_suite.h"

namespace kivrel::selftest {
namespace {

// These callbacks do nothing, so initialising, updating, finishing or evaluating a node of this
// type has no effect of its own. The tables below take their addresses.
void TestNodeInitialize(KtNode*, void*) {}
void TestNodeUpdate(KtNode*, void*) {}
void TestNodeFinish(KtNode*) {}
void TestNodeEvaluate(KtNode*, KtShaderGlobals*) {}

// Appends a declaration when the name check accepts it, as the declaration calls do.
void DeclareTestParam(KtList* params, const char* name, uint16_t type, const KtParamValue& def,
                      uint16_t array_type = 0) {
  // The check gets the list built so far as well as the name, so a second "color_3" can be refused
  // although the first was accepted.
  if (!CheckParamDeclaration(params, name)) return;
  // The size is read before the append, so declarations accepted one after another are given
  // consecutive values here.
  KtParamEntry* entry = MakeParamEntry(name, type, uint16_t(ListSize(params)), &def, -1);
  // The function returns nothing, so a caller learns of a refusal or a failed entry only by
  // comparing the list's size before and after.
  if (!entry) return;
  // Other types leave the entry's array_type as MakeParamEntry made it, and the default argument
  // of 0 goes unused.
  if (type == KI_TYPE_ARRAY) entry->array_type = array_type;
  ListAdd(params, entry);
}

// Three of these names pass the check; the others are refused, and the type installs with the
// three and "name".
void TestNodeParameters(KtList* params, KtMetaDataStore*) {
  KtParamValue white;
  white.RGB = {1, 1, 1};
  DeclareTestParam(params, "color_3", KI_TYPE_RGB, white);
  DeclareTestParam(params, "thishasmorethanthirtyonecharactersandusedtobeabogusname", KI_TYPE_RGB, white);
  KtParamValue rotate;
  // The default for "rotate" is an array of one element and one key, which is why index 0 is the
  // one the link suite links to.
  rotate.ARRAY = KiArray(1, 1, KI_TYPE_FLOAT, 0.0);
  if (rotate.ARRAY) {
    // The element type is read before the declaration, so the array is not touched again once an
    // entry has been built from it.
    const uint8_t element = rotate.ARRAY->type;
    const uint32_t before = ListSize(params);
    DeclareTestParam(params, "rotate", KI_TYPE_ARRAY, rotate, element);
    // An unchanged size means no entry was added, so the array still belongs to this function and
    // is destroyed here. If the list grew, the array is left alone because the new entry was made
    // from it.
    if (ListSize(params) == before) KiArrayDestroy(rotate.ARRAY);
  }
  // In order: a leading digit, a leading space, a hyphen, an empty name, a name already declared
  // above, and punctuation inside the name. A type's declaration is stricter here than
  // KiNodeDeclare, which accepts "ColMap-foo|bar/baz.bam" on a node in NodeTestCreate.
  for (const char* refused : {"3_color", " _color", "color-3", "", "color_3", "color-foo|bar/baz.bam"})
    DeclareTestParam(params, refused, KI_TYPE_RGB, white);
}

// The initialisers are positional, so the order of the callbacks must follow the order of the
// fields in the struct.
const KtCommonMethods kTestCommonMethods = {TestNodeParameters, TestNodeInitialize, TestNodeUpdate,
                                            TestNodeFinish};
const KtShaderMethods kTestShaderMethods = {TestNodeEvaluate};
// This joins the common methods with the shader ones. All three tables have static storage, so
// their addresses stay valid for as long as a type is installed with them.
const KtNodeMethods TestNodeMethods = {&kTestCommonMethods, &kTestShaderMethods};

// Borrows the method tables of the built-in lambert so that NodeTestInstall can install other
// types with working methods. The result points to one static struct shared by all calls, and is
// null when lambert is not found.
const KtNodeMethods* LambertMethods() {
  const KtNodeEntry* lambert = KiNodeEntryLookUp("lambert");
  static KtNodeMethods methods;
  // This is an assignment rather than the static's initialiser, so each call looks up the tables
  // afresh instead of keeping those of the first call.
  methods = {lambert ? lambert->cmethods : nullptr, lambert ? lambert->tmethods : nullptr};
  return lambert ? &methods : nullptr;
}

// A built-in type reports the library's own version and no filename, unlike "foo" in
// NodeTestInstall, which reports the path it was installed with. The first parameter has to be
// called ki_function because KI_TEST_FUNCTION is defined as that name.
void CheckBuiltInEntry(const char* ki_function, const KtNodeEntry* entry) {
  KI_ASSERT_NOT_NULL(entry);
  KI_ASSERT_STR_EQUALS_AS("KI_VERSION", "entry->version()", KI_VERSION, KiNodeEntryGetVersion(entry));
  KI_ASSERT_STR_EQUALS_AS("NULL", "entry->filename()", NULL, KiNodeEntryGetFilename(entry));
}

// The caller creates the node in the argument list, so the attempt is over before the body runs
// and NumNodes already shows any node it left behind.
void CheckUnchangedCount(const char* ki_function, int base_nodes, KtNode* node) {
  KI_ASSERT_NULL(node);
  KI_ASSERT_INT_EQUALS_AS("base_nodes", "universe().getNumNodes()", base_nodes, NumNodes());
}

}  // namespace

// This is outside the unnamed namespace because NodeTestLink also uses the type, for its array
// parameter "rotate". That test uninstalls the type again at its end.
void InstallBogusNodeType() {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "bogus", "/bogus/foo/path", &TestNodeMethods, KI_VERSION);
}

KI_SELFTEST(NodeTestCreate) {
  int base_nodes = NumNodes();
  CheckUnchangedCount(ki_function, base_nodes, KiNode(NULL));
  CheckUnchangedCount(ki_function, base_nodes, KiNode(""));
  CheckUnchangedCount(ki_function, base_nodes, KiNode("this_doesnt_exist"));

  // For the sphere and the first lambert the total only has to grow, while the shader count must
  // rise by exactly one. The baseline is taken again after each step so that a check measures one
  // creation alone.
  KtNode* node = KiNode("sphere");
  KI_ASSERT_NOT_NULL(node);
  KI_ASSERT_TRUE_AS("base_nodes < (int) universe().getNumNodes()", base_nodes < NumNodes());
  base_nodes = NumNodes();
  const int nshaders = NumShaders();
  node = KiNode("lambert");
  KI_ASSERT_NOT_NULL(node);
  KI_ASSERT_TRUE_AS("base_nodes < (int) universe().getNumNodes()", base_nodes < NumNodes());
  KI_ASSERT_INT_EQUALS_AS("nshaders+1", "universe().getNumShaders()", nshaders + 1, NumShaders());
  base_nodes = NumNodes();
  node = KiNode("point_light");
  KI_ASSERT_NOT_NULL(node);
  KI_ASSERT_INT_EQUALS_AS("base_nodes+1", "universe().getNumNodes()", base_nodes + 1, NumNodes());
  // This count is absolute, not relative to a baseline, so the test depends on starting with no
  // lights in the universe.
  KI_ASSERT_INT_EQUALS_AS("1", "universe().getNumLights()", 1, NumLights());
  KI_ASSERT_TRUE(KiNode("sphere") != KiNode("lambert"));
  // Two calls with the same type name must give two nodes, not one shared node.
  KI_ASSERT_TRUE(KiNode("lambert") != KiNode("lambert"));

  node = KiNode("lambert");
  KI_ASSERT_NOT_NULL(node);
  // The default is read from the node before it is changed, so the check after the reset does not
  // depend on a number written here.
  float default_flt = KiNodeGetFlt(node, "Kd");
  KiNodeSetFlt(node, "Kd", 1234.0f);
  KtNode* link = KiNode("image");
  KI_ASSERT_TRUE(KiNodeLink(link, "Kd_color", node));
  KI_ASSERT_NOT_NULL(KiNodeGetLink(node, "Kd_color"));
  KiNodeDeclare(node, "test_value", "constant BOOL");
  KiNodeSetBool(node, "test_value", true);
  KI_ASSERT_TRUE(KiNodeGetBool(node, "test_value"));
  // One reset has to undo three things: the changed value, the link on "Kd_color" and the value of
  // the user parameter.
  KiNodeReset(node);
  KI_ASSERT_TRUE(default_flt == KiNodeGetFlt(node, "Kd"));
  KI_ASSERT_NULL(KiNodeGetLink(node, "Kd_color"));
  KI_ASSERT_FALSE(KiNodeGetBool(node, "test_value"));

  // The name can be declared again with another type after the reset. Without a reset a second
  // declaration is refused, as "ColMap" shows further down.
  KiNodeDeclare(node, "test_value", "constant INT");
  KiNodeSetInt(node, "test_value", 42);
  KI_ASSERT_INT_EQUALS(42, KiNodeGetInt(node, "test_value"));
  KiNodeResetParameter(node, "test_value");
  KI_ASSERT_FALSE(42 == KiNodeGetInt(node, "test_value"));

  KtArray* array = KiArray(3, 1, KI_TYPE_INT, 1, 2, 3);
  KiNodeDeclare(node, "test_array", "constant ARRAY INT");
  KiNodeSetArray(node, "test_array", array);
  // The variable now holds what the node returns, so the checks below read the node's array and
  // not the pointer that was passed in.
  array = KiNodeGetArray(node, "test_array");
  KI_ASSERT_INT_EQUALS_AS("3", "array->nelements", 3, ElementCount(array));
  KI_ASSERT_INT_EQUALS_AS("1", "array->nkeys", 1, KeyCount(array));
  KI_ASSERT_TRUE_AS("((int*)(array->data))[0] == 1", DataAt<int>(array, 0) == 1);
  KI_ASSERT_TRUE_AS("((int*)(array->data))[1] == 2", DataAt<int>(array, 1) == 2);
  KI_ASSERT_TRUE_AS("((int*)(array->data))[2] == 3", DataAt<int>(array, 2) == 3);
  KiNodeResetParameter(node, "test_array");
  array = KiNodeGetArray(node, "test_array");
  // A user array has no default to return to, so the reset leaves null.
  KI_ASSERT_NULL(array);

  // Finishing runs the type's finish method, which leaves the local-data field as it is.
  InitializeNodeIfAny(node);
  if (node) NodeFinish(node);
  KI_ASSERT_NOT_NULL_AS("node->getLocalData()", node ? node->getLocalData() : nullptr);

  node = KiNode("disk");
  default_flt = KiNodeGetFlt(node, "radius");
  node = KiNode("lambert");
  // The copy turns the lambert into a disk: "radius", a parameter of the disk, can then be read
  // from it with the disk's default.
  if (node) NodeCopyContents(node, KiNode("disk"), false);
  KI_ASSERT_TRUE_AS("default_flt == KiNodeGetFlt(node, \"radius\")",
                    default_flt == KiNodeGetFlt(node, "radius"));
  KI_ASSERT_TRUE_AS("default_flt == KiNodeGetFlt(node, \"radius\")",
                    default_flt == KiNodeGetFlt(node, "radius"));

  CheckBuiltInEntry(ki_function, KiNodeEntryLookUp("lambert"));

  node = KiNode("disk");
  // Several disks already exist, so the count is taken after the doomed one is made and must fall
  // by exactly one.
  const int count = int(NodeEntryCount("disk"));
  KiNodeSetStr(node, "name", "doomed_disk");
  KI_ASSERT_PTR_EQUALS(node, KiNodeLookUpByName("doomed_disk"));
  KI_ASSERT_TRUE(KiNodeDestroy(node));
  // Destroying a node must also take its name out of the lookup. The node pointer is dangling from
  // here until it is assigned again.
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeLookUpByName("doomed_disk"));
  KI_ASSERT_INT_EQUALS_AS("count-1", "NodeEntryCount(\"disk\")", count - 1, int(NodeEntryCount("disk")));

  node = KiNode("nurbs");
  bool success = KiNodeDeclare(node, "ColMap", "constant STRING");
  KI_ASSERT_TRUE(success);
  success = KiNodeDeclare(node, "ColMap-foo|bar/baz.bam", "constant STRING");
  KI_ASSERT_TRUE(success);
  const KtUserParamEntry* upentry = KiNodeLookUpUserParameter(node, "ColMap");
  KI_ASSERT_INT_EQUALS(KI_USERDEF_CONSTANT, KiUserParamGetCategory(upentry));
  success = KiNodeDeclare(node, "ColMap", "constant STRING");
  KI_ASSERT_FALSE(success);
  // The category and then the type are misspelt. Both use a name not declared before, so the
  // refusal cannot come from a duplicate.
  success = KiNodeDeclare(node, "ColMap2", "contant STRING");
  KI_ASSERT_FALSE(success);
  success = KiNodeDeclare(node, "ColMap3", "constant STING");
  KI_ASSERT_FALSE(success);
  KI_ASSERT_FALSE(KiNodeDeclare(node, "", "constant STRING"));
  KI_ASSERT_FALSE(KiNodeDeclare(node, NULL, "constant STRING"));
  KI_ASSERT_FALSE(KiNodeDeclare(NULL, "ColMap", "constant STRING"));
  KI_ASSERT_FALSE(KiNodeDeclare(node, "3ColMap", "constant STRING"));
  KI_ASSERT_FALSE(KiNodeDeclare(node, "C0lM@p", "constant STRING"));
  KI_ASSERT_FALSE(KiNodeDeclare(node, "-Colmap3", "constant STRING"));
  // The names have 31 and 59 characters, so 31 is not a limit on the length.
  KI_ASSERT_TRUE(KiNodeDeclare(node, "parameter_name_of_size_31_chars", "constant STRING"));
  KI_ASSERT_TRUE(
      KiNodeDeclare(node, "and_this_is_a_really_long_parameter_name_of_many_characters", "constant STRING"));
}

namespace {

// Counts installed node types, not nodes. The text argument is the expected value as it is written
// in the test, for the failure message.
void CheckTypeCount(const char* ki_function, const char* text, int expected) {
  KI_ASSERT_INT_EQUALS_AS(text, "CountNodeEntries()", expected, int(CountNodeEntries()));
}

// The walk of the installed shader types finds the new one.
void CheckFoundAmongShaders(const char* ki_function) {
  KtNodeEntryIterator* iter = KiUniverseGetNodeEntryIterator(KI_NODE_SHADER);
  while (!KiNodeEntryIteratorFinished(iter)) {
    const KtNodeEntry* entry = KiNodeEntryIteratorGetNext(iter);
    if (!entry || std::string(KiNodeEntryGetName(entry)) != "foo") continue;
    KI_ASSERT_INT_EQUALS(KI_NODE_SHADER, KiNodeEntryGetType(entry));
    KI_ASSERT_INT_EQUALS(KI_TYPE_NONE, KiNodeEntryGetOutputType(entry));
    // This holds only while a single "foo" node exists, so the walk has to run before
    // NodeTestInstall creates more of them.
    KI_ASSERT_INT_EQUALS_AS("1", "NodeEntryCount(\"foo\")", 1, int(NodeEntryCount("foo")));
    break;
  }
  // The break and the normal end of the loop both arrive here, so the iterator is released either
  // way.
  KiNodeEntryIteratorDestroy(iter);
}

}  // namespace

KI_SELFTEST(NodeTestInstall) {
  const int base_nodes = NumNodes();
  // Despite its name, this is the number of installed types, while base_nodes is the number of
  // nodes. A refused install must leave it unchanged.
  const int nnodes = int(CountNodeEntries());
  CheckBuiltInEntry(ki_function, KiNodeEntryLookUp("lambert"));
  const KtNodeMethods* lambert = LambertMethods();

  // Missing parts are tried in turn: a good name without methods, then neither name nor methods,
  // then good methods without a name.
  KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "foo", NULL, NULL, KI_VERSION);
  CheckTypeCount(ki_function, "nnodes", nnodes);
  KtNode* node = KiNode("foo");
  KI_ASSERT_NULL(node);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, NULL, NULL, NULL, KI_VERSION);
  CheckTypeCount(ki_function, "nnodes", nnodes);
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, NULL, NULL, lambert, KI_VERSION);
  CheckTypeCount(ki_function, "nnodes", nnodes);
  // The methods are valid here, so only the name can cause the refusal.
  for (const char* name : {"9_lambert", "lambert-9", "l4mb$rt", ""}) {
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, name, "/bogus/foo/path", lambert, KI_VERSION);
    CheckTypeCount(ki_function, "nnodes", nnodes);
  }

  InstallBogusNodeType();
  CheckTypeCount(ki_function, "nnodes+1", nnodes + 1);
  // The four are "name" and the three names that TestNodeParameters gets accepted.
  KI_ASSERT_INT_EQUALS(4, KiNodeEntryGetNumParams(KiNodeEntryLookUp("bogus")));
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_NONE, "foo", "/bogus/foo/path", lambert, KI_VERSION);
  CheckTypeCount(ki_function, "nnodes+2", nnodes + 2);

  node = KiNode("foo");
  KI_ASSERT_NOT_NULL(node);
  KI_ASSERT_INT_EQUALS_AS("base_nodes + 1", "universe().getNumNodes()", base_nodes + 1, NumNodes());
  KiNodeSetStr(node, "name", "bar");
  KI_ASSERT_STR_EQUALS("bar", KiNodeGetName(node));
  const KtNodeEntry* entry = KiNodeEntryLookUp("foo");
  KI_ASSERT_NOT_NULL(entry);
  KI_ASSERT_STR_EQUALS_AS("KI_VERSION", "entry->version()", KI_VERSION, KiNodeEntryGetVersion(entry));
  KI_ASSERT_STR_EQUALS_AS("\"/bogus/foo/path\"", "entry->filename()", "/bogus/foo/path",
                          KiNodeEntryGetFilename(entry));
  CheckFoundAmongShaders(ki_function);

  // Null, empty and unknown names all give null, and a valid lookup afterwards still works.
  entry = KiNodeEntryLookUp(NULL);
  KI_ASSERT_NULL(entry);
  entry = KiNodeEntryLookUp("");
  KI_ASSERT_NULL(entry);
  entry = KiNodeEntryLookUp("some_non_existing_node_name");
  KI_ASSERT_NULL(entry);
  entry = KiNodeEntryLookUp("foo");
  KI_ASSERT_NOT_NULL(entry);
  KI_ASSERT_STR_EQUALS("foo", KiNodeEntryGetName(entry));
  // The number of parameters is one more than m_poffset2, so a type with 4 parameters has 3 there.
  // A null entry gives -1 as the expected value.
  KI_ASSERT_INT_EQUALS_AS("entry->m_poffset2 + 1", "KiNodeEntryGetNumParams(entry)",
                          entry ? entry->m_poffset2 + 1 : -1, KiNodeEntryGetNumParams(entry));

  // The result is dropped because only the count matters. With the node made earlier this is the
  // second "foo", and the next creation is the third.
  KiNode("foo");
  KI_ASSERT_INT_EQUALS_AS("2", "NodeEntryCount(\"foo\")", 2, int(NodeEntryCount("foo")));
  KI_ASSERT_NOT_NULL(KiNode("foo"));
  KI_ASSERT_INT_EQUALS_AS("3", "NodeEntryCount(\"foo\")", 3, int(NodeEntryCount("foo")));
  // Three "foo" nodes are alive at this point. Uninstalling the type brings their count to 0 and
  // makes further creation fail, and neither node nor entry is read afterwards.
  KiNodeEntryUninstall("foo");
  KI_ASSERT_NULL(KiNode("foo"));
  KI_ASSERT_INT_EQUALS_AS("0", "NodeEntryCount(\"foo\")", 0, int(NodeEntryCount("foo")));
}

namespace {

// Both reads of the name agree with the expected text; the empty name is never found.
void CheckName(const char* ki_function, KtNode* node, const char* expected, const char* expected_text) {
  KI_ASSERT_STR_EQUALS_AS(expected_text, "KiNodeGetStr(node, \"name\")", expected,
                          KiNodeGetStr(node, "name"));
  KI_ASSERT_STR_EQUALS_AS(expected_text, "KiNodeGetName(node)", expected, KiNodeGetName(node));
}

// Adds the lookup to CheckName: the name must read back in full and also lead to this very node.
void CheckFoundByName(const char* ki_function, KtNode* node, const std::string& string) {
  CheckName(ki_function, node, string.c_str(), "string");
  KI_ASSERT_PTR_EQUALS_AS("node", "KiNodeLookUpByName(string)", node, KiNodeLookUpByName(string.c_str()));
}

}  // namespace

KI_SELFTEST(NodeTestSetGetName) {
  const int base_nodes = NumNodes();
  KtNode* node = KiNode("lambert");
  KI_ASSERT_NOT_NULL(node);
  KI_ASSERT_INT_EQUALS_AS("base_nodes + 1", "universe().getNumNodes()", base_nodes + 1, NumNodes());

  // A null name reads back as the empty string, and looking up null or "" finds nothing even
  // though this node now has an empty name.
  KiNodeSetStr(node, "name", NULL);
  CheckName(ki_function, node, "", "\"\"");
  KI_ASSERT_NULL(KiNodeLookUpByName(NULL));
  KiNodeSetStr(node, "name", "");
  CheckName(ki_function, node, "", "\"\"");
  KI_ASSERT_NULL(KiNodeLookUpByName(""));
  KiNodeSetStr(node, "name", "a");
  CheckName(ki_function, node, "a", "\"a\"");
  KI_ASSERT_PTR_EQUALS(node, KiNodeLookUpByName("a"));

  std::string string = "this is a long name which is bigger than 32 characters";
  KiNodeSetStr(node, "name", string.c_str());
  CheckFoundByName(ki_function, node, string);
  // This is the longest name the test expects to be accepted, 65536 characters.
  string.assign(65536, 'A');
  KiNodeSetStr(node, "name", string.c_str());
  CheckFoundByName(ki_function, node, string);
  // Setting the name the node already has must not drop it from the lookup.
  KiNodeSetStr(node, "name", string.c_str());
  CheckFoundByName(ki_function, node, string);

  // A known short name is set first, so that the refusal of 65537 characters shows as the old name
  // staying in place.
  KiNodeSetStr(node, "name", "something");
  string.assign(65537, 'A');
  KiNodeSetStr(node, "name", string.c_str());
  CheckName(ki_function, node, "something", "\"something\"");
  KI_ASSERT_NULL_AS("KiNodeLookUpByName(string)", KiNodeLookUpByName(string.c_str()));

  // A node's name may begin with a digit, unlike the names of types and parameters. This also
  // shows that the node can still be renamed after a refusal.
  KiNodeSetStr(node, "name", "123");
  CheckName(ki_function, node, "123", "\"123\"");
  KI_ASSERT_PTR_EQUALS(node, KiNodeLookUpByName("123"));
}

}  // namespace kivrel::selftest
