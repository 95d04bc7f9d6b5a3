// One strand across an orthographic view: the alpha it covers is the area of its ribbon, tube
// or turned strip, for every basis, radius layout and the pixel-width widening; probes read
// back the normal and coordinates of its hits; refused nodes leave nothing to see.
#include <cmath>
#include <string>

#include "ki/shader_globals_queries.h"
#include "ki/universe.h"
#include "ki/user_data.h"
#include "render/image_fixture.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"

namespace kivrel::testing {
namespace {

// The 13 points from (-0.9, 0, -5) to (0.9, 0, -5), 0.15 apart.
std::string Strand() {
  // Thirteen points in one key. 13 = 4 + 3 * 3 fits the bezier step as well as the step of one, so
  // every basis can use this strand.
  std::string s = "points 13 1 POINT";
  for (int i = 0; i < 13; ++i) s += " " + std::to_string(-0.9 + 0.15 * i) + " 0 -5";
  return s;
}

// The view is 2 units wide over 256 pixels, so a pixel measures 0.0078125 units; the expected
// pixel widths below rest on this.
constexpr const char* kView =
    "options { xres 256 yres 256 AA_samples 4 threads 2 camera cam outputs \"RGBA RGBA filter capture\" }\n"
    "box_filter { name filter }\n"
    "flat { name white color 1 1 1 }\n"
    "flat { name red color 1 0 0 }\n"
    "ortho_camera { name cam }\n";

class CurvesRender : public ImageRender {
 protected:
  // Renders the curves node (its parameters after "curves {") under the default view.
  bool RenderCurves(const std::string& params, const std::string& extra = "") {
    // `extra` comes after the curves node, so it can add lights or a further options block that
    // extends the one in kView.
    if (!Load(std::string(kView) + "curves { name strand shader white " + params + " }\n" + extra))
      return false;
    AddCapture();
    return Render() == KI_SUCCESS;
  }
  // The screen window is 2 x 2 units.
  double CoveredArea() const {
    double alpha = 0;
    for (float a : AlphaValues()) alpha += a;
    // Each pixel stands for 4 / (width * height) square units, weighted by its alpha, so partly
    // covered edge pixels count in proportion.
    return 4 * alpha / (double(frame_.width) * frame_.height);
  }
  std::vector<float> AlphaValues() const {
    std::vector<float> a;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) a.push_back(frame_.at(x, y)[3]);
    return a;
  }
};

// Areas are width times visible length. B-spline and catmull-rom leave out the outer points and
// run from -0.75 to 0.75, giving 0.2 * 1.5 = 0.3; bezier and linear reach both ends, giving 0.2 *
// 1.8 = 0.36. The tube adds a half disc at each end, together pi * 0.1^2. The oriented strip's
// normal has z = 0.5, so it shows half its width: 0.15.
TEST_F(CurvesRender, CoveredAreaIsTheAreaOfTheStrand) {
  const std::string strand = Strand();
  // The 13 points make 10 b-spline segments with 11 ends. The radius falls evenly from 0.2 to 0.1,
  // a mean of 0.15, so the area is 2 * 0.15 * 1.5 = 0.45.
  std::string radii = "radius 11 1 FLOAT";
  for (int i = 0; i <= 10; ++i) radii += " " + std::to_string(0.2 - 0.01 * i);
  const struct {
    std::string params;
    double area;
  } kCases[] = {
      {"num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\"", 0.3},
      {"num_points 1 1 UINT 13 radius 0.1 basis \"catmull-rom\"", 0.3},
      {"num_points 1 1 UINT 13 radius 0.1 basis \"bezier\"", 0.36},
      {"num_points 1 1 UINT 13 radius 0.1 basis \"linear\"", 0.36},
      {"num_points 1 1 UINT 13 basis \"b-spline\" " + radii, 0.45},
      {"num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\" mode \"thick\"", 2 * 0.1 * 1.5 + M_PI * 0.01},
      {"num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\" mode \"oriented\" orientations 13 1 VECTOR" +
           [] {
             std::string o;
             for (int i = 0; i < 13; ++i) o += " 0 0.866025 0.5";
             return o;
           }(),
       0.15},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.params);
    ASSERT_TRUE(RenderCurves(strand + " " + c.params));
    EXPECT_NEAR(CoveredArea(), c.area, c.area * 0.005);
    // Each case loads its own scene, so the fixture is taken down and set up by hand; ending on
    // SetUp leaves it ready for the TearDown that gtest runs after the test.
    TearDown();
    SetUp();
  }
}

// Four pixels are 4 * 2 / 256 = 0.03125 units, so the radius 0.002 grows to 0.015625 and the
// opacity makes up for it with 0.002 / 0.015625 = 0.128. Both arrays get one value per segment
// end, 11 in all, although the scene gave a single radius.
TEST_F(CurvesRender, ThinCurvesAreWidenedToTheMinimumPixelWidth) {
  // Without this the record takes the node's arrays, and there would be no radius left on the node
  // to read back.
  const std::string options = "options { preserve_scene_data on }\n";
  ASSERT_TRUE(RenderCurves(
      Strand() + " num_points 1 1 UINT 13 radius 0.002 basis \"b-spline\" min_pixel_width 4", options));
  KtNode* strand = KiNodeLookUpByName("strand");
  const KtArray* radius = KiNodeGetArray(strand, "radius");
  ASSERT_EQ(radius->nelements, 11u);
  const KtUserParamEntry* e = KiNodeLookUpUserParameter(strand, "geo_opacity");
  ASSERT_NE(e, nullptr);
  const KtArray* opacity = e->value.ARRAY;
  ASSERT_EQ(opacity->nelements, 11u);
  for (uint32_t i = 0; i < 11; ++i) {
    EXPECT_FLOAT_EQ(static_cast<const float*>(radius->data)[i], 0.015625f) << i;
    EXPECT_NEAR(static_cast<const float*>(opacity->data)[i], 0.128f, 1e-6f) << i;
  }
  // A strand with opacity below one can no longer be treated as opaque.
  EXPECT_FALSE(KiNodeGetBool(strand, "opaque"));
  // The flat shader does not apply geo_opacity, so the alpha shows the full widened strip, 0.03125
  // * 1.5, and not 0.128 of it.
  EXPECT_NEAR(CoveredArea(), 0.046875, 0.046875 * 0.005);
}

// The user's value is multiplied by the widening factor, 0.5 * 0.128 = 0.064, if it is a varying
// FLOAT with one value per segment end. With 3 values, a uniform declaration or an RGB type there
// is nothing to scale per end, and the whole widening is given up.
TEST_F(CurvesRender, AnExistingGeoOpacityIsScaledOnlyWhenItFits) {
  const struct {
    std::string declaration;
    float opacity;  // of the first end afterwards; 0: the node is left as it was
  } kCases[] = {
      {"declare geo_opacity varying FLOAT geo_opacity 11 1 FLOAT 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5",
       0.064f},
      {"declare geo_opacity varying FLOAT geo_opacity 3 1 FLOAT 0.5 0.5 0.5", 0},
      {"declare geo_opacity uniform FLOAT geo_opacity 1 1 FLOAT 0.5", 0},
      {"declare geo_opacity varying RGB geo_opacity 11 1 RGB " +
           [] {
             std::string v;
             for (int i = 0; i < 33; ++i) v += " 0.5";
             return v;
           }(),
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declaration);
    ASSERT_TRUE(Load(std::string(kView) +
                     "options { preserve_scene_data on }\ncurves { name strand shader white " + Strand() +
                     " num_points 1 1 UINT 13 radius 0.002 basis \"b-spline\" min_pixel_width 4 " +
                     c.declaration + " }\n"));
    // Only the node's parameters are examined here, so the test calls KiRender directly and reads
    // no frame.
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    KtNode* strand = KiNodeLookUpByName("strand");
    const KtArray* radius = KiNodeGetArray(strand, "radius");
    if (c.opacity > 0) {
      const KtUserParamEntry* e = KiNodeLookUpUserParameter(strand, "geo_opacity");
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(radius->nelements, 11u);
      EXPECT_NEAR(static_cast<const float*>(e->value.ARRAY->data)[0], c.opacity, 1e-6f);
    } else {
      // All three stay together: a radius widened without its opacity would make the strand look
      // too heavy.
      EXPECT_EQ(radius->nelements, 1u);
      EXPECT_EQ(static_cast<const float*>(radius->data)[0], 0.002f);
      EXPECT_TRUE(KiNodeGetBool(strand, "opaque"));
    }
    TearDown();
    SetUp();
  }
}

// The refusal is an error, so the render goes on only with "abort_on_error" off.
TEST_F(CurvesRender, RefusedNodesLeaveNothingToSee) {
  const std::string kOptions = "options { abort_on_error off }\n";
  // In order: 13 points are no multiple of 6, the radius is missing, one curve has two shader
  // indices, and the counts sum to 4294967304, which is 8 in 32 bits and would match the 8 points.
  const std::string kCases[] = {
      Strand() + " num_points 1 1 UINT 6 radius 0.1",
      Strand() + " num_points 1 1 UINT 13 basis \"b-spline\"",
      Strand() + " num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\" shidxs 2 1 BYTE 0 1",
      "points 8 1 POINT 0 0 -5 0.1 0 -5 0.2 0 -5 0.3 0 -5 0.4 0 -5 0.5 0 -5 0.6 0 -5 0.7 0 -5 "
      "num_points 2 1 UINT 4294967295 9 radius 0.1 basis \"b-spline\"",
  };
  for (const std::string& params : kCases) {
    SCOPED_TRACE(params);
    ASSERT_TRUE(RenderCurves(params, kOptions));
    // Exactly zero, since a single stray sample would show that part of a refused node was still
    // traced.
    EXPECT_EQ(CoveredArea(), 0.0);
    TearDown();
    SetUp();
  }
}

// Pixel (column, row) of a screen point.
const float* PixelAt(const Frame& f, float x, float y) {
  // Maps -1..1 to 0..width and flips y, as row 0 is at the top: in a 256 pixel frame (0, 0.5) is
  // column 128, row 64. x must stay below 1 and y above -1, or the index falls outside the frame.
  return f.at(int((x + 1) / 2 * float(f.width)), int((1 - y) / 2 * float(f.height)));
}

// One count of 4 splits the 8 points into two curves, the first at y = 0.5 and the second at y =
// -0.5. Catmull-rom draws only between the inner points, x from -0.2 to 0.2, which is why both are
// sampled at x = 0. Green tells them apart: 1 for white, 0 for red.
TEST_F(CurvesRender, EachCurveShowsTheShaderOfItsIndex) {
  std::string points = "points 8 1 POINT";
  for (float y : {0.5f, -0.5f})
    for (int i = 0; i < 4; ++i)
      points += " " + std::to_string(-0.6 + 0.4 * i) + " " + std::to_string(y) + " -5";
  ASSERT_TRUE(Load(std::string(kView) + "curves { name pair " + points +
                   " num_points 1 1 UINT 4 radius 0.1 basis \"catmull-rom\" shader 2 1 NODE white red "
                   "shidxs 2 1 BYTE 0 1 }\n"));
  AddCapture();
  ASSERT_EQ(Render(), KI_SUCCESS);
  const float* top = PixelAt(frame_, 0, 0.5f);
  const float* bottom = PixelAt(frame_, 0, -0.5f);
  EXPECT_EQ(top[1], 1.0f);
  EXPECT_EQ(bottom[0], 1.0f);
  EXPECT_EQ(bottom[1], 0.0f);
}

// Traces single rays into a loaded scene. Start has to come first, because it creates the two
// contexts that Probe uses: origin_ to emit the ray and sg_ to receive the hit, which the tests
// then query.
class CurvesProbe : public CurvesRender {
 protected:
  void TearDown() override {
    KiShaderGlobalsDestroy(sg_);
    KiShaderGlobalsDestroy(origin_);
    // Tests that loop over scenes call TearDown themselves and gtest calls it again, so stale
    // pointers would be destroyed twice.
    sg_ = origin_ = nullptr;
    CurvesRender::TearDown();
  }
  bool Start(const std::string& params, const std::string& extra = "", const std::string& points = Strand()) {
    if (!Load(std::string(kView) + "curves { name strand shader white " + points + " " + params + " }\n" +
              extra))
      return false;
    sg_ = KiShaderGlobals();
    origin_ = KiShaderGlobals();
    const bool started = KiRender(KI_RENDER_MODE_FREE) == KI_SUCCESS;
    // User data is looked up through the record that a probe keeps in the hit data.
    ShaderGlobalsEnsureHitData(sg_);
    return started;
  }
  // The nearest hit of a ray from (x, y, 0) along -z. The ray starts from a context of its own:
  // one that had hit the strand would keep the ray from hitting the same curve again.
  bool Probe(float x, float y, float time = 0) {
    const KtPoint origin = {x, y, 0};
    const KtVector dir = {0, 0, -1};
    KtRay ray;
    // The ray starts at z = 0 and the strand lies at z = -5, so a hit on a flat ribbon is 5 away.
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, origin_);
    ray.time = time;
    return KiTraceProbe(&ray, sg_);
  }
  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* origin_ = nullptr;
};

// u runs across the 0.2 wide ribbon, so y = 0.05 gives 0.75; v runs along the whole curve and not
// per segment, so x = 0.3 gives 1.05 / 1.5 = 0.7.
TEST_F(CurvesProbe, RibbonHitsFaceTheRayWithCoordinatesAcrossAndAlong) {
  ASSERT_TRUE(Start("num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\""));
  for (float x : {-0.6f, 0.0f, 0.3f})
    for (float y : {-0.08f, 0.0f, 0.05f}) {
      SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
      ASSERT_TRUE(Probe(x, y));
      EXPECT_NEAR(sg_->ray_length, 5, 1e-4);
      EXPECT_NEAR(sg_->normal.z, 1, 1e-5f);
      EXPECT_NEAR(sg_->u, 0.5f + y / 0.2f, 1e-4f);
      EXPECT_NEAR(sg_->v, (x + 0.75f) / 1.5f, 1e-3f);
    }
  // The curve ends at x = 0.75 and a ribbon has no cap, so a ray just past the end misses.
  EXPECT_FALSE(Probe(0.76f, 0));
}

// At y = 0.06 the surface of a tube of radius 0.1 stands sqrt(0.01 - 0.0036) = 0.08 in front of
// the axis. The ray therefore travels 4.92 and the normal is (0, 0.06, 0.08) / 0.1.
TEST_F(CurvesProbe, ThickHitsHaveTheNormalOfTheTube) {
  ASSERT_TRUE(Start("num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\" mode \"thick\""));
  ASSERT_TRUE(Probe(0.1f, 0.06f));
  EXPECT_NEAR(sg_->ray_length, 4.92, 1e-4);
  EXPECT_NEAR(sg_->normal.x, 0, 1e-3f);
  EXPECT_NEAR(sg_->normal.y, 0.6f, 1e-3f);
  EXPECT_NEAR(sg_->normal.z, 0.8f, 1e-3f);
  EXPECT_EQ(sg_->u, 0.0f);
}

// The values 0, 0.1 .. 1 sit on the segment ends, 0.15 apart from x = -0.75. For x = 0.33 the
// position is 1.08 / 0.15 = 7.2, so segment 7 blends 0.7 and 0.8 to 0.72, the same as the straight
// line used here.
TEST_F(CurvesProbe, VaryingUserDataBlendsAlongTheSegmentLikeTheRadius) {
  std::string w = "declare w varying FLOAT w 11 1 FLOAT";
  for (int i = 0; i <= 10; ++i) w += " " + std::to_string(0.1 * i);
  ASSERT_TRUE(Start("num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\" " + w));
  for (float x : {-0.7f, -0.2f, 0.33f, 0.7f}) {
    ASSERT_TRUE(Probe(x, 0));
    float value = -1;
    ASSERT_TRUE(KiUserGetFltFunc("w", sg_, &value));
    EXPECT_NEAR(value, (x + 0.75f) / 1.5f, 1e-4f) << x;
  }
}

// The expected light is the intensity times sin theta over one constant. The first direction is 60
// degrees off the strand, giving 0.866025; light along the strand gives nothing, and neither does
// a light with affect_diffuse off.
TEST_F(CurvesProbe, TheHairCacheHoldsTheLightAcrossTheFibre) {
  // The strand runs along x; light travelling at angle theta to it reaches it with sin theta,
  // from every side of the fibre: a fibre has no hemisphere, so light from below counts as
  // much as light from above.
  const struct {
    const char* light;
    float expected;
  } kCases[] = {
      {"distant_light { direction -0.5 -0.866025 0 intensity 1 }", 0.866025f / 9.8696044f},
      {"distant_light { direction 0 -1 0 intensity 2 }", 2 / 9.8696044f},
      {"distant_light { direction 0 0 1 intensity 1 }", 1 / 9.8696044f},
      {"distant_light { direction 0 0 -1 intensity 1 }", 1 / 9.8696044f},
      {"distant_light { direction -1 0 0 intensity 1 }", 0},
      {"distant_light { direction 0 -1 0 intensity 1 affect_diffuse off }", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.light);
    ASSERT_TRUE(Start("num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\"", std::string(c.light) + "\n"));
    // The light is uniform along a straight strand, so every position must read the same value
    // from the cache.
    for (float x : {-0.5f, 0.1f, 0.6f}) {
      ASSERT_TRUE(Probe(x, 0));
      const KtRGB lit = KiHairDirectDiffuseCache(sg_);
      EXPECT_NEAR(lit.r, c.expected, 1e-4f) << x;
      EXPECT_EQ(lit.r, lit.b);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(CurvesProbe, AFlushOfTheHairCachesEmptiesThemAndTheNextLookupFillsThemAgain) {
  ASSERT_TRUE(Start("num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\"",
                    "distant_light { direction 0 -1 0 intensity 1 }\n"));
  ASSERT_TRUE(Probe(0.1f, 0));
  // The cache is filled on demand: this first lookup creates what the checks below find on the
  // shape.
  const KtRGB before = KiHairDirectDiffuseCache(sg_);
  const KtShapeData* shape = ShapeDataOf(KiNodeLookUpByName("strand"));
  ASSERT_NE(shape, nullptr);
  EXPECT_NE(shape->hair_cache, nullptr);
  EXPECT_TRUE(KiUniverseCacheFlush(KI_CACHE_TEXTURE));
  EXPECT_NE(shape->hair_cache, nullptr) << "another cache's flush keeps it";
  EXPECT_TRUE(KiUniverseCacheFlush(KI_CACHE_HAIR_DIFFUSE));
  EXPECT_EQ(shape->hair_cache, nullptr);
  // The earlier hit is reused without a new probe, so the lookup must build the cache again from
  // the shape instead of relying on anything kept in sg_.
  const KtRGB after = KiHairDirectDiffuseCache(sg_);
  EXPECT_NE(shape->hair_cache, nullptr);
  EXPECT_EQ(after.r, before.r);
}

// The keys lie at times 0, 0.5 and 1, so the strand is at height 0 at time 0.25 and at 0.25 at
// time 0.75. With radius 0.1, the ray at y = 0.25 misses at the first time and hits at the second.
TEST_F(CurvesProbe, AMovingStrandIsWhereItsKeysPutItAtTheTime) {
  // Three keys of the strand at heights -0.5, 0.5 and 0 over the shutter.
  std::string points = "points 13 3 POINT";
  for (float y : {-0.5f, 0.5f, 0.0f})
    for (int i = 0; i < 13; ++i)
      points += " " + std::to_string(-0.9 + 0.15 * i) + " " + std::to_string(y) + " -5";
  ASSERT_TRUE(Start("num_points 1 1 UINT 13 radius 0.1 basis \"b-spline\"", "", points));
  EXPECT_TRUE(Probe(0.2f, 0, 0.25f));
  EXPECT_FALSE(Probe(0.2f, 0.25f, 0.25f));
  ASSERT_TRUE(Probe(0.2f, 0.25f, 0.75f));
  KtPoint later, now;
  // sg_ holds the hit made at time 0.75; the query moves that same point of the strand to other
  // times, across the key at 0.5 too.
  KiShaderGlobalsGetPositionAtTime(sg_, 0.25f, &now, nullptr, nullptr, nullptr);
  KiShaderGlobalsGetPositionAtTime(sg_, 1.0f, &later, nullptr, nullptr, nullptr);
  EXPECT_NEAR(now.y, 0.0f, 1e-5f);
  EXPECT_NEAR(now.x, 0.2f, 1e-3f);
  EXPECT_NEAR(later.y, 0.0f, 1e-5f);
  KiShaderGlobalsGetPositionAtTime(sg_, 0.5f, &now, nullptr, nullptr, nullptr);
  EXPECT_NEAR(now.y, 0.5f, 1e-5f);
}

}  // namespace
}  // namespace kivrel::testing
