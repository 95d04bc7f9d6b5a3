// Shading contexts of thread 0 in a session, and small texture files written for each test:
// a 4 x 2 image whose texels all differ, in 8-bit and float pixels.
#pragma once

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shading_fixture.h"

namespace kivrel::testing {

inline constexpr int kTexWidth = 4, kTexHeight = 2;

// Texel (i, j) of the test image, j counted from the top row, in 8-bit code values.
inline void TexelCodes(int i, int j, int codes[3]) {
  codes[0] = 8 + 30 * i + 120 * j;
  codes[1] = 250 - 20 * i - 100 * j;
  codes[2] = 40 + 50 * i;
}
inline KtRGB Texel(int i, int j) {
  int c[3];
  TexelCodes(i, j, c);
  return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f};
}

class TextureTest : public ShadingTest {
 protected:
  void SetUp() override {
    ShadingTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("ki_texture_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    KiTextureParamsSetDefaults(&params_);
    params_.filter = 0;
  }
  void TearDown() override {
    ShadingTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The test image in the pixel type; false when the image library cannot write it.
  std::string WriteImage(const std::string& name, OIIO::TypeDesc type, int channels = 3) {
    const std::string path = Path(name);
    std::vector<float> pixels;
    for (int j = 0; j < kTexHeight; ++j)
      for (int i = 0; i < kTexWidth; ++i) {
        const KtRGB c = Texel(i, j);
        const float all[4] = {c.r, c.g, c.b, 0.5f};
        pixels.insert(pixels.end(), all, all + channels);
      }
    OIIO::ImageSpec spec(kTexWidth, kTexHeight, channels, type);
    auto out = OIIO::ImageOutput::create(path);
    EXPECT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeFloat, pixels.data()) &&
                out->close())
        << path;
    return path;
  }
  std::string WriteText(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }

  // A context at the centre of texel (i, j) as the lookup sees it (t = 1 - v).
  KtShaderGlobals* At(int i, int j) {
    KtShaderGlobals* sg = sg_ ? sg_ : Context();
    sg->u = (i + 0.5f) / kTexWidth;
    sg->v = 1 - (j + 0.5f) / kTexHeight;
    return sg;
  }
  static void SetOption(const char* name, float value) { KiNodeSetFlt(KiUniverseGetOptions(), name, value); }

  // Errors from texture access.
  static int TextureErrors() {
    int n = 0;
    for (const LoggedLine& l : CapturedLines())
      n += l.severity == KI_SEVERITY_ERROR && l.text.rfind("[texturesys]", 0) == 0;
    return n;
  }
  static bool SomeErrorNames(const std::string& path) {
    for (const LoggedLine& l : CapturedLines())
      if (l.severity == KI_SEVERITY_ERROR && l.text.find(path) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path dir_;
  KtTextureParams params_;
};

}  // namespace kivrel::testing
