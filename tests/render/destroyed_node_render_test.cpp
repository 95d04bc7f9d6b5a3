// A render after the host destroyed nodes that others still name: a shape's shader and the
// source of a shader's link. The references are dropped, each with a warning naming both
// nodes, and the render reads nothing of the destroyed nodes (the address sanitizer build
// holds it to that).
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
sphere { name right center 2 0 0 radius 1.5 shader plain }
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
  ASSERT_TRUE(KiNodeIsLinked(KiNodeLookUpByName("linked"), "Kd_color"));
  KiNodeDestroy(KiNodeLookUpByName("tint"));
  KiNodeDestroy(KiNodeLookUpByName("plain"));
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Warned("linked: parameter Kd_color named node tint, which was destroyed -- dropped"), 1);
  EXPECT_EQ(Warned("right: parameter shader named node plain, which was destroyed -- dropped"), 1);
  EXPECT_FALSE(KiNodeIsLinked(KiNodeLookUpByName("linked"), "Kd_color"));
  // Both spheres still show; the one without a shader takes the default one.
  EXPECT_EQ(frame_.at(4, 8)[3], 1.0f);
  EXPECT_EQ(frame_.at(12, 8)[3], 1.0f);
  // The references went with the first render: the next one says nothing more.
  g_warnings.clear();
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_TRUE(g_warnings.empty());
}

}  // namespace
}  // namespace kivrel::testing
