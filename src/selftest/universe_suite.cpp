// The universe of a fresh session: its options, its node iterators and counts by kind, the
// camera that the first camera node becomes, and the scene bounds before and after a render
// has initialised the scene.
#define KI_TEST_FUNCTION ki_function

#include "ki/node.h"
#include "ki/session.h"
#include "ki/universe.h"
#include "scene/node.h"
#include "scene/universe.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// Checks a universe through its public calls and, for the options and the light count, against the
// universe object itself. CountNodes walks an iterator limited to the kinds in the mask, while
// NumLights asks the universe, so the tests can compare two independent counts. An iterator is
// created, advanced and then destroyed by its user. Both tests add nodes without removing them,
// and the first expects no lights and no camera at the start, so it needs a universe that no other
// test has filled.
int CountNodes(uint32_t mask) {
  KtNodeIterator* iter = KiUniverseGetNodeIterator(mask);
  int count = 0;
  while (!KiNodeIteratorFinished(iter))
    if (KiNodeIteratorGetNext(iter)) ++count;
  KiNodeIteratorDestroy(iter);
  return count;
}

// Gives -1 for a null node or a missing entry, so a node the iterator failed to deliver becomes a
// failed check instead of a null dereference.
int KindOf(const KtNode* node) {
  const KtNodeEntry* entry = node ? KiNodeGetNodeEntry(node) : nullptr;
  return entry ? KiNodeEntryGetType(entry) : -1;
}

// Without a universe this gives -1, which can match none of the expected counts.
int NumLights() { return TheUniverse() ? int(TheUniverse()->getNumLights()) : -1; }

KI_SELFTEST(UniverseTestCreate) {
  KI_ASSERT_TRUE(KiUniverseIsActive());
  KI_ASSERT_NOT_NULL(KiUniverseGetOptions());
  KI_ASSERT_TRUE_AS("KiUniverseGetOptions() == universe().getOptions()",
                    TheUniverse() && KiUniverseGetOptions() == TheUniverse()->options);

  KiNodeSetInt(KiUniverseGetOptions(), "xres", 640);
  KiNodeSetInt(KiUniverseGetOptions(), "yres", 480);
  KI_ASSERT_INT_EQUALS(640, KiNodeGetInt(KiUniverseGetOptions(), "xres"));
  KI_ASSERT_INT_EQUALS(480, KiNodeGetInt(KiUniverseGetOptions(), "yres"));

  KtNodeIterator* iter = KiUniverseGetNodeIterator(KI_NODE_LIGHT);
  KI_ASSERT_TRUE(KiNodeIteratorFinished(iter));
  KiNodeIteratorDestroy(iter);
  KI_ASSERT_INT_EQUALS(0, CountNodes(KI_NODE_LIGHT));
  KI_ASSERT_INT_EQUALS_AS("0", "universe().getNumLights()", 0, NumLights());

  KiNode("point_light");
  KiNode("spot_light");
  KI_ASSERT_INT_EQUALS(2, CountNodes(KI_NODE_LIGHT));
  KI_ASSERT_INT_EQUALS_AS("2", "universe().getNumLights()", 2, NumLights());

  iter = KiUniverseGetNodeIterator(KI_NODE_LIGHT);
  KI_ASSERT_FALSE(KiNodeIteratorFinished(iter));
  KtNode* node = nullptr;
  for (int i = 0; i < 2; ++i) {
    node = KiNodeIteratorGetNext(iter);
    KI_ASSERT_TRUE_AS("node->getNodeEntry()->type() == KI_NODE_LIGHT", KindOf(node) == KI_NODE_LIGHT);
  }
  // Both lights have been taken, so a further call must return null rather than repeat a node.
  node = KiNodeIteratorGetNext(iter);
  KI_ASSERT_NULL(node);
  KiNodeIteratorDestroy(iter);

  KiNode("quad_light");
  // A new iterator is needed because the earlier one was destroyed; the two discarded calls below
  // bring it to the third light.
  iter = KiUniverseGetNodeIterator(KI_NODE_LIGHT);
  KI_ASSERT_FALSE(KiNodeIteratorFinished(iter));
  KI_ASSERT_INT_EQUALS(3, CountNodes(KI_NODE_LIGHT));
  KI_ASSERT_INT_EQUALS_AS("3", "universe().getNumLights()", 3, NumLights());
  KiNodeIteratorGetNext(iter);
  KiNodeIteratorGetNext(iter);
  node = KiNodeIteratorGetNext(iter);
  KI_ASSERT_TRUE_AS("node->getNodeEntry()->type() == KI_NODE_LIGHT", KindOf(node) == KI_NODE_LIGHT);
  KiNodeIteratorDestroy(iter);

  KI_ASSERT_NULL(KiUniverseGetCamera());
  KiNode("persp_camera");
  KI_ASSERT_NOT_NULL(KiUniverseGetCamera());
  KI_ASSERT_TRUE_AS("KiUniverseGetCamera()->getNodeEntry()->type() == KI_NODE_CAMERA",
                    KindOf(KiUniverseGetCamera()) == KI_NODE_CAMERA);

  // The one shape present before any is added is the root, a list_aggregate, which is installed as
  // a shape. Two spheres and a plane then make 1 + 2 + 1 = 4.
  KI_ASSERT_INT_EQUALS(1, CountNodes(KI_NODE_SHAPE));
  KiNode("sphere");
  KiNode("sphere");
  KiNode("plane");
  KI_ASSERT_INT_EQUALS(4, CountNodes(KI_NODE_SHAPE));
  // The light walk and the shape walk above select disjoint kinds.
  KI_ASSERT_SETTLED((KI_NODE_LIGHT & KI_NODE_SHAPE) == 0);
}

KI_SELFTEST(UniverseTestBBox) {
  KtNode* s1 = KiNode("sphere");
  KtNode* s2 = KiNode("sphere");
  KiNodeSetPnt(s1, "center", -1, -1, -1);
  KiNodeSetPnt(s2, "center", 1, 1, 1);

  // Creating the spheres and setting their centres does not update the bounds, so they are still
  // zero here.
  KtBBox bbox = KiUniverseGetSceneBounds();
  KI_ASSERT_DBL_EQUALS(0.0, bbox.min.x, 0.0001);
  KI_ASSERT_DBL_EQUALS(0.0, bbox.min.y, 0.0001);
  KI_ASSERT_DBL_EQUALS(0.0, bbox.min.z, 0.0001);
  KI_ASSERT_DBL_EQUALS(0.0, bbox.max.x, 0.0001);
  KI_ASSERT_DBL_EQUALS(0.0, bbox.max.y, 0.0001);
  KI_ASSERT_DBL_EQUALS(0.0, bbox.max.z, 0.0001);

  KiRender(KI_RENDER_MODE_FREE);
  bbox = KiUniverseGetSceneBounds();
  // The default radius is 0.5, so the spheres at -1 and 1 reach from -1 - 0.5 = -1.5 to 1 + 0.5 =
  // 1.5 on each axis.
  KI_ASSERT_DBL_EQUALS(-1.5, bbox.min.x, 0.0001);
  KI_ASSERT_DBL_EQUALS(-1.5, bbox.min.y, 0.0001);
  KI_ASSERT_DBL_EQUALS(-1.5, bbox.min.z, 0.0001);
  KI_ASSERT_DBL_EQUALS(1.5, bbox.max.x, 0.0001);
  KI_ASSERT_DBL_EQUALS(1.5, bbox.max.y, 0.0001);
  KI_ASSERT_DBL_EQUALS(1.5, bbox.max.z, 0.0001);
}

}  // namespace

void AddUniverseTests(TestSuite* suite) {
  AddTest(suite, UniverseTestCreate);
  AddTest(suite, UniverseTestBBox);
}

}  // namespace kivrel::selftest
