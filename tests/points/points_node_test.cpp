// Points nodes rendered and probed through the public calls: what initialisation makes of their
// arrays, the pixel-width optimisation, packing, instances and rebuilds of packed nodes, and
// what shading reads at a hit (normals, their derivatives, user data, the particle at another
// time).
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "core/stats.h"
#include "ki/shader_globals_queries.h"
#include "ki/trace.h"
#include "ki/user_data.h"
#include "points/points.h"
#include "render/image_fixture.h"
#include "shapes/shape_common.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"

namespace kivrel::testing {
namespace {

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
std::mutex& LinesLock() {
  static std::mutex lock;
  return lock;
}
void Capture(uint32_t, int, const char* text, int) {
  const std::lock_guard<std::mutex> hold(LinesLock());
  Lines().push_back(text);
}

// The five spheres of the reference scene: their covered area is pi times the sum of r^2.
const std::vector<KtPoint> kCentres = {
    {-0.6f, -0.6f, -1}, {0.6f, -0.6f, -1}, {-0.6f, 0.6f, -1}, {0.6f, 0.6f, -1}, {0, 0, -1}};
const std::vector<float> kRadii = {0.1f, 0.15f, 0.2f, 0.25f, 0.3f};

class PointsNodeTest : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    Restart(false);
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(hit_);
    KiShaderGlobalsDestroy(sg_);
    KiEnd();
    KiMsgResetCallback();
  }

  // A new session with the reference view: 256 x 256 through the default orthographic camera,
  // everything white.
  void Restart(bool again = true, const std::string& options = "") {
    if (again) {
      KiShaderGlobalsDestroy(hit_);
      KiShaderGlobalsDestroy(sg_);
      KiEnd();
      KiBegin();
    }
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
    KiMsgSetMaxWarnings(1 << 20);
    Lines().clear();
    sg_ = KiShaderGlobals();
    hit_ = KiShaderGlobals();
    ASSERT_TRUE(Load("options { xres 256 yres 256 AA_samples 4 threads 2 camera cam " + options +
                     " outputs \"RGBA RGBA filter capture\" }\n"
                     "box_filter { name filter width 1 }\n"
                     "flat { name white color 1 1 1 }\n"
                     "ortho_camera { name cam }\n"));
    AddCapture();
  }

  static KtNode* Points(const char* mode, const std::vector<KtPoint>& centres, uint32_t keys,
                        const std::vector<float>& radius, uint32_t radius_keys = 1) {
    KtNode* node = KiNode("points");
    KiNodeSetStr(node, "name", "pts");
    KiNodeSetStr(node, "mode", mode);
    KiNodeSetArray(
        node, "points",
        KiArrayConvert(uint32_t(centres.size() / keys), uint8_t(keys), KI_TYPE_POINT, centres.data()));
    KiNodeSetArray(node, "radius",
                   KiArrayConvert(uint32_t(radius.size() / radius_keys), uint8_t(radius_keys), KI_TYPE_FLOAT,
                                  radius.data()));
    KtNode* white = KiNodeLookUpByName("white");
    KiNodeSetArray(node, "shader", KiArrayConvert(1, 1, KI_TYPE_NODE, &white));
    return node;
  }
  static void SetFloats(KtNode* node, const char* name, const std::vector<float>& values, uint32_t keys = 1) {
    KiNodeSetArray(
        node, name,
        KiArrayConvert(uint32_t(values.size() / keys), uint8_t(keys), KI_TYPE_FLOAT, values.data()));
  }
  static std::vector<float> Floats(const KtArray* a) {
    if (!a || !a->data) return {};
    const auto* f = static_cast<const float*>(a->data);
    return std::vector<float>(f, f + size_t(a->nelements) * a->nkeys);
  }

  // The screen window is 2 by 2 units.
  double CoveredArea() const {
    double alpha = 0;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) alpha += frame_.at(x, y)[3];
    return 4 * alpha / (double(frame_.width) * frame_.height);
  }
  bool AllFinite() const {
    for (float c : frame_.rgba)
      if (!std::isfinite(c)) return false;
    return true;
  }

  bool Probe(KtPoint origin, KtVector dir = {0, 0, -1}, float time = 0) {
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg_);
    ray.time = time;
    ray.dOdx = {0.001f, 0, 0};
    ray.dOdy = {0, 0.001f, 0};
    return KiTraceProbe(&ray, hit_);
  }

  static int Logged(const std::string& text) {
    const std::lock_guard<std::mutex> hold(LinesLock());
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  KtShaderGlobals* sg_ = nullptr;
  KtShaderGlobals* hit_ = nullptr;
};

TEST_F(PointsNodeTest, RefusesBadCountsAndKeepsVolumesToSpheres) {
  KtNode* short_radius = Points("sphere", kCentres, 1, {0.1f, 0.2f});
  KtNode* empty = Points("sphere", {}, 1, {0.1f});
  KiNodeSetStr(empty, "name", "none");
  // Refusals are errors: by default they stop the render.
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_RENDER_ABORTED);
  EXPECT_EQ(Logged("[points] pts: invalid radius count (found 2, expected 5)"), 1);
  EXPECT_EQ(Logged("[points] none: empty points object!"), 1);
  EXPECT_EQ(ShapeDataOf(short_radius), nullptr);
  EXPECT_EQ(ShapeDataOf(empty), nullptr);
  EXPECT_FALSE(Probe({0, 0, 0}));

  const char* kVolumeWarning =
      "[points] pts: volume render support (step_size > 0) is only available in sphere "
      "mode; disabling volume";
  for (const char* mode : {"sphere", "disk"}) {
    SCOPED_TRACE(mode);
    Restart();
    KtNode* node = Points(mode, kCentres, 1, kRadii);
    KiNodeSetFlt(node, "step_size", 0.1f);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    const bool sphere = std::string(mode) == "sphere";
    EXPECT_EQ(Logged(kVolumeWarning), sphere ? 0 : 1);
    EXPECT_EQ(Probe({0, 0, 0}), !sphere);  // a volume has no surface to find
  }
}

// Packing released the node's arrays; a clone made after that has none.
TEST_F(PointsNodeTest, AClonedPackedNodeIsAnEmptyObject) {
  KtNode* node = Points("quad", kCentres, 1, kRadii);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_TRUE(Probe({0, 0, 0}));
  KtNode* clone = KiNodeClone(node);
  ASSERT_NE(clone, nullptr);
  KiNodeSetStr(clone, "name", "copy");
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(Logged("[points] copy: empty points object!"), 1);
  EXPECT_EQ(ShapeDataOf(clone), nullptr);
  EXPECT_TRUE(Probe({0, 0, 0}));
}

// Disks thinner than "min_pixel_width" pixels widen to it and fade by the area they gained. One
// pixel covers 2/256 units, so 4 pixels are a radius of 0.015625 and a disk of radius 0.002
// keeps (0.002/0.015625)^2 of its opacity.
TEST_F(PointsNodeTest, PixelWidthWidensOnlyDisks) {
  const char* kQuadWarning =
      "[points] pts: pixel-width optimization requires disk mode points; disabling optimization";
  for (const char* mode : {"disk", "sphere", "quad"}) {
    SCOPED_TRACE(mode);
    Restart(true, "preserve_scene_data on");
    KtNode* node = Points(mode, kCentres, 1, {0.002f});
    KiNodeSetFlt(node, "min_pixel_width", 4);
    ASSERT_EQ(Render(), KI_SUCCESS);
    const std::vector<float> radius = Floats(KiNodeGetArray(node, "radius"));
    const KtUserParamEntry* opacity = KiNodeLookUpUserParameter(node, "geo_opacity");
    const std::string m = mode;
    if (m == "disk") {
      ASSERT_EQ(radius.size(), 5u);
      for (float r : radius) EXPECT_FLOAT_EQ(r, 0.015625f);
      ASSERT_NE(opacity, nullptr);
      const std::vector<float> alpha = Floats(KiNodeGetArray(node, "geo_opacity"));
      ASSERT_EQ(alpha.size(), 5u);
      for (float a : alpha) EXPECT_NEAR(a, 0.016384f, 1e-6f);
      EXPECT_FALSE(KiNodeGetBool(node, "opaque"));
      EXPECT_EQ(Logged("upgrading to uniform"), 1);
      EXPECT_NEAR(CoveredArea(), 5 * M_PI * 0.015625 * 0.015625, 0.05 * 5 * M_PI * 0.015625 * 0.015625);
    } else {
      EXPECT_EQ(radius, std::vector<float>{0.002f});
      EXPECT_EQ(opacity, nullptr);
      EXPECT_TRUE(KiNodeGetBool(node, "opaque"));
      EXPECT_EQ(Logged("[points] pts:"), m == "quad" ? 1 : 0);
      EXPECT_EQ(Logged(kQuadWarning), m == "quad" ? 1 : 0);
    }
  }
}

TEST_F(PointsNodeTest, PixelWidthModifiesAnExistingOpacityOrRefuses) {
  const struct {
    const char* declaration;
    uint32_t count;
    const char* message;
    float after;
  } kCases[] = {
      {"uniform FLOAT", 5, "found existing userdata geo_opacity; modifying in place", 0.5f * 0.016384f},
      {"uniform FLOAT", 4, "with the wrong number of values (found 4, expected 5); disabling", 0.5f},
      {"constant ARRAY FLOAT", 5, "found an existing non-uniform userdata geo_opacity", 0.5f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    Restart();
    KtNode* node = Points("disk", kCentres, 1, {0.002f});
    KiNodeSetFlt(node, "min_pixel_width", 4);
    ASSERT_TRUE(KiNodeDeclare(node, "geo_opacity", c.declaration));
    KiNodeSetArray(node, "geo_opacity",
                   KiArrayConvert(c.count, 1, KI_TYPE_FLOAT, std::vector<float>(c.count, 0.5f).data()));
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    EXPECT_EQ(Logged(c.message), 1);
    // The common initialisation drops user data of the wrong count afterwards.
    if (c.count != 5) continue;
    const std::vector<float> after = Floats(KiNodeGetArray(node, "geo_opacity"));
    ASSERT_FALSE(after.empty());
    EXPECT_FLOAT_EQ(after[0], c.after);
  }
}

TEST_F(PointsNodeTest, KeysAreReducedAtTheReferenceTimeOrWhenRedundant) {
  // Three keys at y = -0.5, 0.5 and 0.
  auto keyed = [](const std::vector<float>& ys) {
    std::vector<KtPoint> p;
    for (float y : ys)
      for (int i = 0; i < 5; ++i) p.push_back({-0.8f + 0.4f * float(i), y, -1});
    return p;
  };
  const std::vector<float> kMoving = {-0.5f, 0.5f, 0}, kStill = {0.1f, 0.1f, 0.1f};
  // Halfway through the second interval the radius is 0.2 and the height r / aspect blends
  // 0.1 / 1 and 0.3 / 2 to 0.125, which gives an aspect of 1.6 (not the 1.5 of a linear blend).
  const std::vector<float> kRadius = {0.1f, 0.1f, 0.3f},
                           kAspect = {2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2};
  const struct {
    const char* options;
    const std::vector<float>& ys;
    float y;
    int redundant_messages;
  } kCases[] = {
      {"ignore_motion_blur on reference_time 0.75", kMoving, 0.25f, 0},
      {"ignore_motion_blur on reference_time 1.5", kMoving, 0, 0},
      {"ignore_motion_blur on reference_time -1", kMoving, -0.5f, 0},  // never before key 0
      {"", kStill, 0.1f, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    Restart(true, c.options);
    const bool still = c.redundant_messages > 0;
    KtNode* node = Points("quad", keyed(c.ys), 3, still ? std::vector<float>{0.1f} : kRadius, still ? 1 : 3);
    SetFloats(node, "aspect", still ? std::vector<float>{2} : kAspect, still ? 1 : 3);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    const KtArray* points = KiNodeGetArray(node, "points");
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->nkeys, 1);
    EXPECT_FLOAT_EQ(static_cast<const KtPoint*>(points->data)[4].y, c.y);
    EXPECT_EQ(Logged("deformation data is redundant; simplifying MB data to a single key"),
              c.redundant_messages);
    if (c.y == 0.25f) {
      EXPECT_NEAR(Floats(KiNodeGetArray(node, "radius"))[0], 0.2f, 1e-6f);
      EXPECT_NEAR(Floats(KiNodeGetArray(node, "aspect"))[0], 1.6f, 1e-5f);
    }
  }
}

// Sprite arrays of any count and sprites without height never reach past an array or make a
// pixel that is not a number.
TEST_F(PointsNodeTest, SpriteArraysOfAnyCountRenderCleanly) {
  const struct {
    std::vector<float> aspect;
    std::vector<float> radius;
    uint32_t aspect_keys;
    float first_aspect;
  } kCases[] = {
      {{}, kRadii, 1, 1.0f},         // empty: the default
      {{2, 3}, kRadii, 1, 2.0f},     // neither one nor one per point: the first
      {{2, 3, 4}, kRadii, 3, 2.0f},  // keys the points do not have: the first key
      {{0}, kRadii, 1, 0.0f},        // no height
      {{0}, {0.0f}, 1, 0.0f},        // neither width nor height
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.aspect.size());
    Restart(true, "preserve_scene_data on");
    KtNode* node = Points("quad", kCentres, 1, c.radius);
    SetFloats(node, "aspect", c.aspect, c.aspect_keys);
    ASSERT_EQ(Render(), KI_SUCCESS);
    EXPECT_TRUE(AllFinite());
    const std::vector<float> aspect = Floats(KiNodeGetArray(node, "aspect"));
    ASSERT_EQ(aspect.size(), 1u);
    EXPECT_EQ(aspect[0], c.first_aspect);
    if (c.first_aspect == 0) {
      EXPECT_EQ(CoveredArea(), 0);
    }
  }
}

// The packed node releases its arrays; the instance that shares them must neither read them
// after that nor lose them.
TEST_F(PointsNodeTest, AnInstanceOfAPackedNodeRendersAsTheOriginal) {
  double area[2];
  KtVector normal[2];
  for (int instanced = 0; instanced < 2; ++instanced) {
    SCOPED_TRACE(instanced);
    Restart();
    KtNode* node = Points("sphere", kCentres, 1, kRadii);
    if (instanced) {
      KiNodeSetByte(node, "visibility", 0);
      KtNode* instance = KiNode("ginstance");
      KiNodeSetPtr(instance, "node", node);
      KiNodeSetByte(instance, "visibility", 255);
    }
    ASSERT_EQ(Render(), KI_SUCCESS);
    area[instanced] = CoveredArea();
    ASSERT_TRUE(Probe({0.15f, 0, 0}));
    normal[instanced] = hit_->normal;
    EXPECT_EQ(KiNodeGetArray(node, "points"), nullptr);  // released by packing
  }
  EXPECT_NEAR(area[0], M_PI * 0.225, 0.005 * M_PI * 0.225);
  EXPECT_EQ(area[1], area[0]);
  EXPECT_NEAR(normal[0].x, 0.5f, 1e-5f);
  EXPECT_NEAR(normal[0].z, std::sqrt(0.75f), 1e-5f);
  EXPECT_EQ(normal[1].x, normal[0].x);
  EXPECT_EQ(normal[1].z, normal[0].z);
}

// The record keeps the arrays and the kind it was made from: a new mode or new arrays on the node
// neither change what a rebuilt accelerator packs nor free what it reads.
TEST_F(PointsNodeTest, ARebuildPacksWhatTheNodeWasInitialisedWith) {
  Restart(true, "preserve_scene_data on");
  KtNode* node = Points("sphere", kCentres, 1, kRadii);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_TRUE(Probe({0.15f, 0, 0}));
  const KtVector before = hit_->normal;
  const KtPoint elsewhere[] = {{5, 5, -1}, {6, 6, -1}};
  KiNodeSetArray(node, "points", KiArrayConvert(2, 1, KI_TYPE_POINT, elsewhere));
  KiNodeSetArray(node, "radius", KiArray(1, 1, KI_TYPE_FLOAT, 0.01));
  KiNodeSetStr(node, "mode", "quad");
  ShapeRequestRebuild(node, false);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_TRUE(Probe({0.15f, 0, 0}));
  EXPECT_EQ(hit_->normal.x, before.x);
  EXPECT_EQ(hit_->normal.z, before.z);
}

// A second render rebuilds the root's motion hierarchy, which asks the released points for their
// box at each key.
TEST_F(PointsNodeTest, MovingPointsAreStillHitAfterAnotherObjectMoves) {
  std::vector<KtPoint> keys = kCentres;
  for (KtPoint c : kCentres) keys.push_back({c.x, c.y + 0.05f, c.z});
  Points("sphere", keys, 2, kRadii);
  KtNode* ball = KiNode("sphere");
  KiNodeSetFlt(ball, "radius", 0.05f);
  KtMatrix m;
  const KtVector at = {0.9f, 0, -1};
  KiM4Translation(m, &at);
  KiNodeSetMatrix(ball, "matrix", m);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_TRUE(Probe({0, 0, 0}, {0, 0, -1}, 0.5f));
  const KtVector moved = {0.9f, 0.5f, -1};
  KiM4Translation(m, &moved);
  KiNodeSetMatrix(ball, "matrix", m);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_TRUE(Probe({0, 0, 0}, {0, 0, -1}, 0.5f));
  EXPECT_TRUE(Probe({0.6f, 0.65f, 0}, {0, 0, -1}, 1.0f));
  EXPECT_TRUE(Probe({0.9f, 0.5f, 0}));
  EXPECT_EQ(Logged("interactive modification of points is not supported yet"), 0);
}

// Turned a quarter about y, the matrix's first element is 0 while the scale is 1.
TEST_F(PointsNodeTest, NormalDerivativesUseTheWorldRadius) {
  KtNode* node = Points("sphere", {{0, 0, 0}}, 1, {0.25f});
  const KtMatrix m = {{0, 0, -1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, -1, 1}};
  KiNodeSetMatrix(node, "matrix", m);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ASSERT_TRUE(Probe({0.1f, 0.05f, 0}));
  const float dp = KiV3Length(hit_->dp_dx), dn = KiV3Length(hit_->dn_dx);
  ASSERT_GT(dp, 0);
  EXPECT_NEAR(dn, dp / 0.25f, 1e-4f * dn);
  EXPECT_NEAR(KiV3Length(hit_->dn_dy), KiV3Length(hit_->dp_dy) / 0.25f, 1e-3f);
}

// With three keys a slot holds the particle in one key interval; another time follows it into
// the interval that time falls in.
TEST_F(PointsNodeTest, PositionAtTimeFollowsTheParticleAcrossKeyIntervals) {
  for (uint32_t n : {1u, 5u}) {  // a list, a hierarchy
    SCOPED_TRACE(n);
    Restart();
    std::vector<KtPoint> keys;
    for (float y : {-0.5f, 0.5f, 0.0f})
      for (uint32_t i = 0; i < n; ++i) keys.push_back({0.4f * float(i), y, -1});
    Points("sphere", keys, 3, std::vector<float>(n, 0.1f));
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ASSERT_TRUE(Probe({0, 0.05f, 0}, {0, 0, -1}, 0.25f));
    for (const auto& [time, y] : {std::pair{0.75f, 0.25f}, {0.25f, 0.0f}, {0.0f, -0.5f}, {1.0f, 0.0f}}) {
      KtPoint p;
      KiShaderGlobalsGetPositionAtTime(hit_, time, &p, nullptr, nullptr, nullptr);
      EXPECT_NEAR(p.x, 0, 1e-6f) << time;
      EXPECT_NEAR(p.y, y, 1e-5f) << time;
      EXPECT_NEAR(p.z, -1, 1e-6f) << time;
    }
  }
}

// The list path's order for five points over three keys: each interval padded to eight slots.
TEST_F(PointsNodeTest, PackingFollowsTheOrderAndKeepsEveryKeyBox) {
  std::vector<KtPoint> keys;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 5; ++i) keys.push_back({float(i), float(k), 0});
  KtNode* node = Points("sphere", keys, 3, {0.5f, 0.5f, 0.5f, 0.5f, 0.25f});
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  PointsData* d = static_cast<PointsData*>(ShapeDataOf(node)->kind_data);
  ASSERT_EQ(d->kind, kPointsKindSphere);
  std::vector<uint32_t> order = {0, 1, 2, 3, 4, 4, 4, 4, 5, 6, 7, 8, 9, 9, 9, 9};
  ASSERT_TRUE(PointsPacketize(*d, order));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(d->prim_index, (std::vector<uint32_t>{0, 1, 2, 3, 4, 4, 4, 4, 0, 1, 2, 3, 4, 4, 4, 4}));
  const auto* packets = static_cast<const MotionPoints4*>(d->motion_packets);
  EXPECT_EQ(packets[2].y0[1], 1.0f);
  EXPECT_EQ(packets[2].y1[1], 2.0f);
  EXPECT_EQ(packets[3].x0[3], 4.0f);
  EXPECT_EQ(packets[3].r1[0], 0.25f);
  // Point 4 is in slot 4 over the first interval and slot 12 over the second.
  EXPECT_EQ(d->slot_of[4], 4u);
  EXPECT_EQ(d->slot_of[5 + 4], 12u);
  EXPECT_EQ(KiNodeGetArray(node, "points"), nullptr);
  EXPECT_EQ(d->points, nullptr);

  const KtShapeMethods* m = ShapeMethodsOf(node);
  KtBBox box;
  m->bounds(node, &box, 1);
  EXPECT_EQ(box.min.y, 0.5f);
  EXPECT_EQ(box.max.x, 4.25f);
  m->bounds(node, &box, kAllKeys);
  EXPECT_EQ(box.min.y, -0.5f);
  EXPECT_EQ(box.max.y, 2.5f);
  EXPECT_EQ(Logged("[points] pts: interactive modification of points is not supported yet"), 1);
}

TEST_F(PointsNodeTest, UniformUserDataNamesTheHitParticle) {
  std::vector<KtPoint> centres;
  std::vector<float> radius, index;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      centres.push_back({-0.95f + 0.1f * float(x), -0.95f + 0.1f * float(y), -1.0f - 0.01f * float(x)});
      radius.push_back(0.02f + 0.001f * float((x * 7 + y * 3) % 20));
      index.push_back(float(centres.size() - 1));
    }
  KtNode* node = Points("sphere", centres, 1, radius);
  ASSERT_TRUE(KiNodeDeclare(node, "idx", "uniform FLOAT"));
  SetFloats(node, "idx", index);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  ShaderGlobalsEnsureHitData(hit_);  // as a shaded hit has
  for (size_t i = 0; i < centres.size(); i += 7) {
    ASSERT_TRUE(Probe({centres[i].x + 0.5f * radius[i], centres[i].y, 0}));
    float value = -1;
    ASSERT_TRUE(KiUserGetFltFunc("idx", hit_, &value));
    EXPECT_EQ(value, float(i));
  }
}

TEST_F(PointsNodeTest, StatisticsCountTheNodeAndWhatPackingReleased) {
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve);
    Restart(true, preserve ? "preserve_scene_data on" : "");
    Points("sphere", kCentres, 1, kRadii);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ASSERT_TRUE(Probe({0, 0, 0}));
    ThreadStats* sum = SumAllThreadStats();
    const GeometryRecord g = sum->geometry[GeometryRecord::kPoints];
    ThreadStats::destroy(sum);
    EXPECT_EQ(g.objects, 1u);
    EXPECT_EQ(g.elements, 5u);
    EXPECT_EQ(g.min_elements, 5u);
    EXPECT_EQ(g.max_elements, 5u);
    EXPECT_GT(g.init_memory, 5 * (sizeof(KtPoint) + sizeof(float)));
    // Whole packets of four, as many as the hierarchy's leaves need: at least two, at most one
    // a point.
    EXPECT_EQ(g.memory_added % sizeof(Points4), 0u);
    EXPECT_GE(g.memory_added, 2 * sizeof(Points4));
    EXPECT_LE(g.memory_added, 5 * sizeof(Points4));
    if (preserve)
      EXPECT_EQ(g.memory_freed, 0u);
    else
      EXPECT_GE(g.memory_freed, 5 * (sizeof(KtPoint) + sizeof(float)));
  }
}

}  // namespace
}  // namespace kivrel::testing
