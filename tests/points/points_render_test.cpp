// Points rendered through the default orthographic camera: the alpha they cover is the area of
// their spheres, disks or quads, with motion and with degenerate sizes. Runs once the "points"
// node type is installed.
#include <cmath>
#include <string>
#include <vector>

#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

class PointsRender : public ImageRender {
 protected:
  bool Start(const std::string& camera_extra = "") {
    if (!KiNodeEntryLookUp("points")) return false;
    const std::string scene =
        "options { xres 256 yres 256 AA_samples 3 threads 2 camera cam outputs \"RGBA RGBA filter capture\" "
        "}\n"
        "box_filter { name filter }\n"
        "flat { name white color 1 1 1 }\n"
        "ortho_camera { name cam " +
        camera_extra + " }\n";
    if (!Load(scene)) return false;
    AddCapture();
    return true;
  }

  KtNode* Points(const char* mode, const std::vector<KtPoint>& centres, uint32_t keys,
                 const std::vector<float>& radius, uint32_t radius_keys) {
    KtNode* p = KiNode("points");
    KiNodeSetStr(p, "mode", mode);
    KiNodeSetArray(
        p, "points",
        KiArrayConvert(uint32_t(centres.size() / keys), uint8_t(keys), KI_TYPE_POINT, centres.data()));
    KiNodeSetArray(p, "radius",
                   KiArrayConvert(uint32_t(radius.size() / radius_keys), uint8_t(radius_keys), KI_TYPE_FLOAT,
                                  radius.data()));
    KtNode* white = KiNodeLookUpByName("white");
    KiNodeSetArray(p, "shader", KiArrayConvert(1, 1, KI_TYPE_NODE, &white));
    return p;
  }

  // 4 x mean alpha: the covered part of the [-1, 1]^2 screen window; NaN when a pixel is.
  double CoveredArea() const {
    double alpha = 0;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x)
        for (int c = 0; c < 4; ++c) {
          if (std::isnan(frame_.at(x, y)[c])) return NAN;
          if (c == 3) alpha += frame_.at(x, y)[3];
        }
    return 4 * alpha / (double(frame_.width) * frame_.height);
  }
};

std::vector<KtPoint> Five(float z) {
  return {{-0.6f, -0.6f, z}, {0.6f, -0.6f, z}, {-0.6f, 0.6f, z}, {0.6f, 0.6f, z}, {0, 0, z}};
}
const std::vector<float> kRadii{0.1f, 0.15f, 0.2f, 0.25f, 0.3f};

TEST_F(PointsRender, CoveredAreasFollowTheClosedForms) {
  const struct {
    const char* mode;
    std::vector<float> radius;
    float z, aspect, rotation;
    double area;
  } kCases[] = {
      {"sphere", kRadii, -1, 1, 0, 0.706858}, {"sphere", {0.2f}, -1, 1, 0, 0.628319},
      {"disk", kRadii, -1, 1, 0, 0.667733},   {"quad", kRadii, -100, 2, 0, 0.45},
      {"quad", kRadii, -100, 2, 45, 0.45},    {"quad", kRadii, -100, 2, 90, 0.45},
  };
  for (const auto& c : kCases) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    if (!Start()) GTEST_SKIP() << "no points node type";
    KtNode* p = Points(c.mode, Five(c.z), 1, c.radius, 1);
    KiNodeSetArray(p, "aspect", KiArrayConvert(1, 1, KI_TYPE_FLOAT, &c.aspect));
    KiNodeSetArray(p, "rotation", KiArrayConvert(1, 1, KI_TYPE_FLOAT, &c.rotation));
    ASSERT_EQ(Render(), KI_SUCCESS);
    EXPECT_NEAR(CoveredArea(), c.area, 0.005 * c.area)
        << c.mode << " " << c.radius.size() << " " << c.rotation;
  }
}

TEST_F(PointsRender, AGrowingSphereCoversItsMeanArea) {
  if (!Start("shutter_start 0 shutter_end 1")) GTEST_SKIP() << "no points node type";
  Points("sphere", {{0, 0, -1}, {0, 0, -1}}, 2, {0.1f, 0.5f}, 2);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_NEAR(CoveredArea(), kPi * (0.01 + 0.05 + 0.25) / 3, 0.005 * 0.324631);
}

TEST_F(PointsRender, DegenerateQuadsRenderWithoutNaN) {
  const struct {
    std::vector<float> aspect, radius;
  } kCases[] = {{{}, kRadii}, {{2, 2}, kRadii}, {{0}, kRadii}, {{1}, {0}}};
  for (const auto& c : kCases) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    if (!Start()) GTEST_SKIP() << "no points node type";
    KtNode* p = Points("quad", Five(-1), 1, c.radius, 1);
    KiNodeSetArray(p, "aspect", KiArrayConvert(uint32_t(c.aspect.size()), 1, KI_TYPE_FLOAT, c.aspect.data()));
    ASSERT_EQ(Render(), KI_SUCCESS);
    EXPECT_FALSE(std::isnan(CoveredArea())) << c.aspect.size() << " aspects";
  }
}

TEST_F(PointsRender, ATranslucentDiskAloneInItsPacketIsSeenOnce) {
  if (!Start()) GTEST_SKIP() << "no points node type";
  KtNode* p = Points("disk", {{0, 0, -1}}, 1, {0.5f}, 1);
  KiNodeSetRGB(KiNodeLookUpByName("white"), "opacity", 0.5f, 0.5f, 0.5f);
  KiNodeSetBool(p, "opaque", false);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_NEAR(frame_.at(128, 128)[3], 0.5f, 1e-4);
}

}  // namespace
}  // namespace kivrel::testing
