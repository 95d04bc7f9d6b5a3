// Points rendered through the default orthographic camera: the alpha they cover is the area of
// their spheres, disks or quads, with motion and with degenerate sizes. Runs once the "points"
// node type is installed.
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

class PointsRender : public ImageRender {
 public:
  // Needs an open session, and has to come before Points(), which looks up the "white" shader
  // loaded here. The text in camera_extra goes inside the camera's block, so a test can set its
  // shutter.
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

  // Centres are laid out key by key: all points at key 0, then all at key 1. Ten centres with two
  // keys therefore make five points. The radius has a key count of its own and may stay still
  // while the centres move.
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
          // Colour channels are tested too, although alpha alone is summed, so a NaN in red is not
          // missed.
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
    // A new session per case, or the points of the previous case would still be in the scene and
    // add to the area.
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
  // The radius is 0.1 + 0.4t over the shutter, and the mean of r^2 from a to b is (a^2 + ab + b^2)
  // / 3, here 0.31 / 3. Using the middle radius 0.3 instead would give 0.2827, well outside the
  // tolerance.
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
    // The count comes from the vector, so the first case hands over an array of no elements and
    // the second gives two values for five points.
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
  // If a slot that repeats the disk to fill the packet counted as another surface, two hits would
  // already give 1 - 0.5^2 = 0.75.
  EXPECT_NEAR(frame_.at(128, 128)[3], 0.5f, 1e-4);
}

// A quarter million spheres of four keys, drifting across the screen window.
void AddMovingCloud(PointsRender& t) {
  constexpr uint32_t kCount = 250000, kKeys = 4;
  // The fixed seed gives both sessions of the abort test the same cloud, without which their
  // images could not be compared.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pos(-1, 1), step(-0.02f, 0.02f);
  std::vector<KtPoint> centres(size_t(kCount) * kKeys);
  for (uint32_t i = 0; i < kCount; ++i) {
    centres[i] = {pos(rng), pos(rng), pos(rng) - 3};
    for (uint32_t k = 1; k < kKeys; ++k) {
      // Each key starts from the point's previous key, so a point drifts at most 0.06 along x or y
      // over the three steps and keeps its z.
      const KtPoint& c = centres[size_t(k - 1) * kCount + i];
      centres[size_t(k) * kCount + i] = {c.x + step(rng), c.y + step(rng), c.z};
    }
  }
  std::vector<float> radius(kCount);
  for (float& r : radius) r = 0.0005f + 0.002f * float(rng() % 1000) / 1000.0f;
  t.Points("sphere", centres, kKeys, radius, 1);
}

TEST_F(PointsRender, ARenderAbortedInTheBuildThenRenderedAgainIsAFreshSessionsImage) {
  const std::string camera = "shutter_start 0 shutter_end 1";
  if (!Start(camera)) GTEST_SKIP() << "no points node type";
  KiNodeSetInt(Options(), "xres", 96);
  KiNodeSetInt(Options(), "yres", 96);
  AddMovingCloud(*this);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Render(), KI_SUCCESS);
  const auto whole = std::chrono::steady_clock::now() - t0;
  const std::vector<float> fresh = frame_.rgba;

  KiEnd();
  KiBegin();
  KiMsgSetConsoleFlags(0);
  ASSERT_TRUE(Start(camera));
  KiNodeSetInt(Options(), "xres", 96);
  KiNodeSetInt(Options(), "yres", 96);
  AddMovingCloud(*this);
  // Most of a render of this cloud is its hierarchy's build, which the abort cuts.
  std::thread stopper([whole] {
    // Half the time measured for the complete render, so the abort adapts to the speed of the
    // machine.
    std::this_thread::sleep_for(whole / 2);
    KiRenderAbort();
  });
  // The result is not checked, since it depends on when the abort lands.
  Render();
  // Joined before the next render, so that a late abort cannot stop the one being compared.
  stopper.join();
  ASSERT_EQ(Render(), KI_SUCCESS);
  ASSERT_EQ(frame_.rgba.size(), fresh.size());
  // Compared exactly, without a tolerance: the second render must not keep anything of a
  // half-built hierarchy.
  for (size_t i = 0; i < fresh.size(); ++i) ASSERT_EQ(frame_.rgba[i], fresh[i]) << "value " << i;
}

}  // namespace
}  // namespace kivrel::testing
