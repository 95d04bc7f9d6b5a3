// The exported integrators under a white sky (a probe shader as the background, which counts
// the rays that reach it), at the origin of a surface that faces up, seen straight down.
#include <gtest/gtest.h>

#include <cmath>

#include "ki/bsdf.h"
#include "ki/light.h"
#include "math/vector.h"
#include "trace/hit_data.h"
#include "trace/integrator_scene.h"

namespace kivrel::testing {
namespace {

constexpr char kWhiteSky[] = R"(
options { background sky GI_diffuse_depth 1 GI_glossy_depth 1 GI_diffuse_samples 16 GI_glossy_samples 4 }
probe { name sky }
)";

constexpr KtVector kUp = {0, 0, 1};
constexpr KtVector kDown = {0, 0, -1};

class BrdfIntegratorTest : public IntegratorScene {
 protected:
  void SetUp() override {
    IntegratorScene::SetUp();
    Prepare(kWhiteSky);
  }
  KtShaderGlobals* Ground() { return At({0, 0, 0}, kUp, kDown); }
};

TEST_F(BrdfIntegratorTest, EachDiffuseModelGetsItsOwnResultAtOnePoint) {
  KtShaderGlobals* sg = Ground();
  EXPECT_NEAR(KiIndirectDiffuse(&kUp, sg).r, 1.0f, 1e-5f);
  // The integral of the Lommel-Seeliger law times the cosine, seen along the normal.
  const float lommel = (1 - std::log(2.0f)) / 2;
  EXPECT_NEAR(KiLommelSeeligerIntegrate(&kUp, sg).g, lommel, 0.01f * lommel);
  // Lambert shares the Lambertian key with the indirect-diffuse call: each serves the other.
  EXPECT_NEAR(KiOrenNayarIntegrate(&kUp, sg, 0).b, 1.0f, 1e-5f);
  const int runs = Probes().runs;
  EXPECT_NEAR(KiIndirectDiffuse(&kUp, sg).r, 1.0f, 1e-5f);
  EXPECT_EQ(Probes().runs, runs);
  EXPECT_NEAR(KiLommelSeeligerIntegrate(&kUp, sg).g, lommel, 0.01f * lommel);
  EXPECT_GT(Probes().runs, runs) << "the entry held Lambert's result";
}

TEST_F(BrdfIntegratorTest, TheCacheAnswersOnlyTheSamePointNormalsAndRoughness) {
  KtShaderGlobals* sg = Ground();
  const KtRGB first = KiOrenNayarIntegrate(&kUp, sg, 0.3f);
  int runs = Probes().runs;
  EXPECT_EQ(runs, 256);
  const KtRGB again = KiOrenNayarIntegrate(&kUp, sg, 0.3f);
  EXPECT_EQ(Probes().runs, runs);
  EXPECT_EQ(again.r, first.r);
  // -0 and +0 are different keys, as is a moved point.
  KiOrenNayarIntegrate(&kUp, sg, 0.0f);
  runs = Probes().runs;
  KiOrenNayarIntegrate(&kUp, sg, -0.0f);
  EXPECT_GT(Probes().runs, runs);
  runs = Probes().runs;
  sg->point.x = 1;
  KiOrenNayarIntegrate(&kUp, sg, -0.0f);
  EXPECT_GT(Probes().runs, runs);
  // Past the diffuse depth everything is black, the cached entry too.
  sg->diffuse_depth = 1;
  EXPECT_EQ(KiOrenNayarIntegrate(&kUp, sg, -0.0f).r, 0.0f);
  EXPECT_EQ(KiLommelSeeligerIntegrate(&kUp, sg).r, 0.0f);
  EXPECT_EQ(KiOrenNayarIntegrate(nullptr, sg, 0).r, 0.0f);
  EXPECT_EQ(KiLommelSeeligerIntegrate(&kUp, nullptr).r, 0.0f);
}

// Each glossy lobe under a white sky reflects at most what comes in, and samples rays.
TEST_F(BrdfIntegratorTest, TheGlossyExportsGatherTheSky) {
  const struct {
    const char* name;
    KtRGB (*integrate)(KtShaderGlobals* sg);
  } cases[] = {
      {"phong", [](KtShaderGlobals* sg) { return KiStretchedPhongIntegrate(&kUp, sg, 20); }},
      {"phong without normal",
       [](KtShaderGlobals* sg) { return KiStretchedPhongIntegrate(nullptr, sg, 20); }},
      {"cook-torrance",
       [](KtShaderGlobals* sg) { return KiCookTorranceIntegrate(&kUp, sg, nullptr, nullptr, 0.3f, 0.1f); }},
      {"ward",
       [](KtShaderGlobals* sg) { return KiWardIntegrate(nullptr, sg, nullptr, nullptr, 0.2f, 0.2f); }},
      {"ward-duer",
       [](KtShaderGlobals* sg) { return KiWardDuerIntegrate(&kUp, sg, nullptr, nullptr, 0.2f, 0.2f); }},
      {"ashikhmin-shirley",
       [](KtShaderGlobals* sg) { return KiAshikhminShirleyIntegrate(&kUp, sg, nullptr, nullptr, 10, 100); }},
  };
  for (const auto& c : cases) {
    Probes() = {};
    const KtRGB r = c.integrate(Ground());
    EXPECT_GT(r.r, 0.5f) << c.name;
    EXPECT_LE(r.r, 1.05f) << c.name;
    EXPECT_EQ(r.r, r.b) << c.name;
    EXPECT_EQ(Probes().runs, 16) << c.name;
    KtShaderGlobals* deep = Ground();
    deep->glossy_depth = 1;
    EXPECT_EQ(c.integrate(deep).g, 0.0f) << c.name;
  }
}

class CustomModelTest : public IntegratorScene {
 protected:
  void SetUp() override {
    IntegratorScene::SetUp();
    // A black ball beside the normal makes the estimate depend on every sampled direction.
    Prepare(std::string(kWhiteSky) +
            "probe { name soot color 0 0 0 }\n"
            "sphere { center 0.6 0 1 radius 0.5 shader 1 1 NODE soot }\n"
            "point_light { name lamp position 0 0 2 intensity 10 }\n");
  }
};

TEST_F(CustomModelTest, CallbacksAndTheRecordItselfIntegrateAlike) {
  KtShaderGlobals* sg = At({0, 0, 0}, kUp, {0.6f, 0, -0.8f});
  void* lobe = KiCookTorranceMISCreateData(sg, nullptr, nullptr, 0.3f, 0.3f);
  ASSERT_NE(lobe, nullptr);
  const KtRGB itself = KiBRDFIntegrate(sg, lobe, nullptr, nullptr, nullptr, 0);
  const KtRGB called = KiBRDFIntegrate(sg, lobe, KiCookTorranceMISSample, KiCookTorranceMISBRDF,
                                       KiCookTorranceMISPDF, KI_RAY_GLOSSY);
  EXPECT_GT(itself.r, 0.1f);
  EXPECT_LT(itself.r, 0.95f) << "the ball is in the lobe";
  EXPECT_NEAR(called.r, itself.r, 1e-5f);

  EXPECT_EQ(KiBRDFIntegrate(sg, lobe, KiCookTorranceMISSample, KiCookTorranceMISBRDF, KiCookTorranceMISPDF,
                            KI_RAY_REFRACTION)
                .r,
            0.0f);
  EXPECT_EQ(KiBRDFIntegrate(sg, nullptr, nullptr, nullptr, nullptr, KI_RAY_GLOSSY).r, 0.0f);
  EXPECT_EQ(KiBRDFIntegrate(sg, lobe, KiCookTorranceMISSample, nullptr, nullptr, KI_RAY_GLOSSY).r, 0.0f);
  EXPECT_EQ(KiBRDFIntegrate(nullptr, lobe, nullptr, nullptr, nullptr, 0).r, 0.0f);
}

TEST_F(CustomModelTest, ALightSampleLightsCallbacksAndTheRecordItselfAlike) {
  KtShaderGlobals* sg = At({0, 0, 0}, kUp, kDown);
  void* lambert = KiOrenNayarMISCreateData(sg, 0);
  ASSERT_NE(lambert, nullptr);
  KtNode* lamp = KiNodeLookUpByName("lamp");
  sg->lights = &lamp;
  sg->light_count = 1;
  KtRGB itself = {0, 0, 0}, called = {0, 0, 0};
  KiLightsPrepare(sg);
  while (KiLightsGetSample(sg)) {
    itself += KiEvaluateLightSample(sg, lambert, nullptr, nullptr, nullptr);
    called += KiEvaluateLightSample(sg, lambert, KiOrenNayarMISSample, KiOrenNayarMISBRDF, KiOrenNayarMISPDF);
    EXPECT_EQ(KiEvaluateLightSample(sg, nullptr, nullptr, nullptr, nullptr).r, 0.0f);
  }
  // Lambert under the point light 2 above: I / (pi h^2).
  EXPECT_NEAR(itself.g, 10 / (3.14159265f * 4), 1e-5f);
  EXPECT_NEAR(called.g, itself.g, 1e-6f);
  EXPECT_EQ(KiEvaluateLightSample(nullptr, lambert, nullptr, nullptr, nullptr).r, 0.0f);
}

}  // namespace
}  // namespace kivrel::testing
