// The world-to-screen matrix against the rays the cameras make, the pixel footprint of the
// matrix cameras and of the ray path, and which cameras can project.
#include <cmath>
#include <numbers>
#include <string>

#include "cameras/camera_fixture.h"
#include "ki/metadata.h"

namespace kivrel::testing {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Moved off the origin and turned, so that a wrong inverse or a wrong order shows.
void Aim(KtNode* n) {
  KiNodeSetPnt(n, "position", 1, 2, 3);
  KiNodeSetPnt(n, "look_at", 2, 1, -1);
  KiNodeSetVec(n, "up", 0.2f, 1, 0);
}

// A point on each camera ray, sent through KiWorldToScreenMatrix, lands at the normalised
// position of the ray's screen position in the window: the pixel the ray was made for.
TEST_F(CameraTest, WorldToScreenMatrixAgreesWithTheRays) {
  const float aspect = 240.0f / 320.0f;
  const struct {
    const char* type;
    KtPoint2 lo, hi;
  } kCases[] = {
      {"persp_camera", {-1, -1}, {1, 1}},
      {"persp_camera", {-0.2f, -1.5f}, {1.4f, 0.5f}},
      {"ortho_camera", {-1, -1}, {1, 1}},
      {"ortho_camera", {-0.2f, -1.5f}, {1.4f, 0.5f}},
  };
  for (const auto& c : kCases) {
    const std::string what = std::string(c.type) + (c.lo.x == -1 ? " centred" : " off-centre");
    KtNode* camera = Camera(c.type, [&](KtNode* n) {
      Aim(n);
      KiNodeSetPnt2(n, "screen_window_min", c.lo.x, c.lo.y);
      KiNodeSetPnt2(n, "screen_window_max", c.hi.x, c.hi.y);
    });
    KtMatrix to_world, to_screen;
    KiCameraToWorldMatrix(camera, 0, to_world);
    KiWorldToScreenMatrix(camera, 0, to_screen);
    for (KtPoint2 ndc : {KtPoint2{0, 0}, KtPoint2{0.5f, -0.25f}, KtPoint2{-0.9f, 0.8f}}) {
      // The pixel loop's screen position of a normalised position.
      const float sx = ndc.x * (c.hi.x - c.lo.x) / 2 + (c.hi.x + c.lo.x) / 2;
      const float sy = (ndc.y * (c.hi.y - c.lo.y) / 2 + (c.hi.y + c.lo.y) / 2) * aspect;
      const KtCameraOutput ray = Ray(camera, sx, sy);
      const KtPoint local = ray.origin + ray.dir * 7.0f;
      KtPoint world;
      KiM4PointByMatrixMult(&world, to_world, &local);
      const float h[4] = {world.x, world.y, world.z, 1};
      float clip[4];
      KiM4HPointByMatrixMult(clip, to_screen, h);
      EXPECT_NEAR(clip[0] / clip[3], ndc.x, 1e-4) << what;
      EXPECT_NEAR(clip[1] / clip[3], ndc.y, 1e-4) << what;
    }
  }
}

float FootprintAt(const KtNode* camera, const KtNode* shape, const KtPoint& p) {
  CameraProjection projection;
  CameraProjectionInit(&projection, camera, shape);
  return PixelFootprint(&projection, p, 0);
}

TEST_F(CameraTest, PixelFootprintOfMatrixCamerasAndOfTheRayPath) {
  const float pixel = 2.0f / 320;  // the default window spans 2 screen units over xres pixels
  const KtNode* persp = Camera("persp_camera");
  const KtNode* ortho = Camera("ortho_camera");
  for (float d : {1.0f, 2.0f, 10.0f}) {
    EXPECT_NEAR(FootprintAt(persp, nullptr, {0, 0, -d}), d * std::tan(kPi / 6) * pixel, 1e-6 * d) << d;
    EXPECT_NEAR(FootprintAt(ortho, nullptr, {0.3f, 0, -d}), pixel, 1e-7) << d;
  }
  // An object scaled by 2 sees half the width in its own units.
  KtNode* sphere = KiNode("sphere");
  KtMatrix scale2 = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}};
  KiNodeSetArray(sphere, "matrix", KiArrayConvert(1, 1, KI_TYPE_MATRIX, &scale2));
  EXPECT_NEAR(FootprintAt(persp, sphere, {0, 0, -2}), 4 * std::tan(kPi / 6) * pixel / 2, 1e-6);
  // The fisheye goes through its rays: straight ahead, an angle of h per screen unit both
  // ways; off the axis at angle theta the same radially but h sin(theta) / theta across.
  const KtNode* fisheye = Camera(
      "fisheye_camera", [](KtNode* n) { KiNodeSetArray(n, "fov", KiArray(1, 1, KI_TYPE_FLOAT, 180.0)); });
  CameraProjection projection;
  CameraProjectionInit(&projection, fisheye, nullptr);
  EXPECT_FALSE(projection.linear_projection);
  const float ahead = PixelFootprint(&projection, {0, 0, -4}, 0);
  EXPECT_NEAR(ahead, 4 * (kPi / 2) * pixel, 1e-4);
  const float aside = PixelFootprint(&projection, {4 * std::sin(1.2f), 0, -4 * std::cos(1.2f)}, 0);
  EXPECT_NEAR(aside, ahead * std::sqrt(std::sin(1.2f) / 1.2f), 1e-4);
}

// A plug-in camera with a projection of its own, or a legacy generator declared perspective.
struct Seen {
  uint32_t tid = 99;
  float sx = 0, sy = 0;
};
Seen& TheSeen() {
  static Seen seen;
  return seen;
}
void SeeRay(const KtNode*, const KtCameraInput* in, KtCameraOutput* out, uint32_t tid) {
  TheSeen() = {tid, in->sx, in->sy};
  out->dir = Unit({in->sx, in->sy, -1});
}
bool ProjectHalf(const KtNode*, const KtShaderGlobals*, const KtPoint* p, KtPoint2* s, float) {
  *s = {p->x / 2, p->y / 2};
  return true;
}
void LegacyParams(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamFlt(params, -1, "fov", 90);
  KiMetaDataSetBool(mds, nullptr, "is_perspective", true);
}
void NoFovParams(KtList*, KtMetaDataStore* mds) { KiMetaDataSetBool(mds, nullptr, "is_perspective", true); }
void PlugInit(KtNode* node, void*) { KiCameraInitialize(node, nullptr); }
void PlugUpdate(KtNode* node, void*) { KiCameraUpdate(node, false); }
void PlugFinish(KtNode* node) { KiCameraDestroy(node); }

const KtCommonMethods kOwnCommon = {nullptr, PlugInit, PlugUpdate, PlugFinish};
const KtCommonMethods kLegacyCommon = {LegacyParams, PlugInit, PlugUpdate, PlugFinish};
const KtCommonMethods kNoFovCommon = {NoFovParams, PlugInit, PlugUpdate, PlugFinish};
const KtCameraMethods kOwnCamera = {nullptr, SeeRay, ProjectHalf};
const KtCameraMethods kNoProjection = {nullptr, SeeRay, nullptr};
const KtCameraMethods kLegacyCamera = {SeeRay, nullptr, ProjectHalf};
const KtNodeMethods kOwn = {&kOwnCommon, &kOwnCamera};
const KtNodeMethods kBlind = {&kOwnCommon, &kNoProjection};
const KtNodeMethods kLegacy = {&kLegacyCommon, &kLegacyCamera};
const KtNodeMethods kNoFov = {&kNoFovCommon, &kLegacyCamera};

TEST_F(CameraTest, WhichCamerasCanProject) {
  for (const char* type :
       {"persp_camera", "ortho_camera", "fisheye_camera", "cyl_camera", "spherical_camera"})
    EXPECT_TRUE(CameraCanProject(Camera(type))) << type;
  KiNodeEntryInstall(KI_NODE_CAMERA, KI_TYPE_NONE, "own_camera", nullptr, &kOwn, nullptr);
  KiNodeEntryInstall(KI_NODE_CAMERA, KI_TYPE_NONE, "blind_camera", nullptr, &kBlind, nullptr);
  KiNodeEntryInstall(KI_NODE_CAMERA, KI_TYPE_NONE, "legacy_camera", nullptr, &kLegacy, nullptr);
  KiNodeEntryInstall(KI_NODE_CAMERA, KI_TYPE_NONE, "nofov_camera", nullptr, &kNoFov, nullptr);
  EXPECT_TRUE(CameraCanProject(Camera("own_camera")));
  EXPECT_FALSE(CameraCanProject(Camera("blind_camera")));
  const KtNode* legacy = Camera("legacy_camera");
  EXPECT_EQ(Record(legacy).fov, 90);
  EXPECT_TRUE(CameraCanProject(legacy));
  Forget();
  const KtNode* nofov = Camera("nofov_camera", [](KtNode* n) { KiNodeSetStr(n, "name", "nf"); });
  EXPECT_FALSE(CameraCanProject(nofov));
  EXPECT_GE(
      Warnings(
          "custom camera with 'is_perspective' metadata but lacking a float or float[] fov parameter: nf"),
      1);
  EXPECT_FALSE(CameraCanProject(KiNode("sphere")));
}

// The ray of a projected point is made on the caller's thread index, at the screen position
// of the camera's own projection.
TEST_F(CameraTest, ProjectedPointsUseTheCallersThread) {
  KiNodeEntryInstall(KI_NODE_CAMERA, KI_TYPE_NONE, "own_camera", nullptr, &kOwn, nullptr);
  CameraProjection projection;
  CameraProjectionInit(&projection, Camera("own_camera"), nullptr);
  ASSERT_FALSE(projection.linear_projection);
  KtVector dx, dy;
  for (uint32_t tid : {5u, 17u}) {
    CameraProjectPoint(&projection, &dx, &dy, {1, 0.5f, -4}, tid);
    EXPECT_EQ(TheSeen().tid, tid);
  }
  EXPECT_FLOAT_EQ(projection.input.sx, 0.5f);
  EXPECT_FLOAT_EQ(projection.input.sy, 0.25f);
  // The generator gives no derivatives, so they come from finite differences of its
  // direction normalize(sx, sy, -1), carried to the point's distance.
  const float x = 0.5f, y = 0.25f, l2 = x * x + y * y + 1;
  const float rate = Length({l2 - x * x, -x * y, x}) / (l2 * std::sqrt(l2));
  EXPECT_NEAR(Length(dx), Length({1, 0.5f, -4}) * rate * 2.0f / 320, 1e-5);
}

}  // namespace
}  // namespace kivrel::testing
