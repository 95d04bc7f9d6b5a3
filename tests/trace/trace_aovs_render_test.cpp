// The depth outputs of whole renders in which a shader's ray continues the camera ray: a
// surface seen through a clear one, in every transparency mode.
#include <string>

#include "render/image_fixture.h"

namespace kivrel::testing {
namespace {

// A clear disk 4 in front of the camera and a lit one 8 in front; the camera ray of the middle
// pixel meets both on its axis.
const char* const kScene = R"(
options { xres 9 yres 9 AA_samples 1 GI_refraction_depth 1 camera cam
  outputs 3 1 STRING "RGBA RGBA box capture" "Z FLOAT closest depth" "ZBack FLOAT closest back" }
persp_camera { name cam position 0 0 0 look_at 0 0 -1 fov 20 }
box_filter { name box }
closest_filter { name closest }
standard { name glass Kd 0 Ks 0 Kt 1 IOR 1 }
lambert { name white Kd 1 }
disk { name front center 0 0 -4 normal 0 0 1 radius 3 shader glass }
disk { name behind center 0 0 -8 normal 0 0 1 radius 3 shader white }
point_light { position 0 0 -6 intensity 10 }
)";

class RefractedDepth : public ImageRender {
 protected:
  void SetUp() override {
    ImageRender::SetUp();
    ASSERT_TRUE(Load(kScene));
    AddCapture();
    Catch("depth", &depth_);
    Catch("back", &back_);
  }
  void Catch(const char* name, Frame* frame) {
    KtNode* d = KiNode("driver_display");
    KiNodeSetStr(d, "name", name);
    KiNodeSetPtr(d, "callback", reinterpret_cast<void*>(&CaptureBucket));
    KiNodeSetPtr(d, "callback_data", frame);
    KiNodeSetBool(d, "rgba_packing", false);
  }
  int RenderAll() {
    depth_.reset(9, 9);
    back_.reset(9, 9);
    return Render();
  }
  Frame depth_, back_;
};

TEST_F(RefractedDepth, TheFlatDepthIsTheNearestSurfaceInEveryMode) {
  float lit = -1;
  for (const char* mode : {"always", "shadow-only", "never"}) {
    SCOPED_TRACE(mode);
    KiNodeSetStr(Options(), "auto_transparency_mode", mode);
    ASSERT_EQ(RenderAll(), KI_SUCCESS);
    EXPECT_FLOAT_EQ(depth_.at(4, 4)[0], 4);
    EXPECT_FLOAT_EQ(back_.at(4, 4)[0], 4);
    const float red = frame_.at(4, 4)[0];
    EXPECT_GT(red, 0) << "the lit disk is seen through the clear one";
    if (lit >= 0) {
      EXPECT_FLOAT_EQ(red, lit);
    }
    lit = red;
  }
}

}  // namespace
}  // namespace kivrel::testing
