// Version texts, the plug-in interface check and the host application name.
#include "core/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kivrel {
namespace {

TEST(VersionTest, ComponentsGoToTheBuffersGiven) {
  char arch[2] = "?", major[2] = "?", minor[3] = "??", fix[2] = "?";
  EXPECT_STREQ(KiGetVersion(arch, major, minor, fix), "4.2.10.0");
  EXPECT_STREQ(arch, "4");
  EXPECT_STREQ(major, "2");
  EXPECT_STREQ(minor, "10");
  EXPECT_STREQ(fix, "0");
  char only_minor[3] = "";
  EXPECT_STREQ(KiGetVersion(nullptr, nullptr, only_minor, nullptr), "4.2.10.0");
  EXPECT_STREQ(only_minor, "10");
}

TEST(VersionTest, CompileOptionsAndBanner) {
  const std::string options = KiGetCompileOptions();
  EXPECT_THAT(options,
              ::testing::MatchesRegex("linux (gcc|clang)-[0-9]+\\.[0-9]+\\.[0-9]+ glibc-[0-9]+\\.[0-9]+ "
                                      "oiio-[0-9]+\\.[0-9]+\\.[0-9]+ "
                                      "20[0-9]{2}/[01][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
  EXPECT_EQ(KiGetCompileOptions(), options);  // rebuilt, not appended to
  EXPECT_EQ(std::string(KiGetVersionInfo()), "Kivrel 4.2.10.0 " + options);
  EXPECT_EQ(std::string(VersionBanner()), "Kivrel 4.2.10.0 " + options);
}

TEST(VersionTest, PluginInterfaceCheck) {
  const struct {
    const char *arch, *major, *minor;
    bool accepted;
  } kCases[] = {
      {"4", "2", "10", true},
      {"4", "2", "0", true},
      // The minor is a signed decimal integer after any leading white space.
      {"4", "2", " +7", true},
      {"4", "2", "-3", true},
      {"4", "2", "+7", true},
      {"4", "2", "\t\n5", true},
      {"4", "2", "-99999999999999999999", true},
      {"4", "2", "+11", false},
      {"4", "2", "- 5", false},
      {"4", "2", "+-5", false},
      {"4", "2", "-", false},
      {"4", "2", " +", false},
      {"4", "2", "007", true},
      {"4", "2", "11", false},
      {"4", "2", "10a", false},
      {"4", "2", "", false},
      {"4", "2", " ", false},
      {"4", "2", "10 ", false},
      {"4", "3", "0", false},
      {"5", "2", "0", false},
      {"4", "1", "anything", true},
      {"4", "1", "", true},
      {"4", "2", "99999999999999999999", false},
      {nullptr, "2", "0", false},
      {"4", nullptr, "0", false},
      {"4", "2", nullptr, false},
      {"4", "1", nullptr, false},
      {"04", "2", "0", false},
      {"4", "02", "0", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(KiCheckAPIVersion(c.arch, c.major, c.minor), c.accepted)
        << (c.arch ? c.arch : "null") << "." << (c.major ? c.major : "null") << "."
        << (c.minor ? c.minor : "null");
}

TEST(VersionTest, HostApplicationName) {
  KiSetAppString("studio tool 3");
  EXPECT_STREQ(HostApplicationName(), "studio tool 3");
  KiSetAppString(nullptr);
  EXPECT_STREQ(HostApplicationName(), "studio tool 3");
  const std::string long_name(300, 'n');
  KiSetAppString(long_name.c_str());
  EXPECT_EQ(std::string(HostApplicationName()), long_name.substr(0, 255));
  KiSetAppString("");
  EXPECT_STREQ(HostApplicationName(), "");
}

}  // namespace
}  // namespace kivrel
