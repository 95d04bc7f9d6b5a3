// The disk, cylinder and mesh lights over the white floor: emitting sides, both halves of MIS on
// an emitter that only shadow rays see, an emitter seen edge-on that must not shadow itself,
// linked and re-entrant colours, deforming and moving emitters, the frame on the disk's axis,
// lights that cannot light anything, and a cylinder without a radius, which is a point light.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ki.h"
#include "lights/lit_scene_fixture.h"

namespace kivrel::testing {
namespace {

// The quad of the closed-form table as a mesh, facing down onto the floor from height 2.
std::string Emitter(const std::string& extra = "", const char* order = "0 1 2 3") {
  return std::string("polymesh { name em nsides 1 1 UINT 4 vidxs 4 1 UINT ") + order +
         " vlist 4 1 POINT -1 -1 2 -1 1 2 1 1 2 1 -1 2 " + extra + " }\n";
}

constexpr float kQuadPixel = 0.598641f;  // I F / 4 of the quad, F = 0.239456
constexpr float kDiskPixel = 0.636620f;  // I / (pi (h^2 + r^2))

struct Line {
  int severity;
  std::string text;
};

std::vector<Line>& Lines() {
  static std::vector<Line> lines;
  return lines;
}

class AreaLights : public LitScene {
 protected:
  void SetUp() override {
    LitScene::SetUp();
    Listen();
  }
  // A new session for the next scene: every render loads its scene into an empty universe.
  void Restart() {
    KiMsgSetCallback(nullptr);
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    Listen();
  }
  void TearDown() override {
    KiMsgSetCallback(nullptr);
    LitScene::TearDown();
  }

  // The image mean of the floor with extra, after edit has run on the loaded scene.
  KtRGB MeanWith(const std::string& extra, const std::function<void()>& edit) {
    const float nan = std::nanf("");
    if (!Load(kWhiteFloor + extra)) return {nan, nan, nan};
    edit();
    AddCapture();
    if (Render() != 0) return {nan, nan, nan};
    KtRGB sum = {0, 0, 0};
    const size_t n = size_t(frame_.width) * frame_.height;
    for (size_t i = 0; i < n; ++i) {
      sum.r += frame_.rgba[i * 4];
      sum.g += frame_.rgba[i * 4 + 1];
      sum.b += frame_.rgba[i * 4 + 2];
    }
    return {sum.r / float(n), sum.g / float(n), sum.b / float(n)};
  }

  static int Count(int severity, const std::string& part) {
    int n = 0;
    for (const Line& l : Lines()) n += l.severity == severity && l.text.find(part) != std::string::npos;
    return n;
  }
  static int Errors() {
    int n = 0;
    for (const Line& l : Lines()) n += l.severity == KI_SEVERITY_ERROR;
    return n;
  }

 private:
  static void Listen() {
    KiMsgSetCallback(Keep);
    KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
    KiMsgSetMaxWarnings(1 << 20);
    Lines().clear();
  }
  static void Keep(uint32_t, int severity, const char* text, int) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    Lines().push_back({severity, text});
  }
};

// Sampled and BSDF-drawn directions alike must see the back of an emitter as dark.
TEST_F(AreaLights, EmittersTurnedAwayGiveNothing) {
  const std::string cases[] = {
      "disk_light { position 0 0 2 direction 0 0 1 radius 1 intensity 10 samples 8 }",
      Emitter("", "0 3 2 1") + "mesh_light { mesh \"em\" intensity 10 samples 8 }",
      Emitter("invert_normals on", "0 3 2 1") + "mesh_light { mesh \"em\" intensity 10 samples 8 }",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(MeanPixel(kWhiteFloor, c), 0.0f) << c;
    Restart();
  }
}

// The light makes its emitter visible to shadow rays and finds it for the BSDF half of MIS
// whatever else the emitter is visible to; losing that half leaves about 0.5636.
TEST_F(AreaLights, MeshSeenByShadowRaysOnlyKeepsBothHalvesOfMis) {
  const std::string light = "mesh_light { mesh \"em\" intensity 10 samples 8 }";
  EXPECT_NEAR(MeanPixel(kWhiteFloor, Emitter("visibility 2") + light), kQuadPixel, 0.005f * kQuadPixel);
  Restart();
  EXPECT_NEAR(MeanPixel(kWhiteFloor, Emitter("visibility 0") + light), kQuadPixel, 0.005f * kQuadPixel);
  EXPECT_EQ(Count(KI_SEVERITY_WARNING, "polymesh linked to light should at least be visible to shadow rays"),
            1);
}

// A shadow ray toward a sample ends on the sample's triangle, which cannot block it. Here the
// emitter stands upright a tenth beside the point, both five from the origin along its normal,
// so that the rounding of a sample's x, divided by the grazing cosine, puts the triangle's hit
// well short of the ray's end (taking it for a blocker lost an eighth of the light). With
// nothing else in the way the light is the same with shadows as without.
TEST_F(AreaLights, EmitterNeverShadowsItsOwnSamples) {
  const std::string scene = R"(
options { xres 4 yres 4 AA_samples 4 camera "cam" low_light_threshold 0 outputs 1 1 STRING "RGBA RGBA filt capture" }
box_filter { name filt }
ortho_camera { name cam position 5 0 0.5 look_at 5 0 0 screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }
lambert { name white Kd 1 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -50 -40 0  50 -40 0  50 60 0  -50 60 0  shader 1 1 NODE white }
polymesh { name em nsides 1 1 UINT 4 vidxs 4 1 UINT 0 3 2 1 vlist 4 1 POINT 5.1 -1 1 5.1 1 1 5.1 1 2 5.1 -1 2 }
)";
  const float open = MeanPixel(scene, "mesh_light { mesh \"em\" intensity 20 samples 8 cast_shadows off }");
  Restart();
  const float shadowed = MeanPixel(scene, "mesh_light { mesh \"em\" intensity 20 samples 8 }");
  EXPECT_GT(open, 0.1f);
  EXPECT_EQ(shadowed, open);
}

// Every triangle emits the colour of its centroid, and the colour weighs the choice of triangle;
// a channel below 0 emits nothing rather than taking light away.
TEST_F(AreaLights, LinkedColourTintsTheMesh) {
  const std::string extra = Emitter() + "flat { name tint color -0.5 0.25 1 }\n" +
                            "mesh_light { name ml mesh \"em\" intensity 10 samples 8 }";
  const KtRGB c = MeanWith(
      extra, [] { ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("tint"), "color", KiNodeLookUpByName("ml"))); });
  EXPECT_EQ(c.r, 0.0f);
  EXPECT_NEAR(c.g, 0.25f * kQuadPixel, 0.005f * kQuadPixel);
  EXPECT_NEAR(c.b, kQuadPixel, 0.005f * kQuadPixel);
}

// A colour shader that runs the light loop asks the light being built for light: it gets none
// instead of waiting on itself, so the emitter is black.
TEST_F(AreaLights, ColourShaderThatLightsItselfDoesNotWaitForItself) {
  const std::string extra =
      Emitter() + "lambert { name lit Kd 1 }\n" + "mesh_light { name ml mesh \"em\" intensity 10 samples 8 }";
  const KtRGB c = MeanWith(
      extra, [] { ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("lit"), "color", KiNodeLookUpByName("ml"))); });
  EXPECT_EQ(c.r, 0.0f);
}

// The shading time is placed among the mesh's own deformation times: keys at heights 1 and 3
// over the times -1 and 1 put the emitter at height 2 at time 0.
TEST_F(AreaLights, DeformingMeshFollowsItsDeformTimes) {
  const std::string em =
      "polymesh { name em nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 "
      "vlist 4 2 POINT -1 -1 1 -1 1 1 1 1 1 1 -1 1  -1 -1 3 -1 1 3 1 1 3 1 -1 3 "
      "deform_time_samples 2 1 FLOAT -1 1 }\n";
  EXPECT_NEAR(MeanPixel(kWhiteFloor, em + "mesh_light { mesh \"em\" intensity 10 samples 8 }"), kQuadPixel,
              0.005f * kQuadPixel);
}

// A moving disk whose direction has a single key reads that key for every position key.
TEST_F(AreaLights, DiskWithTwoPositionKeysAndOneDirectionKeyRenders) {
  const std::string light =
      "disk_light { position 1 2 POINT 0 0 2 0.5 0 2 radius 1 intensity 10 samples 8 }\n";
  EXPECT_NEAR(MeanPixel(kWhiteFloor, light + "point_light { position 0 0 -5 intensity 1 }"), kDiskPixel,
              0.005f * kDiskPixel);
  EXPECT_EQ(Errors(), 0);
}

// Exactly on the axis the disk still has a frame in its plane: the samples spread over the disk
// instead of piling up at its centre, which would give 0.795775.
TEST_F(AreaLights, IrradianceOnTheDiskAxis) {
  ASSERT_TRUE(
      Load(kWhiteFloor + std::string("disk_light { position 0 0 2 radius 1 intensity 10 samples 8 }")));
  AddCapture();
  ASSERT_EQ(Render(), 0);
  const KtPoint p = {0, 0, 0};
  const KtVector n = {0, 0, 1};
  // One call takes the light's 64 samples; points of different numbers draw them anew.
  double sum = 0;
  constexpr int kPoints = 32;
  for (uint32_t pid = 0; pid < kPoints; ++pid) sum += KiIrradiance(&p, &n, 0, pid).r;
  EXPECT_NEAR(sum / kPoints, kDiskPixel, 0.005f * kDiskPixel);
}

// Lights that cannot light anything give black, never a non-finite pixel.
TEST_F(AreaLights, LightsWithoutASurfaceGiveNothing) {
  const struct {
    const char* light;
    const char* warning;
  } cases[] = {
      {"cylinder_light { bottom 0 0 2 top 0 0 2 radius 0.5 intensity 10 samples 8 }", nullptr},
      {"disk_light { position 0 0 2 direction 0 0 0 radius 1 intensity 10 samples 8 }", nullptr},
      {"mesh_light { name ml intensity 10 samples 8 }", "ml : no polymesh linked to light"},
      {"mesh_light { name ml mesh \"white\" intensity 10 samples 8 }", "ml : no polymesh linked to light"},
  };
  for (const auto& c : cases) {
    Restart();
    EXPECT_EQ(MeanPixel(kWhiteFloor, c.light), 0.0f) << c.light;
    if (c.warning) {
      EXPECT_EQ(Count(KI_SEVERITY_WARNING, c.warning), 1) << c.light;
    }
  }
}

// Without a radius the cylinder is a point light at its bottom, with the point light's
// fall-off under either decay, whatever its top; it says so once for each render.
TEST_F(AreaLights, CylinderWithoutRadiusIsAPointLightAtItsBottom) {
  const char* kDecays[] = {"quadratic", "constant"};
  for (const char* decay : kDecays)
    for (const char* height : {"2", "4"}) {
      const std::string tail = std::string(" intensity 10 decay_type ") + decay + " }";
      Restart();
      const float point = MeanPixel(kWhiteFloor, std::string("point_light { position 0 0 ") + height + tail);
      Restart();
      const float cylinder = MeanPixel(kWhiteFloor, std::string("cylinder_light { name cyl bottom 0 0 ") +
                                                        height + " top 0 0 9 radius 0" + tail);
      ASSERT_GT(point, 0.0f) << decay << " at " << height;
      EXPECT_NEAR(cylinder, point, 1e-5f * point) << decay << " at " << height;
      EXPECT_EQ(
          Count(KI_SEVERITY_WARNING, "cyl: radius 0 is not above 0, lit as a point light at its bottom"), 1);
    }
}

// Without a radius the disk is the limit of a very small one: its light falls off with the
// squared distance under quadratic decay and not at all under constant decay, and leans with
// the cosine to its normal; it says so once for each render.
TEST_F(AreaLights, DiskWithoutRadiusIsTheLimitOfASmallDisk) {
  auto disk = [&](const char* radius, const std::string& at, const char* decay) {
    Restart();
    return MeanPixel(kWhiteFloor, "disk_light { name d position " + at + " direction 0.6 0 -0.8 radius " +
                                      radius + " intensity 10 samples 8 decay_type " + decay + " }");
  };
  for (const char* decay : {"quadratic", "constant"}) {
    float near = 0;
    for (const std::string at : {"0 0 1", "0 0 3"}) {
      const float small = disk("0.001", at, decay);
      const float none = disk("0", at, decay);
      ASSERT_GT(small, 0.0f) << decay << " at " << at;
      EXPECT_NEAR(none, small, 1e-3f * small) << decay << " at " << at;
      EXPECT_EQ(Count(KI_SEVERITY_WARNING, "d: radius 0 is not above 0, lit as a point light at its centre"),
                1);
      if (near == 0)
        near = none;
      else
        EXPECT_NEAR(near / none, std::string(decay) == "quadratic" ? 9.0f : 1.0f, 1e-3f) << decay;
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
