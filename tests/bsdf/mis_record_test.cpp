// The MIS families against their own densities, their caches, and the callback adapter.
#include "bsdf/mis_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "bsdf/custom_bsdf.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/bsdf.h"
#include "math/vector.h"

namespace kivrel {
namespace {

// Drives each MIS family through its create, sample, value and density functions and compares
// stratified sampling with quadrature over the hemisphere. A create function turns a shading point
// into an opaque record; the other three take that record and a light direction, and a zero vector
// from sample means failure. Records come from the sample pool of the current render context,
// which the BrdfMisTest fixture installs and removes. CountingBsdf then exposes how often a record
// really evaluates its model, and the last tests cover the adapter that makes a Bsdf out of plain
// callbacks.
constexpr double kPi = 3.14159265358979;

// Thread record 0 with a sample pool, and a flat shading point seen from view_deg off the
// normal.
class BrdfMisTest : public ::testing::Test {
 protected:
  // The pool is in place before the context becomes current, since creating a record needs both.
  // The earlier context is kept so that TearDown can put it back.
  void SetUp() override {
    previous_ = TheRenderContext();
    context_ = std::make_unique<RenderContext>();
    context_->records[0].sample_pool = MemPoolCreate(1 << 16);
    SetTheRenderContext(context_.get());
  }
  void TearDown() override {
    // Restored before the pool goes, so the global does not point at a context whose pool is
    // destroyed. The tests free no record; the memory belongs to the pool.
    SetTheRenderContext(previous_);
    MemPoolDestroy(context_->records[0].sample_pool);
  }

  // Each call overwrites the same sg_ and returns its address, so a point from an earlier call
  // changes too. The zeroed tid selects thread record 0. At 60 degrees ray_dir is (-0.866, 0,
  // -0.5), which puts the viewer on the +x side.
  KtShaderGlobals* View(double view_deg) {
    sg_ = KtShaderGlobals{};
    const float t = float(view_deg * kPi / 180);
    sg_.ray_dir = {-std::sin(t), 0, -std::cos(t)};
    sg_.normal = sg_.normal_facing = sg_.normal_unbumped = {0, 0, 1};
    sg_.geo_normal = sg_.geo_normal_facing = {0, 0, 1};
    return &sg_;
  }

  std::unique_ptr<RenderContext> context_;
  RenderContext* previous_ = nullptr;
  KtShaderGlobals sg_{};
};

// The record is passed as void*, so nothing but this grouping ensures that the functions of one
// entry belong to the same model.
struct Family {
  const char* name;
  void* (*create)(const KtShaderGlobals* sg);
  KtBrdfSampleFunc sample;
  KtBrdfEvalFunc value;
  KtBrdfPdfFunc pdf;
  uint16_t ray_type = kBsdfGlossy;
  // 0 stands for no known value and skips that check.
  double albedo[2] = {0, 0};  // the known integral at 0 and 60 degrees, where given
};

const KtVector kX = {1, 0, 0}, kY = {0, 1, 0};
// Unit tangents turned 45 degrees from the x-z plane in which View tilts the ray, so the unequal
// roughnesses do not line up with the view.
const KtVector kDiagonal = {0.70710678f, 0.70710678f, 0};
const KtVector kOtherDiagonal = {-0.70710678f, 0.70710678f, 0};

// The lambdas capture nothing, which lets them convert to plain function pointers; the roughness
// or exponent is fixed inside each one. Entries that stop early get the glossy ray type and no
// known albedo.
const Family kFamilies[] = {
    {"oren-nayar 0.5", [](const KtShaderGlobals* sg) { return KiOrenNayarMISCreateData(sg, 0.5f); },
     KiOrenNayarMISSample, KiOrenNayarMISBRDF, KiOrenNayarMISPDF, kBsdfDiffuse},
    {"cook-torrance 0.6",
     [](const KtShaderGlobals* sg) { return KiCookTorranceMISCreateData(sg, nullptr, nullptr, 0.6f, 0.6f); },
     KiCookTorranceMISSample,
     KiCookTorranceMISBRDF,
     KiCookTorranceMISPDF,
     kBsdfGlossy,
     {0.856, 0}},
    {"cook-torrance 0.3",
     [](const KtShaderGlobals* sg) { return KiCookTorranceMISCreateData(sg, nullptr, nullptr, 0.3f, 0.3f); },
     KiCookTorranceMISSample,
     KiCookTorranceMISBRDF,
     KiCookTorranceMISPDF,
     kBsdfGlossy,
     {0, 0.924}},
    {"cook-torrance 0.1 0.4 diagonal",
     [](const KtShaderGlobals* sg) {
       return KiCookTorranceMISCreateData(sg, &kDiagonal, &kOtherDiagonal, 0.1f, 0.4f);
     },
     KiCookTorranceMISSample, KiCookTorranceMISBRDF, KiCookTorranceMISPDF},
    {"stretched phong 20", [](const KtShaderGlobals* sg) { return KiStretchedPhongMISCreateData(sg, 20); },
     KiStretchedPhongMISSample, KiStretchedPhongMISBRDF, KiStretchedPhongMISPDF},
    {"ward-duer 0.3",
     [](const KtShaderGlobals* sg) { return KiWardDuerMISCreateData(sg, nullptr, nullptr, 0.3f, 0.3f); },
     KiWardDuerMISSample, KiWardDuerMISBRDF, KiWardDuerMISPDF},
    {"ward-duer 0.15 0.5 diagonal",
     [](const KtShaderGlobals* sg) {
       return KiWardDuerMISCreateData(sg, &kDiagonal, &kOtherDiagonal, 0.15f, 0.5f);
     },
     KiWardDuerMISSample, KiWardDuerMISBRDF, KiWardDuerMISPDF},
    {"ashikhmin-shirley 10 10",
     [](const KtShaderGlobals* sg) { return KiAshikhminShirleyMISCreateData(sg, nullptr, nullptr, 10, 10); },
     KiAshikhminShirleyMISSample, KiAshikhminShirleyMISBRDF, KiAshikhminShirleyMISPDF},
    {"ashikhmin-shirley 5 80 diagonal",
     [](const KtShaderGlobals* sg) {
       return KiAshikhminShirleyMISCreateData(sg, &kDiagonal, &kOtherDiagonal, 5, 80);
     },
     KiAshikhminShirleyMISSample, KiAshikhminShirleyMISBRDF, KiAshikhminShirleyMISPDF},
};

// The fields are compared in pairs: mean_weight with brdf_integral, and success with pdf_integral.
// If a tenth of the samples fail, the density should integrate to about 0.9, not 1.
struct Estimates {
  double mean_weight = 0;    // of BRDF / PDF over stratified samples, failures as 0
  double success = 0;        // share of samples that gave a direction
  double brdf_integral = 0;  // of the value (f cos) over the hemisphere
  double pdf_integral = 0;
};

// Midpoint quadrature in (cos theta, phi), fine enough for the narrowest lobe above.
Estimates Measure(const Family& f, void* record) {
  Estimates e;
  constexpr int kStrata = 256;
  for (int i = 0; i < kStrata; ++i)
    for (int j = 0; j < kStrata; ++j) {
      KtVector wi = f.sample(record, (i + 0.5f) / kStrata, (j + 0.5f) / kStrata);
      // Skipped before the division, but still counted in the divisor below, so a failure weighs
      // 0.
      if (wi == KtVector{0, 0, 0}) continue;
      e.success += 1;
      e.mean_weight += f.value(record, &wi).r / f.pdf(record, &wi);
    }
  e.mean_weight /= kStrata * kStrata;
  e.success /= kStrata * kStrata;
  constexpr int kTheta = 600, kPhi = 600;
  // Using cos theta as the variable makes the cells equal in solid angle, so no sine is needed: 2
  // pi / 360000, about 1.75e-5.
  const double cell = (1.0 / kTheta) * (2 * kPi / kPhi);
  for (int i = 0; i < kTheta; ++i) {
    const double c = (i + 0.5) / kTheta, s = std::sqrt(1 - c * c);
    for (int j = 0; j < kPhi; ++j) {
      const double phi = (j + 0.5) * 2 * kPi / kPhi;
      KtVector wi = {float(s * std::cos(phi)), float(s * std::sin(phi)), float(c)};
      e.brdf_integral += f.value(record, &wi).r * cell;
      e.pdf_integral += f.pdf(record, &wi) * cell;
    }
  }
  return e;
}

TEST_F(BrdfMisTest, SampleWeightsAverageToTheIntegralAndDensitiesToTheSuccessShare) {
  for (const Family& f : kFamilies)
    for (int k = 0; k < 2; ++k) {
      const double view = k ? 60 : 0;
      void* record = f.create(View(view));
      ASSERT_NE(record, nullptr);
      Estimates e = Measure(f, record);
      SCOPED_TRACE(::testing::Message() << f.name << " at " << view << " degrees");
      // The tolerances below are relative, so two integrals near 0 would agree without proving
      // much.
      EXPECT_GT(e.brdf_integral, 0.2);
      EXPECT_NEAR(e.mean_weight, e.brdf_integral, 0.01 * e.brdf_integral);
      EXPECT_NEAR(e.pdf_integral, e.success, 0.01 * e.success);
      if (f.albedo[k] > 0) {
        EXPECT_NEAR(e.brdf_integral, f.albedo[k], 0.0015);
      }
    }
}

TEST_F(BrdfMisTest, RecordsAreTheirModelsAndGiveNoDensityBelowTheHorizon) {
  const KtVector below = Normalize(KtVector{0.3f, 0.2f, -0.5f});
  for (const Family& f : kFamilies) {
    void* record = f.create(View(30));
    const Bsdf* model = static_cast<const Bsdf*>(record);
    EXPECT_EQ(model->ray_type, f.ray_type) << f.name;
    // The ray type has to be found from the sample function alone, without a record, and must
    // match what the model stores.
    EXPECT_EQ(LightSampleRayType(f.sample), f.ray_type) << f.name;
    EXPECT_EQ(f.pdf(record, &below), 0.0f) << f.name;
    EXPECT_EQ(f.value(record, &below).r, 0.0f) << f.name;
  }
  EXPECT_EQ(KiStretchedPhongMISCreateData(nullptr, 10), nullptr);
  KtShaderGlobals* sg = View(0);
  // Creation must return null here instead of indexing beyond the thread records.
  sg->tid = 200;  // past the thread records
  EXPECT_EQ(KiWardDuerMISCreateData(sg, nullptr, nullptr, 0.2f, 0.2f), nullptr);
}

// A model that counts its evaluations: value 2 cos, density cos / pi; it refuses v >= 0.5.
struct CountingBsdf final : Bsdf {
  // The shading point is ignored, which is why a null one can be passed in the last test.
  explicit CountingBsdf(const KtShaderGlobals*) : Bsdf({0, 0, 1}, {0, 0, 1}, kBsdfGlossy) {}
  KtRGB eval(const KtVector*, const KtVector* wi, float* pdf) override {
    // Counted before the horizon test, so a refused direction also counts as an evaluation.
    ++evals;
    // Leaves pdf unwritten, so the density of 0 expected below the horizon has to come from the
    // record.
    if (wi->z <= 0) return {0, 0, 0};
    if (pdf) *pdf = float(wi->z / kPi);
    return {2 * wi->z, 2 * wi->z, 2 * wi->z};
  }
  uint16_t sample(KtShaderGlobals*, const KtVector*, RayDifferential* wi, KtRGB* weight, float* pdf, float u,
                  float v) override {
    if (v >= 0.5f) return 0;
    // The direction depends on u and v, so different samples give different cache keys. The weight
    // of 2 pi is the value 2 cos over the density cos / pi.
    wi->dir = Normalize(KtVector{u, v, 1});
    *pdf = float(wi->dir.z / kPi);
    *weight = KtRGB{1, 1, 1} * float(2 * kPi);
    return ray_type;
  }
  int evals = 0;
};

TEST_F(BrdfMisTest, TheCacheTurnsEachPairIntoOneEvaluation) {
  auto* record = static_cast<BrdfMisData<CountingBsdf>*>(
      CreateBrdfMisData<CountingBsdf>(View(0), [&] { return CountingBsdf(&sg_); }));
  ASSERT_NE(record, nullptr);
  // The families hand out void* and the record test casts it straight to Bsdf*, which works
  // because the model sits at the very start of the record.
  EXPECT_EQ(static_cast<void*>(static_cast<Bsdf*>(&record->bsdf)), static_cast<void*>(record));
  const KtVector wi = Normalize(KtVector{0.2f, 0.1f, 1});
  EXPECT_FLOAT_EQ(BrdfMisValue<CountingBsdf>(record, &wi).g, 2 * wi.z);
  EXPECT_FLOAT_EQ(BrdfMisDensity<CountingBsdf>(record, &wi), float(wi.z / kPi));
  EXPECT_EQ(record->bsdf.evals, 1);

  // A successful sample fills the cache by itself: for (0.3, 0.2) z is 0.941, the density 0.299,
  // and weight times density gives the value 1.881 with no call to eval.
  const KtVector drawn = BrdfMisSample<CountingBsdf>(record, 0.3f, 0.2f);
  EXPECT_FLOAT_EQ(BrdfMisValue<CountingBsdf>(record, &drawn).b, float(2 * kPi) * float(drawn.z / kPi));
  EXPECT_FLOAT_EQ(BrdfMisDensity<CountingBsdf>(record, &drawn), float(drawn.z / kPi));
  EXPECT_EQ(record->bsdf.evals, 1);

  // A failed sample keeps the entry; a direction below the horizon has density 0.
  EXPECT_TRUE(BrdfMisSample<CountingBsdf>(record, 0.3f, 0.7f) == (KtVector{0, 0, 0}));
  BrdfMisDensity<CountingBsdf>(record, &drawn);
  EXPECT_EQ(record->bsdf.evals, 1);
  const KtVector below = {0, 0.6f, -0.8f};
  EXPECT_EQ(BrdfMisDensity<CountingBsdf>(record, &below), 0.0f);
  // The new direction misses the cache, hence the second evaluation.
  EXPECT_EQ(record->bsdf.evals, 2);
}

// Callbacks over a counting record, for the adapter.
struct Callbacks {
  // data carries the Callbacks object, so a test can change its fields between calls without
  // building a new adapter.
  static KtVector Sample(void* data, float u, float v) {
    return static_cast<Callbacks*>(data)->zero_direction ? KtVector{0, 0, 0} : Normalize(KtVector{u, v, 1});
  }
  // Different factors per channel, so a mixed-up channel would show.
  static KtRGB Value(void*, const KtVector* wi) { return {wi->z, 2 * wi->z, 3 * wi->z}; }
  static float Density(void* data, const KtVector* wi) {
    return static_cast<Callbacks*>(data)->density * wi->z;
  }
  bool zero_direction = false;
  float density = 0.5f;
};

TEST(CustomBsdf, SamplesThroughTheCallbacksAndFailsWithoutADensity) {
  Callbacks cb;
  LegacyCustomBsdf adapter(kBsdfDiffuse, Callbacks::Sample, Callbacks::Value, Callbacks::Density, &cb);
  const KtVector wo = {0, 0, 1};
  // The differentials start at 1 to show that sample clears them.
  RayDifferential wi{{}, {1, 1, 1}, {1, 1, 1}};
  KtRGB weight;
  float pdf = -1;
  ASSERT_EQ(adapter.sample(nullptr, &wo, &wi, &weight, &pdf, 0.25f, 0.5f), kBsdfDiffuse);
  // Value over density: z / (0.5 z) = 2 in red and 3 z / (0.5 z) = 6 in blue, whatever the
  // direction.
  EXPECT_FLOAT_EQ(weight.r, 2);
  EXPECT_FLOAT_EQ(weight.b, 6);
  EXPECT_FLOAT_EQ(pdf, 0.5f * wi.dir.z);
  EXPECT_TRUE(wi.dDdx == (KtVector{0, 0, 0}) && wi.dDdy == (KtVector{0, 0, 0}));

  float eval_pdf = 0;
  EXPECT_FLOAT_EQ(adapter.eval(&wo, &wi.dir, &eval_pdf).g, 2 * wi.dir.z);
  EXPECT_FLOAT_EQ(eval_pdf, pdf);

  cb.density = 0;
  // A zero density must fail the sample even when the caller leaves out the density or the weight,
  // as there is nothing to divide by.
  EXPECT_EQ(adapter.sample(nullptr, &wo, &wi, &weight, nullptr, 0.25f, 0.5f), 0);
  EXPECT_EQ(adapter.sample(nullptr, &wo, &wi, nullptr, &pdf, 0.25f, 0.5f), 0);
  // The density is restored first, so that the zero direction is the sole cause of the next
  // failure.
  cb.density = 0.5f;
  cb.zero_direction = true;
  EXPECT_EQ(adapter.sample(nullptr, &wo, &wi, &weight, &pdf, 0.25f, 0.5f), 0);
}

TEST(CustomBsdf, TheModelIsTheAdapterTheDataOrNothing) {
  Callbacks cb;
  LegacyCustomBsdf with(kBsdfGlossy, Callbacks::Sample, Callbacks::Value, Callbacks::Density, &cb);
  EXPECT_EQ(CustomModel(with), &with);
  LegacyCustomBsdf lacking(kBsdfGlossy, Callbacks::Sample, nullptr, Callbacks::Density, &cb);
  // One missing callback rules out the adapter, and because the others are set, data is not taken
  // for a model either.
  EXPECT_EQ(CustomModel(lacking), nullptr);
  LegacyCustomBsdf nothing(kBsdfGlossy, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(CustomModel(nothing), nullptr);
  CountingBsdf model(nullptr);
  // With no callbacks, data itself is taken as a Bsdf, so it must point at one. The result is the
  // model, not the adapter, even though their ray types differ.
  LegacyCustomBsdf record(kBsdfDiffuse, nullptr, nullptr, nullptr, &model);
  EXPECT_EQ(CustomModel(record), static_cast<Bsdf*>(&model));
}

}  // namespace
}  // namespace kivrel
