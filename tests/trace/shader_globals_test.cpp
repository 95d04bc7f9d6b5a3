/*
 * Checks how shading contexts are made and changed: the state of a new one, trace sets, volume
 * coefficients, set-up from a ray, and scratch memory. Contexts come from KiShaderGlobals or are
 * filled in by ShaderGlobalsFromRay, which also attaches hit data when the ray's thread has a
 * record with pools. The thread id in a context or ray selects that record in the current render
 * context, and the fixture prepares only record 0.
 */
#include <cstring>

#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

class ShaderGlobalsTest : public ShadingTest {};

TEST_F(ShaderGlobalsTest, AFreshContextIsTheReset) {
  KtShaderGlobals* sg = KiShaderGlobals();
  ASSERT_NE(sg, nullptr);
  KtShaderGlobals expected;
  // The comparison below covers every byte, padding included, so the expected value starts from
  // zeroed memory before the nonzero fields are set.
  std::memset(static_cast<void*>(&expected), 0, sizeof expected);
  KiM4Identity(expected.object_to_world);
  KiM4Identity(expected.world_to_object);
  expected.hemisphere_lighting = 1;
  expected.out_opacity = {1, 1, 1};
  EXPECT_EQ(std::memcmp(static_cast<const void*>(sg), static_cast<const void*>(&expected), sizeof expected),
            0);
  KiShaderGlobalsDestroy(sg);
  KiShaderGlobalsDestroy(nullptr);
}

TEST_F(ShaderGlobalsTest, TraceSetsKeepTheModeWhenUnset) {
  KtShaderGlobals* sg = Context();
  KiShaderGlobalsSetTraceSet(sg, nullptr, true);
  EXPECT_EQ(sg->trace_set, KtString());
  EXPECT_EQ(sg->inclusive, 1);
  KiShaderGlobalsSetTraceSet(sg, "glass", false);
  EXPECT_EQ(sg->trace_set, KtString("glass"));
  EXPECT_EQ(sg->inclusive, 0);
  KiShaderGlobalsSetTraceSet(sg, "glass", true);
  // Unsetting empties the name, while inclusive stays at the 1 set just before.
  KiShaderGlobalsUnsetTraceSet(sg);
  EXPECT_EQ(sg->trace_set, KtString());
  EXPECT_EQ(sg->inclusive, 1);
}

// An attenuation given directly survives a scattering call as long as no absorption was set: red
// stays at 9. Once there is an absorption, attenuation is the sum of the two, 1 + 0.1 = 1.1 in red
// and 3 + 0.3 = 3.3 in blue, in either order of calls.
TEST_F(ShaderGlobalsTest, AttenuationFollowsScatteringOnceAnAbsorptionIsSet) {
  const KtRGB scatter = {0.1f, 0.2f, 0.3f}, absorb = {1, 2, 3}, given = {9, 9, 9};
  for (bool absorption_first : {false, true}) {
    KtShaderGlobals* sg = Context();
    KiShaderGlobalsSetVolumeAttenuation(sg, given);
    if (absorption_first) KiShaderGlobalsSetVolumeAbsorption(sg, absorb);
    KiShaderGlobalsSetVolumeScattering(sg, scatter, 0.4f);
    const HitData* hd = sg->hit_data;
    EXPECT_FLOAT_EQ(hd->volume_attenuation.r, absorption_first ? 1.1f : 9) << absorption_first;
    KiShaderGlobalsSetVolumeAbsorption(sg, absorb);
    EXPECT_FLOAT_EQ(hd->volume_attenuation.r, 1.1f);
    EXPECT_FLOAT_EQ(hd->volume_attenuation.b, 3.3f);
    EXPECT_FLOAT_EQ(hd->volume_anisotropy, 0.4f);
    EXPECT_EQ(hd->volume_set, 1);
    KiShaderGlobalsDestroy(sg);
    sg_ = nullptr;
  }
  KtShaderGlobals* bare = KiShaderGlobals();  // no hit data: refused, not a crash
  KiShaderGlobalsSetVolumeEmission(bare, given);
  KiShaderGlobalsDestroy(bare);
}

// Runs the four combinations of ignored lights and a parent context. Throughput, wavelength and
// split count come from the parent's hit data; without a parent they start at 1, 0 and 0.
TEST_F(ShaderGlobalsTest, RayContextsTakeTheRayAndTheSceneLights) {
  KtNode* light = KiNode("flat");  // any node stands for a light in the list
  TheUniverse()->lights.push_back(light);
  KtShaderGlobals parent_sg{};
  HitData parent_hd{};
  parent_hd.volume_throughput = {0.5f, 0.5f, 0.5f};
  parent_hd.wavelength = 550;
  parent_hd.split_count = 4;
  parent_sg.hit_data = &parent_hd;
  KtRay ray{};
  ray.type = KI_RAY_DIFFUSE;
  ray.x = 3, ray.y = 4;
  ray.dir = {0, 0, 2};
  ray.maxdist = 100;
  ray.dDdx = {1, 0, 0};
  for (bool ignore : {false, true}) {
    for (const KtShaderGlobals* parent :
         {static_cast<const KtShaderGlobals*>(nullptr), const_cast<const KtShaderGlobals*>(&parent_sg)}) {
      g_options->ignore_lights = ignore;
      ray.psg = parent;
      // Left uninitialised on purpose of the check: the values tested below must all be written by
      // ShaderGlobalsFromRay.
      KtShaderGlobals sg;
      ShaderGlobalsFromRay(&sg, &ray);
      EXPECT_EQ(sg.context_kind, KI_CTX_RAY);
      EXPECT_EQ(sg.pixel_x, 3u);
      EXPECT_FLOAT_EQ(sg.ray_dir.z, 2);  // as given
      EXPECT_EQ(sg.ray_length, 100);
      EXPECT_FLOAT_EQ(sg.ddir_dx.x, 1);
      EXPECT_EQ(sg.light_count, ignore ? 0 : 1);
      EXPECT_EQ(sg.lights != nullptr, !ignore);
      ASSERT_NE(sg.hit_data, nullptr);
      EXPECT_FLOAT_EQ(sg.hit_data->volume_throughput.r, parent ? 0.5f : 1);
      EXPECT_FLOAT_EQ(sg.hit_data->wavelength, parent ? 550 : 0);
      EXPECT_EQ(sg.hit_data->split_count, parent ? 4 : 0);
    }
  }
  // An empty light list gives the same null pointer and zero count as ignoring the lights does.
  TheUniverse()->lights.clear();
  g_options->ignore_lights = false;
  KtShaderGlobals sg;
  ShaderGlobalsFromRay(&sg, &ray);
  EXPECT_EQ(sg.lights, nullptr);
  EXPECT_EQ(sg.light_count, 0);
}

TEST_F(ShaderGlobalsTest, ScratchMemoryComesFromTheContextsThread) {
  KtShaderGlobals* sg = Context();
  void* a = KiShaderGlobalsQuickAlloc(sg, 3);
  void* b = KiShaderGlobalsQuickAlloc(sg, 8);
  ASSERT_NE(a, nullptr);
  // Both blocks come from the same pool one after the other, so their distance shows the rounding.
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 8);  // 3 bytes round up to 8
  sg->tid = 200;  // past the records: nothing, rather than memory of no thread
  EXPECT_EQ(KiShaderGlobalsQuickAlloc(sg, 8), nullptr);
  sg->tid = 1;  // a record without pools, as before the first render
  EXPECT_EQ(KiShaderGlobalsQuickAlloc(sg, 8), nullptr);
  // The same record without pools also leaves a context made from a ray with no hit data, so
  // callers have to check the pointer.
  KtShaderGlobals fresh;
  KtRay ray{};
  ray.tid = 1;
  ShaderGlobalsFromRay(&fresh, &ray);
  EXPECT_EQ(fresh.hit_data, nullptr);
}

}  // namespace
}  // namespace kivrel::testing
