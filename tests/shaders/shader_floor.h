// Renders of the white floor of the light tests with its shader replaced: a shader block names
// the floor's shader "white", and an edit may link nodes before the render.
#pragma once

#include <functional>
#include <string>

#include "lights/lit_scene_fixture.h"

namespace kivrel::testing {

class ShaderFloor : public LitScene {
 protected:
  // The mean colour of the floor in a fresh session, shaded by the node "white" of `shaders`,
  // with the extra scene text and the edit made after loading.
  KtRGB Floor(
      const std::string& shaders, const std::string& extra = "", const std::function<void()>& edit = [] {}) {
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    std::string scene = floor_;
    const std::string lambert = "lambert { name white Kd 1 }";
    scene.replace(scene.find(lambert), lambert.size(), shaders);
    const float nan = __builtin_nanf("");
    if (!Load(scene + extra)) return {nan, nan, nan};
    edit();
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
  // The scene without its shader block; tests may change the floor.
  std::string floor_ = kWhiteFloor;

  static void Link(const char* source, const char* input, const char* target) {
    ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName(source), input, KiNodeLookUpByName(target)))
        << source << " -> " << target << "." << input;
  }
};

// A ceiling over the floor that the camera does not see, at height 0.25.
inline constexpr char kHiddenCeiling[] =
    "polymesh { name ceiling nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 visibility 254\n"
    "  vlist 4 1 POINT -500 -500 0.25  500 -500 0.25  500 500 0.25  -500 500 0.25 }\n";

}  // namespace kivrel::testing
