// A render after the host destroyed nodes that others still name: a shape's shader, a user
// parameter, the source of a shader's link, a before-node, and the target of an instance that
// a render had made. The references are dropped, each with a warning naming both nodes, and the
// render reads nothing of the destroyed nodes (the address sanitizer build holds it to that).
#include <mutex>
#include <string>
#include <vector>

#include "image_fixture.h"

namespace kivrel::testing {
namespace {

std::mutex g_lock;
std::vector<std::string> g_warnings;

void KeepWarnings(uint32_t, int severity, const char* text, int) {
  const std::lock_guard<std::mutex> hold(g_lock);
  if (severity == KI_SEVERITY_WARNING) g_warnings.emplace_back(text);
}

class DestroyedNodeRender : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    g_warnings.clear();
    KiMsgSetCallback(KeepWarnings);
    KiMsgSetConsoleFlags(KI_LOG_WARNINGS);
    ASSERT_TRUE(Load(R"(
options { xres 16 yres 16 AA_samples 1 threads 2 camera cam outputs 1 1 STRING "RGBA RGBA filter capture" }
ortho_camera { name cam position 0 0 10 look_at 0 0 0 screen_window_min -4 -4 screen_window_max 4 4 }
box_filter { name filter }
flat { name tint color 1 0 0 }
lambert { name linked Kd_color tint }
lambert { name plain }
sphere { name left center -2 0 0 radius 1.5 shader linked }
sphere { name right center 2 0 0 radius 1.5 shader plain declare ref constant NODE ref plain }
ginstance { name copy node left matrix 1 0 0 0 0 1 0 0 0 0 1 0 0 3 0 1 }
)"));
    AddCapture();
  }
  void TearDown() override {
    KiMsgSetCallback(nullptr);
    ImageRender::TearDown();
  }
  static int Warned(const std::string& text) {
    int n = 0;
    for (const std::string& w : g_warnings) n += w == text;
    return n;
  }
};

TEST_F(DestroyedNodeRender, ReferencesToDestroyedNodesAreDroppedWithAWarning) {
  KtNode* linked = KiNodeLookUpByName("linked");
  ASSERT_TRUE(KiNodeIsLinked(linked, "Kd_color"));
  ASSERT_TRUE(KiNodeLink(KiNodeLookUpByName("plain"), "@before", linked));
  KiNodeDestroy(KiNodeLookUpByName("tint"));
  KiNodeDestroy(KiNodeLookUpByName("plain"));
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Warned("linked: parameter Kd_color named node tint, which was destroyed -- dropped"), 1);
  EXPECT_EQ(Warned("right: parameter shader named node plain, which was destroyed -- dropped"), 1);
  EXPECT_EQ(Warned("right: parameter ref named node plain, which was destroyed -- dropped"), 1);
  EXPECT_EQ(Warned("linked: parameter @before named node plain, which was destroyed -- dropped"), 1);
  EXPECT_FALSE(KiNodeIsLinked(linked, "Kd_color"));
  EXPECT_EQ(KiNodeGetLink(linked, "@before"), nullptr);
  EXPECT_EQ(KiNodeGetPtr(KiNodeLookUpByName("right"), "ref"), nullptr);
  // Both spheres still show; the one without a shader takes the default one.
  EXPECT_EQ(frame_.at(4, 8)[3], 1.0f);
  EXPECT_EQ(frame_.at(12, 8)[3], 1.0f);
  // The references went with the first render: the next one says nothing more.
  g_warnings.clear();
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_TRUE(g_warnings.empty());
}

// An instance made by the first render follows its target. Once the target is destroyed the
// instance shows nothing, and the next render reads nothing of either.
TEST_F(DestroyedNodeRender, AnInstanceWhoseTargetWasDestroyedAfterARenderShowsNothing) {
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(frame_.at(4, 2)[3], 1.0f) << "the instance, above the left sphere";
  KiNodeDestroy(KiNodeLookUpByName("left"));
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Warned("copy: the node it is an instance of, left, was destroyed -- disabled"), 1);
  EXPECT_TRUE(KiNodeIsDisabled(KiNodeLookUpByName("copy")));
  EXPECT_EQ(frame_.at(4, 2)[3], 0.0f);
  EXPECT_EQ(frame_.at(4, 8)[3], 0.0f);
  EXPECT_EQ(frame_.at(12, 8)[3], 1.0f);
}

}  // namespace
}  // namespace kivrel::testing
