// The volume integrator on its own: the distance distributions over scattering steps, the
// path throughput after a call, and the deep samples that must flatten to the flat result.
#include "trace/volume_integrate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/mem_pool.h"
#include "math/vector.h"
#include "trace/shading_point.h"
#include "trace/trace_scene.h"
#include "trace/volumes/scatter_distributions.h"
#include "trace/volumes/volume_steps.h"

namespace kivrel::testing {
namespace {

TEST(VolumeSteps, StepsTileTheStretchAndEveryMarchEnds) {
  // Jitter 0.5 over three steps: a half step, two whole ones, and the rest.
  const VolumeSteps grid(1, 4, 1, 0.5f);
  ASSERT_EQ(grid.count(), 4u);
  const float bounds[][2] = {{1, 1.5f}, {1.5f, 2.5f}, {2.5f, 3.5f}, {3.5f, 4}};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(grid[i].a, bounds[i][0]) << i;
    EXPECT_FLOAT_EQ(grid[i].b, bounds[i][1]) << i;
    EXPECT_FLOAT_EQ(grid[i].t, (bounds[i][0] + bounds[i][1]) / 2) << i;
  }
  const struct {
    float a0, b0, step, jitter;
    uint32_t count;
  } kCases[] = {
      {2, 2.5f, 1, 0.25f, 1},                   // shorter than a step: once, at a jittered point
      {0, 10, 0, 0.5f, 0},                      // a singular transform: nothing to march
      {0, 10, -1, 0.5f, 0},                     // nor with a negative step
      {0, 10, __builtin_nanf(""), 0, 0},        // nor a NaN one
      {0, 10, INFINITY, 0.5f, 1},               // an infinite step is one sample
      {0, 1e30f, 1e-3f, 0.5f, (1u << 20) + 1},  // an enormous range is marched in longer steps
  };
  for (const auto& c : kCases) {
    const VolumeSteps steps(c.a0, c.b0, c.step, c.jitter);
    EXPECT_LE(steps.count(), c.count) << c.step;
    EXPECT_GE(steps.count() + 1, c.count) << c.step;
  }
  EXPECT_FLOAT_EQ(VolumeSteps(2, 2.5f, 1, 0.25f)[0].t, 2 + 0.5f * (0.99999994f - 0.25f));
  // A stretch of length 0 gives no step to shade.
  int shaded = 0;
  EXPECT_TRUE(VolumeSteps(3, 3, 1, 0.5f).each([&](const VolumeStep&) { return ++shaded, true; }));
  EXPECT_EQ(shaded, 0);
}

ScatterSegment Segment(float t0, float t1, float cdf, float sigma) {
  return {t0, t1, -1, 0, cdf, {sigma, sigma, sigma}, {1, 1, 1}};
}

TEST(ScatterDistributions, DrawAndDensityAgree) {
  ScatterSegment one[] = {Segment(2, 4, 1, 0)};
  const ScatterSegmentList single{one, 1, 1};
  const DensityVolumeSampleDistribution density(&single);
  const UniformVolumeSampleDistribution uniform(&single);
  uint32_t index = 9;
  float pdf = 0;
  EXPECT_FLOAT_EQ(density.sample(&index, &pdf, 0.25f), 2.5f);
  EXPECT_EQ(index, 0u);
  EXPECT_FLOAT_EQ(pdf, 0.5f);
  EXPECT_FLOAT_EQ(uniform.sample(&index, &pdf, 0.25f), 2.5f);
  EXPECT_FLOAT_EQ(pdf, 0.5f);
  EXPECT_FLOAT_EQ(density.pdf(0, 3), 0.5f);
  EXPECT_EQ(density.pdf(1, 3), 0) << "past the list";

  // Weights 1 and 3: x = 1.2 lies in the second, x = 1 still in the first.
  ScatterSegment two[] = {Segment(0, 1, 1, 0), Segment(1, 4, 4, 0)};
  const ScatterSegmentList pair{two, 2, 2};
  const DensityVolumeSampleDistribution weighted(&pair);
  EXPECT_FLOAT_EQ(weighted.sample(&index, &pdf, 0.3f), 1 + 3 * (0.2f / 3));
  EXPECT_EQ(index, 1u);
  EXPECT_FLOAT_EQ(pdf, 0.75f / 3);
  weighted.sample(&index, &pdf, 0.25f);
  EXPECT_EQ(index, 0u);

  // A segment far thicker than the fast exponential's range still gives finite draws.
  ScatterSegment thick[] = {Segment(0, 10, 1, 100)};
  const ScatterSegmentList dense{thick, 1, 1};
  const DensityVolumeSampleDistribution falloff(&dense);
  for (const float u : {0.0f, 0.5f, 0.99999994f}) {
    const float t = falloff.sample(&index, &pdf, u);
    EXPECT_TRUE(std::isfinite(t) && std::isfinite(pdf)) << u;
    EXPECT_TRUE(t >= 0 && t <= 10) << u;
    EXPECT_TRUE(std::isfinite(falloff.pdf(0, t))) << u;
  }
}

TEST(ScatterDistributions, EquiAngularGathersBesideTheLightAndMissesTheGaps) {
  ScatterSegment gap[] = {Segment(0, 4, 1, 0), Segment(6, 10, 2, 0)};
  const ScatterSegmentList list{gap, 2, 2};
  const EquiAngularVolumeSampleDistribution angular(&list, 5, 1);
  ASSERT_TRUE(angular.usable());
  uint32_t index = 0;
  float pdf = 0;
  // The middle of the angle range looks straight at the gap below the light.
  angular.sample(&index, &pdf, 0.5f);
  EXPECT_EQ(index, 2u);
  const float t = angular.sample(&index, &pdf, 0.1f);
  EXPECT_EQ(index, 0u);
  EXPECT_NEAR(pdf, angular.pdf(0, t), 1e-6f);
  // The density peaks beside the light and integrates to 1 over the angle range.
  EXPECT_GT(angular.pdf(0, 4), angular.pdf(0, 0));
  double sum = 0;
  for (int i = 0; i < 10000; ++i) sum += angular.pdf(0, (float(i) + 0.5f) * 1e-3f) * 1e-3;
  EXPECT_NEAR(sum, 1, 1e-3);
  EXPECT_FALSE(EquiAngularVolumeSampleDistribution(&list, 5, 0).usable()) << "a light on the ray's line";
}

class VolumeIntegrateTest : public TraceScene {
 protected:
  // The volume list of a camera ray straight down from z = 10, and a context for it.
  HitList* Segments(KtShaderGlobals* sg, KtRay* ray) {
    *ray = Ray({0.5f, 0.25f, 10}, {0, 0, -1});
    HitList* list = HitListCreate(SamplePool(), 1, float(ray->maxdist), true);
    TraceHitList(ray, list);
    ShaderGlobalsFromRay(sg, ray);
    return list;
  }
};

TEST_F(VolumeIntegrateTest, TheThroughputFallsByTheOpacityCrossed) {
  MemPoolScope scope(SamplePool());
  Fog(1, 2, std::log(2.0f) / 2);  // opacity 0.5
  KtShaderGlobals sg;
  KtRay ray;
  HitList* list = Segments(&sg, &ray);
  ASSERT_NE(list->volume_list, nullptr);
  VolumeResult r;
  VolumeIntegrate(&sg, &ray, list->volume_list, &r, 0, 1e30f);
  EXPECT_NEAR(r.opacity.g, 0.5f, 1e-4f);
  EXPECT_NEAR(r.nonmatte_opacity.g, 0.5f, 1e-4f);
  EXPECT_NEAR(sg.hit_data->volume_throughput.g, 0.5f, 1e-4f);
  // A stretch in front of the fog crosses nothing.
  VolumeIntegrate(&sg, &ray, list->volume_list, &r, 0, 6);
  EXPECT_EQ(r.opacity.g, 0);
}

TEST_F(VolumeIntegrateTest, DeepSamplesFlattenToTheFlatResultWithinTheTolerance) {
  MemPoolScope scope(SamplePool());
  Fog(1, 2, 0.4f);
  Fog(2, 3, 0.1f);  // overlapping the first over [2, 3]
  KtShaderGlobals sg;
  KtRay ray;
  HitList* list = Segments(&sg, &ray);
  VolumeResult flat;
  VolumeIntegrate(&sg, &ray, list->volume_list, &flat, 0, 1e30f);
  DeepVolumeResult deep;
  VolumeIntegrateDeep(&sg, &ray, list->volume_list, &deep, 0, 1e30f);
  EXPECT_FLOAT_EQ(deep.opacity_tolerance, 0.004f) << "one AA sample per axis";
  EXPECT_FLOAT_EQ(deep.totals.opacity.r, flat.opacity.r);
  ASSERT_GT(deep.samples.size(), 1u);
  KtRGB opacity = {0, 0, 0};
  float z = 5;  // the ray meets the top of the upper fog at t = 5
  for (const DeepVolumeSample& s : deep.samples) {
    EXPECT_FLOAT_EQ(s.z_front, z) << "the samples tile the ray";
    EXPECT_GT(s.z_back, s.z_front);
    z = s.z_back;
    opacity += s.opacity;
  }
  EXPECT_FLOAT_EQ(z, 9);
  EXPECT_NEAR(opacity.r, flat.opacity.r, 1e-5f);
  EXPECT_NEAR(flat.opacity.r, 1 - std::exp(-(0.4f * 2 + 0.1f * 3)), 1e-4f);
}

TEST_F(VolumeIntegrateTest, ThinStepsMergeUpToTheOpacityTolerance) {
  MemPoolScope scope(SamplePool());
  Fog(1, 2, 0.004f);  // steps of a quarter: opacity 0.001 each, eight in the fog
  KtShaderGlobals sg;
  KtRay ray;
  HitList* list = Segments(&sg, &ray);
  DeepVolumeResult deep;
  VolumeIntegrateDeep(&sg, &ray, list->volume_list, &deep, 0, 1e30f);
  ASSERT_GE(deep.samples.size(), 2u);
  EXPECT_LT(deep.samples.size(), 6u) << "neighbours merge";
  KtRGB opacity = {0, 0, 0};
  for (const DeepVolumeSample& s : deep.samples) {
    EXPECT_LE(s.opacity.r, deep.opacity_tolerance);
    opacity += s.opacity;
  }
  EXPECT_NEAR(opacity.r, deep.totals.opacity.r, 1e-6f);
}

}  // namespace
}  // namespace kivrel::testing
