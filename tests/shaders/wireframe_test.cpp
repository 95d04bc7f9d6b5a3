// wireframe on the floor, whose point under the camera lies 7.07 units from the diagonal of
// its triangles and 40 units from the border of its quad.
#include <gtest/gtest.h>

#include <string>

#include "shaders/shader_floor.h"

namespace kivrel::testing {
namespace {

class WireframeShader : public ShaderFloor {};

TEST_F(WireframeShader, LineOnTheEdgesFillAwayFromThem) {
  const struct {
    const char* params;
    KtRGB color;
  } kCases[] = {
      {"line_width 20 raster_space false", {1, 0.5f, 0}},                               // on the diagonal
      {"line_width 20 raster_space false edge_type \"polygons\"", {0.2f, 0.4f, 0.6f}},  // far from the border
      {"line_width 100 raster_space false edge_type \"polygons\"", {1, 0.5f, 0}},
      {"line_width 1 raster_space false", {0.2f, 0.4f, 0.6f}},
      {"", {0.2f, 0.4f, 0.6f}},  // one pixel wide
  };
  for (const auto& c : kCases) {
    const KtRGB out = Floor(std::string("wireframe { name white fill_color 0.2 0.4 0.6 line_color 1 0.5 0 ") +
                            c.params + " }");
    EXPECT_NEAR(out.r, c.color.r, 1e-6f) << c.params;
    EXPECT_NEAR(out.g, c.color.g, 1e-6f) << c.params;
    EXPECT_NEAR(out.b, c.color.b, 1e-6f) << c.params;
  }
}

}  // namespace
}  // namespace kivrel::testing
