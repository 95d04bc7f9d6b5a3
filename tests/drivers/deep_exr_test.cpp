// Whole renders into deep OpenEXR files, read back through the image library: the deep samples
// of half-transparent sheets, their front-to-back composite against the flat image of the same
// render, the file's channels, and the files that an outside reader flattens.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/run_tool.h"
#include "deep_fixture.h"
#include "drivers/driver_record.h"

namespace kivrel::testing {
namespace {

// Sheets of opacity 0.5 at depths 2 and 4, an opaque one at 6 and one more behind it, seen
// straight on by an orthographic camera, so that every pixel sees the same four depths.
const char* const kSheets = R"(
options
{
 xres 23
 yres 17
 AA_samples 2
 camera cam
 threads 3
 bucket_size 8
 bucket_scanning "random"
}
ortho_camera { name cam position 0 0 0 look_at 0 0 -1 }
flat { name red color 1 0 0 opacity 0.5 0.5 0.5 }
flat { name green color 0 1 0 opacity 0.5 0.5 0.5 }
flat { name blue color 0 0 1 }
flat { name white color 1 1 1 }
plane { name s1 point 0 0 -2 normal 0 0 1 shader red opaque off }
plane { name s2 point 0 0 -4 normal 0 0 1 shader green opaque off }
plane { name s3 point 0 0 -6 normal 0 0 1 shader blue }
plane { name s4 point 0 0 -8 normal 0 0 1 shader white }
)";

// The opaque sheet at depth 6 hides the one at 8, so a pixel holds three samples. With opacities
// 0.5, 0.5 and 1 they weigh 0.5, 0.25 and 0.25 in the composite, and the accumulated alpha runs
// 0.5, 0.75, 1.
TEST_F(DeepExrRender, SheetsGiveOneSampleEachUpToTheOpaqueOneAndFlattenToTheImage) {
  const struct {
    bool tiled;
    const char* filter;
    float width;
    int xres;
  } kCases[] = {
      {false, "box_filter", 1, 23},
      {true, "box_filter", 1, 23},
      {false, "triangle_filter", 2, 23},
      {true, "triangle_filter", 2, 23},
      {true, "gaussian_filter", 3, 23},
      // One pixel wide: the pixel spans the whole screen, so the sheets merge in it.
      {false, "triangle_filter", 2, 1},
  };
  for (const auto& c : kCases) {
    // Each case starts a session of its own, because the scene and the nodes named "filter" and
    // "deep" are created again below and must not meet those of the previous case. No message is
    // counted here, so the fixture's callback is dropped.
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    KiMsgSetCallback(nullptr);
    ASSERT_TRUE(Load(kSheets));
    AddCapture();
    KtNode* deep = AddDeep("sheets.exr", c.filter, c.width);
    KiNodeSetBool(deep, "tiled", c.tiled);
    // This replaces the scene's xres of 23 and has to come after Load. The yres of 17 stays as it
    // is in all cases.
    KiNodeSetInt(Options(), "xres", c.xres);
    // Both outputs use the same filter in the same render, so that any difference between frame_
    // and the flattened file comes from the deep path and not from sampling.
    SetOutputs({"RGBA RGBA filter capture", "RGBA RGBA filter deep"});
    const std::string label =
        std::string(c.filter) + (c.tiled ? " tiled" : " scanline") + " xres " + std::to_string(c.xres);
    ASSERT_EQ(Render(), KI_SUCCESS) << label;
    const DeepImage image = ReadDeep(Path("sheets.exr"));
    ASSERT_TRUE(image.ok) << label;
    ASSERT_EQ(image.spec.width, c.xres);
    ASSERT_EQ(image.spec.height, 17);
    // The image library reports a tile width of 0 for a scanline file.
    EXPECT_EQ(image.spec.tile_width > 0, c.tiled) << label;
    EXPECT_EQ(image.spec.get_string_attribute("compression"), "zips") << label;
    // Channels are found by name, since their order in the file is not that of the outputs.
    const int z = Channel(image.spec, "Z"), zb = Channel(image.spec, "ZBack"), a = Channel(image.spec, "A");
    ASSERT_TRUE(z >= 0 && zb >= 0 && a >= 0) << label;
    const float kDepths[] = {2, 4, 6}, kAlphas[] = {0.5f, 0.5f, 1};
    for (int y = 0; y < image.spec.height; ++y)
      for (int x = 0; x < image.spec.width; ++x) {
        // Deep pixels are numbered row by row: with a width of 23, x 5 and y 2 give 2 * 23 + 5 =
        // 51.
        const int64_t p = int64_t(y) * image.spec.width + x;
        const int n = image.data.samples(p);
        ASSERT_EQ(n, c.xres > 1 ? 3 : 1) << label << " at " << x << "," << y;
        // The second condition skips the per-sheet values when the sheets have merged into one
        // sample. The composite below is still compared in that case.
        for (int s = 0; s < n && c.xres > 1; ++s) {
          EXPECT_NEAR(image.data.deep_value(p, z, s), kDepths[s], 1e-4) << label;
          // A sheet has no thickness, so its back depth equals its front depth.
          EXPECT_NEAR(image.data.deep_value(p, zb, s), kDepths[s], 1e-4) << label;
          EXPECT_NEAR(image.data.deep_value(p, a, s), kAlphas[s], 1e-4) << label;
        }
        // This comparison holds for merged and separate samples alike, because merging may change
        // the number of samples but not their composite.
        const std::vector<float> flat = Flatten(image, p);
        for (int k = 0; k < 4; ++k)
          EXPECT_NEAR(flat[size_t(k)], frame_.at(x, y)[k], 1e-3) << label << " channel " << k;
      }
  }
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

// The sheets with a deep driver and a capture already in place. Each test sets its own outputs
// before its first render, and changes parameters of deep_ between renders instead of loading the
// scene again.
class DeepExrSheets : public DeepExrRender {
 protected:
  void SetUp() override {
    // The base class goes first: it makes the directory from which AddDeep builds the file name.
    DeepExrRender::SetUp();
    ASSERT_TRUE(Load(kSheets));
    AddCapture();
    deep_ = AddDeep("sheets.exr", "triangle_filter", 2);
  }
  // Belongs to the loaded scene and is not destroyed here.
  KtNode* deep_ = nullptr;
};

// A missing channel gives "none", so a comparison fails with a readable value and channelformat is
// never asked for index -1.
std::string TypeOf(const OIIO::ImageSpec& spec, const char* name) {
  const int c = Channel(spec, name);
  return c < 0 ? "none" : spec.channelformat(c).c_str();
}

TEST_F(DeepExrSheets, ChannelsFollowTheOutputsAndTheHalfSwitches) {
  // Alpha comes both from RGBA and from the output of A, yet the file has a single A channel. The
  // opacity output adds no channel, only a warning.
  SetOutputs({"RGBA RGBA filter deep", "N VECTOR filter deep", "ID INT filter deep", "A FLOAT filter deep",
              "opacity RGB filter deep"});
  // The layers' array has one value for all outputs, or none (every bit clear), or a length
  // that fits neither.
  const struct {
    // Names the one switch that is on in the case. The empty string and "two layer values" match
    // no parameter, so both depth and alpha switches are then off.
    const char* setting;
    const char *z, *alpha, *colour, *id;
  } kCases[] = {
      {"", "float", "float", "float", "uint"},
      {"layer_half_precision", "float", "half", "half", "uint"},
      {"depth_half_precision", "half", "float", "float", "uint"},
      {"alpha_half_precision", "float", "half", "float", "uint"},
      {"two layer values", "float", "float", "float", "uint"},
  };
  for (const auto& c : kCases) {
    // Both switches are written in every case, which also clears the one that the previous case
    // turned on.
    for (const char* p : {"depth_half_precision", "alpha_half_precision"})
      KiNodeSetBool(deep_, p, std::string(c.setting) == p);
    const bool layers = std::string(c.setting) == "layer_half_precision";
    const bool mismatch = std::string(c.setting) == "two layer values";
    // Two values fit neither one for all nor one for each of the five outputs. The table expects
    // full floats then, although both values are true, and one warning.
    KiNodeSetArray(deep_, "layer_half_precision",
                   layers     ? KiArray(1, 1, KI_TYPE_BOOLEAN, true)
                   : mismatch ? KiArray(2, 1, KI_TYPE_BOOLEAN, true, true)
                              : KiArrayAllocate(0, 1, KI_TYPE_BOOLEAN));
    // The log is emptied before each render, so the counts below belong to this case alone.
    Forget();
    ASSERT_EQ(Render(), KI_SUCCESS) << c.setting;
    const DeepImage image = ReadDeep(Path("sheets.exr"));
    ASSERT_TRUE(image.ok) << c.setting;
    // The file keeps its channels in an order of its own.
    std::vector<std::string> names = image.spec.channelnames;
    std::sort(names.begin(), names.end());
    const std::vector<std::string> kNames = {"A", "B", "G", "N.X", "N.Y", "N.Z", "R", "Z", "ZBack", "id"};
    EXPECT_EQ(names, kNames) << c.setting;

    EXPECT_EQ(TypeOf(image.spec, "Z"), c.z) << c.setting;
    EXPECT_EQ(TypeOf(image.spec, "ZBack"), c.z) << c.setting;
    EXPECT_EQ(TypeOf(image.spec, "A"), c.alpha) << c.setting;
    EXPECT_EQ(TypeOf(image.spec, "R"), c.colour) << c.setting;
    EXPECT_EQ(TypeOf(image.spec, "N.Y"), c.colour) << c.setting;
    EXPECT_EQ(TypeOf(image.spec, "id"), c.id) << c.setting;
    EXPECT_EQ(Count("[driver_deepexr] deep: half_precision attribute length mismatch: should be 1 or 5"),
              mismatch ? 1 : 0)
        << c.setting;
    EXPECT_EQ(Count("[driver_deepexr] deep: ignoring RGB opacity channel"), 1) << c.setting;
  }
}

TEST_F(DeepExrSheets, OneFilterServesEveryOutput) {
  // Both filters are created once, outside the loop, and picked by name in the outputs of each
  // case.
  KtNode* box = KiNode("box_filter");
  KiNodeSetStr(box, "name", "box");
  KtNode* closest = KiNode("closest_filter");
  KiNodeSetStr(closest, "name", "closest");
  const struct {
    std::initializer_list<const char*> outputs;
    const char* warning;
  } kCases[] = {
      {{"RGBA RGBA filter deep", "N VECTOR box deep"},
       "[driver_deepexr] deep: deep driver output requires all AOVs to have the same filter, will use filter "
       "\"filter\" of type \"triangle_filter\""},
      {{"RGBA RGBA closest deep"},
       "[driver_deepexr] deep: filter \"closest\" of type \"closest_filter\" is not supported, will use box "
       "filter"},
  };
  for (const auto& c : kCases) {
    // In the first case the outputs disagree and the filter of the first one serves both. In the
    // second they agree on a type that the driver does not support. Either way a readable file
    // must follow the warning.
    SetOutputs(c.outputs);
    Forget();
    ASSERT_EQ(Render(), KI_SUCCESS) << c.warning;
    EXPECT_EQ(Count(c.warning), 1) << c.warning;
    EXPECT_TRUE(ReadDeep(Path("sheets.exr")).ok) << c.warning;
  }
}

// The flat image that a file's reader makes of a file: R, G, B and A (or AR) per pixel.
std::vector<float> ReadFlat(const std::string& path, int* width) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return {};
  const OIIO::ImageSpec spec = in->spec();
  std::vector<float> all(size_t(spec.image_pixels()) * size_t(spec.nchannels));
  // A failed read gives an empty vector, as a failed open does, and leaves width untouched. The
  // caller notices by the size.
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, all.data())) return {};
  int alpha = Channel(spec, "A");
  // With one opacity per colour the file may have no A, and the red opacity then stands for alpha.
  if (alpha < 0) alpha = Channel(spec, "AR");
  const int index[] = {Channel(spec, "R"), Channel(spec, "G"), Channel(spec, "B"), alpha};
  std::vector<float> rgba;
  // A missing channel becomes NaN, which fails every nearness check, where a zero could pass for a
  // black value.
  for (int64_t p = 0; p < int64_t(spec.image_pixels()); ++p)
    for (int c : index) rgba.push_back(c < 0 ? NAN : all[size_t(p) * size_t(spec.nchannels) + size_t(c)]);
  *width = spec.width;
  return rgba;
}

TEST_F(DeepExrSheets, AnOutsideReaderFlattensEveryFileToTheImage) {
  std::vector<std::string> lines;
  // Without the tool there is nothing to compare with, so the test is skipped and does not fail.
  if (!RunTool({"oiiotool", "--version"}, &lines) || lines.empty())
    GTEST_SKIP() << "oiiotool is not installed";
  SetOutputs(
      {"RGBA RGBA filter capture", "RGBA RGBA filter deep", "N VECTOR filter deep", "ID INT filter deep"});
  const struct {
    bool tiled, rgb_opacity, half;
  } kCases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : kCases) {
    const std::string label = std::string(c.tiled ? "tiled" : "scanline") +
                              (c.rgb_opacity ? ", RGB opacity" : "") + (c.half ? ", half" : "");
    KiNodeSetBool(deep_, "tiled", c.tiled);
    KiNodeSetBool(deep_, "use_RGB_opacity", c.rgb_opacity);
    KiNodeSetArray(deep_, "layer_half_precision", KiArray(1, 1, KI_TYPE_BOOLEAN, c.half));
    ASSERT_EQ(Render(), KI_SUCCESS) << label;
    const std::string flat = Path("flat.exr");
    // Removing the last case's image matters because the tool's result is not checked: if it wrote
    // nothing, the old file would be read and could pass.
    std::filesystem::remove(flat);
    RunTool({"oiiotool", Path("sheets.exr"), "--flatten", "-o", flat}, &lines);
    int width = 0;
    const std::vector<float> rgba = ReadFlat(flat, &width);
    // Four values for each of 23 * 17 pixels make 1564. An empty result stops here, before the
    // loop over rgba could pass without comparing anything.
    ASSERT_EQ(rgba.size(), frame_.rgba.size()) << label << ": the reader made no image";
    // Half floats between 0.5 and 1 are 1/2048 apart, so each stored value brings its own rounding
    // into the composite and the limit is doubled.
    const float tolerance = c.half ? 2e-3f : 1e-3f;
    for (size_t i = 0; i < rgba.size(); ++i)
      ASSERT_NEAR(rgba[i], frame_.rgba[i], tolerance) << label << " at value " << i;
  }
}

TEST_F(DeepExrSheets, RendersAgainAndProgressively) {
  SetOutputs({"RGBA RGBA filter deep", "N VECTOR filter deep", "Z FLOAT filter deep"});
  // The same value twice checks a plain repeat in one session; the negative ones then follow on
  // the same nodes and the same file.
  for (int aa : {2, 2, -2, -1}) {
    KiNodeSetInt(Options(), "AA_samples", aa);
    ASSERT_EQ(Render(), KI_SUCCESS) << aa;
    // The render keeps the driver's list of AOVs by reference: it never grows.
    const char* const* list = DriverRecordOf(deep_)->required_aovs;
    ASSERT_NE(list, nullptr);
    // The list ends with a null pointer, so an entry at 2 and null at 3 mean exactly three entries
    // after every render.
    EXPECT_STREQ(list[2], "FLOAT A");
    EXPECT_EQ(list[3], nullptr);
    const DeepImage image = ReadDeep(Path("sheets.exr"));
    ASSERT_TRUE(image.ok) << aa;
    for (int64_t p = 0; p < image.data.pixels(); ++p) {
      // The opaque sheet covers the whole view, so no pixel may be empty and each must reach full
      // alpha. There is no capture output here, hence only alpha is checked.
      ASSERT_GT(image.data.samples(p), 0) << aa << " at pixel " << p;
      EXPECT_NEAR(Flatten(image, p)[3], 1, 1e-4) << aa << " at pixel " << p;
    }
  }
}

// Transparent shapes that overlap in perspective, before an opaque wall: whatever the merge
// joins or keeps apart, the composite of each deep pixel is the flat pixel.
TEST_F(DeepExrRender, OverlappingShapesInPerspectiveFlattenToTheImage) {
  ASSERT_TRUE(Load(R"(
options { xres 37 yres 29 AA_samples 3 camera cam threads 4 bucket_size 16 }
persp_camera { name cam position 0 0 6 look_at 0 0 0 fov 40 }
flat { name red color 1 0 0 opacity 0.4 0.4 0.4 }
flat { name green color 0 1 0 opacity 0.6 0.6 0.6 }
flat { name white color 1 1 1 }
sphere { name ball center -0.4 0 1 radius 0.9 shader red opaque off }
disk { name d center 0.4 0.3 1.5 normal 0 0 1 radius 0.9 shader green opaque off }
box { name back min -5 -5 -1 max 5 5 -0.5 shader white }
)"));
  AddCapture();
  AddDeep("shapes.exr", "gaussian_filter", 2);
  SetOutputs({"RGBA RGBA filter capture", "RGBA RGBA filter deep"});
  ASSERT_EQ(Render(), KI_SUCCESS);
  const DeepImage image = ReadDeep(Path("shapes.exr"));
  ASSERT_TRUE(image.ok);
  int layered = 0;
  for (int y = 0; y < image.spec.height; ++y)
    for (int x = 0; x < image.spec.width; ++x) {
      const int64_t p = int64_t(y) * image.spec.width + x;
      // Adds one for each pixel with three samples or more.
      layered += image.data.samples(p) > 2;
      const std::vector<float> flat = Flatten(image, p);
      for (int k = 0; k < 4; ++k)
        ASSERT_NEAR(flat[size_t(k)], frame_.at(x, y)[k], 1e-3) << x << "," << y << " " << k;
    }
  // Without such pixels the comparison above would say little about merging. Crossing one surface
  // of the ball and one of the disk leaves 0.6 * 0.4 = 0.24 of the light for what lies behind.
  EXPECT_GT(layered, 0) << "some pixel sees three layers";
}

}  // namespace
}  // namespace kivrel::testing
