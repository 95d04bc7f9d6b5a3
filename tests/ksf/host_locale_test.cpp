// Type names in any case, and numbers in the log, under host locales whose rules differ from
// the C locale's.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "core/decimal_comma.h"
#include "ki.h"
#include "ksf/every_kind_scene.h"

namespace kivrel::testing {
namespace {

// Each test switches the process-wide locale first, or skips where the host lacks a suitable one,
// then runs library calls that parse or print text.
class HostLocaleTest : public KsfSceneTest {
 protected:
  void TearDown() override {
    // Done here so that a skipped test or a failed ASSERT also restores it, before the base class
    // tears down.
    std::setlocale(LC_ALL, "C");
    KsfSceneTest::TearDown();
  }
};

TEST_F(HostLocaleTest, LowerCaseTypeNamesUnderATurkishLocale) {
  if (!SetTurkishLocale()) GTEST_SKIP() << kNoTurkishLocale;
  KtNode* node = Make("values_slots");
  int n = 0;
  // Every entry holds an i or I: Turkish case rules don't pair these two, so a locale-dependent
  // toupper or tolower would miss the type name.
  for (const char* declaration : {"constant int", "uniform uint", "constant point", "constant string",
                                  "constant pointer", "constant array point", "constant ARRAY INT"})
    EXPECT_TRUE(KiNodeDeclare(node, ("d" + std::to_string(n++)).c_str(), declaration)) << declaration;

  ASSERT_EQ(Load(dir_.write("mesh.ksf",
                            "polymesh\n{\n name m\n nsides 1 1 uint 3\n vidxs 3 1 uint 0 1 2\n"
                            " vlist 3 1 point 0 0 0 1 0 0 0 1 0\n declare tag constant string\n tag \"x\"\n"
                            " declare ids constant array uint\n ids 2 1 uint 4 5\n}\n")),
            0);
  EXPECT_EQ(Problems(), "");
  KtNode* mesh = KiNodeLookUpByName("m");
  ASSERT_NE(mesh, nullptr);
  // Nine floats after "3 1 point" make three elements.
  EXPECT_EQ(KiNodeGetArray(mesh, "vlist")->nelements, 3u);
  EXPECT_EQ(KiNodeGetArray(mesh, "ids")->nelements, 2u);
  EXPECT_STREQ(KiNodeGetStr(mesh, "tag"), "x");
}

TEST_F(HostLocaleTest, LogNumbersUnderADecimalCommaLocale) {
  if (!SetDecimalCommaLocale(LC_ALL)) GTEST_SKIP() << kNoDecimalCommaLocale;
  // With the locale's comma, -1.09999704 would print as -1,09999704. %5.2f pads 4.13 to five
  // characters, hence two spaces before it below.
  KiMsgInfo("scene bounds: (%.9g %.9g) %5.2f%%", -1.09999704, 0.5, 4.13);
  ASSERT_FALSE(CapturedLines().empty());
  EXPECT_EQ(CapturedLines().back().text, "scene bounds: (-1.09999704 0.5)  4.13%");
}

}  // namespace
}  // namespace kivrel::testing
