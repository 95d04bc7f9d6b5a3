// Node plug-ins written in C, loaded from a directory: the version check, the metadata file
// beside the library, the order and the skipping rules of a directory walk, and the unloading
// at session end.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/strings.h"
#include "ki.h"
#include "scene/library_registry.h"
#include "scene/log_capture.h"
#include "scene/metadata_store.h"
#include "scene/node_entry.h"

namespace kivrel {
namespace {

namespace fs = std::filesystem;

// Loads plug-in libraries with KiLoadPlugins and checks the outcome in three places: the installed
// node entries, the registry's list of library records, and the captured log. Entry and EntryText
// read the first, LoadedFiles the second, and the fixture's log helpers the third. Where one test
// loads twice, Forget separates the steps, so that later counts cover only the later load. Tests
// that call KiEnd to watch the unloading call KiBegin again before they return.
const std::string kPluginDir = KI_TEST_PLUGIN_DIR;

// Gives null for a type that is not installed, which the tests use to prove a refusal.
const KtNodeEntry* Entry(const char* name) { return NodeEntryAt(FindNodeEntryIndex(KtString(name))); }

std::string EntryText(const KtNodeEntry* entry, const char* item) {
  KtString s;
  return MetaDataGetStr(entry->metadata, KtString(), KtString(item), &s) ? s.c_str() : "<none>";
}

// Keeps the order of the record list, so a comparison with the result also checks the order of
// loading. Directories are dropped from the names.
std::vector<std::string> LoadedFiles() {
  std::vector<std::string> files;
  for (const ListNode* n = TheLibraries().plugins->records->head; n; n = n->next)
    files.push_back(fs::path(static_cast<const PluginRecord*>(n->data)->path).filename());
  return files;
}

class PluginTest : public testing::LoggedTest {
 protected:
  // rfind with position 0 can match only at the start of the line. It serves messages whose tail
  // varies, such as those ending in "in " and a time.
  bool LoggedPrefix(int severity, const std::string& prefix) {
    for (const auto& line : testing::CapturedLines())
      if (line.severity == severity && line.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(PluginTest, InstallsTheCurrentVersionWithItsMetadataAndRefusesANewerOne) {
  KiLoadPlugins(kPluginDir.c_str());

  const KtNodeEntry* current = Entry("plugin_current");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->type, KI_NODE_SHADER);
  EXPECT_EQ(current->output_type, KI_TYPE_RGB);
  EXPECT_STREQ(current->version.c_str(), "4.2.10");
  EXPECT_EQ(current->filename.c_str(), kPluginDir + "/plugin_current.so");
  EXPECT_EQ(EntryText(current, "desc"), "a plug-in of this version");

  EXPECT_EQ(Entry("plugin_newer"), nullptr);
  // The item is looked up on plugin_current because the refused type has no entry of its own to
  // ask.
  EXPECT_EQ(EntryText(current, "newer"), "<none>") << "the refused library's metadata file was read";
  EXPECT_EQ(Warnings("plugin_newer.so was compiled against non-compatible Kivrel 4.2.11"), 1);
  EXPECT_EQ(LoadedFiles(), std::vector<std::string>{"plugin_current.so"});
  EXPECT_TRUE(LoggedPrefix(KI_SEVERITY_INFO, "loaded 1 plugins from 1 lib(s) in "));
}

// A stem that is a reserved name or a leading part of one ("lib", "libk", "libtarsel") is
// skipped; one that only begins with a reserved name ("libkix") is not.
TEST_F(PluginTest, WalksADirectoryInNameOrderSoBeforeSogAndSkipsReservedNamesAndTheirLeadingParts) {
  const fs::path dir = fs::path(::testing::TempDir()) / "ki_plugin_walk";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The names are created out of order, so the sorted result must come from the walk.
  // "libki.so.txt" ends in neither .so nor .sog and is not loaded.
  for (const char* name : {"c.so", "b.sog", "a.so", "libki.so", "libplumo.so", "lib.so", "libk.so",
                           "libtarsel.so", "libkix.so", "libki.so.txt"})
    fs::copy_file(kPluginDir + "/plugin_current.so", dir / name);
  // The path has empty items, the same directory twice and a missing one. The directory is
  // announced on both visits, yet each library is recorded once.
  const std::string path = ":" + dir.string() + "::" + dir.string() + ":/no/such/plugins";

  KiLoadPlugins(path.c_str());

  EXPECT_EQ(LoadedFiles(), (std::vector<std::string>{"a.so", "c.so", "libkix.so", "b.sog"}));
  for (const testing::LoggedLine& l : testing::CapturedLines())
    for (const char* skipped : {"libki.so", "libplumo.so", "lib.so", "libk.so", "libtarsel.so"})
      EXPECT_EQ(l.text.find(std::string("/") + skipped), std::string::npos)
          << "skipped without a word: " << l.text;
  EXPECT_EQ(Warnings("skipping nonexisting shader path: /no/such/plugins"), 1);
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "loading plugins from " + dir.string() + " ..."), 2);
  // The copies are kept, but only the first installs its type: the others are refused.
  EXPECT_EQ(Warnings("node \"plugin_current\" is already installed"), 3);
  EXPECT_TRUE(LoggedPrefix(KI_SEVERITY_INFO, "loaded 1 plugins from 1 lib(s) in "));
  fs::remove_all(dir);
}

// The loader takes what KiCheckAPIVersion takes, and counts only the types it installed.
TEST_F(PluginTest, LoadsAnOlderInterfaceAndCountsOnlyTheTypesInstalled) {
  KiLoadPlugins((kPluginDir + "/older/plugin_older.so").c_str());
  const KtNodeEntry* older = Entry("plugin_older");
  ASSERT_NE(older, nullptr);
  EXPECT_STREQ(older->version.c_str(), "4.1.x");
  EXPECT_TRUE(LoggedPrefix(KI_SEVERITY_INFO, "loaded 1 plugins from 1 lib(s) in "));

  // A second library that brings the same type name installs nothing.
  const fs::path dir = fs::path(::testing::TempDir()) / "ki_plugin_twice";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(kPluginDir + "/older/plugin_older.so", dir / "again.so");
  // Without this, the "loaded 1 plugins" line of the first load would still be captured and fail
  // the check below.
  Forget();
  KiLoadPlugins((dir / "again.so").c_str());
  EXPECT_EQ(Warnings("node \"plugin_older\" is already installed"), 1);
  EXPECT_FALSE(LoggedPrefix(KI_SEVERITY_INFO, "loaded 1 plugins")) << "a refused type was counted";
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "no plugins loaded"), 1);
  // The same pointer shows that the refused library did not replace the first entry.
  EXPECT_EQ(Entry("plugin_older"), older);
  fs::remove_all(dir);
}

TEST_F(PluginTest, SaysWhatItFoundOnPathsThatLoadNothing) {
  // The empty path logs nothing: the two lines counted below are one warning for each missing
  // directory.
  KiLoadPlugins("");
  KiLoadPlugins("/no/such/a:/no/such/b");
  EXPECT_EQ(LineCount(), 2u);
  EXPECT_EQ(Warnings("skipping nonexisting shader path: /no/such/a"), 1);

  const fs::path dir = fs::path(::testing::TempDir()) / "ki_plugin_empty";
  fs::create_directories(dir);
  Forget();
  KiLoadPlugins(dir.c_str());
  // ASSERT, because the next checks index the first two lines.
  ASSERT_EQ(LineCount(), 2u);
  EXPECT_EQ(testing::CapturedLines()[0].text, "loading plugins from " + dir.string() + " ...");
  EXPECT_EQ(testing::CapturedLines()[1].text, "no plugins loaded");
  fs::remove_all(dir);
}

TEST_F(PluginTest, SessionEndClosesEachLibrary) {
  KiLoadPlugins((kPluginDir + "/plugin_current.so").c_str());
  Forget();
  KiEnd();
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "unloading 1 plugin"), 1);
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "closing plugin_current.so ..."), 1);
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "unloading plugins done"), 1);
  KiBegin();
}

int g_cleanups = 0;
// Adds the number behind the pointer, so the total shows both that a cleanup ran and that it was
// given its own data.
void CountCleanup(void* data) { g_cleanups += *static_cast<int*>(data); }

// Procedural and volume libraries are registered by their loaders; the session cleans up
// after each one at its end.
TEST_F(PluginTest, SessionEndCleansUpProceduralAndVolumeLibraries) {
  // The cleanups read this during KiEnd, so it must live until that call returns. Two cleanups of
  // 10 each give the 20 expected below.
  int weight = 10;
  LibraryRegistries& libs = TheLibraries();
  auto proc = std::make_unique<KtProcMethods>();
  proc->PluginCleanup = CountCleanup;
  proc->plugin_data = &weight;
  // Taken before the move, which leaves proc null.
  KtProcMethods* registered = proc.get();
  libs.procedurals->by_path["/lib/clouds.so"] = std::move(proc);
  // This entry has no cleanup set, so the session end must cope without one. It still counts as
  // the second of the "2 procedurals" unloaded.
  libs.procedurals->by_function[reinterpret_cast<void*>(&CountCleanup)] = std::make_unique<KtProcMethods>();
  auto volume = std::make_unique<KtVolumeMethods>();
  volume->Cleanup = CountCleanup;
  volume->library_data = &weight;
  libs.volumes->libraries["/lib/smoke.so"] = std::move(volume);

  EXPECT_EQ(FindProceduralLibrary(libs.procedurals, "/lib/clouds.so"), registered);
  // The lookup needs the exact path, extension included.
  EXPECT_EQ(FindProceduralLibrary(libs.procedurals, "/lib/clouds"), nullptr);
  EXPECT_NE(FindVolumeLibrary(libs.volumes, "/lib/smoke.so"), nullptr);
  EXPECT_EQ(KiProceduralGetPluginData(nullptr), nullptr);

  g_cleanups = 0;
  KiEnd();
  EXPECT_EQ(g_cleanups, 20);
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "[proc] unloaded 2 procedurals"), 1);
  EXPECT_EQ(Logged(KI_SEVERITY_INFO, "[volume] unloaded 1 plugin"), 0) << "no volume library was opened";
  // libs refers to the registries themselves, so it shows the pointers that the session end has
  // reset.
  EXPECT_EQ(libs.procedurals, nullptr);
  EXPECT_EQ(libs.volumes, nullptr);
  KiBegin();
}

TEST(PluginVersion, ArchFourWithMajorOneOrMajorTwoUpToMinorTen) {
  const struct {
    const char* version;
    bool accepted;
  } kCases[] = {
      {"4.2.10", true},
      {"4.2.0", true},
      {"4.1.99", true},
      {"4.2.10.3", true},
      {"4.2.11", false},
      {"3.2.10", false},
      {"4.3.0", false},
      {"4.2", false},
      {"UNKNOWN VERSION", false},
      {nullptr, false},
      // The three fields between dots are read as KiCheckAPIVersion reads them.
      {"4..2.5", false},
      {"4.2.-3", true},
      {"4.2.-5", true},
      {"4.2. 7", true},
      {"4.2.+7", true},
      {"4.2.7x", false},
      {"4.1.x", true},
      {"4.1.", true},
      {"4.2.", false},
      {".4.2.5", false},
  };
  // The null version is replaced by a word in the message, since streaming a null char pointer is
  // undefined.
  for (const auto& c : kCases)
    EXPECT_EQ(CheckPluginVersion(c.version), c.accepted) << (c.version ? c.version : "null");
}

}  // namespace
}  // namespace kivrel
