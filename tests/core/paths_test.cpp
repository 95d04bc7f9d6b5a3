// File names and search paths: extension tests, list splitting, environment expansion and
// the order in which library names are tried.
#include "core/paths.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kivrel {
namespace {

// The extension is compared without regard to case and needs a dot with at least one character
// before it, so ".ksf" fails. A final ".gz" is skipped only where allowed, yet it still counts as
// an extension itself when "gz" is asked for. A null or empty name or extension matches nothing.
TEST(PathsTest, CheckFileExtension) {
  const struct {
    const char* name;
    const char* ext;
    bool allow_gz;
    bool expected;
  } kCases[] = {
      {"dabo.ksf", "ksf", true, true},    {"dabo.ksf", "ksf", false, true},
      {"dabo.ksf.gz", "ksf", true, true}, {"dabo.ksf.gz", "ksf", false, false},
      {"dabo-ksf", "ksf", true, false},   {"dabo.OBJ", "obj", false, true},
      {"dabo.obj", "OBJ", true, true},    {"dabo.gz", "gz", true, true},
      {"dabo.gz", "gz", false, true},     {"a.gz", "gz", true, true},
      {".ksf", "ksf", false, false},      {"x.ksf", "ksf", false, true},
      {".ksf.gz", "ksf", true, false},    {"x.ksf.gz", "ksf", true, true},
      {"dabo.tksf", "ksf", false, false}, {"dabo.ksf.gz", "gz", false, true},
      {nullptr, "ksf", true, false},      {"dabo.ksf", nullptr, true, false},
      {"", "ksf", true, false},           {"dabo.ksf", "", true, false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(CheckFileExtension(c.name, c.ext, c.allow_gz), c.expected)
        << (c.name ? c.name : "(null)") << " " << (c.ext ? c.ext : "(null)") << " " << c.allow_gz;
  // The whole name counts, however long.
  const std::string long_name = std::string(2000, 'm') + ".obj.gz";
  EXPECT_TRUE(CheckFileExtension(long_name.c_str(), "obj", true));
  // "ob" is only the start of "obj"; the extension has to match as a whole.
  EXPECT_FALSE(CheckFileExtension(long_name.c_str(), "ob", true));
}

// Walks a list and records each element with the count NextPath returned for it.
std::vector<std::pair<std::string, int>> Walk(const char* list) {
  std::vector<std::pair<std::string, int>> out;
  char element[kMaxPathLength + 1];
  // The returned count is the distance to the next call's start, separators included, and 0 ends
  // the walk. The buffer holds the longest element plus its terminator.
  for (int at = 0, n; (n = NextPath(list + at, element)) != 0; at += n) out.emplace_back(element, n);
  return out;
}

// A count covers the separators before an element, its characters and the separators after it.
// With 14-character paths, "::" + p1 + "::" gives 2 + 14 + 2 = 18; the next element has only its
// trailing pair left, hence 16. A list of nothing but separators gives 0 at once.
TEST(PathsTest, NextPathSkipsEmptyElementsAndCountsTheSeparators) {
  using Steps = std::vector<std::pair<std::string, int>>;
  const std::string p1 = "path1/to/files", p2 = "path2/to/files", p3 = "path3/to/files";
  const struct {
    std::string list;
    Steps expected;
  } kCases[] = {
      {"", {}},
      {":", {}},
      {"::", {}},
      {p1, {{p1, 14}}},
      {"::" + p1, {{p1, 16}}},
      {p1 + "::", {{p1, 16}}},
      {p1 + ":" + p2 + ":" + p3, {{p1, 15}, {p2, 15}, {p3, 14}}},
      {"::" + p1 + "::" + p2 + "::" + p3 + "::", {{p1, 18}, {p2, 16}, {p3, 16}}},
      {p1 + ":" + p2 + "::" + p3, {{p1, 15}, {p2, 16}, {p3, 14}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(Walk(c.list.c_str()), c.expected) << c.list;

  // When no element is found the output buffer must keep its old content.
  char untouched[8] = "keep";
  EXPECT_EQ(NextPath(":::", untouched), 0);
  EXPECT_STREQ(untouched, "keep");
  EXPECT_EQ(NextPath(static_cast<const char*>(nullptr), untouched), 0);
  // The cast picks the char buffer overload; a bare nullptr would fit the std::string one just as
  // well.
  EXPECT_EQ(NextPath("a", static_cast<char*>(nullptr)), 0);
}

// The count stops where the element was cut: one leading colon plus kMaxPathLength characters. The
// rest of the long element is not skipped, so a further call from there would start inside it and
// not at "y".
TEST(PathsTest, NextPathCutsALongElement) {
  const std::string list = ":" + std::string(1500, 'x') + ":y";
  std::string element;
  const int n = NextPath(list.c_str(), &element);
  EXPECT_EQ(element, std::string(kMaxPathLength, 'x'));
  EXPECT_EQ(n, 1 + int(kMaxPathLength));
}

TEST(PathsTest, ExpandEnvVars) {
  setenv("KI_PATHS_HOME", "/h", 1);
  setenv("KI_PATHS_LONG", std::string(5000, 'v').c_str(), 1);
  // Removed explicitly, so that the case for an unset name holds whatever environment the tests
  // run in.
  unsetenv("KI_PATHS_UNSET");
  // An unset name stays in the text with its brackets, and so does a bracket that is not closed.
  // Empty brackets also leave what follows them unexpanded. A null input gives an empty string,
  // and the 5000-character value shows that the result is not cut to a path's length.
  const struct {
    const char* in;
    std::string expected;
  } kCases[] = {
      {"[KI_PATHS_HOME]/x", "/h/x"},
      {"[KI_PATHS_UNSET]/x", "[KI_PATHS_UNSET]/x"},
      {"a[b", "a[b"},
      {"a:[KI_PATHS_HOME]:[KI_PATHS_HOME]/y", "a:/h:/h/y"},
      {"[]/[KI_PATHS_HOME]", "[]/[KI_PATHS_HOME]"},
      {"[KI_PATHS_HOME][KI_PATHS_HOME", "/h[KI_PATHS_HOME"},
      {"plain/path", "plain/path"},
      {"", ""},
      {nullptr, ""},
      {"<[KI_PATHS_LONG]>", "<" + std::string(5000, 'v') + ">"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ExpandEnvVars(c.in), c.expected) << (c.in ? c.in : "(null)");
  unsetenv("KI_PATHS_HOME");
  unsetenv("KI_PATHS_LONG");
}

// Whitespace and the given character are both taken off the two ends, even when they alternate, as
// in the third case, where nothing remains. Quotes inside the text stay.
TEST(PathsTest, TrimString) {
  EXPECT_EQ(TrimString("  \"Debian GNU/Linux\" \n", '"'), "Debian GNU/Linux");
  EXPECT_EQ(TrimString("\"a \"b\" c\"", '"'), "a \"b\" c");
  EXPECT_EQ(TrimString(" \t\" \"", '"'), "");
  EXPECT_EQ(TrimString("", ' '), "");
}

TEST(PathsTest, ScanPluginDirFilterKeepsTheCurrentExtension) {
  auto keeps = [](const char* name) {
    // The entry starts zeroed and one byte less than the field is copied, so the name stays
    // terminated.
    dirent entry{};
    std::strncpy(entry.d_name, name, sizeof entry.d_name - 1);
    return ScanPluginDirFilter(&entry);
  };
  // The extension is shared by the whole process, so it is saved here and restored at the end for
  // the tests that follow.
  const char* previous = PluginExtension();
  SetPluginExtension("so");
  EXPECT_EQ(keeps("shaders.so"), 1);
  // The name has to end in a dot and the exact extension. Unlike CheckFileExtension, the filter
  // tells upper from lower case, and a bare "so" without a dot is dropped.
  EXPECT_EQ(keeps("shaders.so.1"), 0);
  EXPECT_EQ(keeps("shaders.sog"), 0);
  EXPECT_EQ(keeps("shaders.SO"), 0);
  EXPECT_EQ(keeps("so"), 0);
  EXPECT_EQ(keeps("."), 0);
  EXPECT_EQ(keeps(".."), 0);
  SetPluginExtension("sog");
  EXPECT_EQ(keeps("shaders.sog"), 1);
  EXPECT_EQ(keeps("shaders.so"), 0);
  SetPluginExtension(previous);
}

// Records the names and flags LoadDynamicLibrary tries; only the name in `opens` succeeds.
struct Attempts {
  // The members are static because Open is handed over as a plain function and has no object to
  // write to. Each case therefore has to clear the list first.
  static inline std::vector<std::pair<std::string, int>> tried;
  static inline std::string opens;
  static void* Open(const char* path, int flags) {
    tried.emplace_back(path, flags);
    // Any non-null pointer will do as a handle, as the test only compares the result with null. An
    // empty `opens` equals none of the tried names, so every attempt fails.
    return opens == path ? reinterpret_cast<void*>(&tried) : nullptr;
  }
};

// On a retry ".so" is tried before ".sog", unless the name itself ends in ".sog". Foreign endings
// such as ".dll" are replaced, and a name without an extension is tried as given last. "libx.so.1"
// is tried only as it stands, and the dot in "dir.d" does not count as an extension. Names ending
// in ".sog" open with global symbols, with or without a retry.
TEST(PathsTest, LoadDynamicLibraryTriesNamesInOrder) {
  constexpr int kLocal = RTLD_LAZY, kGlobal = RTLD_LAZY | RTLD_GLOBAL;
  using Tried = std::vector<std::pair<std::string, int>>;
  const struct {
    const char* path;
    bool retry;
    const char* opens;
    Tried expected;
    bool found;
  } kCases[] = {
      {"libx.dll", true, "", {{"libx.so", kLocal}, {"libx.sog", kGlobal}}, false},
      {"libx.dll", true, "libx.so", {{"libx.so", kLocal}}, true},
      {"libx.dylib", true, "libx.sog", {{"libx.so", kLocal}, {"libx.sog", kGlobal}}, true},
      {"libx", true, "", {{"libx.so", kLocal}, {"libx.sog", kGlobal}, {"libx", kLocal}}, false},
      {"libx", true, "libx", {{"libx.so", kLocal}, {"libx.sog", kGlobal}, {"libx", kLocal}}, true},
      {"libx.so", true, "", {{"libx.so", kLocal}, {"libx.sog", kGlobal}}, false},
      {"libx.sog", true, "", {{"libx.sog", kGlobal}, {"libx.so", kLocal}}, false},
      {"libx.so.1", true, "", {{"libx.so.1", kLocal}}, false},
      {"dir.d/libx",
       true,
       "",
       {{"dir.d/libx.so", kLocal}, {"dir.d/libx.sog", kGlobal}, {"dir.d/libx", kLocal}},
       false},
      {"libx.dll", false, "", {{"libx.dll", kLocal}}, false},
      {"libx.sog", false, "libx.sog", {{"libx.sog", kGlobal}}, true},
      {"", true, "", {}, false},
  };
  for (const auto& c : kCases) {
    Attempts::tried.clear();
    Attempts::opens = c.opens;
    EXPECT_EQ(LoadDynamicLibraryWith(c.path, c.retry, Attempts::Open) != nullptr, c.found) << c.path;
    EXPECT_EQ(Attempts::tried, c.expected) << c.path << " retry " << c.retry;
  }
  EXPECT_EQ(LoadDynamicLibrary(nullptr, true), nullptr);
}

// A failure speaks of the name as given, or of the first name tried when a retry never tries
// the given one, and lists the rest.
TEST(PathsTest, LoadDynamicLibraryNamesTheLibraryAsGiven) {
  // "/no/such/x" is named in the error although it is tried last, because it was tried at all.
  // "/no/such/x.dll" is not, so the first substitute takes its place. The other names follow in
  // the order of the attempts.
  const struct {
    const char* path;
    const char* told;
    std::vector<std::string> others;
  } kCases[] = {
      {"/no/such/x.so", "/no/such/x.so", {"/no/such/x.sog"}},
      {"/no/such/x.sog", "/no/such/x.sog", {"/no/such/x.so"}},
      {"/no/such/x", "/no/such/x", {"/no/such/x.so", "/no/such/x.sog"}},
      {"/no/such/x.dll", "/no/such/x.so", {"/no/such/x.sog"}},
  };
  for (const auto& c : kCases) {
    LibraryOpenFailure failure;
    EXPECT_EQ(LoadDynamicLibrary(c.path, true, &failure), nullptr);
    // Only the start is compared, as the text after the colon comes from the system's loader and
    // varies.
    EXPECT_TRUE(failure.error.starts_with(std::string(c.told) + ": ")) << failure.error;
    EXPECT_EQ(failure.also_tried, c.others) << c.path;
    EXPECT_FALSE(failure.found);
  }
}

TEST(PathsTest, LoadDynamicLibraryOpensARealLibrary) {
  void* handle = LoadDynamicLibrary("libz", true);
  // Systems without the development package often have only the versioned file, which has to be
  // asked for by its exact name.
  if (!handle) handle = LoadDynamicLibrary("libz.so.1", false);
  ASSERT_NE(handle, nullptr) << dlerror();
  // Finding a known symbol shows that the handle belongs to the real library.
  EXPECT_NE(dlsym(handle, "zlibVersion"), nullptr);
  dlclose(handle);
  EXPECT_EQ(LoadDynamicLibrary("/nonexistent/libnothing.dll", true), nullptr);
}

}  // namespace
}  // namespace kivrel
