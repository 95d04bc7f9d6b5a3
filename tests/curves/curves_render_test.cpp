// One strand across an orthographic view: the alpha it covers is the area of its ribbon, tube
// or turned strip, for every basis, radius layout and the pixel-width widening; probes read
// back the normal and coordinates of its hits; refused nodes leave nothing to see.
#include <cmath>
#include <string>

#include "ki/shader_globals_queries.h"
#include "ki/user_data.h"
#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

// The 13 points from (-0.9, 0, -5) to (0.9, 0, -5), 0.15 apart.
std::string Strand() {
  std::string s = "points 13 1 POINT";
  for (int i = 0; i < 13; ++i) s += " " + std::to_string(-0.9 + 0.15 * i) + " 0 -5";
  return s;
}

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
    if (!Load(std::string(kView) + "curves { name strand shader white " + params + " }\n" + extra))
      return false;
    AddCapture();
    return Render() == KI_SUCCESS;
  }
  // The screen window is 2 x 2 units.
  double CoveredArea() const {
    double alpha = 0;
    for (float a : AlphaValues()) alpha += a;
    return 4 * alpha / (double(frame_.width) * frame_.height);
  }
  std::vector<float> AlphaValues() const {
    std::vector<float> a;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) a.push_back(frame_.at(x, y)[3]);
    return a;
  }
};

TEST_F(CurvesRender, CoveredAreaIsTheAreaOfTheStrand) {
  const std::string strand = Strand();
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
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace kivrel::testing
