// A session with two shader types to load metadata files into, and the files themselves,
// written to a directory of the test's own.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log_capture.h"
#include "scene/metadata_store.h"
#include "scene/node_entry.h"

namespace kivrel::testing {

class MetaDataFileTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    char dir[] = "/tmp/ki_mtd_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/test.mtd";
    static const KtCommonMethods kCommon = {DeclareNothing, nullptr, nullptr, nullptr};
    static const KtCommonMethods kOld = {DeclareSynonym, nullptr, nullptr, nullptr};
    static const KtNodeMethods kMethods = {&kCommon, nullptr}, kOldMethods = {&kOld, nullptr};
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "mtd_shader", nullptr, &kMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "mtd_other", nullptr, &kMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "mtd_renamed", nullptr, &kOldMethods, nullptr);
    Forget();
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
    LoggedTest::TearDown();
  }

  // Writes the text as the file and loads it.
  bool Load(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return KiMetaDataLoadFile(path_.c_str());
  }

  // The warning of the loader at a line, as the log shows it.
  std::string At(unsigned line, const std::string& text) const {
    return "[metadata] (" + path_ + ":" + std::to_string(line) + ") " + text;
  }

 public:
  // An installed type by name or synonym.
  static const KtNodeEntry* Entry(const char* name) {
    const uint32_t index = FindNodeEntryIndex(KtString(name));
    return index == kNoNodeEntry ? nullptr : NodeEntryAt(index);
  }
  // Every warning the loader logged, in order.
  static std::vector<std::string> LoaderWarnings() {
    std::vector<std::string> out;
    for (const auto& l : CapturedLines())
      if (l.severity == KI_SEVERITY_WARNING && l.text.rfind("[metadata]", 0) == 0) out.push_back(l.text);
    return out;
  }

 protected:
  static const KtNodeEntry* Shader() { return Entry("mtd_shader"); }
  static const KtNodeEntry* Other() { return Entry("mtd_other"); }
  static size_t ItemCount(const KtNodeEntry* e) { return e->metadata->items.size(); }

  std::string dir_, path_;

 private:
  static void DeclareNothing(KtList*, KtMetaDataStore*) {}
  static void DeclareSynonym(KtList*, KtMetaDataStore* mds) {
    KiMetaDataSetStr(mds, nullptr, "_synonym", "mtd_old");
  }
};

}  // namespace kivrel::testing
