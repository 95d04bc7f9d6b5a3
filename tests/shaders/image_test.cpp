// image: lookups of one file and of tiled names: which tile a point picks, where in the tile it
// falls, tile names, missing tiles and the colour transform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "scene/options.h"
#include "shaders/image_fixture.h"
#include "shaders/shader_floor.h"
#include "trace/texture_system.h"

namespace kivrel::testing {
namespace {

TEST_F(ImageTest, TilesArePickedByTheIntegerPartsOfUv) {
  for (int n : {1001, 1002, 1011}) WriteTile(n);
  KtNode* node = Image(Path("tex.<udim>.tif"));
  const struct {
    float u, v;
    int tile;
  } kCases[] = {{0.5f, 0.5f, 1001}, {1.5f, 0.5f, 1002}, {0.5f, 1.5f, 1011}};
  for (const auto& c : kCases) {
    const KtRGBA out = Eval(node, c.u, c.v);
    EXPECT_EQ(out.r, TileRed(c.tile)) << c.u << ", " << c.v;
    EXPECT_EQ(out.a, 1) << c.tile;
  }
  EXPECT_EQ(TextureErrors(), 0);
}

// Column and place within the tile: a border belongs to the tile below it, a point left of
// the grid or right of the row is held at the row's ends, and "<udim:N>" sets the row.
TEST_F(ImageTest, PointsFallInTheTileBelowTheirBorderAndRowsEndAtN) {
  for (int n : {1001, 1002, 1005, 1006, 1011}) WriteTile(n);
  const struct {
    const char* name;
    float u, v;
    int tile;
    bool right;  // the right half of the tile
  } kCases[] = {{"tex.<udim>.tif", 1.0f, 0.5f, 1001, true},    {"tex.<udim>.tif", 1.0001f, 0.5f, 1002, false},
                {"tex.<udim>.tif", -3.0f, 0.5f, 1001, false},  {"tex.<udim>.tif", 0.75f, -2.0f, 1001, true},
                {"tex.<udim>.tif", 0.25f, 1.0f, 1001, false},  {"tex.<udim>.tif", 0.25f, 1.5f, 1011, false},
                {"tex.<udim:5>.tif", 6.5f, 0.5f, 1005, true},  {"tex.<udim:5>.tif", 0.75f, 1.5f, 1006, true},
                {"tex.<UDIM:5>.tif", 0.25f, 1.5f, 1006, false}};
  for (const auto& c : kCases) {
    const KtRGBA out = Eval(Image(Path(c.name)), c.u, c.v);
    EXPECT_EQ(out.r, TileRed(c.tile)) << c.name << " at " << c.u << ", " << c.v;
    EXPECT_EQ(out.g, c.right ? 1.0f : 0.0f) << c.name << " at " << c.u << ", " << c.v;
  }
  EXPECT_EQ(TextureErrors(), 0);
}

// Rows from 100 live in a block of their own; a tile number beyond 9999 keeps its last four
// digits, and every tag in the name is replaced.
TEST_F(ImageTest, HighRowsAndTileNames) {
  WriteTile(1);  // row 900: 1001 + 9000
  std::filesystem::create_directories(dir_ / "2002");
  WriteImageFile("2002/tex.2002.tif", 2002);  // row 100, column 1
  EXPECT_EQ(Eval(Image(Path("tex.<udim>.tif")), 0.5f, 900.5f).r, TileRed(1));
  EXPECT_EQ(Eval(Image(Path("<udim>/tex.<UDIM>.tif")), 1.5f, 100.5f).r, TileRed(2002));
  EXPECT_EQ(TextureErrors(), 0);
}

// A name whose "<udim" has no ">" after it is an ordinary file name.
TEST_F(ImageTest, AnUnclosedTagIsPartOfTheName) {
  WriteImageFile("tex.<udim.tif", 77);
  EXPECT_EQ(Eval(Image(Path("tex.<udim.tif")), 0.25f, 0.5f).r, TileRed(77));
  EXPECT_EQ(TextureErrors(), 0);
}

// A tile that is not there, and points that lie in no tile row (huge or NaN), give the
// missing colour times multiply plus offset with its own alpha when missing tiles are ignored;
// otherwise the error colour and a message each.
TEST_F(ImageTest, MissingTilesGiveTheMissingColourOrTheErrorColour) {
  WriteTile(1001);
  const float nan = std::nanf("");
  const struct {
    float u, v;
  } kPoints[] = {{2.5f, 0.5f}, {0.5f, 1e9f}, {0.5f, nan}, {nan, 0.5f}, {0.5f, 3e38f}};
  KtNode* ignoring = Image(Path("tex.<udim>.tif"));
  KiNodeSetBool(ignoring, "ignore_missing_tiles", true);
  KiNodeSetRGBA(ignoring, "missing_tile_color", 0.25f, 0.5f, 1, 0.5f);
  KiNodeSetRGB(ignoring, "multiply", 2, 2, 2);
  KiNodeSetRGB(ignoring, "offset", 0.125f, 0, 0);
  KtNode* strict = Image(Path("tex.<udim>.tif"));
  for (const auto& p : kPoints) {
    const KtRGBA out = Eval(ignoring, p.u, p.v);
    EXPECT_EQ(out.r, 0.625f) << p.u << ", " << p.v;
    EXPECT_EQ(out.g, 1.0f);
    EXPECT_EQ(out.b, 2.0f);
    EXPECT_EQ(out.a, 0.5f);
    Forget();
    const KtRGBA bad = Eval(strict, p.u, p.v);
    EXPECT_EQ(bad.r, 1) << p.u << ", " << p.v;
    EXPECT_EQ(bad.g, 0);
    EXPECT_EQ(bad.a, 1);
    EXPECT_EQ(TextureErrors(), 1) << p.u << ", " << p.v;
  }
  Forget();
  Eval(strict, 2.5f, 0.5f);
  const std::string tile = Path("tex.1003.tif");
  EXPECT_EQ(Errors("[texturesys] could not read file for UDIM tile (2,0) with index 1003 (filename = \"" +
                   tile + "\")"),
            1);
}

// One file: the texel at (u, v + toffset), times multiply plus offset; the context's u and v
// are put back.
TEST_F(ImageTest, OneFileScaledAndOffset) {
  const std::string path = WriteImage("plain.tif", OIIO::TypeFloat);
  KtNode* node = Image(path);
  KiNodeSetRGB(node, "multiply", 0.5f, 2, 1);
  KiNodeSetRGB(node, "offset", 0, 0, 0.25f);
  KiNodeSetFlt(node, "toffset", -0.5f);
  UpdateNode(node);
  KtShaderGlobals* sg = At(2, 0);  // the offset moves it to row 1
  const float u = sg->u, v = sg->v;
  KiShaderEvaluate(node, sg);
  const KtRGB t = Texel(2, 1);
  EXPECT_NEAR(sg->out.RGBA.r, t.r * 0.5f, 1e-6f);
  EXPECT_NEAR(sg->out.RGBA.g, t.g * 2, 1e-6f);
  EXPECT_NEAR(sg->out.RGBA.b, t.b + 0.25f, 1e-6f);
  EXPECT_EQ(sg->u, u);
  EXPECT_EQ(sg->v, v);
}

// A linked uvcoords gives the coordinates and no footprint: the lookup reads the one texel,
// although the context's derivatives span the whole image, and they are put back after.
TEST_F(ImageTest, LinkedCoordinatesLookUpWithoutFootprint) {
  ApplyTextureCacheSettings(*g_options, 100);  // MIP levels made on load, as renders have them
  KtNode* node = Image(WriteImage("plain.tif", OIIO::TypeFloat));
  ASSERT_TRUE(KiNodeLink(Constant("constant_rgba", 0.375f, 0.75f, 0), "uvcoords", node));  // texel (1, 0)
  UpdateNode(node);
  KtShaderGlobals* sg = Context();
  sg->du_dx = sg->dv_dy = 4;
  KiShaderEvaluate(node, sg);
  EXPECT_NEAR(sg->out.RGBA.r, Texel(1, 0).r, 1e-6f);
  EXPECT_NEAR(sg->out.RGBA.b, Texel(1, 0).b, 1e-6f);
  EXPECT_EQ(sg->du_dx, 4);
  EXPECT_EQ(sg->dv_dy, 4);
}

// Nothing to look up: an empty name gives the texture service's warning and then its error
// colour; a name that cannot be read counts as empty.
TEST_F(ImageTest, AnEmptyNameGivesTheErrorColour) {
  const KtRGBA out = Eval(Image(""), 0.5f, 0.5f);
  EXPECT_EQ(
      Warnings("[texturesys] texture handle cannot be created with an empty filename (filename = \"\")"), 1);
  EXPECT_EQ(out.r, 1);
  EXPECT_EQ(out.g, 0);
  EXPECT_EQ(out.a, 1);
}

// A start channel past the file's last one never reaches the image library, which stops the
// process on it: the node warns at update and answers with the error colour, as for a missing
// file. The last channel itself still reads.
TEST_F(ImageTest, AStartChannelBeyondTheFileGivesTheErrorColour) {
  const std::string path = WriteImage("plain.tif", OIIO::TypeFloat);
  KtNode* node = Image(path);
  KiNodeSetStr(node, "name", "tex");
  KiNodeSetByte(node, "start_channel", 9);
  const KtRGBA refused = Eval(node, 0.5f, 0.5f);
  EXPECT_EQ(Warnings("[image] tex: start_channel 9 is beyond the 3 channels of \"" + path + "\""), 1);
  EXPECT_EQ(refused.r, 1);
  EXPECT_EQ(refused.g, 0);
  EXPECT_EQ(refused.b, 0);
  KtNode* blue = Image(path);
  KiNodeSetByte(blue, "start_channel", 2);
  const KtRGBA last = Eval(blue, 0.5f, 0.5f);
  EXPECT_GT(last.r, 0);
  EXPECT_LT(last.r, 1);
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

// On a mesh the tile comes from the point moved by 1e-4 of its way to the triangle's centre:
// the camera sees u = 0.99898 on a triangle whose centre lies at u = 21, so the moved point is
// at u = 1.00098, in tile 1002, where the point itself is held at the left edge. By its own u
// it would have been the right texel of tile 1001.
class ImageOnMesh : public ShaderFloor {};

TEST_F(ImageOnMesh, ATriangleReadsTheTileOfAPointNudgedTowardItsCentre) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ki_image_mesh_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int n : {1001, 1002}) WriteTileImage((dir / TileName(n)).string(), n);
  floor_ = R"(
options { xres 4 yres 4 AA_samples 2 camera "cam" outputs 1 1 STRING "RGBA RGBA filt capture" }
box_filter { name filt }
ortho_camera { name cam position 0 0 0.5 look_at 0 0 0 screen_window_min -1e-5 -1e-5 screen_window_max 1e-5 1e-5 }
lambert { name white Kd 1 }
polymesh { name floor nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2
  vlist 3 1 POINT -0.1 -0.1 0  10 -0.1 0  -0.1 10 0
  uvlist 3 1 POINT2 0.3867 0.5  62.2267 0.5  0.3867 0.5  uvidxs 3 1 UINT 0 1 2  shader 1 1 NODE white }
)";
  const std::string shaders = "image { name img filename \"" + (dir / "tex.<udim>.tif").string() +
                              "\" filter closest }\nflat { name white }\n";
  const KtRGB c = Floor(shaders, "", [] { Link("img", "color", "white"); });
  std::filesystem::remove_all(dir);
  EXPECT_NEAR(c.r, TileRed(1002), 1e-6f);
  EXPECT_EQ(c.g, 0);
}

}  // namespace
}  // namespace kivrel::testing
