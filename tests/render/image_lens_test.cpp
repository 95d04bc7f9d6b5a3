// Whole renders through a lens and a shutter: the blur disc of a point out of focus, and the
// ramp that a moving edge leaves under each shutter shape.
#include <cmath>
#include <string>

#include "image_fixture.h"

namespace kivrel::testing {
namespace {

class ImageLensTest : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    AddCapture();
  }
};

// A small white disc facing a camera at the origin on its axis, seen against black. Through
// the lens each point of it spreads over a disc of screen radius a |z - f| / (z f tan(fov / 2)),
// so the image is the disc's own image blurred by that one. For a uniform disc of radius R the
// coverage-weighted mean of r^2 is R^2 / 2, and the second moments of the disc's own image and
// of the one-pixel box filter add to it.
TEST_F(ImageLensTest, PointOutOfFocusBlursToTheLensDisc) {
  constexpr int kRes = 256;
  constexpr float kFov = 60;
  const struct {
    float z, focus, aperture, own;  // own: the in-focus radius of the disc in pixels
  } kCases[] = {{2, 5, 0.15f, 2}, {8, 4, 0.2f, 1.5f}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "z " << c.z << ", focus " << c.focus << ", aperture " << c.aperture);
    const double t = std::tan(kFov / 2 * M_PI / 180);
    const double radius = c.aperture * std::fabs(c.z - c.focus) / (c.z * c.focus * t) * kRes / 2;
    const double own = c.own, disc = c.own * c.z * t / (kRes / 2);
    const int reach = int(radius + own) + 3;
    char scene[1024];
    snprintf(scene, sizeof scene, R"(
options
{
 xres %d yres %d AA_samples 12 threads 4 camera cam
 region_min_x %d region_min_y %d region_max_x %d region_max_y %d
 outputs 1 1 STRING "RGBA RGBA filter capture"
}
persp_camera { name cam position 0 0 0 look_at 0 0 -1 fov %g aperture_size %g focus_distance %g }
box_filter { name filter width 1 }
flat { name white color 1 1 1 }
disk { name dot center 0 0 %g normal 0 0 1 radius %g shader white }
)",
             kRes, kRes, kRes / 2 - reach, kRes / 2 - reach, kRes / 2 + reach - 1, kRes / 2 + reach - 1,
             double(kFov), double(c.aperture), double(c.focus), double(-c.z), disc);
    ASSERT_TRUE(Load(scene));
    ASSERT_EQ(Render(), KI_SUCCESS);
    double weight = 0, moment = 0;
    for (int y = kRes / 2 - reach; y < kRes / 2 + reach; ++y)
      for (int x = kRes / 2 - reach; x < kRes / 2 + reach; ++x) {
        const double a = frame_.at(x, y)[3];
        const double dx = x + 0.5 - kRes / 2, dy = y + 0.5 - kRes / 2;
        weight += a;
        moment += a * (dx * dx + dy * dy);
      }
    ASSERT_GT(weight, 0);
    // The box of one pixel adds 1/12 on each axis.
    const double measured = std::sqrt(2 * (moment / weight - 1.0 / 6) - own * own);
    EXPECT_NEAR(measured, radius, 0.02 * radius);
    EXPECT_NEAR(weight, M_PI * own * own, 0.02 * weight) << "the blur moves coverage, it adds none";
    KiNodeDestroy(KiNodeLookUpByName("cam"));
    KiNodeDestroy(KiNodeLookUpByName("dot"));
  }
}

// An orthographic view of a slab whose left edge sweeps 32 pixels to the right during the
// shutter. A pixel a fraction v of the way along the sweep is covered while the edge has not
// yet passed it: for a fraction v of the time with the box shutter, and for the triangle's
// share 2 v^2 up to the middle of the sweep (and 1 - 2 (1 - v)^2 after it).
TEST_F(ImageLensTest, MovingEdgeRampsByTheShutterShape) {
  ASSERT_TRUE(Load(R"(
options
{
 xres 64 yres 16 AA_samples 8 threads 4 camera cam
 outputs 1 1 STRING "RGBA RGBA filter capture"
}
ortho_camera
{
 name cam position 0 0 5 look_at 0 0 0
 screen_window_min -1 -1 screen_window_max 1 1
 shutter_start 0 shutter_end 1
}
box_filter { name filter width 1 }
flat { name white color 1 1 1 }
box
{
 name slab min -0.5 -5 -1 max 5 5 0 shader white
 matrix 1 2 MATRIX
  1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
  1 0 0 0 0 1 0 0 0 0 1 0 1 0 0 1
}
)"));
  KtNode* cam = KiNodeLookUpByName("cam");
  for (const char* shutter : {"box", "triangle"}) {
    SCOPED_TRACE(shutter);
    KiNodeSetStr(cam, "shutter_type", shutter);
    ASSERT_EQ(Render(), KI_SUCCESS);
    const bool box = shutter[0] == 'b';
    // The sweep starts at x = -0.5, which is pixel 16, and ends at pixel 48.
    for (int x = 0; x < 64; ++x) {
      double coverage = 0;
      for (int y = 0; y < 16; ++y) coverage += frame_.at(x, y)[3];
      coverage /= 16;
      const double v = (x + 0.5 - 16) / 32, h = 1.0 / 32;  // the pixel's centre and width on the sweep
      double expected;
      if (v <= -h / 2)
        expected = 0;
      else if (v >= 1 + h / 2)
        expected = 1;
      else if (box)
        expected = v;
      else if (v < 0.5)
        expected = 2 * (v * v + h * h / 12);  // 2 v^2 averaged over the pixel
      else
        expected = 1 - 2 * ((1 - v) * (1 - v) + h * h / 12);
      EXPECT_NEAR(coverage, expected, 0.02) << "pixel " << x;
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
