// Pointers that the library calls as code or reads as its own structures: a scene names nodes,
// so whatever names a node for one of them (a parameter line, a reference to a node read
// later, an override, a link) is refused and the host's value stays.
#include <gtest/gtest.h>

#include <string>

#include "ki.h"
#include "ksf/ksf_files.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

class HostPointerTest : public LoggedTest {
 protected:
  int Load(const std::string& text) { return KiKSFLoad(dir_.write("scene.ksf", text).c_str(), KI_NODE_ALL); }
  ScratchDir dir_;
};

int g_host_value;  // what the host's pointers point at

// The three node types, each given a node by a scene line that comes before the node it names
// and by one that comes after it. Line numbers are those of the scene below.
const struct {
  const char* block;
  const char* node;
  const char* param;
} kCases[] = {
    {"driver_display { name d callback cam }", "d", "callback"},
    {"procedural { name p funcptr cam min -1 -1 -1 max 1 1 1 }", "p", "funcptr"},
    {"list_aggregate { name l obj_list cam }", "l", "obj_list"},
};

TEST_F(HostPointerTest, ANodeNamedInSceneTextIsRefusedAndTheValueStays) {
  for (const auto& c : kCases) {
    Forget();
    // Once before the camera exists (a reference settled when the load ends), once after.
    std::string early = c.block;
    early.insert(early.find(" ", early.find("name ") + 5), "_early");
    ASSERT_EQ(Load(early + "\npersp_camera { name cam }\n" + c.block + "\n"), 0);
    for (const std::string& name : {std::string(c.node) + "_early", std::string(c.node)}) {
      const KtNode* node = KiNodeLookUpByName(name.c_str());
      ASSERT_NE(node, nullptr) << c.block;
      EXPECT_EQ(KiNodeGetPtr(node, c.param), nullptr) << name;
      const int line = name == c.node ? 3 : 1;
      EXPECT_EQ(Warnings("[ksf] line " + std::to_string(line) + ": " + name + "." + c.param +
                         ": ignoring node 'cam': only the host sets this pointer"),
                1)
          << name;
    }
  }
  // The scene renders: nothing was called or read as what it is not.
  KiNodeSetPtr(KiUniverseGetOptions(), "camera", KiNodeLookUpByName("cam"));
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
}

TEST_F(HostPointerTest, TheHostsValueSurvivesTextOverridesAndLinks) {
  ASSERT_EQ(Load("persp_camera { name cam }\nflat { name sh }\ndriver_display { name d }\n"
                 "procedural { name p }\n"),
            0);
  KtNode* d = KiNodeLookUpByName("d");
  KtNode* p = KiNodeLookUpByName("p");
  KtNode* shader = KiNodeLookUpByName("sh");
  KiNodeSetPtr(d, "callback", &g_host_value);
  KiNodeSetPtr(p, "funcptr", &g_host_value);
  Forget();
  KiNodeSetAttributes(d, "callback cam");
  EXPECT_EQ(KiNodeGetPtr(d, "callback"), &g_host_value);
  EXPECT_FALSE(KiNodeLink(shader, "funcptr", p));
  EXPECT_FALSE(KiNodeIsLinked(p, "funcptr"));
  EXPECT_EQ(KiNodeGetPtr(p, "funcptr"), &g_host_value);
  EXPECT_EQ(Warnings("cannot link node sh into p.funcptr: only the host sets this pointer"), 1);
  // The host's data pointer is the host's own to fill, and a scene may still name a node there.
  KiNodeSetAttributes(d, "callback_data cam");
  EXPECT_EQ(KiNodeGetPtr(d, "callback_data"), KiNodeLookUpByName("cam"));
  KiNodeSetPtr(p, "funcptr", nullptr);
  KiNodeSetPtr(d, "callback", nullptr);
}

}  // namespace
}  // namespace kivrel::testing
