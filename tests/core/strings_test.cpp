// Interned strings: one handle per text, the null handle as the empty name, and the
// well-known constants made at load.
#include "core/strings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kivrel {
namespace {

// Checks that interning maps equal texts to one pointer, so that names can be compared by handle.
// Texts are interned from separate buffers, by length and through the ready-made constants, and
// the handles are compared. Null and empty input have to end up as the same empty name, with
// length 0.
TEST(StringsTest, EqualTextsShareOneHandle) {
  std::string a = "options", b = "opt";
  // Built at run time in a buffer of its own, so equal handles can only come from the text and not
  // from a shared literal.
  b += "ions";
  const char* ha = KiCreateKtStringData_private(a.c_str());
  EXPECT_NE(ha, a.c_str());
  EXPECT_EQ(ha, KiCreateKtStringData_private(b.c_str()));
  EXPECT_EQ(KiKtStringLength(KtString::fromHandle(ha)), 7u);
  // Only the first 7 characters count, so the rest of the longer text must not reach the name.
  EXPECT_EQ(InternString("options and more", 7), KtString("options"));
  EXPECT_NE(KtString("options").hash(), KtString("option").hash());
}

TEST(StringsTest, NullIsTheEmptyName) {
  EXPECT_EQ(KiCreateKtStringData_private(nullptr), nullptr);
  EXPECT_EQ(KiKtStringLength(KtString()), 0u);
  EXPECT_EQ(KiKtStringHash(KtString()), 0u);
  EXPECT_TRUE(KtString().empty());
  EXPECT_TRUE(InternString(nullptr, 5).empty());
  EXPECT_TRUE(KtString("").empty());
  EXPECT_EQ(KtString("").length(), 0u);
}

TEST(StringsTest, WellKnownStringsAreTheInternedTexts) {
  const struct {
    KtString constant;
    const char* text;
  } kCases[] = {
      {ks::root, "root"},
      {ks::options, "options"},
      {ks::IESNA_LM_63_1986, "IESNA:LM-63-1986"},
      {ks::color_r, "color.r"},
      {ks::at_before, "@before"},
      {ks::NULL_, "NULL"},
      {ks::uniform_FLOAT, "uniform FLOAT"},
      {ks::empty, ""},
      {ks::yres, "yres"},
      {ks::worldToCamera, "worldToCamera"},
      {ks::worldtocamera, "worldtocamera"},
  };
  // The table has both worldToCamera and worldtocamera, so a lookup that ignored case would fail
  // the text comparison for one of them.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.constant, KtString(c.text)) << c.text;
    EXPECT_STREQ(c.constant.c_str(), c.text);
  }
}

TEST(StringsTest, EveryWellKnownStringIsDistinct) {
  std::set<const char*> handles;
// The included list expands to one insert per entry. Two entries with the same text would share a
// handle, and the set would come out smaller than the count.
#define KI_WELL_KNOWN(id, text) handles.insert(ks::id.handle());
#include "core/well_known_strings.inc"
#undef KI_WELL_KNOWN
  EXPECT_EQ(handles.size(), size_t(kWellKnownStringCount));
}

}  // namespace
}  // namespace kivrel
