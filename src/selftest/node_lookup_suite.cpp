// Node suite: finding parameters by name, counting nodes by type, type names and classes, the
// shape kind that initialisation records, synonyms of a type and the walk of a type's
// parameters.
#define KI_TEST_FUNCTION ki_function

#include <cstring>
#include <string>

#include "ki/metadata.h"
#include "ki/node.h"
#include "ki/params.h"
#include "ki/user_params.h"
#include "scene/node_entry.h"
#include "selftest/node_suite.h"

namespace kivrel::selftest {
namespace {

// Allowed difference when NodeTestSynonyms reads back the radius.
constexpr float kTolerance = 0.0001f;

// Calls NodeDestroy with the universe directly instead of going through KiNodeDestroy. A null node
// is skipped, so a test whose creation failed can still run to its end.
void DestroyAsHostDoes(KtNode* node) {
  if (node) NodeDestroy(TheUniverse(), node, true);
}

// Both texts are passed in because the values compared here are the helper's own variables, whose
// names would tell the reader of a failure nothing about the test.
void CheckCount(const char* ki_function, const char* type, const char* actual_text, int expected,
                const char* expected_text) {
  KI_ASSERT_INT_EQUALS_AS(expected_text, actual_text, expected, int(NodeEntryCount(type)));
}

}  // namespace

KI_SELFTEST(NodeTestParamLookUp) {
  KtNode* node = KiNode("lambert");
  // The entry belongs to the type, so the lookups below concern the parameters every lambert has,
  // not anything declared on this node.
  const KtNodeEntry* entry = node ? node->getNodeEntry() : nullptr;
  KI_ASSERT_NULL_AS("KiNodeEntryLookUpParameter(node->getNodeEntry(), \"silly_name\")",
                    KiNodeEntryLookUpParameter(entry, "silly_name"));
  const KtParamEntry* pentry = KiNodeEntryLookUpParameter(entry, "Kd");
  KI_ASSERT_NOT_NULL(pentry);
  KI_ASSERT_STR_EQUALS("Kd", KiParamGetName(pentry));
}

KI_SELFTEST(NodeTestCount) {
  // The counts are absolute, so the test needs a universe that has no spheres or point lights at
  // the start.
  CheckCount(ki_function, "sphere", "NodeEntryCount(\"sphere\")", 0, "0");
  KtNode* node = KiNode("sphere");
  KI_ASSERT_NOT_NULL(node);
  CheckCount(ki_function, "sphere", "NodeEntryCount(\"sphere\")", 1, "1");
  // Three more after the first make 4.
  for (int i = 0; i < 3; ++i) KiNode("sphere");
  CheckCount(ki_function, "sphere", "NodeEntryCount(\"sphere\")", 4, "4");
  CheckCount(ki_function, "point_light", "NodeEntryCount(\"point_light\")", 0, "0");
  // 257 is one more than 8 bits can count up to and back to zero, so a counter of that width would
  // read 1.
  for (int i = 0; i < 257; ++i) KiNode("point_light");
  CheckCount(ki_function, "point_light", "NodeEntryCount(\"point_light\")", 257, "257");
}

namespace {

// Both types are checked together because initialising an instance moves it from one count to the
// other.
void CheckInstanceCounts(const char* ki_function, int instances, const char* instances_text, int spheres,
                         const char* spheres_text) {
  CheckCount(ki_function, "ginstance", "NodeEntryCount(\"ginstance\")", instances, instances_text);
  CheckCount(ki_function, "sphere", "NodeEntryCount(\"sphere\")", spheres, spheres_text);
}

}  // namespace

KI_SELFTEST(NodeTestCountInstances) {
  KtNode* sphere = KiNode("sphere");
  CheckInstanceCounts(ki_function, 0, "0", 1, "1");
  // The pointers are kept because the instances are initialised only after all the counting steps.
  KtNode* instances[10] = {};
  // Each step covers first up to but not including last, so 1, 4 and 5 instances are added. The
  // running total equals last, which therefore also serves as the expected count.
  const struct {
    int first, last;
    const char* text;
  } kSteps[] = {{0, 1, "1"}, {1, 5, "5"}, {5, 10, "10"}};
  for (const auto& step : kSteps) {
    for (int i = step.first; i < step.last; ++i) {
      instances[i] = KiNode("ginstance");
      // Pointing an instance at the sphere does not create another sphere: the sphere count stays
      // 1 until initialisation.
      KiNodeSetPtr(instances[i], "node", sphere);
    }
    CheckInstanceCounts(ki_function, step.last, step.text, 1, "1");
  }
  // With the options of a fresh session an initialised instance becomes a copy of its sphere.
  for (KtNode* instance : instances) InitializeNodeIfAny(instance);
  // The ten instances have all become spheres, which with the original makes 11 and leaves no
  // "ginstance".
  CheckInstanceCounts(ki_function, 0, "0", 11, "11");
}

// The node is compared by the name of its type, and "wrongname" shows that a name matching no type
// gives false.
KI_SELFTEST(NodeTestIs) {
  KtNode* node = KiNode("sphere");
  KI_ASSERT_TRUE_AS("KiNodeIs(node,\"sphere\")", KiNodeIs(node, "sphere"));
  node = KiNode("polymesh");
  KI_ASSERT_TRUE_AS("KiNodeIs(node,\"polymesh\")", KiNodeIs(node, "polymesh"));
  node = KiNode("lambert");
  KI_ASSERT_TRUE_AS("KiNodeIs(node,\"lambert\")", KiNodeIs(node, "lambert"));
  node = KiNode("persp_camera");
  KI_ASSERT_TRUE_AS("KiNodeIs(node,\"persp_camera\")", KiNodeIs(node, "persp_camera"));
  node = KiNode("options");
  KI_ASSERT_TRUE_AS("KiNodeIs(node,\"options\")", KiNodeIs(node, "options"));
  node = KiNode("plane");
  KI_ASSERT_FALSE_AS("KiNodeIs(node,\"wrongname\")", KiNodeIs(node, "wrongname"));
}

KI_SELFTEST(NodeTestGetGeomType) {
  KtNode* node = KiNode("plane");
  // The kind is recorded by initialisation and not by creation, so the first check must come
  // before InitializeNodeIfAny.
  KI_ASSERT_FALSE_AS("node->getGeometryType() == KI_SHAPE_PLANE", GeometryType(node) == KI_SHAPE_PLANE);
  InitializeNodeIfAny(node);
  KI_ASSERT_TRUE_AS("node->getGeometryType() == KI_SHAPE_PLANE", GeometryType(node) == KI_SHAPE_PLANE);
  node = KiNode("sphere");
  InitializeNodeIfAny(node);
  KI_ASSERT_TRUE_AS("node->getGeometryType() == KI_SHAPE_SPHERE", GeometryType(node) == KI_SHAPE_SPHERE);
  node = KiNode("box");
  InitializeNodeIfAny(node);
  KI_ASSERT_TRUE_AS("node->getGeometryType() == KI_SHAPE_BOX", GeometryType(node) == KI_SHAPE_BOX);
  node = KiNode("procedural");
  // The procedural is given its bounds, from 0 to 1 on each axis, before it is initialised.
  KiNodeSetPnt(node, "min", 0, 0, 0);
  KiNodeSetPnt(node, "max", 1, 1, 1);
  InitializeNodeIfAny(node);
  KI_ASSERT_TRUE_AS("node->getGeometryType() == KI_SHAPE_PROCEDURAL",
                    GeometryType(node) == KI_SHAPE_PROCEDURAL);

  KtNode* sphere = KiNode("sphere");
  node = KiNode("ginstance");
  // The target is set before initialisation, since the instance takes its kind from the sphere it
  // points at.
  KiNodeSetPtr(node, "node", sphere);
  InitializeNodeIfAny(node);
  KI_ASSERT_TRUE_AS("node->getGeometryType() == KI_SHAPE_SPHERE", GeometryType(node) == KI_SHAPE_SPHERE);
  KtNode* light = KiNode("point_light");
  node = KiNode("ginstance");
  KiNodeSetPtr(node, "node", light);
  InitializeNodeIfAny(node);
  // A light has no shape to copy, so the instance ends without an object. If the node itself is
  // null, the address of a local is used instead, which is never null and makes the check fail
  // rather than pass.
  KI_ASSERT_NULL_AS("node->object() == NULL", node ? node->object() : &light);
}

KI_SELFTEST(NodeTestSynonyms) {
  // The name must be unknown at first, otherwise the later success would not prove that the
  // synonym had any effect.
  KtNode* node = KiNode("ball");
  KI_ASSERT_NULL(node);
  // The null parameter name attaches the metadata to the type as a whole instead of to one of its
  // parameters.
  KiMetaDataSetStr(KiNodeEntryGetMetaDataStore_private(KiNodeEntryLookUp("sphere")), NULL, "_synonym",
                   "ball");
  node = KiNode("ball");
  KI_ASSERT_NOT_NULL(node);
  // The synonym is only another way to ask for the type: the node made through it still reports
  // "sphere" and has the sphere's parameters.
  KI_ASSERT_STR_EQUALS_AS("\"sphere\"", "KiNodeEntryGetName(node->getNodeEntry())", "sphere",
                          KiNodeEntryGetName(KiNodeGetNodeEntry(node)));
  KiNodeSetFlt(node, "radius", 123);
  KI_ASSERT_FLT_EQUALS_AS("123.0f", "KiNodeGetFlt(node,\"radius\")", 123.0f, KiNodeGetFlt(node, "radius"),
                          kTolerance);
  DestroyAsHostDoes(node);
}

KI_SELFTEST(NodeTestGetTypeName) {
  // Each row pairs a node type with the name of its class, such as "persp_camera" with "camera",
  // and repeats the expected name in quotes for the failure message.
  const struct {
    const char* type;
    const char* expected;
    const char* expected_text;
  } kTypes[] = {
      {"options", "options", "\"options\""},      {"persp_camera", "camera", "\"camera\""},
      {"spot_light", "light", "\"light\""},       {"sphere", "shape", "\"shape\""},
      {"lambert", "shader", "\"shader\""},        {"override", "override", "\"override\""},
      {"driver_display", "driver", "\"driver\""}, {"gaussian_filter", "filter", "\"filter\""},
  };
  for (const auto& t : kTypes) {
    KtNode* node = KiNode(t.type);
    KI_ASSERT_STR_EQUALS_AS(t.expected_text, "(char*)KiNodeEntryGetTypeName(node->getNodeEntry())",
                            t.expected, KiNodeEntryGetTypeName(KiNodeGetNodeEntry(node)));
    // Each node is destroyed before the next type is tried, so the nodes of this loop do not pile
    // up.
    DestroyAsHostDoes(node);
  }
}

KI_SELFTEST(NodeTestHasParameter) {
  KtNode* node = KiNode("sphere");
  const KtNodeEntry* entry = KiNodeGetNodeEntry(node);
  // One table serves both lookups. The found flag applies to the type's own parameters, while the
  // lookup among user parameters must fail for every row, since nothing has been declared on the
  // node yet.
  const struct {
    const char* name;
    bool found;
    const char* type_text;
    const char* user_text;
  } kNames[] = {
      {"radius", true, "KiNodeEntryLookUpParameter(node->getNodeEntry(),\"radius\")",
       "KiNodeLookUpUserParameter(node,\"radius\")"},
      {"center", true, "KiNodeEntryLookUpParameter(node->getNodeEntry(),\"center\")",
       "KiNodeLookUpUserParameter(node,\"center\")"},
      {"matrix", true, "KiNodeEntryLookUpParameter(node->getNodeEntry(),\"matrix\")",
       "KiNodeLookUpUserParameter(node,\"matrix\")"},
      {"name", true, "KiNodeEntryLookUpParameter(node->getNodeEntry(),\"name\")",
       "KiNodeLookUpUserParameter(node,\"name\")"},
      {"blah", false, "KiNodeEntryLookUpParameter(node->getNodeEntry(),\"blah\")",
       "KiNodeLookUpUserParameter(node,\"blah\")"},
      {"", false, "KiNodeEntryLookUpParameter(node->getNodeEntry(),\"\")",
       "KiNodeLookUpUserParameter(node,\"\")"},
      {" ", false, "KiNodeEntryLookUpParameter(node->getNodeEntry(),\" \")",
       "KiNodeLookUpUserParameter(node,\" \")"},
      {nullptr, false, "KiNodeEntryLookUpParameter(node->getNodeEntry(),NULL)",
       "KiNodeLookUpUserParameter(node,NULL)"},
  };
  for (const auto& n : kNames) {
    if (n.found)
      KI_ASSERT_NOT_NULL_AS(n.type_text, KiNodeEntryLookUpParameter(entry, n.name));
    else
      KI_ASSERT_NULL_AS(n.type_text, KiNodeEntryLookUpParameter(entry, n.name));
  }
  // This has to run before "foo" is declared below if it is to show a node with no user parameters
  // at all.
  for (const auto& n : kNames) KI_ASSERT_NULL_AS(n.user_text, KiNodeLookUpUserParameter(node, n.name));
  const bool success = KiNodeDeclare(node, "foo", "constant INT");
  KI_ASSERT_TRUE(success);
  // A declared parameter is the reverse of the built-in ones: it is found on the node and not on
  // the type.
  KI_ASSERT_NOT_NULL_AS("KiNodeLookUpUserParameter(node,\"foo\")", KiNodeLookUpUserParameter(node, "foo"));
  KI_ASSERT_NULL_AS("KiNodeEntryLookUpParameter(node->getNodeEntry(),\"foo\")",
                    KiNodeEntryLookUpParameter(entry, "foo"));
}

KI_SELFTEST(NodeTestParamIterator) {
  // Without an entry there is no iterator, and destroying a null iterator must be accepted.
  KtParamIterator* iter = KiNodeEntryGetParamIterator(NULL);
  KI_ASSERT_NULL(iter);
  KiParamIteratorDestroy(iter);
  iter = KiNodeEntryGetParamIterator(KiNodeEntryLookUp("sphere"));
  KI_ASSERT_NOT_NULL(iter);
  int count = 0;
  bool radius_found = false;
  while (!KiParamIteratorFinished(iter)) {
    const KtParamEntry* pentry = KiParamIteratorGetNext(iter);
    KI_ASSERT_NOT_NULL(pentry);
    ++count;
    // A null entry still counts towards the total, but its name is not read.
    if (pentry && std::strcmp(KiParamGetName(pentry), "radius") == 0) radius_found = true;
  }
  KiParamIteratorDestroy(iter);
  // The number covers everything the walk yields for the sphere, so adding a parameter to that
  // type or removing one means changing it here.
  KI_ASSERT_INT_EQUALS(22, count);
  KI_ASSERT_TRUE(radius_found);
}

}  // namespace kivrel::selftest
