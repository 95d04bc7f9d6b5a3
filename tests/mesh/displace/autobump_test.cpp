// Autobump: a displaced quad too coarse to show its displacement shades with its bump.
#include <cmath>

#include "mesh/displace/displace_fixture.h"

namespace kivrel::testing {
namespace {

TEST_F(DisplaceTest, AutobumpShadesAFlatQuadWithTheNormalOfItsDisplacement) {
  constexpr float kPi = 3.14159265358979f;
  for (bool autobump : {true, false}) {
    SCOPED_TRACE(autobump);
    Restart();
    KtNode* node = Displace(Grid(1), KiNode("disp_wave"), 1, 0);
    KiNodeSetBool(node, "disp_autobump", autobump);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    for (float u : {0.1f, 0.27f, 0.5f, 0.73f, 0.9f}) {
      SCOPED_TRACE(u);
      EXPECT_NEAR(HeightAt(u, 0.4f), 0, 1e-5f);
      const KtVector expected =
          autobump ? KtVector{-0.2f * kPi * std::cos(2 * kPi * u), 0, 1} : KtVector{0, 0, 1};
      const float len = std::sqrt(expected.x * expected.x + expected.z * expected.z);
      EXPECT_NEAR(hit_->normal.x, expected.x / len, 0.02f);
      EXPECT_NEAR(hit_->normal.y, 0, 0.02f);
      EXPECT_NEAR(hit_->normal.z, expected.z / len, 0.02f);
    }
  }
}

}  // namespace
}  // namespace kivrel::testing
