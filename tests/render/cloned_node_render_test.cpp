// A render after the host cloned a mesh or an instance of it that an earlier render had made:
// the clone stands on its own, renders where it was put, owns the user parameters it sees, and
// the session ends with every record released once (the address sanitizer build holds it to
// that).
#include <string>

#include "image_fixture.h"
#include "ki/user_params.h"

namespace kivrel::testing {
namespace {

// A square left of the middle, declaring a user parameter, and an instance of it to the right.
const char* const kScene = R"(
options { xres 16 yres 16 AA_samples 1 threads 2 camera cam outputs 1 1 STRING "RGBA RGBA filter capture" }
ortho_camera { name cam position 0 0 10 look_at 0 0 0 screen_window_min -4 -4 screen_window_max 4 4 }
box_filter { name filter }
flat { name white }
polymesh { name square nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -3 -1 0  -1 -1 0  -1 1 0  -3 1 0  shader white
  declare tag constant STRING tag "square" }
ginstance { name copy node square matrix 1 0 0 0 0 1 0 0 0 0 1 0 4 0 0 1 }
)";

class ClonedNodeRender : public ImageRender {
 protected:
  // Whether the pixel at the world point (x, y) sees a surface.
  bool Covered(float x, float y) const { return frame_.at(int((x + 4) * 2), int((4 - y) * 2))[3] > 0.5f; }
};

TEST_F(ClonedNodeRender, ACloneOfAMeshOrOfItsInstanceRendersOnItsOwn) {
  const struct {
    bool preserve;
    const char* source;
    float x;  // the middle of the source, and of its clone
  } kCases[] = {{true, "copy", 2}, {true, "square", -2}, {false, "copy", 2}, {false, "square", -2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + (c.preserve ? ", scene data kept" : ""));
    TearDown();
    SetUp();
    ASSERT_TRUE(Load(kScene));
    AddCapture();
    KiNodeSetBool(Options(), "preserve_scene_data", c.preserve);
    ASSERT_EQ(Render(), KI_SUCCESS);
    KtNode* clone = KiNodeClone(KiNodeLookUpByName(c.source));
    ASSERT_NE(clone, nullptr);
    const KtUserParamEntry* tag = KiNodeLookUpUserParameter(clone, "tag");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->owner, clone) << "the clone owns what it sees";
    EXPECT_STREQ(KiNodeGetStr(clone, "tag"), "square");
    // Moved up by 2.5 from where its source lies.
    const KtMatrix up = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {c.x + 2, 2.5f, 0, 1}};
    KiNodeSetMatrix(clone, "matrix", up);
    ASSERT_EQ(Render(), KI_SUCCESS);
    EXPECT_TRUE(Covered(-2, 0));
    EXPECT_TRUE(Covered(2, 0));
    if (c.preserve) {
      EXPECT_TRUE(Covered(c.x, 2.5f)) << "the clone holds the geometry";
    }
    EXPECT_FALSE(Covered(-c.x, 2.5f));
  }
}

}  // namespace
}  // namespace kivrel::testing
