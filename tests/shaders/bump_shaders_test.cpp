// bump2d and bump3d on a unit floor: the height is the first float of the "p" colour of a
// utility node, x + 0.5, so a bump height of h turns the normal (0, 0, 1) into (-h, 0, 1),
// normalised; a utility "n" node shows the normal.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "shaders/shader_floor.h"

namespace kivrel::testing {
namespace {

const std::string kSources =
    "utility { name height color_mode \"p\" shade_mode \"flat\" }\n"
    "utility { name normal color_mode \"n\" shade_mode \"flat\" }\n"
    "flat { name plain color 0.25 0.5 0.75 }\n";

// The encoded normal that a bump of height h gives.
KtRGB Bumped(float h) {
  const float l = std::sqrt(h * h + 1);
  return {(-h / l) * 0.5f + 0.5f, 0.5f, (1 / l) * 0.5f + 0.5f};
}

void ExpectRGB(const KtRGB& c, const KtRGB& e, const std::string& what, float tol) {
  EXPECT_NEAR(c.r, e.r, tol) << what;
  EXPECT_NEAR(c.g, e.g, tol) << what;
  EXPECT_NEAR(c.b, e.b, tol) << what;
}

class BumpShaders : public ShaderFloor {
 protected:
  void SetUp() override {
    ShaderFloor::SetUp();
    const std::string big = "-50 -40 0  50 -40 0  50 60 0  -50 60 0";
    floor_.replace(floor_.find(big), big.size(), "-0.5 -0.5 0  0.5 -0.5 0  0.5 0.5 0  -0.5 0.5 0");
  }
  // The floor shaded by the bump node "white" with its height and shader linked.
  KtRGB Bump(const std::string& bump, bool link_shader = true, const std::string& extra = "") {
    return Floor(bump + "\n" + kSources, extra, [&] {
      Link("height", "bump_map", "white");
      if (link_shader) Link("normal", "shader", "white");
    });
  }
};

TEST_F(BumpShaders, TheHeightGradientTiltsTheNormal) {
  const struct {
    const char* bump;
    KtRGB normal;
    float tol;
  } kCases[] = {
      {"bump3d { name white bump_height 0.1 }", Bumped(0.1f), 1e-3f},
      {"bump3d { name white bump_height -0.2 epsilon 1e-3 }", Bumped(-0.2f), 1e-4f},
      {"bump2d { name white bump_height 0.1 }", Bumped(0.1f), 1e-3f},
      {"bump2d { name white }", {0.5f, 0.5f, 1}, 0},                            // no height
      {"bump3d { name white bump_height 0.1 epsilon 0 }", {0.5f, 0.5f, 1}, 0},  // no step
  };
  for (const auto& c : kCases) ExpectRGB(Bump(c.bump), c.normal, c.bump, c.tol);
  const std::string half = "options { bump_multiplier 0.5 }\n";
  ExpectRGB(Bump("bump3d { name white bump_height 0.2 }", true, half), Bumped(0.1f), "multiplier", 1e-3f);
  const std::string ignore = "options { ignore_bump true }\n";
  ExpectRGB(Bump("bump3d { name white bump_height 0.2 }", true, ignore), {0.5f, 0.5f, 1}, "ignore_bump", 0);
}

// Without a linked shader the result is the "shader" value and the tilted normals stay in the
// context: as the "@before" shader of the normal display, a bump tilts what it shows. With a
// linked shader the context gets its normals back.
TEST_F(BumpShaders, NormalsStayOnlyWithoutALinkedShader) {
  const KtRGB plain = Floor("bump3d { name white bump_height 0.1 shader 0.1 0.2 0.3 1 }\n" + kSources, "",
                            [&] { Link("height", "bump_map", "white"); });
  ExpectRGB(plain, {0.1f, 0.2f, 0.3f}, "value", 1e-6f);
  for (bool linked : {false, true}) {
    const KtRGB n = Floor(
        "utility { name white color_mode \"n\" shade_mode \"flat\" }\n"
        "bump3d { name bump bump_height 0.1 }\n"
        "utility { name height color_mode \"p\" shade_mode \"flat\" }\n"
        "flat { name plain }\n",
        "", [&] {
          Link("height", "bump_map", "bump");
          if (linked) Link("plain", "shader", "bump");
          Link("bump", "@before", "white");
        });
    ExpectRGB(n, linked ? KtRGB{0.5f, 0.5f, 1} : Bumped(0.1f), linked ? "restored" : "kept", 1e-3f);
  }
}

}  // namespace
}  // namespace kivrel::testing
