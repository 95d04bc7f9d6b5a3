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

// The displacement shader's evaluations empty the message bank they run with; the messages of
// the shader that traced onto the mesh survive them, with autobump on as with it off.
TEST_F(DisplaceTest, AutobumpKeepsTheMessagesOfTheShaderThatTracedOntoTheMesh) {
  for (bool autobump : {true, false}) {
    SCOPED_TRACE(autobump);
    Restart();
    KtNode* node = Displace(Grid(1), KiNode("disp_wave"), 1, 0);
    KiNodeSetBool(node, "disp_autobump", autobump);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    ASSERT_TRUE(KiMessageSetFltFunc(sg_, "tint", 0.25f));
    EXPECT_NEAR(HeightAt(0.3f, 0.4f), 0, 1e-5f);
    EXPECT_EQ(std::fabs(hit_->normal.x) > 0.1f, autobump) << "the bump bent the normal";
    float tint = 0;
    EXPECT_TRUE(KiMessageGetFltFunc(sg_, "tint", &tint));
    EXPECT_EQ(tint, 0.25f);
  }
}

}  // namespace
}  // namespace kivrel::testing
