// The rays of every built-in camera against their closed forms, their derivatives against
// finite differences, their projections against their rays; the finite differences of the
// shared layer for generators without derivatives; and the lens aperture.
#include <cmath>
#include <numbers>
#include <string>

#include "cameras/camera_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

struct CameraCase {
  const char* what;
  const char* type;
  std::function<void(KtNode*)> setup;
};

const CameraCase kCameras[] = {
    {"perspective", "persp_camera", {}},
    {"perspective 90, off-centre window", "persp_camera",
     [](KtNode* n) {
       KiNodeSetArray(n, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 90.0));
       KiNodeSetPnt2(n, "screen_window_min", -0.5f, -1);
     }},
    {"orthographic", "ortho_camera", {}},
    {"fisheye 180", "fisheye_camera",
     [](KtNode* n) { KiNodeSetArray(n, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 180.0)); }},
    {"fisheye autocrop", "fisheye_camera", [](KtNode* n) { KiNodeSetBool(n, "autocrop", true); }},
    {"cylindrical projective", "cyl_camera",
     [](KtNode* n) { KiNodeSetArray(n, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 270.0)); }},
    {"cylindrical angular", "cyl_camera", [](KtNode* n) { KiNodeSetBool(n, "projective", false); }},
    {"spherical", "spherical_camera", {}},
};

// Screen positions inside every camera's image (the fisheye's circle included).
const KtPoint2 kScreen[] = {{0.3f, -0.2f}, {-0.7f, 0.5f}, {0.05f, 0.6f}};

TEST_F(CameraTest, RaysFollowTheirClosedForms) {
  const float t30 = std::tan(kPi / 6), f = 320.0f / 240.0f;  // F = xres / aspect / yres
  const struct {
    const char* type;
    std::function<void(KtNode*)> setup;
    KtPoint2 screen;
    KtPoint origin;
    KtVector dir;
  } kCases[] = {
      {"persp_camera", {}, {1, 0}, {0, 0, 0}, Unit({t30, 0, -1})},
      {"persp_camera",
       [](KtNode* n) { KiNodeSetArray(n, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 90.0)); },
       {0.5f, -0.25f},
       {0, 0, 0},
       Unit({0.5f, -0.25f, -1})},
      {"ortho_camera", {}, {1, 0}, {1, 0, 0}, {0, 0, -1}},
      {"ortho_camera", {}, {-0.5f, 0.25f}, {-0.5f, 0.25f, 0}, {0, 0, -1}},
      {"fisheye_camera",
       [](KtNode* n) { KiNodeSetArray(n, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 180.0)); },
       {0, 0.5f},
       {0, 0, 0},
       {0, std::sqrt(0.5f), -std::sqrt(0.5f)}},
      {"cyl_camera",
       [](KtNode* n) { KiNodeSetArray(n, "horizontal_fov", KiArray(1, 1, KI_TYPE_FLOAT, 360.0)); },
       {1, 0},
       {0, 0, 0},
       {0, 0, 1}},
      {"cyl_camera",
       [](KtNode* n) { KiNodeSetBool(n, "projective", false); },
       {0, 1 / f},
       {0, 0, 0},
       {0, std::sqrt(0.5f), -std::sqrt(0.5f)}},
      // "fov" is the older name of horizontal_fov.
      {"cyl_camera",
       [](KtNode* n) { KiNodeSetArray(n, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 180.0)); },
       {1, 0},
       {0, 0, 0},
       {1, 0, 0}},
      // Projective: screen y of 1 / F reaches the height tan(vertical_fov / 2) = 1 on the unit cylinder.
      {"cyl_camera", {}, {0, 1 / f}, {0, 0, 0}, Unit({0, 1, -1})},
      {"spherical_camera", {}, {0, 0}, {0, 0, 0}, {0, 0, -1}},
      {"spherical_camera", {}, {0.5f, 0}, {0, 0, 0}, {1, 0, 0}},
      {"spherical_camera", {}, {0, 1 / f}, {0, 0, 0}, {0, 1, 0}},
  };
  for (const auto& c : kCases) {
    const std::string what =
        std::string(c.type) + " at (" + std::to_string(c.screen.x) + ", " + std::to_string(c.screen.y) + ")";
    const KtCameraOutput out = Ray(Camera(c.type, c.setup), c.screen.x, c.screen.y);
    ExpectVectorNear(out.origin, c.origin, 1e-6f, what);
    ExpectVectorNear(out.dir, c.dir, 1e-5f, what);
    EXPECT_EQ(out.weight, 1) << what;
  }
}

// Central differences of the generator's own rays: a step of 1e-3 screen units leaves an
// error of about 1e-4 in single precision.
TEST_F(CameraTest, DerivativesMatchFiniteDifferences) {
  constexpr float h = 1e-3f;
  for (const auto& c : kCameras) {
    const KtNode* camera = Camera(c.type, c.setup);
    for (const KtPoint2& s : kScreen) {
      const std::string what =
          std::string(c.what) + " at (" + std::to_string(s.x) + ", " + std::to_string(s.y) + ")";
      const KtCameraOutput o = Ray(camera, s.x, s.y, 1, 1);
      const KtCameraOutput xp = Ray(camera, s.x + h, s.y), xm = Ray(camera, s.x - h, s.y);
      const KtCameraOutput yp = Ray(camera, s.x, s.y + h), ym = Ray(camera, s.x, s.y - h);
      ExpectVectorNear(o.dDdx, (xp.dir - xm.dir) / (2 * h), 2e-3f, what + " dDdx");
      ExpectVectorNear(o.dDdy, (yp.dir - ym.dir) / (2 * h), 2e-3f, what + " dDdy");
      ExpectVectorNear(o.dOdx, (xp.origin - xm.origin) / (2 * h), 2e-3f, what + " dOdx");
      ExpectVectorNear(o.dOdy, (yp.origin - ym.origin) / (2 * h), 2e-3f, what + " dOdy");
    }
  }
}

TEST_F(CameraTest, ProjectPointReturnsTheScreenPositionOfTheRay) {
  for (const auto& c : kCameras) {
    const KtNode* camera = Camera(c.type, c.setup);
    const KtCameraMethods* methods = CameraMethodsOf(camera);
    for (const KtPoint2& s : kScreen) {
      const KtCameraOutput o = Ray(camera, s.x, s.y);
      const KtPoint p = o.origin + o.dir * 3.0f;
      KtPoint2 back = {99, 99};
      EXPECT_TRUE(methods->projectPoint(camera, nullptr, &p, &back, 0));
      EXPECT_NEAR(back.x, s.x, 2e-3) << c.what;
      EXPECT_NEAR(back.y, s.y, 2e-3) << c.what;
    }
  }
}

TEST_F(CameraTest, FisheyeSendsNoRayOutsideItsCircle) {
  const KtNode* fisheye = Camera("fisheye_camera");
  const struct {
    KtPoint2 screen;
    float weight;
  } kCases[] = {{{0, 0}, 1},        {{0.6f, 0.6f}, 1}, {{0.999f, 0}, 1},
                {{0.75f, 0.7f}, 0}, {{0, -1.01f}, 0},  {{1, 0.75f}, 0}};
  for (const auto& c : kCases)
    EXPECT_EQ(Ray(fisheye, c.screen.x, c.screen.y).weight, c.weight) << c.screen.x << ", " << c.screen.y;
  // With autocrop the image's corners, (1, yres / xres), reach the rim at half the fov.
  const KtNode* cropped = Camera("fisheye_camera", [](KtNode* n) { KiNodeSetBool(n, "autocrop", true); });
  const KtCameraOutput corner = Ray(cropped, 0.999f, 0.999f * 0.75f);
  EXPECT_EQ(corner.weight, 1);
  EXPECT_NEAR(std::acos(-corner.dir.z), 0.999f * kPi / 4, 1e-5);
}

TEST_F(CameraTest, ThinLensRaysMeetAtTheFocus) {
  for (bool flat : {true, false}) {
    const KtNode* camera = Camera("persp_camera", [&](KtNode* n) {
      KiNodeSetArray(n, "aperture_size", KiArray(1, 1, KI_TYPE_FLOAT, 0.2));
      KiNodeSetArray(n, "focus_distance", KiArray(1, 1, KI_TYPE_FLOAT, 4.0));
      KiNodeSetBool(n, "flat_field_focus", flat);
    });
    EXPECT_TRUE(Record(camera).dof);
    const KtVector pinhole = Ray(Camera("persp_camera"), 0.4f, -0.3f).dir;
    const KtPoint focus = pinhole * (flat ? 4 / -pinhole.z : 4.0f);
    for (KtPoint2 lens : {KtPoint2{0.1f, 0.8f}, KtPoint2{0.9f, 0.3f}, KtPoint2{0.5f, 0.5f}}) {
      KtCameraInput in = {0.4f, -0.3f, 0.01f, 0.01f, lens.x, lens.y, 0};
      KtCameraOutput o;
      PresetCameraOutput(&o);
      KiCameraCreateRayDeprecated(camera, &in, &o, 0);
      EXPECT_EQ(o.origin.z, 0);
      EXPECT_LE(std::hypot(o.origin.x, o.origin.y), 0.2f * 1.002f);
      const float t = (focus.z - o.origin.z) / o.dir.z;
      ExpectVectorNear(o.origin + o.dir * t, focus, 1e-4f, flat ? "plane" : "sphere");
    }
    // The options can close every lens.
    g_options->ignore_dof = true;
    KtCameraInput in = {0.4f, -0.3f, 0.01f, 0.01f, 0.1f, 0.8f, 0};
    KtCameraOutput o;
    PresetCameraOutput(&o);
    KiCameraCreateRayDeprecated(camera, &in, &o, 0);
    ExpectVectorNear(o.origin, {0, 0, 0}, 0, "ignore_dof");
    g_options->ignore_dof = false;
  }
}

// A plug-in camera whose generator the tests steer: it writes an origin and a direction that
// are linear in the screen position, and optionally a derivative of its own.
struct Probe {
  int calls = 0;
  uint32_t last_tid = 0;
  bool own_derivative = false;
};
Probe& TheProbe() {
  static Probe probe;
  return probe;
}

void ProbeRay(const KtNode*, const KtCameraInput* in, KtCameraOutput* out, uint32_t tid) {
  Probe& p = TheProbe();
  ++p.calls;
  p.last_tid = tid;
  out->origin = {in->sx, 2 * in->sy, 0};
  out->dir = {3 * in->sx, in->sy, -1};
  if (p.own_derivative) out->dDdy = {0, 7, 0};
}
void ProbeInit(KtNode* node, void*) { KiCameraInitialize(node, nullptr); }
void ProbeUpdate(KtNode* node, void*) { KiCameraUpdate(node, false); }
void ProbeFinish(KtNode* node) { KiCameraDestroy(node); }
const KtCommonMethods kProbeCommon = {nullptr, ProbeInit, ProbeUpdate, ProbeFinish};
const KtCameraMethods kProbeCamera = {nullptr, ProbeRay, nullptr};
const KtNodeMethods kProbeMethods = {&kProbeCommon, &kProbeCamera};

TEST_F(CameraTest, GeneratorsWithoutDerivativesGetFiniteDifferences) {
  KiNodeEntryInstall(KI_NODE_CAMERA, KI_TYPE_NONE, "probe_camera", nullptr, &kProbeMethods, nullptr);
  const KtNode* camera = Camera("probe_camera");
  KtCameraInput in = {0.25f, -0.5f, 0.02f, 0.04f, 0.5f, 0.5f, 0};
  KtCameraOutput o;
  TheProbe() = Probe{};
  PresetCameraOutput(&o);
  CameraRayWithDifferentials(camera, &in, &o, 6);
  EXPECT_EQ(TheProbe().calls, 3);
  EXPECT_EQ(TheProbe().last_tid, 6u);
  ExpectVectorNear(o.dOdx, {0.02f, 0, 0}, 1e-4f, "dOdx");
  ExpectVectorNear(o.dOdy, {0, 0.08f, 0}, 1e-4f, "dOdy");
  ExpectVectorNear(o.dDdx, {0.06f, 0, 0}, 1e-4f, "dDdx");
  ExpectVectorNear(o.dDdy, {0, 0.04f, 0}, 1e-4f, "dDdy");
  // A generator that gives any derivative is trusted with all four.
  TheProbe() = Probe{};
  TheProbe().own_derivative = true;
  PresetCameraOutput(&o);
  CameraRayWithDifferentials(camera, &in, &o, 0);
  EXPECT_EQ(TheProbe().calls, 1);
  ExpectVectorNear(o.dOdx, {0, 0, 0}, 0, "trusted");
  // The built-in cameras give their own, except the fisheye at its centre, where the closed
  // form is 0/0.
  const KtNode* fisheye = Camera("fisheye_camera");
  KtCameraInput centre = {0, 0, 0.01f, 0.01f, 0.5f, 0.5f, 0};
  PresetCameraOutput(&o);
  CameraRayWithDifferentials(fisheye, &centre, &o, 0);
  EXPECT_NEAR(o.dDdx.x, 0.01f * kPi / 4, 1e-4);
}

// Remapping through (u, v) itself gives the unremapped rays, moved by the half pixel that the
// remapping adds to u and v; the derivatives then come from finite differences.
TEST_F(CameraTest, UvRemapByTheIdentityGivesThePlainImage) {
  KtNode* shader = UvShader();
  const KtNode* remapped =
      Camera("persp_camera", [&](KtNode* n) { ASSERT_TRUE(KiNodeLink(shader, "uv_remap", n)); });
  const KtNode* plain = Camera("persp_camera");
  for (const KtPoint2& s : kScreen) {
    const KtCameraOutput a = Ray(remapped, s.x, s.y);
    const KtCameraOutput b = Ray(plain, s.x + 1.0f / 320, s.y + 1.0f / 320);
    ExpectVectorNear(a.dir, b.dir, 1e-5f, "remapped");
    EXPECT_EQ(Length(a.dDdx), 0);
    KtCameraInput in = {s.x, s.y, 0.01f, 0.01f, 0.5f, 0.5f, 0};
    KtCameraOutput o;
    PresetCameraOutput(&o);
    CameraRayWithDifferentials(remapped, &in, &o, 0);
    ExpectVectorNear(o.dDdx, Ray(plain, s.x, s.y).dDdx, 1e-4f, "finite differences");
  }
}

TEST_F(CameraTest, LensApertureIsADiskOrAPolygonOfBlades) {
  for (int blades : {0, 3, 6}) {
    const KtPoint2 centre = SampleLensAperture(blades, 0.5f, 0.5f, 2, 30, 0, 1);
    EXPECT_EQ(std::hypot(centre.x, centre.y), 0) << blades;
  }
  // Three straight blades of radius 1: the middle of a blade at cos 60 degrees, a corner at 1.
  const KtPoint2 middle = SampleLensAperture(3, 0, 1.0f / 6, 1, 0, 0, 1);
  const KtPoint2 corner = SampleLensAperture(3, 0.5f, 0, 1, 0, 0, 1);
  EXPECT_NEAR(std::hypot(middle.x, middle.y), 0.5f, 2e-3);
  EXPECT_NEAR(std::hypot(corner.x, corner.y), 1, 2e-3);
  // Round blades keep every radius of the disk; size and aspect scale the result.
  for (KtPoint2 uv : {KtPoint2{0.1f, 0.7f}, KtPoint2{0.85f, 0.2f}, KtPoint2{0.4f, 0.05f}}) {
    const KtPoint2 disk = SampleLensAperture(0, uv.x, uv.y, 1, 0, 0, 1);
    const KtPoint2 round = SampleLensAperture(5, uv.x, uv.y, 1, 10, 1, 1);
    EXPECT_NEAR(std::hypot(round.x, round.y), std::hypot(disk.x, disk.y), 2e-3);
    EXPECT_LE(std::hypot(disk.x, disk.y), 1 + 1e-3f);
    const KtPoint2 stretched = SampleLensAperture(0, uv.x, uv.y, 2, 0, 0, 3);
    EXPECT_FLOAT_EQ(stretched.x, 2 * disk.x);
    EXPECT_FLOAT_EQ(stretched.y, 6 * disk.y);
  }
}

}  // namespace
}  // namespace kivrel::testing
