// Search-path lists and file extensions as the library's file searches use them: empty
// entries and separators at either end are skipped, and a compressed scene file keeps the
// extension of what it compresses.
#define KI_TEST_FUNCTION ki_function

#include <cstring>
#include <string>

#include "core/paths.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

#define KI_SEP ":"
#define KI_PATH1 "path1/to/files"
#define KI_PATH2 "path2/to/files"
#define KI_PATH3 "path3/to/files"

constexpr char SEP[] = KI_SEP;
constexpr const char* paths[] = {KI_PATH1, KI_PATH2, KI_PATH3};

constexpr const char* kOnePathLists[] = {
    KI_PATH1,
    KI_SEP KI_SEP KI_PATH1,
    KI_PATH1 KI_SEP KI_SEP,
};

constexpr const char* kThreePathLists[] = {
    KI_PATH1 KI_SEP KI_PATH2 KI_SEP KI_PATH3,
    KI_PATH1 KI_SEP KI_PATH2 KI_SEP KI_PATH3 KI_SEP,
    KI_SEP KI_PATH1 KI_SEP KI_PATH2 KI_SEP KI_PATH3,
    KI_SEP KI_PATH1 KI_SEP KI_PATH2 KI_SEP KI_PATH3 KI_SEP,
    KI_SEP KI_SEP KI_PATH1 KI_SEP KI_SEP KI_PATH2 KI_SEP KI_SEP KI_PATH3 KI_SEP KI_SEP,
};

constexpr size_t kBufferSize = 1024;

constexpr bool ListsFit(const auto& lists) {
  for (const char* list : lists)
    if (std::char_traits<char>::length(list) >= kBufferSize) return false;
  return true;
}

void CheckOnePath(const char* ki_function, const char* list) {
  char multipath[kBufferSize];
  char path[kBufferSize] = "";
  int next = 0;
  std::strcpy(multipath, list);
  KI_ASSERT_TRUE((next = NextPath(multipath, path)) != 0);
  KI_ASSERT_STR_EQUALS(paths[0], path);
  KI_ASSERT_INT_EQUALS(0, NextPath(multipath + next, path));
}

// Each offset covers the separators before its path and after it, so adding them up walks
// the list; a wrong offset shows in every later check of the same list.
void CheckThreePaths(const char* ki_function, const char* list) {
  char multipath[kBufferSize];
  char path[kBufferSize] = "";
  int next = 0;
  std::strcpy(multipath, list);
  KI_ASSERT_TRUE((next = NextPath(multipath, path)) != 0);
  KI_ASSERT_STR_EQUALS(paths[0], path);
  KI_ASSERT_TRUE((next += NextPath(multipath + next, path)) != 0);
  KI_ASSERT_STR_EQUALS(paths[1], path);
  KI_ASSERT_TRUE((next += NextPath(multipath + next, path)) != 0);
  KI_ASSERT_STR_EQUALS(paths[2], path);
  KI_ASSERT_INT_EQUALS(0, NextPath(multipath + next, path));
}

KI_SELFTEST(TestPathsFuncs) {
  KI_ASSERT_SETTLED(sizeof(SEP) == 2 && SEP[0] == ':');
  KI_ASSERT_SETTLED(ListsFit(kOnePathLists));
  KI_ASSERT_SETTLED(ListsFit(kThreePathLists));

  char multipath[kBufferSize];
  char path[kBufferSize] = "";
  KI_ASSERT_INT_EQUALS(0, NextPath("", path));
  KI_ASSERT_INT_EQUALS(0, NextPath(SEP, path));
  std::strcpy(multipath, KI_SEP KI_SEP);
  KI_ASSERT_INT_EQUALS(0, NextPath(multipath, path));

  for (const char* list : kOnePathLists) CheckOnePath(ki_function, list);
  for (const char* list : kThreePathLists) CheckThreePaths(ki_function, list);
}

KI_SELFTEST(TestExtensions) {
  KI_ASSERT_TRUE(CheckFileExtension("dabo.ksf", "ksf", true));
  KI_ASSERT_TRUE(CheckFileExtension("dabo.ksf.gz", "ksf", true));
  KI_ASSERT_FALSE(CheckFileExtension("dabo.ksf.gz", "ksf", false));
  KI_ASSERT_FALSE(CheckFileExtension("dabo-ksf", "ksf", true));
  KI_ASSERT_TRUE(CheckFileExtension("dabo.obj", "obj", true));
  KI_ASSERT_TRUE(CheckFileExtension("dabo.gz", "gz", true));
  KI_ASSERT_TRUE(CheckFileExtension("dabo.gz", "gz", false));
}

}  // namespace

void AddPathsTests(TestSuite* suite) {
  AddTest(suite, TestPathsFuncs);
  AddTest(suite, TestExtensions);
}

}  // namespace kivrel::selftest
