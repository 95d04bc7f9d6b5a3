// The list of light samples of a shading point, as a shader sees it: which lights take part,
// how many records each leaves, when the list is reused, and the shadow matte. A probe shader
// on the white floor reports what it finds as its colour.
#include <gtest/gtest.h>

#include <string>

#include "lights/lit_scene_fixture.h"
#include "trace/hit_data.h"
#include "trace/test_lights.h"

namespace kivrel::testing {
namespace {

enum ProbeMode { kCount, kReuse, kDepths, kMatte };

// (records, sum of weights, 1 when the walk ends on no light)
KtRGB CountRecords(KtShaderGlobals* sg) {
  KiLightsPrepare(sg);
  KtRGB out = {0, 0, 0};
  while (KiLightsGetSample(sg)) {
    out.r += 1;
    out.g += sg->light_sample_weight;
  }
  out.b = sg->light == nullptr ? 1 : 0;
  return out;
}

// (the same list again, a new list after a reset, 0)
KtRGB Reuse(KtShaderGlobals* sg) {
  KiLightsPrepare(sg);
  const LightSample* first = sg->hit_data->light_loop.records;
  KiLightsPrepare(sg);
  const LightSample* again = sg->hit_data->light_loop.records;
  KiLightsResetCache(sg);
  KiLightsPrepare(sg);
  const LightSample* fresh = sg->hit_data->light_loop.records;
  return {first && again == first ? 1.0f : 0.0f, fresh && fresh != first ? 1.0f : 0.0f, 0};
}

// Records at the camera hit, after a diffuse bounce and after a glossy one.
float CountAt(KtShaderGlobals* sg, uint8_t diffuse, uint8_t glossy) {
  const uint8_t d = sg->diffuse_depth, g = sg->glossy_depth;
  sg->diffuse_depth = diffuse;
  sg->glossy_depth = glossy;
  KiLightsResetCache(sg);
  const float n = CountRecords(sg).r;
  sg->diffuse_depth = d;
  sg->glossy_depth = g;
  return n;
}

void ProbeParams(KtList* params, KtMetaDataStore*) { KiNodeParamInt(params, -1, "mode", kCount); }
void ProbeEvaluate(KtNode* node, KtShaderGlobals* sg) {
  switch (KiShaderEvalParamFuncInt(sg, node, 0)) {
    case kCount:
      sg->out.RGB = CountRecords(sg);
      break;
    case kReuse:
      sg->out.RGB = Reuse(sg);
      break;
    case kDepths:
      sg->out.RGB = {CountAt(sg, 0, 0), CountAt(sg, 1, 0), CountAt(sg, 0, 1)};
      break;
    case kMatte:
      sg->out.RGB = KiLightsGetShadowMatte(sg);
      break;
  }
}
const KtCommonMethods kProbeCommon = {ProbeParams, nullptr, nullptr, nullptr};
const KtShaderMethods kProbeShader = {ProbeEvaluate};
const KtNodeMethods kProbeMethods = {&kProbeCommon, &kProbeShader};

class LightListTest : public LitScene {
 protected:
  // The probe's report on the floor, in a fresh session, with the extra text.
  KtRGB Probe(ProbeMode mode, const std::string& extra) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    InstallTestLights();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_probe", nullptr, &kProbeMethods, nullptr);
    std::string scene = kWhiteFloor;
    const std::string lambert = "lambert { name white Kd 1 }";
    scene.replace(scene.find(lambert), lambert.size(),
                  "test_probe { name white mode " + std::to_string(mode) + " }");
    return MeanColor(scene, extra);
  }
};

void ExpectRGB(const KtRGB& c, const KtRGB& e, const std::string& what) {
  EXPECT_NEAR(c.r, e.r, 1e-5f) << what;
  EXPECT_NEAR(c.g, e.g, 1e-5f) << what;
  EXPECT_NEAR(c.b, e.b, 1e-5f) << what;
}

TEST_F(LightListTest, EachLightLeavesItsSamplesOrNone) {
  const std::string point = "test_point { position 0 0 2 ";
  const std::string square = "test_square { failing on ";
  const struct {
    std::string extra;
    KtRGB expected;  // records, their summed weights, walk ended on no light
  } kCases[] = {
      {"", {0, 0, 1}},
      {point + "}", {1, 1, 1}},
      {"options { ignore_lights on }\n" + point + "}", {0, 0, 1}},
      {point + "samples 4 }", {1, 1, 1}},
      {point + "samples 0 }", {0, 0, 1}},
      {point + "}\n" + point + "}", {2, 2, 1}},
      // Failed samples of an area light stay in the list, black and of weight 0.
      {square + "samples 3 }", {9, 0, 1}},
      {square + "samples 3 }\n" + point + "}", {10, 1, 1}},
      // A sample of a delta light too dark to matter is dropped; one just above 0.0001 is kept.
      {point + "color 1 0 0 intensity 0.0002 cast_shadows off }", {0, 0, 1}},
      {point + "color 1 0 0 intensity 0.00041 cast_shadows off }", {1, 1, 1}},
  };
  for (const auto& c : kCases) ExpectRGB(Probe(kCount, c.extra), c.expected, c.extra);
}

TEST_F(LightListTest, TheListIsDrawnOncePerPointUntilReset) {
  ExpectRGB(Probe(kReuse, "test_point { position 0 0 2 }"), {1, 1, 0}, "reuse");
}

TEST_F(LightListTest, BouncesAndDirectLightingLimitTheLights) {
  ExpectRGB(Probe(kDepths, "test_point { position 0 0 2 }"), {1, 1, 1}, "default");
  ExpectRGB(Probe(kDepths, "test_point { position 0 0 2 max_bounces 0 }"), {1, 0, 0}, "max_bounces 0");
  ExpectRGB(Probe(kDepths, "options { ignore_direct_lighting on }\ntest_point { position 0 0 2 }"), {0, 1, 0},
            "ignore_direct_lighting");
}

// The matte is the largest mean occlusion over the lights, clamped to 1.
TEST_F(LightListTest, ShadowMatteIsTheMostBlockedLight) {
  const std::string blocker = "sphere { center 0 0 1 radius 0.2 }\n";
  const std::string open = "test_point { position 5 0 2 }\n";
  ExpectRGB(Probe(kMatte, open), {0, 0, 0}, "open");
  ExpectRGB(Probe(kMatte, blocker + open + "test_point { position 0 0 2 }"), {1, 1, 1}, "blocked");
  ExpectRGB(Probe(kMatte, blocker + open + "test_point { position 0 0 2 shadow_density 0.5 }"),
            {0.5f, 0.5f, 0.5f}, "half");
}

}  // namespace
}  // namespace kivrel::testing
