// The photometric light on its own: where its profile points, what it reads and reports, how
// far it reaches, and that a copy owns what it uses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/finishes_within.h"
#include "ies_fixture.h"
#include "scene/node_jobs.h"
#include "trace/light_record.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

constexpr float kIsoWatts = 1000.0f / 683.002f;

// Type C, vertical angles 0 and 90, horizontal angles 0 to 360 in quarter turns: 50 candela
// straight down the nadir, and 100, 200, 300, 400 sideways at 0, 90, 180 and 270 degrees.
const std::string kQuarters =
    TypeCIes("2 5", "0 90\n0 90 180 270 360\n50 100\n50 200\n50 300\n50 400\n50 100\n");

// The matrix of the closed-form scene: the nadir down world -Z, the light 2 above the origin.
const KtMatrix kDownAt2 = {{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 0}, {0, 0, 2, 1}};

struct Lit {
  bool prepared = false, sampled = false;
  KtRGB radiance = {0, 0, 0};
  KtVector dir = {0, 0, 0};
  float distance = 0, density = 0.25f;
};

class PhotometricTest : public ShadingTest {
 protected:
  void SetUp() override {
    ShadingTest::SetUp();
    char tmpl[] = "/tmp/ki_photometric_XXXXXX";
    dir_ = mkdtemp(tmpl);
    sg_ = KiShaderGlobals();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ShadingTest::TearDown();
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static KtNode* Light(const std::string& filename, const KtMatrix& m, float intensity = 1) {
    KtNode* light = KiNode("photometric_light");
    KiNodeSetStr(light, "filename", filename.c_str());
    KiNodeSetMatrix(light, "matrix", m);
    KiNodeSetFlt(light, "intensity", intensity);
    UpdateNode(light);
    return light;
  }
  // Runs the type's update again, as the next render does.
  static void UpdateAgain(KtNode* light) { light->getNodeEntry()->cmethods->update(light, light->values); }

  Lit At(const KtNode* light, const KtPoint& p) {
    const KtLightMethods* m = LightMethodsOf(light);
    Lit out;
    sg_->point = p;
    void* data = nullptr;
    out.prepared = m->prepare(light, sg_, &data);
    if (out.prepared)
      out.sampled =
          m->sample(light, sg_, data, &out.radiance, &out.dir, &out.distance, &out.density, {0.3f, 0.7f});
    return out;
  }

  static void SetOption(const char* name, float value) { KiNodeSetFlt(KiUniverseGetOptions(), name, value); }

  std::string dir_;
};

TEST_F(PhotometricTest, ProfileFollowsTheLightsFrame) {
  const std::string path = Write("quarters.ies", kQuarters);
  KtNode* upright = Light(path, KI_M4_IDENTITY, 2);
  KtNode* turned = Light(path, kDownAt2, 2);
  const struct {
    const KtNode* light;
    KtPoint point;
    float candela;
    KtVector dir;
  } kCases[] = {
      {upright, {0, -2, 0}, 50, {0, 1, 0}},   // the nadir is local -Y
      {upright, {2, 0, 0}, 100, {-1, 0, 0}},  // horizontal angle 0 along +X
      {upright, {0, 0, -2}, 200, {0, 0, 1}},  // 90 along -Z
      {upright, {-2, 0, 0}, 300, {1, 0, 0}},  // 180 along -X
      {upright, {0, 0, 2}, 400, {0, 0, -1}},  // 270 along +Z
      {turned, {0, 0, 0}, 50, {0, 0, 1}},     // the matrix turns the nadir down world -Z
      {turned, {2, 0, 2}, 100, {-1, 0, 0}},   // and keeps +X
      {turned, {0, 2, 2}, 200, {0, -1, 0}},   // local -Z is world +Y
  };
  for (const auto& c : kCases) {
    const Lit lit = At(c.light, c.point);
    const std::string where =
        std::to_string(c.point.x) + " " + std::to_string(c.point.y) + " " + std::to_string(c.point.z);
    ASSERT_TRUE(lit.prepared && lit.sampled) << where;
    const float expected = 2 * c.candela / 683.002f / 4;
    EXPECT_NEAR(lit.radiance.r, expected, 2e-4f * expected) << where;
    EXPECT_EQ(lit.radiance.g, lit.radiance.r);
    EXPECT_NEAR(lit.dir.x, c.dir.x, 1e-6f) << where;
    EXPECT_NEAR(lit.dir.y, c.dir.y, 1e-6f) << where;
    EXPECT_NEAR(lit.dir.z, c.dir.z, 1e-6f) << where;
    EXPECT_FLOAT_EQ(lit.distance, 2) << where;
    EXPECT_EQ(lit.density, 0.25f) << "a delta light leaves the preset density";
  }
}

TEST_F(PhotometricTest, AlwaysFallsOffWithTheSquareOfTheDistance) {
  KtNode* light = Light(Write("iso.ies", kIsoIes), kDownAt2, 10);
  const LightData* head = LightDataOf(light);
  EXPECT_EQ(head->light_kind, kLightPhotometric);
  EXPECT_FALSE(head->light_flags & LIGHT_NO_DECAY);
  EXPECT_FALSE(head->light_flags & LIGHT_AREA_SAMPLED);
  const Lit near = At(light, {0, 0, 0}), far = At(light, {0, 0, -2});
  EXPECT_NEAR(near.radiance.r, 10 * kIsoWatts / 4, 1e-5f);
  EXPECT_NEAR(far.radiance.r, near.radiance.r / 4, 1e-6f);
  // A point on the light has no direction to it.
  EXPECT_FALSE(At(light, {0, 0, 2}).prepared);
  KtRay ray{};
  ray.origin = {0, 0, 0};
  ray.dir = {0, 0, 1};
  ray.maxdist = 1e12;
  void* data = nullptr;
  LightMethodsOf(light)->prepare(light, sg_, &data);
  KtRGB radiance;
  float distance, density;
  EXPECT_FALSE(LightMethodsOf(light)->evalRay(light, 0, data, &ray, &radiance, &distance, &density));
}

TEST_F(PhotometricTest, FilesAreFoundOrReported) {
  Write("LAMP.IES", kIsoIes);
  Write("lamp.ies", kIsoIes);
  Write("lamp.txt", kIsoIes);
  Write("lamp.ies.gz", kIsoIes);
  Write("short.ies", kIsoIes.substr(0, kIsoIes.size() - 6));
  Write("negative.ies", TypeCIes("-1 1", "0 180\n0\n1000 1000\n"));
  Write("huge.ies", TypeCIes("2000000000 1", "0 180\n0\n1000 1000\n"));
  const struct {
    std::string filename, search_path;
    int severity;  // -1: nothing is reported
    std::string message;
    bool lit;
  } kCases[] = {
      {dir_ + "/LAMP.IES", "", -1, "", true},
      {"lamp.ies", dir_, -1, "", true},
      {"lamp.ies", "/nowhere:" + dir_ + "/", -1, "", true},
      {"", dir_, KI_SEVERITY_WARNING, "[photometric] can't open photometric file, no filename supplied",
       false},
      {"absent.ies", dir_, KI_SEVERITY_ERROR, "[photometric] can't open absent.ies", false},
      {"lamp.txt", dir_, KI_SEVERITY_ERROR, "[photometric] file format not supported in lamp.txt", false},
      {"lamp.ies.gz", dir_, KI_SEVERITY_ERROR, "[photometric] file format not supported in lamp.ies.gz",
       false},
      {"short.ies", dir_, KI_SEVERITY_ERROR, "", false},
      {"negative.ies", dir_, KI_SEVERITY_ERROR, "", false},
      {"huge.ies", dir_, KI_SEVERITY_ERROR, "", false},
  };
  for (const auto& c : kCases) {
    KiNodeSetStr(KiUniverseGetOptions(), "texture_searchpath", c.search_path.c_str());
    Forget();
    const Lit lit = At(Light(c.filename, kDownAt2, 10), {0, 0, 0});
    EXPECT_TRUE(lit.sampled) << c.filename;
    EXPECT_EQ(lit.radiance.r > 0, c.lit) << c.filename;
    int reports = 0, ies_errors = 0;
    for (const LoggedLine& l : CapturedLines()) {
      reports += l.severity == KI_SEVERITY_WARNING || l.severity == KI_SEVERITY_ERROR;
      ies_errors += l.severity == KI_SEVERITY_ERROR && l.text.rfind("[ies] (", 0) == 0;
    }
    EXPECT_EQ(reports, c.severity < 0 ? 0 : 1) << c.filename;
    if (!c.message.empty()) {
      EXPECT_EQ(Logged(c.severity, c.message), 1) << c.filename;
    } else if (c.severity == KI_SEVERITY_ERROR) {
      EXPECT_EQ(ies_errors, 1) << c.filename;
    }
  }
}

// A FIFO or a device would keep the light's set-up reading for ever; it is refused, by its own
// name and in a search directory alike, and the light stays dark.
TEST_F(PhotometricTest, FifosAndDevicesAreRefusedBeforeTheyOpen) {
  const std::string fifo = dir_ + "/fifo.ies";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string filename, search_path, refused;
  } kCases[] = {{fifo, "", fifo}, {"fifo.ies", dir_, fifo}, {"/dev/zero", "", "/dev/zero"}};
  for (const auto& c : kCases) {
    KiNodeSetStr(KiUniverseGetOptions(), "texture_searchpath", c.search_path.c_str());
    Forget();
    FinishesWithin(std::chrono::seconds(20), "reading " + c.filename, [&] {
      const Lit lit = At(Light(c.filename, kDownAt2, 10), {0, 0, 0});
      EXPECT_EQ(lit.radiance.r, 0.0f) << c.filename;
    });
    EXPECT_EQ(Errors("[photometric] " + c.refused + " is not a regular file"), 1) << c.filename;
    EXPECT_EQ(Errors("[photometric] can't open " + c.filename), 1) << c.filename;
  }
}

TEST_F(PhotometricTest, ReachesAsFarAsThePeakStaysAboveTheThreshold) {
  const std::string iso = Write("iso.ies", kIsoIes);
  SetOption("low_light_threshold", 0);
  EXPECT_EQ(LightDataOf(Light(iso, kDownAt2, 10))->reach_squared, 1e30f);

  // A negative light reaches as far as a positive one.
  SetOption("low_light_threshold", 0.01f);
  for (float intensity : {10.0f, -10.0f}) {
    const LightData* head = LightDataOf(Light(iso, kDownAt2, intensity));
    const float reach2 = 10 * kIsoWatts / 0.01f;
    EXPECT_NEAR(head->reach_squared, reach2, 1e-5f * reach2) << intensity;
    const float r = std::sqrt(reach2);
    EXPECT_NEAR(head->influence_box.min.x, -r, 1e-3f);
    EXPECT_NEAR(head->influence_box.max.z, 2 + r, 1e-3f);
  }

  // Without a profile the reach shrinks to the light's position.
  const LightData* dark = LightDataOf(Light("", kDownAt2, 10));
  EXPECT_EQ(dark->reach_squared, 0);
  EXPECT_EQ(dark->influence_box.min.z, 2);
  EXPECT_EQ(dark->influence_box.max.z, 2);
  EXPECT_EQ(dark->influence_box.max.x, 0);
}

TEST_F(PhotometricTest, VolumeSegmentIsTheRayInsideTheReach) {
  // Threshold a quarter of the peak: the light reaches 2 units.
  SetOption("low_light_threshold", 10 * kIsoWatts / 4);
  KtNode* light = Light(Write("iso.ies", kIsoIes), kDownAt2, 10);
  const KtLightMethods* m = LightMethodsOf(light);
  const struct {
    KtPoint origin;
    float length;
    bool hit;
    float t0, t1;
  } kCases[] = {
      {{-10, 0, 2}, 100, true, 8, 12}, {{1, 0, 2}, 100, true, 0, 1},  // from inside
      {{-10, 0, 2}, 9, true, 8, 9},                                   // ends inside
      {{-10, 0, 2}, 7, false, 0, 0},   {{-10, 0, 5}, 100, false, 0, 0},
      {{10, 0, 2}, 100, false, 0, 0},  // behind the origin
  };
  const KtVector dir = {1, 0, 0};
  for (const auto& c : kCases) {
    float t0 = -1, t1 = -1;
    KtPoint p = {9, 9, 9};
    EXPECT_EQ(m->volumeSegment(light, 0, &c.origin, &dir, &t0, &t1, &p, c.length, 0), c.hit) << c.origin.x;
    if (!c.hit) continue;
    EXPECT_NEAR(t0, c.t0, 1e-4f);
    EXPECT_NEAR(t1, c.t1, 1e-4f);
    EXPECT_EQ(p.z, 2);
  }
}

TEST_F(PhotometricTest, EveryUpdateReadsTheFileAgain) {
  const std::string path = Write("lamp.ies", kIsoIes);
  KtNode* light = Light(path, kDownAt2, 10);
  const float before = At(light, {0, 0, 0}).radiance.r;
  Write("lamp.ies", TypeCIes("2 1", "0 180\n0\n2000 2000\n"));
  UpdateAgain(light);
  EXPECT_NEAR(At(light, {0, 0, 0}).radiance.r, 2 * before, 1e-5f);
}

// Each matrix key places the light; a shading time between keys places it between them.
TEST_F(PhotometricTest, MovesWithItsMatrixKeys) {
  KtMatrix at4;
  std::memcpy(at4, kDownAt2, sizeof at4);
  at4[3][2] = 4;
  KtNode* light = Light(Write("iso.ies", kIsoIes), kDownAt2, 10);
  KiNodeSetArray(light, "matrix", KiArray(1, 2, KI_TYPE_MATRIX, &kDownAt2, &at4));
  UpdateAgain(light);
  const struct { float time, height; } kCases[] = {{0, 2}, {0.5f, 3}, {1, 4}};
  for (const auto& c : kCases) {
    sg_->time = c.time;
    const Lit lit = At(light, {0, 0, 0});
    EXPECT_NEAR(lit.distance, c.height, 1e-5f) << c.time;
    EXPECT_NEAR(lit.radiance.r, 10 * kIsoWatts / (c.height * c.height), 1e-5f) << c.time;
  }
}

// A copy of an initialised light makes its own profile and keys: the original can go.
TEST_F(PhotometricTest, CopyOwnsWhatItUses) {
  KtNode* original = Light(Write("iso.ies", kIsoIes), kDownAt2, 10);
  KtNode* copy = KiNodeClone(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(KiNodeDestroy(original));
  UpdateNode(copy);
  EXPECT_NEAR(At(copy, {0, 0, 0}).radiance.r, 10 * kIsoWatts / 4, 1e-5f);
}

}  // namespace
}  // namespace kivrel::testing
