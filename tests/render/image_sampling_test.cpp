// Whole renders of what a pixel holds: progressive blocks, samples a shader spoiled, and layers
// of transparency in front of a matte object.
#include <cmath>
#include <limits>

#include "image_fixture.h"
#include "ki/node_entry.h"
#include "ki/shader.h"

namespace kivrel::testing {
namespace {

// A sphere off the middle before a tilted plane; the position of the points seen differs from
// one 4 x 4 block to the next.
const char* const kScene = R"(
options
{
 xres 53
 yres 41
 AA_samples -2
 threads 3
 camera cam
 outputs 1 1 STRING "P RGB filter capture"
}
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 50 }
box_filter { name filter }
flat { name grey color 0.5 0.5 0.5 }
sphere { name ball center 0.3 -0.2 0 radius 1.4 shader grey }
plane { name floor point 0 0 -2 normal 0.2 0.3 1 shader grey }
)";

class ImageSamplingTest : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    ASSERT_TRUE(Load(kScene));
    AddCapture();
  }
  void SetRegion(int x0, int y0, int x1, int y1) {
    KiNodeSetInt(Options(), "region_min_x", x0);
    KiNodeSetInt(Options(), "region_min_y", y0);
    KiNodeSetInt(Options(), "region_max_x", x1);
    KiNodeSetInt(Options(), "region_max_y", y1);
  }
  void SetOutput(const char* statement) {
    KtArray* outputs = KiArrayAllocate(1, 1, KI_TYPE_STRING);
    KiArraySetStr(outputs, 0, statement);
    KiNodeSetArray(Options(), "outputs", outputs);
  }
};

// At AA -2 one sample of each 4 x 4 cell of the image stands for the whole cell, wherever the
// region and the buckets begin.
TEST_F(ImageSamplingTest, ProgressiveBlocksSitOnTheImageGrid) {
  KiNodeSetInt(Options(), "bucket_size", 16);
  ASSERT_EQ(Render(), KI_SUCCESS);
  const std::vector<float> full = frame_.rgba;
  int differ = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 53; ++x) {
      const float* p = frame_.at(x, y);
      const float* corner = frame_.at(x & ~3, y & ~3);
      for (int c = 0; c < 4; ++c) ASSERT_EQ(p[c], corner[c]) << x << "," << y << " channel " << c;
      if (x >= 4 && (x & 3) == 0) differ += p[0] != frame_.at(x - 4, y)[0];
    }
  EXPECT_GT(differ, 20) << "the blocks are not all alike";

  const struct {
    int bucket, x0, y0, x1, y1;
  } kCases[] = {{16, 5, 3, 50, 38}, {21, 1, 7, 30, 40}, {37, 6, 2, 52, 22}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "bucket " << c.bucket << ", region " << c.x0 << "," << c.y0);
    KiNodeSetInt(Options(), "bucket_size", c.bucket);
    SetRegion(c.x0, c.y0, c.x1, c.y1);
    ASSERT_EQ(Render(), KI_SUCCESS);
    for (int y = c.y0; y <= c.y1; ++y)
      for (int x = c.x0; x <= c.x1; ++x)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(frame_.at(x, y)[k], full[(size_t(y) * 53 + x) * 4 + k]) << x << "," << y;
  }
}

// A shader whose colour is not a number.
void NanEvaluate(KtNode*, KtShaderGlobals* sg) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  sg->out.RGB = {nan, 0.5f, 0.5f};
}
void NoParams(KtList*, KtMetaDataStore*) {}
const KtCommonMethods kNanCommon = {NoParams, nullptr, nullptr, nullptr};
const KtShaderMethods kNanShader = {NanEvaluate};
const KtNodeMethods kNan = {&kNanCommon, &kNanShader};

TEST_F(ImageSamplingTest, SpoiledSamplesTakeTheErrorColour) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "nan_shader", nullptr, &kNan, nullptr);
  KtNode* nan = KiNode("nan_shader");
  KiNodeSetStr(nan, "name", "nan");
  KiNodeSetPtr(KiNodeLookUpByName("ball"), "shader", nan);
  KiNodeSetInt(Options(), "AA_samples", 2);
  SetOutput("RGBA RGBA filter capture");
  ASSERT_EQ(Render(), KI_SUCCESS);
  const float* centre = frame_.at(28, 21);
  EXPECT_EQ(centre[0], 0.0f);
  EXPECT_EQ(centre[1], 0.0f);
  EXPECT_EQ(centre[2], 1.0f);
  EXPECT_EQ(centre[3], 1.0f);

  // The colour is the options' to choose.
  KiNodeSetRGB(Options(), "error_color_bad_pixel", 1, 0.5f, 0);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(frame_.at(28, 21)[0], 1.0f);
  EXPECT_EQ(frame_.at(28, 21)[1], 0.5f);
  EXPECT_EQ(frame_.at(28, 21)[2], 0.0f);
  EXPECT_EQ(frame_.at(28, 21)[3], 1.0f);
}

// Two layers of half opacity before an opaque matte object: the object holds out what is
// behind it, and adds neither colour nor coverage.
TEST_F(ImageSamplingTest, LayersBeforeAMatteObjectKeepTheirCoverage) {
  KiNodeDestroy(KiNodeLookUpByName("ball"));
  KiNodeDestroy(KiNodeLookUpByName("floor"));
  ASSERT_TRUE(Load(R"(
flat { name red color 1 0 0 opacity 0.5 0.5 0.5 }
flat { name green color 0 1 0 opacity 0.5 0.5 0.5 }
flat { name white color 1 1 1 }
plane { name front point 0 0 2 normal 0 0 1 shader red opaque off }
plane { name middle point 0 0 1.5 normal 0 0 1 shader green opaque off }
plane { name holdout point 0 0 1 normal 0 0 1 shader white matte on }
)"));
  KiNodeSetInt(Options(), "AA_samples", 1);
  SetOutput("RGBA RGBA filter capture");
  ASSERT_EQ(Render(), KI_SUCCESS);
  for (int y = 0; y < 41; y += 8)
    for (int x = 0; x < 53; x += 8) {
      const float* p = frame_.at(x, y);
      EXPECT_FLOAT_EQ(p[0], 0.5f) << x << "," << y;
      EXPECT_FLOAT_EQ(p[1], 0.25f) << x << "," << y;
      EXPECT_FLOAT_EQ(p[2], 0.0f) << x << "," << y;
      EXPECT_FLOAT_EQ(p[3], 0.75f) << x << "," << y;
    }

  // Alone, the opaque matte object is black with no coverage.
  KiNodeSetByte(KiNodeLookUpByName("front"), "visibility", 0);
  KiNodeSetByte(KiNodeLookUpByName("middle"), "visibility", 0);
  ASSERT_EQ(Render(), KI_SUCCESS);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(frame_.at(26, 20)[c], 0.0f);
}

}  // namespace
}  // namespace kivrel::testing
