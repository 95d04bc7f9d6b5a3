// Whole renders of the white floor under textured lights: the importance maps of a quad and
// of a dome light what their pictures say, follow a relinked picture at the next render, and
// switch a black picture off with a warning; a dome coloured by a shader that gives a plain
// colour lights as that colour would.
#include <mutex>
#include <string>
#include <vector>

#include "lights/lit_scene_fixture.h"
#include "lights/uv_step_shader.h"

namespace kivrel::testing {
namespace {

constexpr float kQuadPixel = 0.598641f;
constexpr char kQuad[] =
    "quad_light { name q vertices 4 1 POINT -1 -1 2 -1 1 2 1 1 2 1 -1 2 intensity 10 samples 8 ";
constexpr char kPictures[] =
    "uv_step { name half }\nuv_step { name bright edge -1 }\nuv_step { name black high 0 0 0 }\n"
    "uv_step { name upper axis 1 edge 0.5 }\n";

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void Keep(uint32_t, int, const char* text, int) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  Lines().push_back(text);
}

class TexturedLightsTest : public LitScene {
 protected:
  void SetUp() override {
    LitScene::SetUp();
    Listen();
  }
  // A session's messages reach Lines() from its start.
  static void Listen() {
    InstallUvStep();
    Lines().clear();
    KiMsgSetCallback(Keep);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
  }
  static void NewSession() {
    KiEnd();
    KiBegin();
    Listen();
  }
  static int Count(const std::string& part) {
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  float Rerender() {
    if (Render() != 0) return __builtin_nanf("");
    float sum = 0;
    for (int i = 0; i < frame_.width * frame_.height; ++i) sum += frame_.rgba[size_t(i) * 4];
    return sum / float(frame_.width * frame_.height);
  }
};

TEST_F(TexturedLightsTest, QuadLightsItsPictureAndFollowsItsLinks) {
  for (const char* resolution : {"512", "0"}) {
    const std::string light = std::string(kPictures) + kQuad + "color half resolution " + resolution + " }";
    EXPECT_NEAR(MeanPixel(kWhiteFloor, light), kQuadPixel / 2, 0.005f * kQuadPixel / 2) << resolution;
    NewSession();
  }
  const std::string light = std::string(kPictures) + kQuad + "color half }";
  EXPECT_NEAR(MeanPixel(kWhiteFloor, light), kQuadPixel / 2, 0.005f * kQuadPixel / 2);
  ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("bright"), "color", KiNodeLookUpByName("q")));
  EXPECT_NEAR(Rerender(), kQuadPixel, 0.005f * kQuadPixel);
  ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("black"), "color", KiNodeLookUpByName("q")));
  EXPECT_EQ(Rerender(), 0);
  EXPECT_EQ(Count("[quad_light] q quad light disabling light due to null energy"), 1);
}

TEST_F(TexturedLightsTest, TurnedRoundTheQuadLightsNothing) {
  EXPECT_EQ(MeanPixel(kWhiteFloor,
                      "quad_light { vertices 4 1 POINT 1 -1 2 1 1 2 -1 1 2 -1 -1 2 intensity 10 samples 8 }"),
            0);
}

// White above its own horizon: half the sky, and all of it once turned overhead by the
// photometric row's matrix.
TEST_F(TexturedLightsTest, DomeLightsItsPictureThroughItsMatrix) {
  const std::string dome =
      std::string(kPictures) + "skydome_light { name d color upper format latlong resolution 200 samples 8 ";
  EXPECT_NEAR(MeanPixel(kWhiteFloor, dome + "}"), 0.5f, 0.0025f);
  EXPECT_EQ(Count("[skydome_light] d: 200x200 importance map done in "), 1);
  EXPECT_EQ(Count(", average energy 0.500000"), 1);
  NewSession();
  EXPECT_NEAR(MeanPixel(kWhiteFloor, dome + "matrix 1 1 MATRIX 1 0 0 0 0 0 1 0 0 -1 0 0 0 0 2 1 }"), 1.0f,
              0.005f);
}

TEST_F(TexturedLightsTest, LambertianPlaneUnderAWhiteDomeGivesItsAlbedo) {
  std::string floor = kWhiteFloor;
  floor.replace(floor.find("Kd 1"), 4, "Kd 0.3");
  for (const char* samples : {"1", "4"}) {
    EXPECT_NEAR(MeanPixel(floor, std::string("skydome_light { samples ") + samples + " }"), 0.3f, 0.003f)
        << samples;
    NewSession();
  }
}

// The dome's texels are evaluated as the sky seen by a camera, so that a shader which stops on
// shadow rays still gives its colour, and a ray switch answers with its camera input.
TEST_F(TexturedLightsTest, DomeColouredByAShaderLightsAsItsColourWould) {
  const char* kColours[] = {
      "flat { name c color 0.5 0.5 0.5 }",
      "utility { name c color 0.5 0.5 0.5 shade_mode flat }",
      "ray_switch { name c camera 0.5 0.5 0.5 1 shadow 0 0 0 0 }",
  };
  const float plain = MeanPixel(kWhiteFloor, "skydome_light { color 0.5 0.5 0.5 samples 8 }");
  EXPECT_NEAR(plain, 0.5f, 0.0025f);
  for (const char* colour : kColours) {
    NewSession();
    EXPECT_NEAR(MeanPixel(kWhiteFloor, std::string(colour) + "\nskydome_light { color c samples 8 }"), plain,
                0.0025f)
        << colour;
    EXPECT_EQ(Count("disabling light due to null energy"), 0) << colour;
  }
}

}  // namespace
}  // namespace kivrel::testing
