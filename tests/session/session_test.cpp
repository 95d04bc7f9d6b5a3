// Sessions through the public interface: the order of the log header, calls in the wrong
// state, and the render-state calls outside a render.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime.h"
#include "ki.h"

namespace {

struct Line {
  uint32_t mask;
  int severity;
  std::string text;
};
std::vector<Line> g_lines;

void Capture(uint32_t mask, int severity, const char* text, int) {
  g_lines.push_back({mask, severity, text});
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  void TearDown() override {
    if (kivrel::TheRuntime().active.load()) KiEnd();
  }
  // Opens a session, routes its log to Capture and lets everything through.
  void BeginCapturing() {
    KiBegin();
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
  }
};

TEST_F(SessionTest, BacklogThenHeaderArriveAtTheFirstMessage) {
  KiMsgInfo("before the session");
  BeginCapturing();
  ASSERT_TRUE(g_lines.empty()) << "begin must log nothing after its header";
  KiMsgInfo("first");
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[0].text, "before the session");
  EXPECT_EQ(g_lines[1].text.rfind("log started ", 0), 0u);
  EXPECT_EQ(g_lines[2].text.rfind("Kivrel 4.2.10.0 ", 0), 0u);
  EXPECT_EQ(g_lines[3].text.rfind("running on ", 0), 0u);
  EXPECT_EQ(g_lines[6].text, " ");
  EXPECT_EQ(g_lines[7].text, "first");
}

TEST_F(SessionTest, HostNameAddsAHeaderLine) {
  KiSetAppString("test host");
  BeginCapturing();
  KiMsgInfo("first");
  KiSetAppString("");
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[1].text.rfind("Kivrel ", 0), 0u);
  EXPECT_EQ(g_lines[2].text, "host application: test host");
  EXPECT_NE(g_lines[5].text.find(" kernel "), std::string::npos);
  EXPECT_EQ(g_lines[6].text, " ");
}

TEST_F(SessionTest, CallsInTheWrongStateWarnAndChangeNothing) {
  BeginCapturing();
  KiMsgInfo("flush the header");
  g_lines.clear();
  KiBegin();
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "KiBegin() called when session is already started, ignoring");
  EXPECT_EQ(g_lines[0].severity, KI_SEVERITY_WARNING);
  KiEnd();
  KiEnd();
  g_lines.clear();
  KiBegin();
  KiMsgSetCallback(Capture);
  KiMsgSetConsoleFlags(KI_LOG_ALL);
  KiMsgInfo("again");
  // The warning of the second KiEnd waited in the backlog and arrives ahead of the header.
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_EQ(g_lines[0].text, "KiEnd() called when session is not started, ignoring");
}

TEST_F(SessionTest, RenderStateCallsOutsideARender) {
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_ERROR);
  EXPECT_FALSE(KiRendering());
  KiRenderAbort();  // ignored without a session
  KiBegin();
  EXPECT_FALSE(KiRendering());
  KiRenderAbort();
  KiRenderInterrupt();
  EXPECT_FALSE(KiRendering());
}

TEST_F(SessionTest, SessionsRepeat) {
  for (int i = 0; i < 20; ++i) {
    BeginCapturing();
    KiMsgWarning("session %d", i);
    KiEnd();
  }
  KiBegin();
}

}  // namespace
