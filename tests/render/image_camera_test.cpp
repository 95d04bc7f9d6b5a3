// Whole renders through each camera: where the rendered points project, what depth a plane
// has, and what lies outside a fisheye's circle.
#include <cmath>
#include <string>

#include "image_fixture.h"

namespace kivrel::testing {
namespace {

// A tilted plane and a sphere before a backdrop, so that every pixel sees a surface at its own
// position; P is caught by one display driver and Z by another.
const char* const kScene = R"(
options
{
 xres 48
 yres 36
 AA_samples 1
 threads 2
 camera cam
 outputs 2 1 STRING "P RGB filter capture" "Z FLOAT filter depth"
}
box_filter { name filter width 1 }
flat { name grey color 0.5 0.5 0.5 }
sphere { name ball center 0.5 0.3 0 radius 0.8 shader grey }
plane { name back point 0 0 -3 normal 0.3 -0.2 1 shader grey }
)";

class ImageCameraTest : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    ASSERT_TRUE(Load(kScene));
    AddCapture();
    KtNode* d = KiNode("driver_display");
    KiNodeSetStr(d, "name", "depth");
    KiNodeSetPtr(d, "callback", reinterpret_cast<void*>(&CaptureBucket));
    KiNodeSetPtr(d, "callback_data", &depth_);
    KiNodeSetBool(d, "rgba_packing", false);
  }
  KtNode* Camera(const std::string& text) {
    EXPECT_TRUE(Load(text));
    KtNode* cam = KiNodeLookUpByName("cam");
    KiNodeSetPtr(Options(), "camera", cam);
    return cam;
  }
  int RenderBoth() {
    depth_.reset(KiNodeGetInt(Options(), "xres"), KiNodeGetInt(Options(), "yres"));
    return Render();
  }
  Frame depth_;
};

// One sample a pixel through a box of one pixel: each pixel's P is the point its sample hit,
// which the world-to-screen matrix must carry back inside that pixel.
TEST_F(ImageCameraTest, RenderedPointsProjectOntoTheirOwnPixels) {
  const char* const kCameras[] = {
      "persp_camera { name cam position 0.2 0.1 6 look_at 0 0 0 fov 45 }",
      "persp_camera { name cam position 0.2 0.1 6 look_at 0 0 0 fov 45 "
      "screen_window_min -0.4 -1.2 screen_window_max 1.4 0.6 }",
      "ortho_camera { name cam position 0.2 0.1 6 look_at 0 0 0 "
      "screen_window_min -2 -2 screen_window_max 2 2 }",
      "ortho_camera { name cam position 0.2 0.1 6 look_at 0 0 0 "
      "screen_window_min -1 -2.5 screen_window_max 2.5 0.5 }",
  };
  for (const char* text : kCameras) {
    SCOPED_TRACE(text);
    if (KtNode* old = KiNodeLookUpByName("cam")) KiNodeDestroy(old);
    KtNode* cam = Camera(text);
    ASSERT_EQ(RenderBoth(), KI_SUCCESS);
    KtMatrix m;
    KiWorldToScreenMatrix(cam, 0, m);
    int misses = 0;
    for (int y = 0; y < 36; ++y)
      for (int x = 0; x < 48; ++x) {
        const float* p = frame_.at(x, y);
        float h[4];
        for (int j = 0; j < 4; ++j) h[j] = p[0] * m[0][j] + p[1] * m[1][j] + p[2] * m[2][j] + m[3][j];
        const double px = (h[0] / h[3] + 1) / 2 * 48, py = (1 - h[1] / h[3]) / 2 * 36;
        // A sample on the pixel's very rim may round to its neighbour.
        const double slack = 1e-3;
        const bool inside = px > x - slack && px < x + 1 + slack && py > y - slack && py < y + 1 + slack;
        misses += !inside;
        EXPECT_TRUE(inside) << "pixel " << x << "," << y << " projects to " << px << "," << py;
        if (misses > 5) return;
      }
  }
}

TEST_F(ImageCameraTest, DepthOfAPlaneFacingThePerspectiveCamera) {
  KiNodeDestroy(KiNodeLookUpByName("ball"));
  KiNodeDestroy(KiNodeLookUpByName("back"));
  ASSERT_TRUE(Load("plane { name wall point 0 0 -4 normal 0 0 1 shader grey }"));
  KtNode* cam = Camera("persp_camera { name cam position 0 0 0 look_at 0 0 -1 fov 80 }");
  ASSERT_EQ(RenderBoth(), KI_SUCCESS);
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 48; ++x) ASSERT_NEAR(depth_.at(x, y)[0], 4.0f, 4e-6f) << x << "," << y;

  // Measured along the ray the depth is the distance to the point: 4 / cos(theta).
  KiNodeSetBool(cam, "plane_distance", false);
  ASSERT_EQ(RenderBoth(), KI_SUCCESS);
  float widest = 0;
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 48; ++x) {
      const float* p = frame_.at(x, y);
      ASSERT_NEAR(p[2], -4.0f, 1e-5f);
      const float distance = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      ASSERT_NEAR(depth_.at(x, y)[0], distance, 1e-5f * distance) << x << "," << y;
      widest = std::fmax(widest, depth_.at(x, y)[0]);
    }
  EXPECT_GT(widest, 5.5f) << "the corners see the plane at a slant";
}

// A 180-degree fisheye inside a sphere sees the sphere everywhere within its circle and
// nothing outside it.
TEST_F(ImageCameraTest, FisheyeIsBlackOutsideItsCircle) {
  KiNodeDestroy(KiNodeLookUpByName("ball"));
  KiNodeDestroy(KiNodeLookUpByName("back"));
  ASSERT_TRUE(Load("sphere { name room radius 10 shader grey }"));
  Camera("fisheye_camera { name cam position 0 0 0 look_at 0 0 -1 fov 180 }");
  KiNodeSetInt(Options(), "xres", 40);
  KiNodeSetInt(Options(), "yres", 40);
  KtArray* outputs = KiArrayAllocate(1, 1, KI_TYPE_STRING);
  KiArraySetStr(outputs, 0, "RGBA RGBA filter capture");
  KiNodeSetArray(Options(), "outputs", outputs);
  ASSERT_EQ(Render(), KI_SUCCESS);
  int inside = 0, outside = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const double r = std::hypot(x + 0.5 - 20, y + 0.5 - 20) / 20;
      const float* p = frame_.at(x, y);
      if (r < 0.96) {
        ++inside;
        EXPECT_EQ(p[1], 0.5f) << x << "," << y;
        EXPECT_EQ(p[3], 1.0f) << x << "," << y;
      } else if (r > 1.04) {
        ++outside;
        for (int c = 0; c < 4; ++c) EXPECT_EQ(p[c], 0.0f) << x << "," << y;
      }
    }
  EXPECT_GT(inside, 1000);
  EXPECT_GT(outside, 250);
}

}  // namespace
}  // namespace kivrel::testing
