// The common light update: the derived fields and flags, the options that change them, the log
// line, the checks of time_samples and of array parameters, key collapse, placement under an
// enclosing shape, copies of lights and plug-in light types.
#include "lights/light_common.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "lights/light_fixture.h"
#include "scene/node.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

class LightCommonTest : public LightTest {
 protected:
  // Counts the captured info lines for a text, so the tests can demand exactly one and catch a
  // repeated line as well as a missing one.
  static int Infos(const std::string& text) { return Logged(KI_SEVERITY_INFO, text); }
};

// Hosts and plug-ins read the declared value-block sizes; the light head is the same for all.
TEST_F(LightCommonTest, EveryTypeDeclaresItsBlockAndTheHead) {
  // Each size includes the 168 bytes of the head, so point_light has 192 - 168 = 24 bytes of its
  // own. A head of another size shifts the whole column, along with the 168 that PluginParameters
  // declares.
  const struct {
    const char* type;
    int size;
  } kTypes[] = {{"point_light", 192},    {"spot_light", 416},    {"distant_light", 232},
                {"quad_light", 384},     {"skydome_light", 376}, {"disk_light", 272},
                {"cylinder_light", 232}, {"mesh_light", 216},    {"photometric_light", 216}};
  for (const auto& t : kTypes) {
    const KtNodeEntry* entry = KiNodeEntryLookUp(t.type);
    ASSERT_NE(entry, nullptr) << t.type;
    int size = 0, base = 0;
    EXPECT_TRUE(KiMetaDataGetInt(entry, nullptr, "_struct_size", &size)) << t.type;
    EXPECT_TRUE(KiMetaDataGetInt(entry, nullptr, "_base_struct_size", &base)) << t.type;
    EXPECT_EQ(size, t.size) << t.type;
    EXPECT_EQ(base, 168) << t.type;
  }
}

TEST_F(LightCommonTest, DerivedFieldsFollowTheParameters) {
  // Flags of a point light that is on and otherwise at its defaults. The comparison below takes
  // the whole byte, so an extra bit fails as well as a missing one. A light that is off, by its
  // colour or by samples 0, loses LIGHT_ENABLED and LIGHT_VOLUMES but keeps the other two.
  constexpr uint8_t kOn = LIGHT_ENABLED | LIGHT_VOLUMES | LIGHT_CASTS_SHADOWS | LIGHT_DIFFUSE_NO_MIS;
  const struct {
    const char* params;
    // Intensity times two to the power of the exposure: 3 * 2^1 = 6 and 3 * 2^-1 = 1.5. The sign
    // survives, so intensity -10 stays -10.
    float scaled_intensity;
    // Without a radius, samples 3 still gives 1. The count does not tell whether the light is on:
    // samples 0 gives 1 on a disabled light, and samples 256 with a radius gives 0 on an enabled
    // one.
    int sample_count;
    uint8_t flags;
    // Strength times 1000 under the default options: a scaled intensity of 6 reaches 6000, and
    // blue 0.0001 reaches 0.1. A radius takes its square off, 1000 - 0.5 * 0.5, and a light
    // without decay gets 1e30 for no limit.
    float reach_squared;  // of the common update; the point light keeps it without a radius
  } kCases[] = {
      {"intensity 3 exposure 1", 6, 1, kOn, 6000},
      {"intensity 3 exposure -1", 1.5f, 1, kOn, 1500},
      {"color 0 0 0.00005", 1, 1, LIGHT_CASTS_SHADOWS | LIGHT_DIFFUSE_NO_MIS, 0.05f},
      {"color 0 0 0.0001", 1, 1, kOn, 0.1f},
      {"samples 0", 1, 1, LIGHT_CASTS_SHADOWS | LIGHT_DIFFUSE_NO_MIS, 1000},
      {"samples 3", 1, 1, kOn, 1000},
      {"samples 256 radius 0.5", 1, 0, kOn | LIGHT_AREA_SAMPLED, 1000 - 0.25f},
      {"decay_type constant", 1, 1, kOn | LIGHT_NO_DECAY, 1e30f},
      // A negative light reaches as far as its positive twin.
      {"intensity -10", -10, 1, kOn, 10000},
      {"cast_shadows off", 1, 1, kOn & ~LIGHT_CASTS_SHADOWS, 1000},
      {"shadow_color 0.5 0 0", 1, 1, kOn | LIGHT_SHADOW_COLOR, 1000},
      {"volume 0", 1, 1, kOn & ~LIGHT_VOLUMES, 1000},
  };
  int n = 0;
  for (const auto& c : kCases) {
    // The lights of earlier rows stay in the scene, so each row needs its own name for the lookup
    // in Light to find the right node.
    const std::string name = "l" + std::to_string(n++);
    const KtNode* l = Light("point_light { name " + name + " " + c.params + " }", name.c_str());
    ASSERT_NE(l, nullptr) << c.params;
    EXPECT_FLOAT_EQ(Head(l)->scaled_intensity, c.scaled_intensity) << c.params;
    EXPECT_EQ(Head(l)->sample_count, c.sample_count) << c.params;
    EXPECT_EQ(Head(l)->light_flags, c.flags) << c.params;
    EXPECT_FLOAT_EQ(Head(l)->reach_squared, c.reach_squared) << c.params;
  }
}

TEST_F(LightCommonTest, OptionsReachIntoTheFlagsAndColours) {
  KtNode* options = KiUniverseGetOptions();
  // The options have to be set before the light is loaded, because Light also runs the update that
  // reads them.
  KiNodeSetBool(options, "ignore_shadows", true);
  KiNodeSetFlt(options, "low_light_threshold", 0);
  KiNodeSetFlt(options, "light_gamma", 2.2f);
  const KtNode* l = Light("point_light { name l color 0.5 1 2 }");
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(Head(l)->light_flags & LIGHT_CASTS_SHADOWS);
  // With no threshold to fall below, the reach is unlimited and takes the same 1e30 as a light
  // without decay.
  EXPECT_EQ(Head(l)->reach_squared, 1e30f);
  // Gamma is a power on each channel: 0.5 becomes about 0.218 and 2 about 4.59, so a channel above
  // 1 grows and is not clamped.
  EXPECT_NEAR(Head(l)->linear_color.r, std::pow(0.5f, 2.2f), 1e-4);
  EXPECT_NEAR(Head(l)->linear_color.b, std::pow(2.0f, 2.2f), 1e-3);
  EXPECT_EQ(Infos("l: point_light using 1 sample (shadows off), 2 volume samples (shadows off)"), 1);
  KiNodeSetBool(options, "ignore_lights", true);
  // The first light was updated before ignore_lights was set, so a second one is loaded to meet
  // the option.
  const KtNode* off = Light("point_light { name off }", "off");
  EXPECT_FALSE(Head(off)->light_flags & LIGHT_ENABLED);
  EXPECT_EQ(Infos("off: disabled point_light"), 1);
}

TEST_F(LightCommonTest, LogLineNamesSamplesAndShadows) {
  // The surface and volume parts carry their own "(shadows off)" note, and a count of one drops
  // the plural. The row with samples 3 sets a radius, since without one the count would be 1.
  const struct {
    const char* params;
    const char* line;
  } kCases[] = {
      {"", "a: point_light using 1 sample, 2 volume samples"},
      {"radius 1 samples 3 volume_samples 1", "a: point_light using 3 samples, 1 volume sample"},
      {"cast_volumetric_shadows off", "a: point_light using 1 sample, 2 volume samples (shadows off)"},
      {"affect_volumetrics off", "a: point_light using 1 sample, disabled for volumes"},
      {"cast_shadows off affect_volumetrics off",
       "a: point_light using 1 sample (shadows off), disabled for volumes"},
      {"intensity 0", "a: disabled point_light"},
  };
  for (const auto& c : kCases) {
    Forget();
    KtNode* l = Light(std::string("point_light { name a ") + c.params + " }", "a");
    ASSERT_NE(l, nullptr) << c.params;
    EXPECT_EQ(Infos(c.line), 1) << c.params;
    // The next row reuses the name, so this node must be gone before the lookup.
    KiNodeDestroy(l);
  }
}

TEST_F(LightCommonTest, BadTimeSamplesAreReset) {
  // The first list repeats the time 0.5 and the second holds a single time. Both are replaced by
  // the two times 0 and 1.
  for (const char* samples : {"3 1 FLOAT 0 0.5 0.5", "1 1 FLOAT 0.5"}) {
    Forget();
    KtNode* l = Light(std::string("point_light { name t time_samples ") + samples + " }", "t");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(Warnings("invalid time sample specification on: t - resetting to default"), 1) << samples;
    const KtArray* t = Head(l)->params.time_samples;
    ASSERT_EQ(t->nelements, 2u);
    EXPECT_EQ(static_cast<const float*>(t->data)[0], 0);
    EXPECT_EQ(static_cast<const float*>(t->data)[1], 1);
    KiNodeDestroy(l);
  }
}

TEST_F(LightCommonTest, IdenticalMatrixKeysCollapse) {
  const KtNode* l = Light(
      "point_light { name l matrix 1 2 MATRIX 1 0 0 0 0 1 0 0 0 0 1 0 0 0 5 1  1 0 0 0 0 1 0 0 0 0 1 0 0 0 5 "
      "1 }");
  ASSERT_NE(l, nullptr);
  // The light stands at z = 5 under both keys, so one key is enough and the point at z = 3 still
  // sees it at distance 2.
  EXPECT_EQ(Head(l)->params.matrix->nkeys, 1);
  EXPECT_FLOAT_EQ(PrepareAndSample(l, At({0, 0, 3})).distance, 2);
}

// A missing array is named, and the light gives no light instead of reading through null.
TEST_F(LightCommonTest, NullArraysAreReportedAndDarken) {
  for (const char* type : {"point_light", "spot_light"}) {
    Forget();
    // Built through the API and not from text, because the array parameter has to be set to null
    // itself.
    KtNode* l = KiNode(type);
    KiNodeSetStr(l, "name", "n");
    KiNodeSetArray(l, "position", nullptr);
    UpdateNode(l);
    EXPECT_EQ(Errors("n: \"position\" is not set"), 1) << type;
    EXPECT_FALSE(Head(l)->light_flags & LIGHT_ENABLED) << type;
    void* data = nullptr;
    EXPECT_FALSE(Methods(l)->prepare(l, At({0, 0, 0}), &data)) << type;
    KiNodeDestroy(l);
  }
}

TEST_F(LightCommonTest, CheckedReadsNameShortAndMistypedArrays) {
  KtNode* l = KiNode("point_light");
  KiNodeSetStr(l, "name", "c");
  // Two elements with one motion key. The array is never given to the node, so the test destroys
  // it at the end.
  KtArray* two = KiArray(2, 1, KI_TYPE_POINT, KtPoint{1, 2, 3}, KtPoint{4, 5, 6});
  KtPoint p;
  ASSERT_TRUE(LightArrayPoint(l, "vertices", two, 1, 7, &p));  // past the last key: the last
  EXPECT_EQ(p.x, 4);
  // Element 3 lies past the two that exist and is refused, whereas key 7 above was brought back to
  // the last key.
  EXPECT_FALSE(LightArrayPoint(l, "vertices", two, 3, 0, &p));
  EXPECT_EQ(Errors("c: \"vertices\" is too short"), 1);
  KtMatrix m;
  EXPECT_FALSE(LightArrayMatrix(l, "matrix", two, 0, &m));
  EXPECT_EQ(Errors("c: \"matrix\" does not hold matrices"), 1);
  // A missing array counts as one key, not zero.
  EXPECT_EQ(LightKeyCount(nullptr), 1u);
  KiArrayDestroy(two);
}

// A copy owns nothing of the original: it starts uninitialised with its derived fields
// cleared, makes its own world keys, and both go without freeing anything twice.
TEST_F(LightCommonTest, CopiedLightStartsAfresh) {
  // Two position keys, at distance 2 and 4 from the origin, let the samples below tell time 0 from
  // time 1.
  KtNode* l = Light("point_light { name l position 1 2 POINT 0 0 2 0 0 4 }");
  ASSERT_NE(l, nullptr);
  KtNode* copy = KiNodeClone(l);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(NodeStateOf(copy), uint8_t(NodeState::kCreated));
  EXPECT_EQ(copy->getLocalData(), nullptr);
  UpdateNode(copy);
  EXPECT_NE(copy->getLocalData(), l->getLocalData());
  EXPECT_EQ(Head(copy)->scaled_intensity, 1);
  EXPECT_FLOAT_EQ(PrepareAndSample(copy, At({0, 0, 0})).distance, 2);
  // The original goes first, so the next sample would read freed keys if the copy still shared
  // them.
  EXPECT_TRUE(KiNodeDestroy(l));
  EXPECT_NEAR(PrepareAndSample(copy, At({0, 0, 0}, {0, 0, 1}, 1)).distance, 4, 1e-5);
  EXPECT_TRUE(KiNodeDestroy(copy));
}

// A light made inside a shape's space stands where the shape's keys put it.
TEST_F(LightCommonTest, PlacedByTheKeysOfItsOwner) {
  ASSERT_TRUE(
      LoadText("sphere { name owner matrix 1 2 MATRIX 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1  1 0 0 0 0 1 0 0 0 0 1 "
               "0 4 0 0 1 }"));
  KtNode* owner = KiNodeLookUpByName("owner");
  ASSERT_NE(owner, nullptr);
  UpdateNode(owner);
  ASSERT_TRUE(LoadText("point_light { name l matrix 1 1 MATRIX 1 0 0 0 0 1 0 0 0 0 1 0 0 0 2 1 }"));
  KtNode* l = KiNodeLookUpByName("l");
  // The owner has to be set before the update, which combines its keys with the light's. One light
  // key at z = 2 and owner keys at x = 0 and x = 4 give two keys, (0, 0, 2) and (4, 0, 2).
  l->proc_owner = owner;
  UpdateNode(l);
  const KtArray* m = Head(l)->params.matrix;
  ASSERT_EQ(m->nkeys, 2);
  const auto* keys = static_cast<const KtMatrix*>(m->data);
  EXPECT_EQ(keys[0][3][0], 0);
  EXPECT_EQ(keys[0][3][2], 2);
  EXPECT_EQ(keys[1][3][0], 4);
  EXPECT_EQ(keys[1][3][2], 2);
  // A second update starts again from the light's own keys.
  l->state.store(uint8_t(NodeState::kInitialized));  // as render setup starts the next pass
  UpdateNode(l);
  // Were the placed keys used as input again, the owner's shift would be added twice and x would
  // be 8.
  EXPECT_EQ(static_cast<const KtMatrix*>(Head(l)->params.matrix->data)[1][3][0], 4);
  l->proc_owner = nullptr;
}

// A plug-in light type cannot call the common update itself; the update pass does, so its
// head is ready when its own update runs.
struct PluginLightValues {
  // The head comes first so that the common update can treat the start of the value block as a
  // LightData.
  LightData head;
  float power;
};
uint8_t g_seen_flags = 0;
void PluginParameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamFlt(params, offsetof(PluginLightValues, power), "power", 1);
  KiMetaDataSetInt(mds, nullptr, "_struct_size", int(sizeof(PluginLightValues)));
  KiMetaDataSetInt(mds, nullptr, "_base_struct_size", 168);
}
void PluginUpdate(KtNode*, void* values) {
  // Copies the flags as they are at this moment. Reading them after UpdateNode would not show
  // which of the two updates ran first.
  g_seen_flags = static_cast<PluginLightValues*>(values)->head.light_flags;
}
const KtCommonMethods kPluginCommon = {PluginParameters, nullptr, PluginUpdate, nullptr};
const KtLightMethods kPluginLight = {};
const KtNodeMethods kPluginMethods = {&kPluginCommon, &kPluginLight};

TEST_F(LightCommonTest, PluginLightsGetTheCommonUpdateFirst) {
  KiNodeEntryInstall(KI_NODE_LIGHT, KI_TYPE_NONE, "my_light", "my_light.so", &kPluginMethods, nullptr);
  KtNode* l = KiNode("my_light");
  ASSERT_NE(l, nullptr);
  KiNodeSetFlt(l, "intensity", 2);
  KiNodeSetInt(l, "samples", 4);
  g_seen_flags = 0;
  UpdateNode(l);
  // Unlike the point light's default flags, these include LIGHT_NO_DECAY and leave out
  // LIGHT_DIFFUSE_NO_MIS.
  EXPECT_EQ(g_seen_flags, LIGHT_ENABLED | LIGHT_VOLUMES | LIGHT_CASTS_SHADOWS | LIGHT_NO_DECAY);
  EXPECT_EQ(Head(l)->scaled_intensity, 2);
  // The requested 4 samples come down to 1, as for a point light without a radius.
  EXPECT_EQ(Head(l)->sample_count, 1);
}

}  // namespace
}  // namespace kivrel::testing
