// Polygons of one face rendered through an orthographic camera: the alpha they cover adds up
// to their shoelace area whatever their winding and first corner, and their notches stay
// empty, so quad diagonals and polygon triangulation never reach outside a face.
#include <cmath>
#include <string>
#include <vector>

#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

struct Shape {
  const char* name;
  std::vector<KtPoint2> outline;
  KtPoint2 notch;   // a point whose whole pixel lies outside the polygon
  KtPoint2 lo, hi;  // the screen window, in world units
  int resolution;   // pixels across
};

double ShoelaceArea(const std::vector<KtPoint2>& o) {
  double s = 0;
  for (size_t i = 0, j = o.size() - 1; i < o.size(); j = i++)
    s += double(o[j].x) * o[i].y - double(o[i].x) * o[j].y;
  return std::fabs(s) / 2;
}

std::vector<KtPoint2> Star(int n) {
  std::vector<KtPoint2> o;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * k / n, r = k % 2 ? 0.4 : 1.0;
    o.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  return o;
}

class TriangulationRender : public ImageRender {
 protected:
  // Renders the outline as one face, given from corner `first` in either direction.
  void RenderFace(const Shape& s, size_t first, bool reversed) {
    const std::string res = std::to_string(s.resolution);
    const std::string scene = "options { xres " + res + " yres " + res +
                              " AA_samples 3 threads 2 camera cam outputs \"RGBA RGBA filter capture\" }\n"
                              "box_filter { name filter width 1 }\n"
                              "flat { name white color 1 1 1 }\n"
                              "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min " +
                              std::to_string(s.lo.x) + " " + std::to_string(s.lo.y) + " screen_window_max " +
                              std::to_string(s.hi.x) + " " + std::to_string(s.hi.y) + " }\n";
    ASSERT_TRUE(Load(scene));
    AddCapture();
    const size_t n = s.outline.size();
    std::vector<KtPoint> points;
    std::vector<uint32_t> vidxs;
    for (size_t i = 0; i < n; ++i) {
      const KtPoint2 q = s.outline[reversed ? (first + n - i) % n : (first + i) % n];
      points.push_back({q.x, q.y, 0});
      vidxs.push_back(uint32_t(i));
    }
    const uint32_t nsides = uint32_t(n);
    KtNode* mesh = KiNode("polymesh");
    KiNodeSetArray(mesh, "nsides", KiArrayConvert(1, 1, KI_TYPE_UINT, &nsides));
    KiNodeSetArray(mesh, "vidxs", KiArrayConvert(uint32_t(n), 1, KI_TYPE_UINT, vidxs.data()));
    KiNodeSetArray(mesh, "vlist", KiArrayConvert(uint32_t(n), 1, KI_TYPE_POINT, points.data()));
    KtNode* white = KiNodeLookUpByName("white");
    KiNodeSetArray(mesh, "shader", KiArrayConvert(1, 1, KI_TYPE_NODE, &white));
    ASSERT_EQ(Render(), KI_SUCCESS);
  }

  double CoveredArea(const Shape& s) const {
    double alpha = 0;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) alpha += frame_.at(x, y)[3];
    const double pixel = double(s.hi.x - s.lo.x) / frame_.width * double(s.hi.y - s.lo.y) / frame_.height;
    return alpha * pixel;
  }

  // Row 0 is the top of the screen window.
  float AlphaAt(const Shape& s, KtPoint2 p) const {
    const int x = int((p.x - s.lo.x) / (s.hi.x - s.lo.x) * float(frame_.width));
    const int y = int((s.hi.y - p.y) / (s.hi.y - s.lo.y) * float(frame_.height));
    return frame_.at(x, y)[3];
  }
};

TEST_F(TriangulationRender, CoveredAlphaIsTheShoelaceAreaAndNotchesStayEmpty) {
  const double kInner = 2 * M_PI / 300;  // the angle of the star's first inner corner
  const Shape kShapes[] = {
      {"dart", {{0, 3}, {-2, 0}, {0, 1}, {2, 0}}, {0, 0.4f}, {-2.1f, -0.6f}, {2.1f, 3.6f}, 120},
      {"L hexagon",
       {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}},
       {1.5f, 1.5f},
       {-0.1f, -0.1f},
       {2.1f, 2.1f},
       100},
      {"star",
       Star(300),
       {float(0.97 * std::cos(kInner)), float(0.97 * std::sin(kInner))},
       {-1.1f, -1.1f},
       {1.1f, 1.1f},
       200},
  };
  for (const Shape& s : kShapes)
    for (size_t first : {size_t(0), size_t(3)})
      for (bool reversed : {false, true}) {
        KiEnd();
        KiBegin();
        KiMsgSetConsoleFlags(0);
        RenderFace(s, first, reversed);
        const std::string what = std::string(s.name) + " from corner " + std::to_string(first) +
                                 (reversed ? ", clockwise" : ", counter-clockwise");
        const double area = ShoelaceArea(s.outline);
        EXPECT_NEAR(CoveredArea(s), area, 0.005 * area) << what;
        EXPECT_EQ(AlphaAt(s, s.notch), 0.0f) << what;
      }
}

}  // namespace
}  // namespace kivrel::testing
