// Whole image renders: the same float pixels whatever the threads, bucket size, scan order and
// region, and the results of renders that cannot run.
#include <cmath>
#include <string>

#include "image_fixture.h"
#include "trace/volume_medium.h"

namespace kivrel::testing {
namespace {

// Half-transparent planes before an opaque one, a sphere moving across the frame, a lens
// focused between them and a lit, scattering mist around them, so that transparency, motion
// blur, depth of field and volumes all act.
const char* const kScene = R"(
options
{
 xres 61
 yres 43
 AA_samples 3
 GI_volume_depth 1
 volume_indirect_samples 1
 camera cam
 outputs 1 1 STRING "RGBA RGBA filter capture"
}
persp_camera
{
 name cam
 position 0 0 6
 look_at 0 0 0
 fov 40
 aperture_size 0.08
 focus_distance 5
 shutter_start 0
 shutter_end 1
}
gaussian_filter { name filter width 2 }
flat { name red color 1 0 0 opacity 0.5 0.5 0.5 }
flat { name green color 0 1 0 opacity 0.5 0.5 0.5 }
flat { name white color 1 1 1 }
plane { name p1 point 0 0 1 normal 0 0 1 shader red opaque off }
disk { name d1 center 0.4 0.3 1.5 normal 0 0 1 radius 0.9 shader green opaque off }
sphere
{
 name ball
 radius 0.6
 shader white
 matrix 1 2 MATRIX
  1 0 0 0 0 1 0 0 0 0 1 0 -1 0 2 1
  1 0 0 0 0 1 0 0 0 0 1 0 1 0.5 2 1
}
box { name back min -5 -5 -1 max 5 5 -0.5 shader white }
test_medium { name mist_medium attenuation 0.3 0.35 0.4 emission 0.02 0.01 0 scattering 0.2 0.25 0.3 g 0.3 }
box { name mist min -2 -1.5 0.5 max 2 1.5 2.5 step_size 0.4 shader mist_medium }
point_light { name lamp position 1 1.5 4 intensity 20 volume_samples 1 }
)";

class SceneRender : public ImageRender {
 protected:
  // The medium's node type must exist before the scene text that names test_medium is loaded.
  void SetUp() override {
    ImageRender::SetUp();
    InstallTestMedium();
    ASSERT_TRUE(Load(kScene));
    AddCapture();
  }
  // Renders the whole frame and returns a copy of its pixels, as the next render resets frame_.
  // The three options stay set afterwards. Failures go through EXPECT because ASSERT needs a void
  // function. One write a pixel holds for full frames alone, so this does not suit a render with a
  // region set.
  std::vector<float> RenderWith(int threads, int bucket, const char* order) {
    KiNodeSetInt(Options(), "threads", threads);
    KiNodeSetInt(Options(), "bucket_size", bucket);
    KiNodeSetStr(Options(), "bucket_scanning", order);
    EXPECT_EQ(Render(), KI_SUCCESS) << threads << " threads, bucket " << bucket << ", " << order;
    for (int w : frame_.writes) EXPECT_EQ(w, 1) << "a pixel not delivered exactly once";
    return frame_.rgba;
  }
};

TEST_F(SceneRender, SameFloatsForAnyThreadsBucketsAndOrder) {
  for (const char* filter : {"gaussian_filter", "sinc_filter"}) {
    KtNode* f = KiNodeLookUpByName("filter");
    // The output string names its filter, so the old node goes before the new one takes over the
    // name.
    KiNodeDestroy(f);
    KtNode* nf = KiNode(filter);
    KiNodeSetStr(nf, "name", "filter");
    KiNodeSetFlt(nf, "width", filter[0] == 'g' ? 2.0f : 3.0f);
    const std::vector<float> reference = RenderWith(1, 16, "top");
    // Black images would match each other whatever the settings.
    double sum = 0;
    for (float v : reference) sum += v;
    EXPECT_GT(sum, 0) << "the image is black";
    // Neither 16 nor 37 divides the 61 x 43 frame evenly (61 = 37 + 24), and 64 is larger than the
    // frame in both directions.
    const struct {
      int threads, bucket;
      const char* order;
    } kCases[] = {{3, 37, "spiral"}, {8, 64, "hilbert"}, {8, 16, "random"}, {3, 16, "woven"},
                  {8, 37, "bottom"}, {3, 64, "left"},    {8, 16, "right"}};
    for (const auto& c : kCases) {
      const std::vector<float> image = RenderWith(c.threads, c.bucket, c.order);
      size_t differ = 0;
      // The comparison is exact, without tolerance; counting gives one message for an image of
      // 10492 floats.
      for (size_t i = 0; i < image.size(); ++i) differ += image[i] != reference[i];
      EXPECT_EQ(differ, 0u) << filter << ": " << c.threads << " threads, bucket " << c.bucket << ", "
                            << c.order;
    }
  }
}

TEST_F(SceneRender, RegionEqualsTheCropAndTheSeedMatters) {
  const std::vector<float> full = RenderWith(4, 16, "top");
  // Both bounds belong to the region: 10 to 40 is 31 columns and 7 to 30 is 24 rows.
  KiNodeSetInt(Options(), "region_min_x", 10);
  KiNodeSetInt(Options(), "region_min_y", 7);
  KiNodeSetInt(Options(), "region_max_x", 40);
  KiNodeSetInt(Options(), "region_max_y", 30);
  frame_.reset(61, 43);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
  for (int y = 0; y < 43; ++y)
    for (int x = 0; x < 61; ++x) {
      const bool inside = x >= 10 && x <= 40 && y >= 7 && y <= 30;
      ASSERT_EQ(frame_.writes[size_t(y) * 61 + x], inside ? 1 : 0) << x << "," << y;
      if (!inside) continue;
      // The frame keeps its full size, so a pixel has the same index in both images: (10, 7)
      // starts at float (7 * 61 + 10) * 4 = 1748. The filter is two pixels wide, so pixels on the
      // region's rim need samples from beyond it, and equality fails if those are missing.
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(frame_.at(x, y)[c], full[(size_t(y) * 61 + x) * 4 + c]) << x << "," << y;
    }
  // INT32_MIN in all four brings the full frame back, which RenderWith needs for its count of
  // writes.
  KiNodeSetInt(Options(), "region_min_x", INT32_MIN);
  KiNodeSetInt(Options(), "region_min_y", INT32_MIN);
  KiNodeSetInt(Options(), "region_max_x", INT32_MIN);
  KiNodeSetInt(Options(), "region_max_y", INT32_MIN);
  // Threads, bucket size and order match those of the first render, so that a difference comes
  // from the seed.
  KiNodeSetInt(Options(), "AA_seed", 7);
  const std::vector<float> seeded = RenderWith(4, 16, "top");
  size_t differ = 0;
  for (size_t i = 0; i < seeded.size(); ++i) differ += seeded[i] != full[i];
  EXPECT_GT(differ, 0u);
}

}  // namespace
}  // namespace kivrel::testing
