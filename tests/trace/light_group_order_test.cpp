// The lights of a light group reach the shading point in the order they were made, not in the
// order of their addresses, by which the group is stored for its membership test: a point then
// sums its lights in the same order in every process.
#include <algorithm>
#include <vector>

#include "ki/shader.h"
#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

std::vector<KtNode*> g_made;  // the group's lights in the order they were made

// Red when the point's lights are the group in the order it was made, blue otherwise.
void OrderProbe(KtNode*, KtShaderGlobals* sg) {
  const bool same =
      sg->light_count == int32_t(g_made.size()) && std::equal(g_made.begin(), g_made.end(), sg->lights);
  sg->out.RGB = same ? KtRGB{1, 0, 0} : KtRGB{0, 0, 1};
}
void NoParams(KtList*, KtMetaDataStore*) {}
const KtCommonMethods kProbeCommon = {NoParams, nullptr, nullptr, nullptr};
const KtShaderMethods kProbeShader = {OrderProbe};
const KtNodeMethods kProbeMethods = {&kProbeCommon, &kProbeShader};

class LightGroupOrder : public ImageRender {};

TEST_F(LightGroupOrder, TheGroupIsSummedInTheOrderItsLightsWereMade) {
  KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "order_probe", nullptr, &kProbeMethods, nullptr);
  ASSERT_TRUE(Load(R"(
options { xres 1 yres 1 camera cam outputs 1 1 STRING "RGBA RGBA filter capture" }
box_filter { name filter }
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 10 }
order_probe { name probe }
plane { name floor point 0 0 0 normal 0 0 1 shader probe use_light_group on }
)"));
  AddCapture();
  // Lights made between the freeing and the reuse of others' memory, so that their addresses
  // are out of the order they were made in.
  std::vector<KtNode*> spare;
  for (int i = 0; i < 4; ++i) spare.push_back(KiNode("point_light"));
  g_made.clear();
  for (int i = 0; i < 3; ++i) g_made.push_back(KiNode("point_light"));
  for (KtNode* light : spare) KiNodeDestroy(light);
  for (int i = 0; i < 3; ++i) g_made.push_back(KiNode("point_light"));
  for (size_t i = 0; i < g_made.size(); ++i) {
    const float x = float(i) - 2.5f;
    KiNodeSetPnt(g_made[i], "position", x, 0, 1);
  }
  KtArray* group = KiArrayAllocate(uint32_t(g_made.size()), 1, KI_TYPE_NODE);
  for (uint32_t i = 0; i < group->nelements; ++i) KiArraySetPtr(group, i, g_made[(i * 5) % g_made.size()]);
  KiNodeSetArray(KiNodeLookUpByName("floor"), "light_group", group);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(frame_.at(0, 0)[0], 1.0f);
  EXPECT_EQ(frame_.at(0, 0)[2], 0.0f);
}

}  // namespace
}  // namespace kivrel::testing
