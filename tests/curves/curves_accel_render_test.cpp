// Curves nodes rendered through the default orthographic camera with a flat shader: the area
// their alpha covers (4 x mean alpha) stays the tube's under scaling matrices, follows a ring of
// Bezier segments, and stays the strip's over a shutter that moves the strand.
#include <cmath>
#include <string>

#include "ki/node_entry.h"
#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

class CurvesAccelRender : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    if (!KiNodeEntryLookUp("curves")) GTEST_SKIP() << "no curves node type in this build";
  }

  // A render of one curves node given by its parameter text.
  double Area(const std::string& curves, const std::string& camera_extra = "") {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    const std::string scene =
        "options { xres 256 yres 256 AA_samples 3 threads 2 camera cam outputs \"RGBA RGBA filter capture\" "
        "}\n"
        "box_filter { name filter width 1 }\n"
        "flat { name white color 1 1 1 }\n"
        "ortho_camera { name cam " +
        camera_extra + " }\ncurves { name c shader 1 1 NODE white " + curves + " }\n";
    EXPECT_TRUE(Load(scene));
    AddCapture();
    EXPECT_EQ(Render(), KI_SUCCESS);
    double alpha = 0;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) alpha += frame_.at(x, y)[3];
    return 4 * alpha / (double(frame_.width) * frame_.height);
  }
};

// 13 points from (-0.9, 0, -5) to (0.9, 0, -5), times s, one key per y.
std::string StrandPoints(float s, std::initializer_list<float> ys = {0}) {
  std::string text = "num_points 1 1 UINT 13 points 13 " + std::to_string(ys.size()) + " POINT";
  for (float y : ys)
    for (int i = 0; i < 13; ++i)
      text += " " + std::to_string((-0.9f + 0.15f * float(i)) * s) + " " + std::to_string(y * s) + " " +
              std::to_string(-5 * s);
  return text + " basis \"b-spline\"";
}

std::string Radius(float r) { return " radius 1 1 FLOAT " + std::to_string(r); }

TEST_F(CurvesAccelRender, TubeAreaUnderScaling) {
  const double tube = 2 * 0.1 * 1.5 + M_PI * 0.01;
  // Points and radius times 2 under a scale of 0.5, and times 0.001 under a scale of 1000.
  EXPECT_NEAR(
      Area(StrandPoints(2) + Radius(0.2f) + " mode \"thick\" matrix 0.5 0 0 0 0 0.5 0 0 0 0 0.5 0 0 0 0 1"),
      tube, tube * 0.005);
  EXPECT_NEAR(Area(StrandPoints(0.001f) + Radius(0.0001f) +
                   " mode \"thick\" matrix 1000 0 0 0 0 1000 0 0 0 0 1000 0 0 0 0 1"),
              tube, tube * 0.005);
}

TEST_F(CurvesAccelRender, RingOfBezierSegments) {
  const float h = float(4.0 / 3.0 * std::tan(M_PI / 32) * 0.6);
  std::string pts;
  int count = 0;
  auto add = [&](float x, float y) {
    pts += " " + std::to_string(x) + " " + std::to_string(y) + " -5";
    ++count;
  };
  for (int i = 0; i <= 16; ++i) {
    const float a = float(2 * M_PI * i / 16), c = std::cos(a), s = std::sin(a);
    if (i > 0) add(0.6f * c + h * s, 0.6f * s - h * c);
    add(0.6f * c, 0.6f * s);
    if (i < 16) add(0.6f * c - h * s, 0.6f * s + h * c);
  }
  const std::string n = std::to_string(count);
  const double ring = 4 * M_PI * 0.6 * 0.05;
  EXPECT_NEAR(Area("num_points 1 1 UINT " + n + " points " + n + " 1 POINT" + pts + " basis \"bezier\"" +
                   Radius(0.05f)),
              ring, ring * 0.005);
}

TEST_F(CurvesAccelRender, MovingStrandKeepsItsArea) {
  EXPECT_NEAR(Area(StrandPoints(1, {-0.5f, 0.5f, 0}) + Radius(0.1f), "shutter_start 0 shutter_end 1"), 0.3,
              0.3 * 0.01);
}

}  // namespace
}  // namespace kivrel::testing
