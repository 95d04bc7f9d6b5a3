// Deep files of scenes with volumes: the merged volume samples take rows of their own in front
// of the surfaces, and compositing each pixel's samples front to back gives the flat image.
#include <cmath>
#include <string>
#include <vector>

#include "../trace/volume_medium.h"
#include "deep_fixture.h"

namespace kivrel::testing {
namespace {

// A lit, emitting and scattering slab from depth 1 to 3 in front of a half-transparent sheet
// and an opaque wall, seen straight on, so that every pixel crosses the same depths. Its
// extinction differs by channel, which only the three opacity channels of a deep file keep.
const char* const kMist = R"(
options
{
 xres 19
 yres 13
 AA_samples 2
 camera cam
 threads 3
 bucket_size 8
 bucket_scanning "random"
 volume_indirect_samples 0
}
ortho_camera { name cam position 0 0 0 look_at 0 0 -1 }
test_medium { name mist attenuation 0.6 0.4 0.2 emission 0.1 0.05 0.02 scattering 0.3 0.3 0.3 }
flat { name sheet color 0.2 0.8 0.4 opacity 0.5 0.5 0.5 }
flat { name wall color 0.9 0.9 0.9 }
distant_light { name sun direction 0 -1 -1 intensity 2 }
box { name slab min -5 -5 -3 max 5 5 -1 step_size 0.1 shader mist }
plane { name s1 point 0 0 -4 normal 0 0 1 shader sheet opaque off }
plane { name s2 point 0 0 -6 normal 0 0 1 shader wall }
)";

// The pixel's deep samples composited front to back, each colour channel behind its own
// opacity channel: R, G, B and the mean opacity.
std::vector<float> FlattenRGBOpacity(const DeepImage& image, int64_t pixel) {
  const char* const kColour[] = {"R", "G", "B"};
  const char* const kOpacity[] = {"AR", "AG", "AB"};
  std::vector<float> out(4, 0.0f);
  for (int k = 0; k < 3; ++k) {
    const int c = Channel(image.spec, kColour[k]), a = Channel(image.spec, kOpacity[k]);
    float covered = 0;
    for (int s = 0; s < image.data.samples(pixel); ++s) {
      out[size_t(k)] += (1 - covered) * image.data.deep_value(pixel, c, s);
      covered += (1 - covered) * image.data.deep_value(pixel, a, s);
    }
    out[3] += covered / 3;
  }
  return out;
}

TEST_F(DeepExrRender, VolumeSamplesLieInFrontOfTheSurfacesAndFlattenToTheImage) {
  for (const bool tiled : {false, true}) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    InstallTestMedium();
    ASSERT_TRUE(Load(kMist));
    AddCapture();
    KtNode* deep = AddDeep("mist.exr", "box_filter", 1);
    KiNodeSetBool(deep, "tiled", tiled);
    KiNodeSetBool(deep, "use_RGB_opacity", true);
    SetOutputs({"RGBA RGBA filter capture", "RGBA RGBA filter deep", "opacity RGB filter deep"});
    ASSERT_EQ(Render(), KI_SUCCESS);
    const DeepImage image = ReadDeep(Path("mist.exr"));
    ASSERT_TRUE(image.ok);
    const int z = Channel(image.spec, "Z"), zb = Channel(image.spec, "ZBack");
    ASSERT_TRUE(z >= 0 && zb >= 0);
    for (int y = 0; y < image.spec.height; ++y)
      for (int x = 0; x < image.spec.width; ++x) {
        const int64_t p = int64_t(y) * image.spec.width + x;
        const int n = image.data.samples(p);
        // At least one volume row, then the sheet and the wall.
        ASSERT_GE(n, 3) << x << " " << y;
        for (int s = 0; s + 2 < n; ++s) {
          EXPECT_GE(image.data.deep_value(p, z, s), 1 - 1e-4f);
          EXPECT_LE(image.data.deep_value(p, zb, s), 3 + 1e-4f);
        }
        EXPECT_NEAR(image.data.deep_value(p, z, n - 2), 4, 1e-4);
        EXPECT_NEAR(image.data.deep_value(p, z, n - 1), 6, 1e-4);
        const std::vector<float> flat = FlattenRGBOpacity(image, p);
        for (int k = 0; k < 4; ++k)
          EXPECT_NEAR(flat[size_t(k)], frame_.at(x, y)[k], 1e-3)
              << x << " " << y << (tiled ? " tiled" : " scanline") << " channel " << k;
      }
  }
}

// A slab thinner than its step, so that every ray takes one step from 1 to 1.5 and every
// pixel holds one volume sample in front of the wall, whose opacity per channel is
// 1 - exp(-attenuation * 0.5).
const char* const kThinMist = R"(
options
{
 xres 9
 yres 7
 AA_samples 2
 camera cam
 threads 3
 bucket_size 4
 volume_indirect_samples 0
}
ortho_camera { name cam position 0 0 0 look_at 0 0 -1 }
test_medium { name mist attenuation 0.6 0.4 0.2 }
flat { name wall color 0.9 0.9 0.9 }
box { name slab min -5 -5 -1.5 max 5 5 -1 step_size 4 shader mist }
plane { name wall point 0 0 -6 normal 0 0 1 shader wall }
)";

// The volume's own opacity reaches its deep sample like its colours do, multiplied by the
// sample's opacity as every layer but RGBA is; the wall's sample holds none.
TEST_F(DeepExrRender, VolumeOpacityReachesTheVolumeSamples) {
  InstallTestMedium();
  ASSERT_TRUE(Load(kThinMist));
  KtNode* deep = AddDeep("thin.exr", "box_filter", 1);
  KiNodeSetBool(deep, "use_RGB_opacity", true);
  SetOutputs({"RGBA RGBA filter deep", "opacity RGB filter deep", "volume_opacity RGB filter deep"});
  ASSERT_EQ(Render(), KI_SUCCESS);
  const DeepImage image = ReadDeep(Path("thin.exr"));
  ASSERT_TRUE(image.ok);
  const float kAttenuation[] = {0.6f, 0.4f, 0.2f};
  const char* const kOpacity[] = {"AR", "AG", "AB"};
  const char* const kVolume[] = {"volume_opacity.R", "volume_opacity.G", "volume_opacity.B"};
  for (int64_t p = 0; p < int64_t(image.spec.width) * image.spec.height; ++p) {
    ASSERT_EQ(image.data.samples(p), 2) << p;
    for (int k = 0; k < 3; ++k) {
      const int a = Channel(image.spec, kOpacity[k]), v = Channel(image.spec, kVolume[k]);
      ASSERT_TRUE(a >= 0 && v >= 0);
      const float alpha = 1 - std::exp(-kAttenuation[k] * 0.5f);
      EXPECT_NEAR(image.data.deep_value(p, a, 0), alpha, 1e-4) << p << " " << k;
      EXPECT_NEAR(image.data.deep_value(p, v, 0), alpha * alpha, 1e-4) << p << " " << k;
      EXPECT_EQ(image.data.deep_value(p, v, 1), 0) << p << " " << k;
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
