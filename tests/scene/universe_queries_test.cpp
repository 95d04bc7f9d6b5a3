// Walks over the universe's node lists and the node-type table, the camera query and the
// cache flush around a render.
#include "scene/universe_queries.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/runtime.h"
#include "core/strings.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

void NoParameters(KtList*, KtMetaDataStore*) {}
// Light types keep their common values in a structure.
void LightParameters(KtList*, KtMetaDataStore* mds) {
  KtParamValue size;
  size.INT = 512;
  MetaDataStoreSet(mds, KtString(), ks::_struct_size, KI_TYPE_INT, &size);
}
void Nothing(KtNode*, void*) {}
void Finish(KtNode*) {}
const KtCommonMethods kPlain = {NoParameters, Nothing, Nothing, Finish};
const KtCommonMethods kLight = {LightParameters, Nothing, Nothing, Finish};
const KtNodeMethods kPlainMethods = {&kPlain, nullptr};
const KtNodeMethods kLightMethods = {&kLight, nullptr};

// Returns the index of a named type, installing it first if it is not there yet. SetUp calls this
// for every test, so it must cope with a type that is already installed.
uint32_t EntryIndex(const char* name, int type) {
  if (FindNodeEntryIndex(KtString(name)) == kNoNodeEntry)
    KiNodeEntryInstall(type, KI_TYPE_NONE, name, nullptr,
                       type == KI_NODE_LIGHT ? &kLightMethods : &kPlainMethods, nullptr);
  return FindNodeEntryIndex(KtString(name));
}

// A universe of hand-made nodes: lights, a camera and a shader, with a free slot between them.
class UniverseWalkTest : public testing::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    light_a.entry_index = light_b.entry_index = EntryIndex("walk_light", KI_NODE_LIGHT);
    camera.entry_index = EntryIndex("walk_camera", KI_NODE_CAMERA);
    shader.entry_index = EntryIndex("walk_shader", KI_NODE_SHADER);
    ASSERT_NE(light_a.entry_index, kNoNodeEntry);
    // The expected lists below follow this order, and the null stands for a free slot that a walk
    // must step over.
    universe.nodes = {&light_a, &camera, nullptr, &shader, &light_b};
    // Lights are listed a second time here, and the test must keep both lists in step by hand.
    universe.lights = {&light_a, &light_b};
  }

  // Takes the iterator by value, so the caller's copy does not advance and can be used again. It
  // also checks that reading past the end gives null.
  std::vector<KtNode*> Walk(KtNodeIterator it) {
    std::vector<KtNode*> seen;
    while (!KiNodeIteratorFinished(&it)) seen.push_back(KiNodeIteratorGetNext(&it));
    EXPECT_EQ(KiNodeIteratorGetNext(&it), nullptr);
    return seen;
  }

  // Declared before the universe, which holds their addresses, so they are destroyed after it.
  KtNode light_a{}, light_b{}, camera{}, shader{};
  Universe universe;
};

// A node is selected when its kind is among the bits of the mask, and a mask of 0 selects nothing.
// Lights combined with another kind come in the order of the node list.
TEST_F(UniverseWalkTest, SelectsKindsByMaskAndWalksTheLightListForLights) {
  using Nodes = std::vector<KtNode*>;
  const struct {
    uint32_t mask;
    Nodes expected;
  } kCases[] = {
      {KI_NODE_LIGHT, {&light_a, &light_b}},
      {KI_NODE_ALL, {&light_a, &camera, &shader, &light_b}},
      {KI_NODE_CAMERA | KI_NODE_SHADER, {&camera, &shader}},
      {KI_NODE_LIGHT | KI_NODE_SHADER, {&light_a, &shader, &light_b}},
      {KI_NODE_FILTER, {}},
      {0, {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(Walk(MakeNodeIterator(&universe, c.mask)), c.expected) << c.mask;
  // Lights reach the walk through the light list alone: one missing from it is not seen.
  universe.lights.pop_back();
  EXPECT_EQ(Walk(MakeNodeIterator(&universe, KI_NODE_LIGHT)), Nodes{&light_a});
}

TEST_F(UniverseWalkTest, StartAndCountBoundTheWalk) {
  KtNodeIterator it = MakeNodeIterator(&universe, KI_NODE_ALL);
  it.start = it.position = 1;
  // Covers slots 1 to 3: the camera, the free slot and the shader. The free slot uses up one of
  // the three but is not returned, and light_b in slot 4 stays outside.
  it.count = 3;
  EXPECT_EQ(Walk(it), (std::vector<KtNode*>{&camera, &shader}));
  it.position = 4;
  // A count beyond the end is cut at the list's size, so only slot 4 is left to visit.
  it.count = 100;
  EXPECT_EQ(Walk(it), std::vector<KtNode*>{&light_b});
}

TEST_F(UniverseWalkTest, TheCameraIsTheOptionsCameraWhenItIsOne) {
  // The options pointer is global, so it is saved here and put back at the end.
  OptionsData* saved = g_options;
  OptionsData options{};
  g_options = &options;
  EXPECT_EQ(KiUniverseGetCamera(), nullptr);
  options.camera = &camera;
  EXPECT_EQ(KiUniverseGetCamera(), &camera);
  // A node of another kind in the camera field counts as no camera.
  options.camera = &shader;
  EXPECT_EQ(KiUniverseGetCamera(), nullptr);
  g_options = nullptr;
  EXPECT_EQ(KiUniverseGetCamera(), nullptr);
  g_options = saved;
}

// The type table may hold types from elsewhere, so the test checks the kind of every entry and
// looks for its own two instead of expecting an exact list.
TEST_F(UniverseWalkTest, NodeTypesByMask) {
  EntryIndex("walk_filter", KI_NODE_FILTER);
  KtNodeEntryIterator* it = KiUniverseGetNodeEntryIterator(KI_NODE_FILTER | KI_NODE_CAMERA);
  std::vector<const KtNodeEntry*> seen;
  while (!KiNodeEntryIteratorFinished(it)) seen.push_back(KiNodeEntryIteratorGetNext(it));
  EXPECT_EQ(KiNodeEntryIteratorGetNext(it), nullptr);
  // The iterator is destroyed by the caller; the entries already collected are used after that.
  KiNodeEntryIteratorDestroy(it);
  ASSERT_FALSE(seen.empty());
  bool found_camera = false, found_filter = false;
  for (const KtNodeEntry* e : seen) {
    EXPECT_TRUE(e->type == KI_NODE_FILTER || e->type == KI_NODE_CAMERA) << e->name.c_str();
    found_camera |= e->name == KtString("walk_camera");
    found_filter |= e->name == KtString("walk_filter");
  }
  EXPECT_TRUE(found_camera && found_filter);
}

// A null iterator counts as finished, so a loop over one ends at once.
TEST_F(UniverseWalkTest, NullIteratorsAreFinished) {
  EXPECT_TRUE(KiNodeIteratorFinished(nullptr));
  EXPECT_EQ(KiNodeIteratorGetNext(nullptr), nullptr);
  KiNodeIteratorDestroy(nullptr);
  EXPECT_TRUE(KiNodeEntryIteratorFinished(nullptr));
  EXPECT_EQ(KiNodeEntryIteratorGetNext(nullptr), nullptr);
  KiNodeEntryIteratorDestroy(nullptr);
  EXPECT_TRUE(KiAOVIteratorFinished(nullptr));
  EXPECT_EQ(KiAOVIteratorGetNext(nullptr), nullptr);
  KiAOVIteratorDestroy(nullptr);
}

// A flush asked for during a render is refused. A texture flush is also remembered and carried out
// later, whereas other caches are not.
TEST_F(UniverseWalkTest, ATextureFlushDuringARenderWaitsForItsEnd) {
  EXPECT_TRUE(KiUniverseCacheFlush(KI_CACHE_ALL));
  EXPECT_FALSE(TextureFlushPending());

  // A nonzero state makes the render look as if it were running.
  TheRuntime().render->state.store(1);
  EXPECT_FALSE(KiUniverseCacheFlush(KI_CACHE_HAIR_DIFFUSE));
  EXPECT_FALSE(TextureFlushPending());
  EXPECT_FALSE(KiUniverseCacheFlush(KI_CACHE_TEXTURE));
  EXPECT_TRUE(TextureFlushPending());
  FlushPendingTextures();
  EXPECT_TRUE(TextureFlushPending()) << "flushed while the render still ran";

  TheRuntime().render->state.store(0);
  // With the state back at 0 the remembered flush is carried out, which clears the pending mark.
  FlushPendingTextures();
  EXPECT_FALSE(TextureFlushPending());
}

// Uses no fixture, so no session is started. The iterator getters return null, which the iterator
// calls accept, and the scene bounds are zero.
TEST(UniverseQueries, WithoutASessionGiveNothing) {
  EXPECT_FALSE(KiUniverseIsActive());
  EXPECT_EQ(KiUniverseGetOptions(), nullptr);
  EXPECT_EQ(KiUniverseGetNodeIterator(KI_NODE_ALL), nullptr);
  EXPECT_EQ(KiUniverseGetNodeEntryIterator(KI_NODE_ALL), nullptr);
  EXPECT_EQ(KiUniverseGetAOVIterator(), nullptr);
  const KtBBox box = KiUniverseGetSceneBounds();
  EXPECT_EQ(box.min.x, 0);
  EXPECT_EQ(box.max.z, 0);
}

}  // namespace
}  // namespace kivrel
