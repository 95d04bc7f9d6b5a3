// Renders of a white Lambertian floor seen straight down by a tiny orthographic camera, so that
// every pixel sees the point below the origin; a light block added to the scene is compared
// with its closed form through the image mean.
#pragma once

#include <string>

#include "render/image_fixture.h"

namespace kivrel::testing {

// The floor spans x in [-50, 50] and y in [-40, 60] at z = 0, facing up.
inline constexpr char kWhiteFloor[] = R"(
options { xres 4 yres 4 AA_samples 4 camera "cam" outputs 1 1 STRING "RGBA RGBA filt capture" }
box_filter { name filt }
ortho_camera { name cam position 0 0 0.5 look_at 0 0 0 screen_window_min -0.001 -0.001 screen_window_max 0.001 0.001 }
lambert { name white Kd 1 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -50 -40 0  50 -40 0  50 60 0  -50 60 0  shader 1 1 NODE white }
)";

class LitScene : public ImageRender {
 protected:
  // The mean colour of the image of scene plus the extra text (lights, filters, blockers);
  // NaN in every channel when the scene does not load or render.
  KtRGB MeanColor(const std::string& scene, const std::string& extra) {
    const float nan = __builtin_nanf("");
    if (!Load(scene + extra)) return {nan, nan, nan};
    AddCapture();
    if (Render() != 0) return {nan, nan, nan};
    KtRGB sum = {0, 0, 0};
    const int n = frame_.width * frame_.height;
    for (int i = 0; i < n; ++i) {
      sum.r += frame_.rgba[size_t(i) * 4];
      sum.g += frame_.rgba[size_t(i) * 4 + 1];
      sum.b += frame_.rgba[size_t(i) * 4 + 2];
    }
    return {sum.r / float(n), sum.g / float(n), sum.b / float(n)};
  }
  // The red channel of the mean, for white lights.
  float MeanPixel(const std::string& scene, const std::string& extra) { return MeanColor(scene, extra).r; }
};

}  // namespace kivrel::testing
