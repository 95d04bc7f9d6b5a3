// Volume shapes made by a volume library: the example library "constant_volume" fills a box
// with constant channels. A ground plane under a light from straight above is rendered through
// a slab of such a volume that only shadow rays see, so each pixel's brightness against the
// clear render is the slab's transmittance.
#include "ki/volume.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../render/image_fixture.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "trace/hit_data.h"

namespace kivrel::testing {
namespace {

std::string Library(const char* name) { return std::string(KI_TEST_PLUGIN_DIR) + "/" + name; }

// What a build of the example library counted, read through the handle the test keeps open
// so that the counts outlive the session's own handles.
class LibraryCounts {
 public:
  explicit LibraryCounts(const char* name) : handle_(dlopen(Library(name).c_str(), RTLD_NOW)) {
    if (handle_) read_ = reinterpret_cast<Read>(dlsym(handle_, "ConstantVolumeCounts"));
    if (read_) read_(&inits0_, &created0_, &released0_, &non_unit0_);
  }
  ~LibraryCounts() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return read_ != nullptr; }
  // Counts since the object was made.
  long inits() const { return read(0); }
  long created() const { return read(1); }
  long released() const { return read(2); }
  long nonUnit() const { return read(3); }

 private:
  using Read = void (*)(long*, long*, long*, long*);
  long read(int which) const {
    long n[4] = {0, 0, 0, 0};
    read_(&n[0], &n[1], &n[2], &n[3]);
    const long base[4] = {inits0_, created0_, released0_, non_unit0_};
    return n[which] - base[which];
  }
  void* handle_;
  Read read_ = nullptr;
  long inits0_ = 0, created0_ = 0, released0_ = 0, non_unit0_ = 0;
};

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void Capture(uint32_t, int, const char* text, int) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  Lines().push_back(text);
}

class VolumePlugin : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    Listen();
  }
  // Every message of the session from here on is kept.
  static void Listen() {
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
    KiMsgSetMaxWarnings(1 << 20);
    Lines().clear();
  }
  // A new session for the next case of a table.
  static void Restart() {
    KiEnd();
    KiBegin();
    Listen();
  }
  void TearDown() override {
    KiEnd();
    KiMsgResetCallback();
  }

  // A 4 x 4 view of the ground lit from straight above, with the library's directory on the
  // search path; diffuse light does not bounce.
  void Ground() {
    char text[1024];
    std::snprintf(text, sizeof text, R"(
options { xres 4 yres 4 AA_samples 1 threads 2 bucket_size 2 camera cam GI_diffuse_depth 0
          procedural_searchpath "%s" outputs 1 1 STRING "RGBA RGBA filter capture" }
ortho_camera { name cam position 0 0 10 look_at 0 0 0 screen_window_min -4 -4 screen_window_max 4 4 }
box_filter { name filter width 1 }
distant_light { name sun intensity 1 direction 0 0 -1 }
lambert { name matte }
plane { name ground point 0 0 0 normal 0 0 1 shader matte }
density { name absorb absorption_channel "sigma" }
)",
                  KI_TEST_PLUGIN_DIR);
    ASSERT_TRUE(Load(text));
    AddCapture();
  }

  // A volume that shadow rays alone see, shaded by "absorb".
  static KtNode* Volume(const char* name, const char* dso, const char* data) {
    KtNode* v = KiNode("volume");
    KiNodeSetStr(v, "name", name);
    KiNodeSetStr(v, "dso", dso);
    KiNodeSetStr(v, "data", data);
    KiNodeSetByte(v, "visibility", KI_RAY_SHADOW);
    KiNodeSetArray(v, "shader", KiArray(1, 1, KI_TYPE_NODE, KiNodeLookUpByName("absorb")));
    return v;
  }
  static void Box(KtNode* v, KtPoint lo, KtPoint hi) {
    KiNodeSetPnt(v, "min", lo.x, lo.y, lo.z);
    KiNodeSetPnt(v, "max", hi.x, hi.y, hi.z);
  }

  // The red channel of every pixel, row by row.
  std::vector<float> Reds() {
    EXPECT_EQ(Render(), KI_SUCCESS);
    std::vector<float> out;
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) out.push_back(frame_.at(x, y)[0]);
    return out;
  }
  // Each pixel of a render against the clear ground, which the absorbing shader turned off
  // gives; the shader is switched on again after.
  std::vector<float> Transmittance() {
    const std::vector<float> through = Reds();
    KtNode* absorb = KiNodeLookUpByName("absorb");
    KiNodeSetStr(absorb, "absorption_channel", "");
    const std::vector<float> clear = Reds();
    KiNodeSetStr(absorb, "absorption_channel", "sigma");
    std::vector<float> t;
    for (size_t i = 0; i < clear.size(); ++i) t.push_back(clear[i] > 0 ? through[i] / clear[i] : -1.0f);
    return t;
  }
  static int Logged(const std::string& text) {
    int n = 0;
    for (const std::string& l : Lines()) n += l == text;
    return n;
  }
};

TEST_F(VolumePlugin, ASlabOfThicknessDAndExtinctionSTransmitsExpMinusSD) {
  LibraryCounts counts("constant_volume.so");
  ASSERT_TRUE(counts.ok());
  const struct {
    const char* label;
    float scale;
    float step_size;  // 0: the library's reported step
    bool camera;      // the camera sees the slab too: its rays cross it as the light does
  } kCases[] = {{"fine steps", 1, 0.01f, false},
                {"the library's step", 1, 0, false},
                {"one coarse step", 1, 5, false},
                {"scaled by 2", 2, 0.05f, false},
                {"seen by the camera", 1, 0.05f, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Restart();
    Ground();
    const std::string dso = Library("constant_volume.so");
    KtNode* slab = Volume("slab", dso.c_str(), "bounds -5 -5 1 5 5 1.5 step 0.1 float sigma 0.8");
    KiNodeSetFlt(slab, "step_size", c.step_size);
    const KtMatrix m = {{c.scale, 0, 0, 0}, {0, c.scale, 0, 0}, {0, 0, c.scale, 0}, {0, 0, 0, 1}};
    KiNodeSetMatrix(slab, "matrix", m);
    if (c.camera) KiNodeSetByte(slab, "visibility", KI_RAY_ALL);
    const float expected = std::exp(-0.8f * 0.5f * c.scale * (c.camera ? 2 : 1));
    for (float t : Transmittance()) EXPECT_NEAR(t, expected, 2e-3f * expected);
  }
  EXPECT_EQ(counts.nonUnit(), 0) << "the library measures along a unit direction";
}

TEST_F(VolumePlugin, ALibraryLoadsOncePerTextAndEveryVolumeItMadeIsReleased) {
  LibraryCounts counts("constant_volume.so");
  ASSERT_TRUE(counts.ok());
  Ground();
  const std::string path = Library("constant_volume.so");
  Volume("a", path.c_str(), "bounds -4 -4 1 0 4 2 float sigma 1");
  Volume("b", path.c_str(), "bounds 0 -4 1 4 4 2 float sigma 1");
  Volume("c", "constant_volume.so", "bounds -4 -4 3 4 4 4 float sigma 1");  // found on the search path
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(counts.inits(), 2) << "the same file named by two texts is two libraries";
  EXPECT_EQ(counts.created(), 3);
  EXPECT_EQ(counts.released(), 0);
  KiEnd();
  EXPECT_EQ(counts.released(), 3);
  EXPECT_EQ(Logged("[volume] unloaded 2 plugins"), 1);
  EXPECT_EQ(Logged("[volume] successfully initialized plugin: constant_volume.so"), 1);
  KiBegin();
  Listen();
}

TEST_F(VolumePlugin, AnUpdateRemakesTheVolumeButAnInstanceNeverTouchesItsOwners) {
  LibraryCounts counts("constant_volume_no_update.so");
  ASSERT_TRUE(counts.ok());
  Ground();
  const std::string path = Library("constant_volume_no_update.so");
  KtNode* slab = Volume("slab", path.c_str(), "bounds -4 -4 1 4 0 1.5 float sigma 0.8");
  KtNode* copy = KiNode("ginstance");
  KiNodeSetStr(copy, "name", "copy");
  KiNodeSetPtr(copy, "node", slab);
  KiNodeSetByte(copy, "visibility", KI_RAY_SHADOW);
  const KtMatrix up = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 4, 0, 1}};
  KiNodeSetMatrix(copy, "matrix", up);
  // Both halves of the view lie under one slab: the owner's lower half, the copy's upper half.
  for (float t : Transmittance()) EXPECT_NEAR(t, std::exp(-0.4f), 1e-3f);
  // A library without UpdateVolume makes the owner's volume again at each update after the
  // first; the instance's updates make none.
  int renders = 2;
  EXPECT_EQ(counts.created(), renders);
  EXPECT_EQ(counts.released(), renders - 1);

  const KtMatrix further = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 4, 0.5f, 1}};
  KiNodeSetMatrix(copy, "matrix", further);
  Reds();
  ++renders;
  EXPECT_EQ(counts.created(), renders);
  EXPECT_EQ(counts.released(), renders - 1);

  KiNodeSetStr(slab, "data", "bounds -4 -4 1 4 0 1.5 float sigma 1.6");
  for (float t : Transmittance()) EXPECT_NEAR(t, std::exp(-0.8f), 1e-3f);
  renders += 2;
  EXPECT_EQ(counts.created(), renders);
  KiEnd();
  EXPECT_EQ(counts.released(), renders);
  KiBegin();
  Listen();
}

TEST_F(VolumePlugin, NewLibraryBoundsRebuildTheShapeSoTheVolumeIsNotClipped) {
  Ground();
  const std::string path = Library("constant_volume.so");
  // The default node box has no volume: the library's bounds are the shape's.
  KtNode* slab = Volume("slab", path.c_str(), "bounds -4 -4 1 0 4 1.5 float sigma 0.8");
  std::vector<float> t = Transmittance();
  EXPECT_NEAR(t[0], std::exp(-0.4f), 1e-3f);
  EXPECT_NEAR(t[3], 1, 1e-6f);
  EXPECT_GE(Logged("[volume] slab: auto bounds from volume plugin: [ -4.000000 -4.000000 1.000000 ] -> [ "
                   "0.000000 4.000000 1.500000 ]"),
            1);
  KiNodeSetStr(slab, "data", "bounds -4 -4 1 4 4 1.5 float sigma 0.8");
  t = Transmittance();
  EXPECT_NEAR(t[0], std::exp(-0.4f), 1e-3f);
  EXPECT_NEAR(t[3], std::exp(-0.4f), 1e-3f) << "the right half was outside the old bounds";
}

TEST_F(VolumePlugin, AFailedLibraryFailsEveryNodeThatNamesItWithoutCallingIt) {
  LibraryCounts incomplete("constant_volume_incomplete.so");
  ASSERT_TRUE(incomplete.ok());
  const std::string newer = Library("constant_volume_newer.so"),
                    lacking = Library("constant_volume_incomplete.so"), good = Library("constant_volume.so");
  const struct {
    const char* label;
    std::string dso;
    const char* data;
    std::vector<std::string> messages;  // besides the could-not-load warning of each node
  } kCases[] = {
      {"empty dso", "", "float sigma 1", {"[volume] empty (unnamed) plugin requsted!"}},
      {"no such file", "no_such_volume.so", "float sigma 1", {}},
      {"newer interface",
       newer,
       "float sigma 1",
       {"[volume] plugin " + newer + " was compiled against non-compatible Kivrel 4.2.11"}},
      {"no ray extents",
       lacking,
       "float sigma 1",
       {"[volume] plugin " + lacking +
        " does not set the Init, CreateVolume, CleanupVolume, RayExtents and Sample methods"}},
      {"unreadable data", good, "bounds 1 2", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Restart();
    Ground();
    KiNodeSetBool(Options(), "abort_on_error", false);
    for (const char* name : {"first", "second"}) {
      KtNode* v = Volume(name, c.dso.c_str(), c.data);
      Box(v, {-4, -4, 1}, {4, 4, 2});
    }
    for (float t : Transmittance()) EXPECT_EQ(t, 1);
    for (const std::string& m : c.messages) EXPECT_GE(Logged(m), 1) << m;
    if (c.dso != good) {
      const std::string load = "[volume] first: could not load volume plugin: " + c.dso;
      EXPECT_GE(Logged(load), 1);
    } else {
      EXPECT_GE(Logged("[volume] first: Could not create volume with plugin " + good), 1);
    }
  }
  EXPECT_EQ(incomplete.inits(), 0);
  EXPECT_EQ(incomplete.created(), 0) << "a table that failed is never used by a later node";
}

// The name is tried as given, then in each directory of the search path; the error quotes
// the loader on the name as given and names the other names and the directories tried.
TEST_F(VolumePlugin, ALibraryFoundNowhereQuotesTheNameAsGivenAndNamesWhatElseWasTried) {
  Ground();
  KiNodeSetBool(Options(), "abort_on_error", false);
  const std::string dir = KI_TEST_PLUGIN_DIR;
  KiNodeSetStr(Options(), "procedural_searchpath", ("/no/such/volumes:" + dir).c_str());
  Box(Volume("first", "no_such_volume.so", "float sigma 1"), {-4, -4, 1}, {4, 4, 2});
  for (float t : Transmittance()) EXPECT_EQ(t, 1);
  const std::string head = "[volume] error reading dynamic library from no_such_volume.so: ";
  const auto line =
      std::find_if(Lines().begin(), Lines().end(), [&](const std::string& l) { return l.starts_with(head); });
  ASSERT_NE(line, Lines().end());
  EXPECT_TRUE(line->starts_with(head + "no_such_volume.so: ")) << *line;
  EXPECT_TRUE(line->ends_with(" (also tried no_such_volume.sog; searched /no/such/volumes, " + dir + ")"))
      << *line;
}

TEST_F(VolumePlugin, TheNodeBoxBoundsTheShapeAndWarnsWhenTheLibraryReachesBeyondIt) {
  Ground();
  const std::string path = Library("constant_volume.so");
  KtNode* slab = Volume("slab", path.c_str(), "bounds -4 -4 1 4 4 1.5 step 0 float sigma 0.8");
  Box(slab, {-4, -4, 1}, {4, 4, 1.25f});
  KiNodeSetBool(slab, "load_at_init", true);
  for (float t : Transmittance()) EXPECT_EQ(t, 1) << "a step of 0 records no segments";
  EXPECT_GE(
      Logged("[volume] slab: volume bounds too small, recommended to use [ -4.000000 -4.000000 1.000000 ] -> "
             "[ 4.000000 4.000000 1.500000 ]"),
      1);
  EXPECT_GE(Logged("[volume] slab: using volume plugin reported step size of 0.000000"), 1);
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

using Four = std::array<float, 4>;

// A rendered scene whose volume "data" holds one channel of each type, for calls made the way
// volume marching makes them: a volume context on the volume object.
class VolumeSampling : public VolumePlugin {
 protected:
  void SetUp() override {
    VolumePlugin::SetUp();
    Ground();
    const std::string path = Library("constant_volume.so");
    volume_ = Volume("channels", path.c_str(),
                     "bounds -4 -4 1 4 4 2 float f 2 rgb c 0.3 0.6 0.9 rgba q 1 2 3 4 vector v 1 2 3 "
                     "point p 4 5 6 point2 u 7 8 rgb sigma 1 2 3 rgb neg -1 0.5 2 rgb glow 0.5 0.5 0.5 "
                     "ramp r 1 1 0 0");
    ASSERT_EQ(Render(), KI_SUCCESS);
    sg_.object = volume_;
    sg_.context_kind = KI_CTX_VOLUME;
    sg_.hit_data = &hit_data_;
  }

  // The value asked for as `kind` (0 Flt, 1 RGB, 2 RGBA, 3 Vec, 4 Pnt, 5 Pnt2), padded with -9;
  // all -9 when the call answered false, whose output must then be untouched.
  Four Sample(int kind, const char* channel) {
    Four out = {-9, -9, -9, -9};
    bool ok = false;
    switch (kind) {
      case 0:
        ok = KiVolumeSampleFltFunc(channel, &sg_, 1, &out[0]);
        break;
      case 1:
        ok = KiVolumeSampleRGBFunc(channel, &sg_, 1, reinterpret_cast<KtRGB*>(out.data()));
        break;
      case 2:
        ok = KiVolumeSampleRGBAFunc(channel, &sg_, 1, reinterpret_cast<KtRGBA*>(out.data()));
        break;
      case 3:
        ok = KiVolumeSampleVecFunc(channel, &sg_, 1, reinterpret_cast<KtVector*>(out.data()));
        break;
      case 4:
        ok = KiVolumeSamplePntFunc(channel, &sg_, 1, reinterpret_cast<KtPoint*>(out.data()));
        break;
      default:
        ok = KiVolumeSamplePnt2Func(channel, &sg_, 1, reinterpret_cast<KtPoint2*>(out.data()));
        break;
    }
    const Four untouched = {-9, -9, -9, -9};
    EXPECT_EQ(ok, out != untouched) << "a failure leaves the output alone";
    return out;
  }

  // A density shader with the given parameters, updated by a render, evaluated at Po.
  void Density(const std::function<void(KtNode*)>& set, uint16_t ray_type = KI_RAY_CAMERA) {
    KtNode* shader = KiNode("density");
    set(shader);
    ASSERT_EQ(Render(), KI_SUCCESS);
    hit_data_ = HitData{};
    sg_.ray_type = ray_type;
    const auto* table = static_cast<const KtShaderMethods*>(shader->getNodeEntry()->tmethods);
    table->evaluate(shader, &sg_);
  }

  KtNode* volume_ = nullptr;
  KtShaderGlobals sg_{};
  HitData hit_data_{};
};

constexpr float kN = -9;  // the output of a call that answered false

TEST_F(VolumeSampling, EachReturnedTypeConvertsToEachAskedTypeByTheTable) {
  const struct {
    const char* channel;
    Four as[6];  // Flt, RGB, RGBA, Vec, Pnt, Pnt2
  } kRows[] = {
      {"f", {{2, kN, kN, kN}, {2, 2, 2, kN}, {2, 2, 2, 1}, {2, 2, 2, kN}, {2, 2, 2, kN}, {2, 2, kN, kN}}},
      {"c",
       {{0.6f, kN, kN, kN},
        {0.3f, 0.6f, 0.9f, kN},
        {0.3f, 0.6f, 0.9f, 1},
        {0.3f, 0.6f, 0.9f, kN},
        {0.3f, 0.6f, 0.9f, kN},
        {0.3f, 0.6f, kN, kN}}},
      {"q", {{2, kN, kN, kN}, {1, 2, 3, kN}, {1, 2, 3, 4}, {1, 2, 3, kN}, {1, 2, 3, kN}, {1, 2, kN, kN}}},
      {"v", {{1, kN, kN, kN}, {1, 2, 3, kN}, {1, 2, 3, 1}, {1, 2, 3, kN}, {1, 2, 3, kN}, {kN, kN, kN, kN}}},
      {"p", {{4, kN, kN, kN}, {4, 5, 6, kN}, {4, 5, 6, 1}, {4, 5, 6, kN}, {4, 5, 6, kN}, {kN, kN, kN, kN}}},
      {"u", {{7, kN, kN, kN}, {7, 8, 0, kN}, {7, 8, 0, 1}, {7, 8, 0, kN}, {7, 8, 0, kN}, {7, 8, kN, kN}}},
  };
  for (const auto& row : kRows)
    for (int kind = 0; kind < 6; ++kind) {
      SCOPED_TRACE(std::string(row.channel) + " as kind " + std::to_string(kind));
      const Four got = Sample(kind, row.channel);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], row.as[kind][i], 1e-6f);
    }
}

TEST_F(VolumeSampling, OnlyAVolumeContextOnAVolumeWithTheChannelGetsAValue) {
  const Four none = {kN, kN, kN, kN};
  EXPECT_EQ(Sample(1, "missing"), none);
  EXPECT_EQ(Sample(1, nullptr), none);
  sg_.context_kind = KI_CTX_SURFACE;
  EXPECT_EQ(Sample(1, "c"), none);
  sg_.context_kind = KI_CTX_VOLUME;
  sg_.object = KiNodeLookUpByName("ground");
  EXPECT_EQ(Sample(1, "c"), none);
  sg_.object = nullptr;
  EXPECT_EQ(Sample(1, "c"), none);
}

TEST_F(VolumeSampling, TheDensityShaderSetsTheCoefficientsFromItsChannels) {
  const auto rgb = [](KtNode* n, const char* p, float r, float g, float b) { KiNodeSetRGB(n, p, r, g, b); };
  const auto same = [](const KtRGB& a, const KtRGB& b) {
    return std::fabs(a.r - b.r) < 1e-6f && std::fabs(a.g - b.g) < 1e-6f && std::fabs(a.b - b.b) < 1e-6f;
  };
  const KtRGB black = {0, 0, 0};

  Density([](KtNode*) {});  // every channel empty
  EXPECT_TRUE(same(hit_data_.volume_attenuation, black));
  EXPECT_TRUE(same(hit_data_.volume_emission, black));
  EXPECT_TRUE(same(hit_data_.volume_absorption, black));

  // One channel for both parts, each with its own colour; the extinction is their sum.
  Density([&](KtNode* n) {
    KiNodeSetStr(n, "scatter_channel", "sigma");
    KiNodeSetStr(n, "absorption_channel", "sigma");
    rgb(n, "scatter_color", 1, 0, 1);
    rgb(n, "absorption_color", 0.5f, 0.5f, 0.5f);
    KiNodeSetFlt(n, "scatter_g", 0.3f);
  });
  EXPECT_TRUE(same(hit_data_.volume_scattering, {1, 0, 3}));
  EXPECT_TRUE(same(hit_data_.volume_absorption, {0.5f, 1, 1.5f}));
  EXPECT_TRUE(same(hit_data_.volume_attenuation, {1.5f, 1, 4.5f}));
  EXPECT_FLOAT_EQ(hit_data_.volume_anisotropy, 0.3f);

  // A scatter channel alone sets no extinction.
  Density([](KtNode* n) { KiNodeSetStr(n, "scatter_channel", "sigma"); });
  EXPECT_TRUE(same(hit_data_.volume_scattering, {1, 2, 3}));
  EXPECT_TRUE(same(hit_data_.volume_attenuation, black));

  // Negative products count as none.
  Density([](KtNode* n) { KiNodeSetStr(n, "absorption_channel", "neg"); });
  EXPECT_TRUE(same(hit_data_.volume_absorption, {0, 0.5f, 2}));

  // Emission on camera rays, not on shadow rays, which still absorb.
  const auto glow = [&](KtNode* n) {
    KiNodeSetStr(n, "emission_channel", "glow");
    rgb(n, "emission_color", 2, 4, 6);
    KiNodeSetStr(n, "absorption_channel", "f");
  };
  Density(glow);
  EXPECT_TRUE(same(hit_data_.volume_emission, {1, 2, 3}));
  Density(glow, KI_RAY_SHADOW);
  EXPECT_TRUE(same(hit_data_.volume_emission, black));
  EXPECT_TRUE(same(hit_data_.volume_absorption, {2, 2, 2}));
}

TEST_F(VolumeSampling, APositionOffsetMovesTheLookupAndPutsThePointBack) {
  sg_.object_point = {0.5f, 0, 0};
  Density([](KtNode* n) { KiNodeSetStr(n, "absorption_channel", "r"); });
  EXPECT_FLOAT_EQ(hit_data_.volume_absorption.g, 1.5f);
  Density([](KtNode* n) {
    KiNodeSetStr(n, "absorption_channel", "r");
    KiNodeSetVec(n, "position_offset", 2, 0, 0);
  });
  EXPECT_FLOAT_EQ(hit_data_.volume_absorption.g, 3.5f);
  EXPECT_EQ(sg_.object_point.x, 0.5f);
}

}  // namespace
}  // namespace kivrel::testing
