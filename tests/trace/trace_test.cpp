// Traces: transparent layers composited front to back, the limits of transparency, the
// background, and the scratch memory the free calls give back.
#include "ki/trace.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sampling/dither.h"
#include "trace/sample_site.h"
#include "trace/shading_point.h"
#include "trace_scene.h"

namespace kivrel::testing {
namespace {

// Halves and their products are exact in binary, so the composited sums expected below carry no
// rounding of their own.
constexpr KtRGB kHalf = {0.5f, 0.5f, 0.5f};

// Adds the stack of layers, the ray that looks down on it and a leak check for the sample pool to
// the scene. Tests call Layers() themselves, since some need an empty scene or different planes.
class TraceTest : public TraceScene {
 protected:
  // Red, green and blue planes of opacity 0.5 before an opaque white one, seen from above.
  void Layers() {
    // Kept because it is the nearest surface to Down(), so tests compare the reported object with
    // it.
    red_ = Plane(3, {1, 0, 0}, kHalf, false);
    Plane(2, {0, 1, 0}, kHalf, false);
    Plane(1, {0, 0, 1}, kHalf, false);
    Plane(0, {1, 1, 1});
  }
  // Starts at z = 5 with a unit direction, so a plane at height z is hit at distance 5 - z: the
  // red one at 3 gives 2.
  static KtRay Down() { return Ray({0, 0, 5}, {0, 0, -1}); }
  // The distance between two 8-byte blocks taken from the sample pool around a call, in blocks.
  template <class F>
  ptrdiff_t PoolBlocksAround(F call) {
    // The scope gives back both marker blocks at the end, so the measurement itself leaves nothing
    // in the pool.
    MemPoolScope scope(SamplePool());
    auto* one = static_cast<uint64_t*>(MemPoolAlloc(8, SamplePool()));
    call();
    auto* two = static_cast<uint64_t*>(MemPoolAlloc(8, SamplePool()));
    // The pool hands out memory in sequence, so a call that returns all it took leaves the two
    // blocks adjacent and the result is 1. Anything it kept would lie between them and make the
    // result larger.
    return two - one;
  }
  KtNode* red_ = nullptr;
};

// With depth 10 all four layers count. Each half-opaque layer passes half of what lies behind it,
// so red, green and blue add 1/2, 1/4 and 1/8, and the white plane adds the remaining 1/8 to each
// channel: 0.625, 0.375, 0.25. With depth 1 only red is transparent; green is taken as opaque and
// fills the remaining half, which gives 0.5, 0.5, 0.
TEST_F(TraceTest, TransparentLayersCompositeFrontToBackUpToTheTransparencyDepth) {
  Layers();
  const struct {
    int depth;
    KtRGB color;
  } kCases[] = {{10, {0.625f, 0.375f, 0.25f}}, {1, {0.5f, 0.5f, 0}}};
  for (const auto& c : kCases) {
    Options().auto_transparency_depth = c.depth;
    const KtRay ray = Down();
    KtTraceResult r;
    ASSERT_TRUE(KiTrace(&ray, &r)) << c.depth;
    EXPECT_FLOAT_EQ(r.color.r, c.color.r) << c.depth;
    EXPECT_FLOAT_EQ(r.color.g, c.color.g) << c.depth;
    EXPECT_FLOAT_EQ(r.color.b, c.color.b) << c.depth;
    EXPECT_FLOAT_EQ(r.opacity.g, 1);
    EXPECT_FLOAT_EQ(r.alpha, 1);
    EXPECT_EQ(r.object, red_);  // the nearest composited surface
    EXPECT_EQ(r.z, 2);
    EXPECT_FLOAT_EQ(r.point.z, 3);
  }
}

TEST_F(TraceTest, EachLayerGetsTheOpacitySamplesThatTheLayerInFrontLeft) {
  Layers();
  KtRay ray = Down();
  ray.x = 3;
  ray.y = 4;
  ray.px = 0.25f;
  ray.py = 0.75f;
  KtTraceResult r;
  KiTrace(&ray, &r);
  // An assertion that stops the test, because the lines below index the entries up to the fourth.
  ASSERT_EQ(g_opacity_seen.size(), 4u);
  const uint32_t seed = uint32_t(Options().AA_seed), e = uint32_t(TheRenderContext()->aa_per_axis);
  EXPECT_EQ(g_opacity_seen[0][0], DitheredPixelSample(3, 4, seed ^ 0xDE1A13AAu, 1, 0.25f, 0.75f));
  EXPECT_EQ(g_opacity_seen[0][1], DitheredPixelSample(3, 4, seed ^ 0xCC0CA123u, e * e, 0.25f, 0.75f));
  // PaintEvaluate adds 1/8 to the first sample and leaves the second alone. The step therefore
  // shows that one set of samples travels through the layers, and the unchanged second value that
  // it isn't drawn afresh for each.
  EXPECT_EQ(g_opacity_seen[1][0], g_opacity_seen[0][0] + 0.125f);
  EXPECT_EQ(g_opacity_seen[3][1], g_opacity_seen[0][1]);

  // A secondary ray draws from the pattern of the context that made it.
  KtShaderGlobals parent{};
  ray.type = KI_RAY_REFLECTION;
  ray.psg = &parent;
  // Drops the four entries of the camera ray, so that index 0 is the first layer of the reflection
  // ray.
  g_opacity_seen.clear();
  KiTrace(&ray, &r);
  ASSERT_FALSE(g_opacity_seen.empty());
  SampleSite site;
  ASSERT_TRUE(SampleSiteOf(&parent, &site));
  const KtPoint2 p = PatternSample2D(site, 0, 1, 521, true);
  EXPECT_EQ(g_opacity_seen[0][0], p.x);
  EXPECT_EQ(g_opacity_seen[0][1], p.y);
}

TEST_F(TraceTest, TheWeightScalesTheColourAndZeroWeightTracesNothing) {
  Layers();
  KtRay ray = Down();
  ray.weight = 0.5f;
  KtTraceResult r;
  ASSERT_TRUE(KiTrace(&ray, &r));
  // Half of the 0.625 that the full stack gives in red.
  EXPECT_FLOAT_EQ(r.color.r, 0.3125f);
  ray.weight = 0;
  // The result still holds the hit of the call before, so the zeros checked next show that a
  // refused ray clears it.
  EXPECT_FALSE(KiTrace(&ray, &r));
  EXPECT_EQ(r.object, nullptr);
  EXPECT_EQ(r.z, 0);
  EXPECT_EQ(r.opacity.r, 0);
}

TEST_F(TraceTest, AClearSurfaceIsSkippedAndLeavesNoTrace) {
  Layers();
  // At height 4 this plane is nearer than the red one and would report z = 1 if it counted as a
  // hit.
  Plane(4, {1, 1, 1}, {0, 0, 0}, false);
  const KtRay ray = Down();
  KtTraceResult r;
  ASSERT_TRUE(KiTrace(&ray, &r));
  EXPECT_EQ(r.object, red_);
  EXPECT_EQ(r.z, 2);
  EXPECT_FLOAT_EQ(r.color.r, 0.625f);
}

TEST_F(TraceTest, OutsideModeAlwaysTheNearestLayerIsUnpremultipliedAndAloneEvenWithAClearChannel) {
  Layers();
  // Without compositing, the result is the red layer by itself: its premultiplied 0.5 is divided
  // by its opacity 0.5 to give colour 1, while opacity and alpha stay at 0.5.
  Options().auto_transparency_mode = uint8_t(AutoTransparencyMode::kNever);
  const KtRay ray = Down();
  KtTraceResult r;
  ASSERT_TRUE(KiTrace(&ray, &r));
  EXPECT_FLOAT_EQ(r.color.r, 1);
  EXPECT_FLOAT_EQ(r.color.g, 0);
  EXPECT_FLOAT_EQ(r.opacity.r, 0.5f);
  EXPECT_FLOAT_EQ(r.alpha, 0.5f);

  // A layer that covers no part of a channel leaves that channel undivided, not NaN.
  Plane(4, {0.25f, 0.5f, 1}, {0.5f, 0, 1}, false);
  // The new plane is now the nearest. Red is 0.25 * 0.5 / 0.5 = 0.25; green is 0.5 * 0 = 0 with an
  // opacity of 0, where a division would be 0 / 0.
  ASSERT_TRUE(KiTrace(&ray, &r));
  EXPECT_FLOAT_EQ(r.color.r, 0.25f);
  EXPECT_EQ(r.color.g, 0);
  EXPECT_FLOAT_EQ(r.color.b, 1);
}

TEST_F(TraceTest, ANegativeTransparencyDepthStillLeavesOneLayer) {
  Layers();
  Options().auto_transparency_depth = -1;
  const KtRay ray = Down();
  KtTraceResult r;
  ASSERT_TRUE(KiTrace(&ray, &r));
  EXPECT_FLOAT_EQ(r.color.r, 1);  // the first surface is taken as opaque
  EXPECT_FLOAT_EQ(r.color.g, 0);
  EXPECT_FLOAT_EQ(r.opacity.b, 1);
}

TEST_F(TraceTest, ADiffuseRayBeyondItsDepthIsNotTraced) {
  Layers();
  KtRay ray = Down();
  ray.type = KI_RAY_DIFFUSE;
  ray.diffuse_depth = 1;
  KtTraceResult r;
  EXPECT_FALSE(KiTrace(&ray, &r));
  // The ray is turned away before any shader runs. Raising the limit to the ray's own depth of 1
  // is enough to let it through, so the limit is inclusive.
  EXPECT_EQ(g_paint_calls, 0);
  Options().GI_diffuse_depth = 1;
  EXPECT_TRUE(KiTrace(&ray, &r));
}

TEST_F(TraceTest, ARayThatMissesShowsTheBackgroundTimesItsWeight) {
  KtNode* sky = KiNode("test_paint");
  KiNodeSetRGB(sky, "color", 0.2f, 0.3f, 0.4f);
  KiNodeSetPtr(TheUniverse()->options, "background", sky);
  // Points away from the scene, which holds no planes here.
  KtRay ray = Ray({0, 0, 5}, {0, 0, 1});
  ray.weight = 0.5f;
  KtTraceResult r;
  // False means that no surface was hit, not that the result is empty: colour and alpha come from
  // the background, and z is the ray's maxdist.
  EXPECT_FALSE(KiTrace(&ray, &r));
  EXPECT_FLOAT_EQ(r.color.r, 0.1f);
  EXPECT_FLOAT_EQ(r.color.b, 0.2f);
  EXPECT_FLOAT_EQ(r.alpha, 1);
  EXPECT_EQ(r.object, nullptr);
  EXPECT_EQ(r.z, ray.maxdist);

  KtTraceResult b;
  EXPECT_EQ(PoolBlocksAround([&] { KiTraceBackground(&ray, &b); }), 1);
  EXPECT_FLOAT_EQ(b.color.g, 0.15f);
  EXPECT_FLOAT_EQ(b.opacity.g, 1);
  EXPECT_FLOAT_EQ(b.alpha, 1);
  // The background now shows to diffuse rays alone, so this camera ray gets black.
  KiNodeSetInt(TheUniverse()->options, "background_visibility", KI_RAY_DIFFUSE);
  KiTraceBackground(&ray, &b);
  EXPECT_EQ(b.color.g, 0);
}

TEST_F(TraceTest, AProbeFillsTheContextAndGivesBackEveryByteOfTheSamplePool) {
  Layers();
  const KtRay ray = Down();
  EXPECT_EQ(PoolBlocksAround([&] { EXPECT_TRUE(KiTraceProbe(&ray, nullptr)); }), 1);

  KtShaderGlobals context{};
  KtShaderGlobals* sg = &context;
  EXPECT_EQ(PoolBlocksAround([&] { EXPECT_TRUE(KiTraceProbe(&ray, sg)); }), 1);
  EXPECT_EQ(sg->object, red_);
  // The probe needs hit data while it works, but that memory goes back to the pool, so the context
  // must not be left pointing at it.
  EXPECT_EQ(sg->hit_data, nullptr);  // it had none
  EXPECT_EQ(g_paint_calls, 0);       // no shader runs

  ShaderGlobalsEnsureHitData(sg);
  HitData* kept = sg->hit_data;
  EXPECT_TRUE(KiTraceProbe(&ray, sg));
  // A context that brings its own hit data keeps the same block, filled with the new hit.
  EXPECT_EQ(sg->hit_data, kept);
  EXPECT_EQ(sg->hit_data->hit_ref.node, red_);

  // The planes all lie behind this ray; for the red one the distance would be -2.
  const KtRay up = Ray({0, 0, 5}, {0, 0, 1});
  EXPECT_FALSE(KiTraceProbe(&up, sg));
}

TEST_F(TraceTest, TheAtmosphereLiesInFrontOfEachLayerAndOfTheBackgroundUnlessSkipped) {
  Plane(0, {1, 1, 1});
  Haze(0.5f);
  KtRay ray = Down();
  KtTraceResult r;
  ASSERT_TRUE(KiTrace(&ray, &r));
  // The white plane seen through a haze that passes half and adds nothing. Opacity stays 1,
  // because the plane blocks whatever lies behind it.
  EXPECT_FLOAT_EQ(r.color.r, 0.5f);
  EXPECT_FLOAT_EQ(r.opacity.r, 1);

  ray = Ray({0, 0, 5}, {0, 0, 1});
  EXPECT_FALSE(KiTrace(&ray, &r));
  // No background is set, so the haze alone gives the opacity: 1 - 0.5.
  EXPECT_FLOAT_EQ(r.opacity.g, 0.5f);
  KiTraceBackground(&ray, &r);
  EXPECT_FLOAT_EQ(r.opacity.g, 0.5f);
  EXPECT_FLOAT_EQ(r.alpha, 0.5f);
  KiNodeSetBool(TheUniverse()->options, "skip_background_atmosphere", true);
  EXPECT_FALSE(KiTrace(&ray, &r));
  EXPECT_EQ(r.opacity.g, 0);
  KiTraceBackground(&ray, &r);
  EXPECT_EQ(r.opacity.g, 0);
}

// An enclosing node that puts itself on the chain of the one object it holds.
class GroupAccel final : public Accel {
 public:
  explicit GroupAccel(KtNode* child) : child_(child) {}
  const char* name() const override { return "list"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    KtNode* self = obj->node;
    // A chain that can't take another parent ends the visit with no hit. It must return before the
    // node is changed, and without a pop, since nothing was pushed.
    if (!obj->pushParent(self)) return;
    obj->node = child_;
    IntersectAggregateMember(obj, const_cast<IsectRay*>(ray), hits);
    // The caller goes on using the same reference, so both the node and the chain have to be put
    // back as they were.
    obj->node = self;
    obj->popParent();
  }

 private:
  KtNode* child_;
};

TEST_F(TraceTest, AProbedContextKeepsItsChainAfterTheSamplePoolIsReused) {
  KtNode* child = Plane(0, {1, 1, 1});
  // Takes the child off the root's list so that it is reached through the group alone. Its record
  // stays with the fixture, which still frees it.
  members_.clear();
  KtNode* group = KiNode("test_plane");
  KtShapeData* data = MakeRecord(group, KI_SHAPE_PROCEDURAL, {{-10, -10, 0}, {10, 10, 0}});
  // The fixture deletes the accelerator of each record in TearDown, so the test hands over
  // ownership here.
  data->accel = new GroupAccel(child);
  members_.push_back(group);

  KtShaderGlobals sg{};
  ShaderGlobalsEnsureHitData(&sg);
  const KtRay ray = Down();
  ASSERT_TRUE(KiTraceProbe(&ray, &sg));
  // Whatever the sample pool hands out next must not overwrite what the context keeps.
  std::memset(MemPoolAlloc(256, SamplePool()), 0xFF, 256);
  // RootAccel swaps the node without pushing a parent, so the group is the only entry in the
  // chain.
  ASSERT_EQ(sg.hit_data->hit_ref.depth, 1u);
  EXPECT_EQ(sg.hit_data->hit_ref.parents[0], group);
  EXPECT_EQ(sg.hit_data->hit_ref.node, child);
}

TEST_F(TraceTest, FreeCallsWithoutThreadRecordsGiveNothing) {
  Layers();
  KtRay ray = Down();
  // The fixture fills the record of thread 0 only, so this thread has no pools to work with.
  ray.tid = 200;
  KtTraceResult r;
  EXPECT_FALSE(KiTrace(&ray, &r));
  EXPECT_FALSE(KiTraceProbe(&ray, nullptr));
  KiTraceBackground(&ray, &r);
  EXPECT_EQ(r.color.r, 0);
}

TEST_F(TraceTest, RaysCountAtTheirDepthAndDeepRaysInTheLastRow) {
  Layers();
  ThreadStats* s = ThreadRecord(0)->stats;
  // Thread statistics can hold counts from earlier work, and the checks below expect exact
  // numbers.
  s->reset();
  KtRay ray = Down();
  ray.depth = 150;
  ray.type = KI_RAY_CAMERA | KI_RAY_GLOSSY;
  HitList* list = HitListCreate(SamplePool(), 2, 1e30f, true);
  // The ray crosses four planes but the list has room for two, and the hit counts below follow the
  // two it kept.
  EXPECT_EQ(TraceHitList(&ray, list), 2u);
  const auto& row = s->rays_by_depth[kStatsDepths - 1].types;
  EXPECT_EQ(row[RayCountRecord::kTotal].rays, 1u);
  // A ray with several type bits counts once under each of them and once in the total.
  EXPECT_EQ(row[RayCountRecord::kCamera].hits, 2u);
  EXPECT_EQ(row[RayCountRecord::kGlossy].max_hits, 2u);
  EXPECT_EQ(row[RayCountRecord::kDiffuse].rays, 0u);
}

// A shading point that counts its rays apart (a point cloud, a hair cache) counts them in its
// own records, whatever their type, but their marches in the row of their depth, where the
// ray-marching report reads them.
TEST_F(TraceTest, PerPointRaysCountApartAndTheirMarchesAtTheirDepth) {
  Layers();
  ThreadStats* s = ThreadRecord(0)->stats;
  s->reset();
  HitData hd{};
  // This mode sends the ray counts to hair_cache_rays. The tracer finds it through the ray's psg,
  // the parent context that holds this hit data.
  hd.stats_mode = 2;
  KtShaderGlobals parent{};
  parent.hit_data = &hd;
  KtRay ray = Down();
  ray.type = KI_RAY_DIFFUSE;
  ray.depth = 3;
  ray.psg = &parent;
  TraceHitList(&ray, HitListCreate(SamplePool(), 1, 1e30f, true));
  const auto& own = s->hair_cache_rays.types;
  EXPECT_EQ(own[RayCountRecord::kTotal].rays, 1u);
  // The diffuse ray is filed under shadow in the separate records, while the row of its depth
  // stays at zero.
  EXPECT_EQ(own[RayCountRecord::kShadow].rays, 1u);
  EXPECT_EQ(s->rays_by_depth[3].types[RayCountRecord::kTotal].rays, 0u);
  // One marched ray with 2 segments and 7 samples. These land in row 3 under the ray's real type,
  // and the separate records get none of them.
  AddVolumeRayStats(&ray, 1, 2, 7);
  const auto& row = s->rays_by_depth[3].types;
  EXPECT_EQ(row[RayCountRecord::kTotal].marched_rays, 1u);
  EXPECT_EQ(row[RayCountRecord::kDiffuse].march_segments, 2u);
  EXPECT_EQ(row[RayCountRecord::kDiffuse].march_samples, 7u);
  EXPECT_EQ(own[RayCountRecord::kTotal].marched_rays, 0u);
}

}  // namespace
}  // namespace kivrel::testing
