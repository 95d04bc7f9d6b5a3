// The registry through the public calls: registration rules, the built-ins that every render
// starts from, and the walk in registration order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ki.h"
#include "ki/aov.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

// Registers AOVs through the public call and reads the registry back as plain values. Walk opens
// the universe's iterator, copies what it yields into Registered records and destroys the
// iterator, so the tests can compare names, types and blend modes by position. The first two tests
// run in the session of the fixture, before and after a render; the last uses no fixture and so
// has no session.
struct Registered {
  std::string name;
  int type;
  uint32_t blend;
};

std::vector<Registered> Walk() {
  std::vector<Registered> out;
  KtAOVIterator* it = KiUniverseGetAOVIterator();
  while (!KiAOVIteratorFinished(it)) {
    const KtAOVEntry* e = KiAOVIteratorGetNext(it);
    // The name is copied into a string, so the list no longer depends on the iterator or the
    // registry.
    out.push_back({e->name.c_str(), e->type, e->blend_mode});
  }
  EXPECT_EQ(KiAOVIteratorGetNext(it), nullptr);
  KiAOVIteratorDestroy(it);
  return out;
}

using AOVRegistryTest = LoggedTest;

TEST_F(AOVRegistryTest, ANameKeepsItsFirstTypeAndOnlyColoursBlend) {
  EXPECT_TRUE(Walk().empty());  // nothing until a render registers the built-ins
  EXPECT_TRUE(KiAOVRegister("diffuse", KI_TYPE_RGB, KI_AOV_BLEND_OPACITY));
  // Registering again with the same type succeeds, but the first blend mode stays: the walk below
  // still finds KI_AOV_BLEND_OPACITY.
  EXPECT_TRUE(KiAOVRegister("diffuse", KI_TYPE_RGB, KI_AOV_BLEND_NONE));
  EXPECT_FALSE(KiAOVRegister("diffuse", KI_TYPE_FLOAT, KI_AOV_BLEND_NONE));
  EXPECT_EQ(Warnings("[aov] AOV diffuse was already registered with a different type (RGB instead of FLOAT)"),
            1);
  // A vector that asks for opacity blending is still registered; it only loses the blend mode,
  // with a warning.
  EXPECT_TRUE(KiAOVRegister("dir", KI_TYPE_VECTOR, KI_AOV_BLEND_OPACITY));
  EXPECT_EQ(
      Warnings("[aov] AOV dir: KI_AOV_BLEND_OPACITY only supported for FLOAT, RGB or RGBA types (AOV type "
               "is VECTOR)"),
      1);
  const std::vector<Registered> all = Walk();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "diffuse");
  EXPECT_EQ(all[0].type, KI_TYPE_RGB);
  EXPECT_EQ(all[0].blend, uint32_t(KI_AOV_BLEND_OPACITY));
  EXPECT_EQ(all[1].name, "dir");
  EXPECT_EQ(all[1].blend, uint32_t(KI_AOV_BLEND_NONE));
}

TEST_F(AOVRegistryTest, EveryRenderStartsFromTheBuiltInsInTheirOrder) {
  // This name is absent from kExpected: the render drops earlier registrations and starts again
  // with the 19 built-ins, so only a name registered later, such as "after", follows them.
  KiAOVRegister("before", KI_TYPE_FLOAT, KI_AOV_BLEND_NONE);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_TRUE(KiAOVRegister("after", KI_TYPE_RGB, KI_AOV_BLEND_NONE));
  const Registered kExpected[] = {
      {"RGBA", KI_TYPE_RGBA, 0},
      {"A", KI_TYPE_FLOAT, 0},
      {"Z", KI_TYPE_FLOAT, 0},
      {"ZBack", KI_TYPE_FLOAT, 0},
      {"opacity", KI_TYPE_RGB, 0},
      {"volume", KI_TYPE_RGBA, 1},
      {"volume_direct", KI_TYPE_RGBA, 1},
      {"volume_indirect", KI_TYPE_RGBA, 1},
      {"volume_opacity", KI_TYPE_RGB, 1},
      {"ID", KI_TYPE_INT, 0},
      {"shader", KI_TYPE_NODE, 0},
      {"object", KI_TYPE_NODE, 0},
      {"P", KI_TYPE_POINT, 0},
      {"Pref", KI_TYPE_POINT, 0},
      {"N", KI_TYPE_VECTOR, 0},
      {"motionvector", KI_TYPE_POINT2, 0},
      {"cputime", KI_TYPE_FLOAT, 0},
      {"raycount", KI_TYPE_FLOAT, 0},
      {"AA_offset", KI_TYPE_POINT2, 0},
      {"after", KI_TYPE_RGB, 0},
  };
  const std::vector<Registered> all = Walk();
  // Stops here when the lengths differ, since the loop below indexes kExpected by the size of the
  // walk.
  ASSERT_EQ(all.size(), std::size(kExpected));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, kExpected[i].name) << i;
    EXPECT_EQ(all[i].type, kExpected[i].type) << kExpected[i].name;
    EXPECT_EQ(all[i].blend, kExpected[i].blend) << kExpected[i].name;
  }
  // A render's built-ins keep their types against a plug-in's other wish.
  EXPECT_FALSE(KiAOVRegister("Z", KI_TYPE_RGB, KI_AOV_BLEND_NONE));
}

TEST(AOVRegistryOutsideASession, RefusesEverything) {
  EXPECT_FALSE(KiAOVRegister("diffuse", KI_TYPE_RGB, KI_AOV_BLEND_NONE));
  EXPECT_EQ(KiUniverseGetAOVIterator(), nullptr);
  EXPECT_FALSE(KiAOVEnabled("RGBA", KI_TYPE_RGBA));
}

}  // namespace
}  // namespace kivrel::testing
