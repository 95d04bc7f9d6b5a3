// The HashNoDel table with texture-path keys: every way of filling it, every way of reading
// it back, and the empty and cleared states that the compiler can already decide.
#define KI_TEST_FUNCTION ki_function

#include <cstdio>
#include <string>

#include "selftest/hash_no_del.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

using StringTable = HashNoDel<std::string, uint32_t>;

// Enough keys to make the table grow repeatedly. It starts with 32 slots and doubles when an
// insertion finds three quarters in use; 2048 slots are left behind at 1536 entries, so 2000 keys
// end in 4096 slots. CheckFilled repeats the count as a literal.
constexpr int kKeys = 2000;
// The value reported for a key that find did not find: there is no entry to read.
constexpr int32_t kMissing = -1;

// Four padded digits give 2000 distinct keys of equal length, such as "/tmp/myTexture.0007.tif".
// Since lengths never differ, the table's key comparison has to look at the bytes.
std::string TextureKey(int i) {
  char text[64];
  std::snprintf(text, sizeof(text), "/tmp/myTexture.%04d.tif", i);
  return text;
}

// Clang 14 cannot evaluate libstdc++'s strings at compile time; there the checks that build a
// key run when their test does.
#if defined(__clang__) && __clang_major__ < 15
#define KI_ASSERT_KEY_SETTLED(c) AssertTrue((c), "?", "void HashNoDelTestEmpty()", #c)
#else
#define KI_ASSERT_KEY_SETTLED(c) KI_ASSERT_SETTLED(c)
#endif

// A new table holds null arrays and zero counts and allocates nothing, so its whole life,
// destructor included, fits into a constant expression.
constexpr bool NewTableIsEmpty() {
  StringTable string_table;
  return string_table.size() == 0 && string_table.capacity() == 0;
}

// With no entries in use, find returns the end slot before it hashes the key or probes. That early
// exit is essential: the occupancy array is still null, and Search is not constexpr.
constexpr bool NewTableFindsNothing() {
  StringTable string_table;
  return string_table.find("Empty Table") == string_table.end();
}

// The const object selects the read-only overloads of find and end.
constexpr bool ConstNewTableFindsNothing() {
  const StringTable string_table;
  return string_table.find("Empty Table") == string_table.end();
}

constexpr bool NewTableHasNoEntries() {
  StringTable string_table;
  return string_table.begin() == string_table.end();
}

// clear must skip the occupancy bytes when there is no array yet, and it must not allocate one.
constexpr bool ClearedNewTableStaysUnallocated() {
  StringTable string_table;
  string_table.clear();
  return string_table.size() == 0 && string_table.capacity() == 0 &&
         string_table.begin() == string_table.end();
}

// insert keeps the value of a key that is already present, so these values arrive only because the
// keys are distinct.
void FillByInsert(StringTable& string_table) {
  for (int i = 0; i < kKeys; ++i) string_table.insert(TextureKey(i), uint32_t(i));
}

// Here operator[] first stores a zero for the new key, and the assignment then overwrites it
// through the returned reference.
void FillByOperator(StringTable& string_table) {
  for (int i = 0; i < kKeys; ++i) string_table[TextureKey(i)] = uint32_t(i);
}

void CheckFilled(const char* ki_function, const StringTable& string_table) {
  KI_ASSERT_INT_EQUALS(2000, string_table.size());
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0. The probing relies on
  // this, since it uses capacity - 1 as a mask and would otherwise miss slots.
  AssertIntEquals(0, int32_t(string_table.capacity() & (string_table.capacity() - 1)), "?", ki_function, "0",
                  "(string_table.capacity() & (string_table.capacity() - 1))");
}

// Table is deduced as const StringTable when the caller passes std::as_const, so one body covers
// both forms of find and both iterators.
template <typename Table>
void LookUpWithFind(const char* ki_function, Table& string_table) {
  for (int i = 0; i < kKeys; ++i) {
    const std::string str = TextureKey(i);
    const auto it = string_table.find(str);
    // Settled before the entry is read, because the end iterator's slot lies one past the array. A
    // missing key then compares as -1, which equals no i.
    const bool found = it != string_table.end();
    AssertTrue(found, "?", ki_function, "it != string_table.end()");
    AssertIntEquals(i, found ? int32_t(it->second) : kMissing, "?", ki_function, "i", "it->second");
  }
}

// Needs a table it may change, because operator[] adds an absent key. A lost key therefore reads
// as 0 and not as missing. With 2000 of 4096 slots in use, these calls do not make the table grow.
void LookUpWithOperator(const char* ki_function, StringTable& string_table) {
  for (int i = 0; i < kKeys; ++i) {
    const std::string str = TextureKey(i);
    AssertIntEquals(i, int32_t(string_table[str]), "?", ki_function, "i", "string_table[str]");
  }
}

void ClearAndCount(StringTable& string_table) {
  // Resets the count and the occupancy bytes; the slots and the old key strings stay allocated
  // until the table is destroyed.
  string_table.clear();
  KI_ASSERT_SETTLED(ClearedNewTableStaysUnallocated());
}

KI_SELFTEST(HashNoDelTestInsertFuncLookupFunc) {
  StringTable string_table;
  FillByInsert(string_table);
  CheckFilled(ki_function, string_table);
  LookUpWithFind(ki_function, string_table);
  ClearAndCount(string_table);
}

KI_SELFTEST(HashNoDelTestInsertFuncLookupFuncConstIter) {
  StringTable string_table;
  FillByInsert(string_table);
  CheckFilled(ki_function, string_table);
  LookUpWithFind(ki_function, std::as_const(string_table));
  ClearAndCount(string_table);
}

KI_SELFTEST(HashNoDelTestInsertFuncLookupOp) {
  StringTable string_table;
  FillByInsert(string_table);
  CheckFilled(ki_function, string_table);
  LookUpWithOperator(ki_function, string_table);
  ClearAndCount(string_table);
}

KI_SELFTEST(HashNoDelTestInsertOpLookupFunc) {
  StringTable string_table;
  FillByOperator(string_table);
  CheckFilled(ki_function, string_table);
  LookUpWithFind(ki_function, string_table);
  ClearAndCount(string_table);
}

KI_SELFTEST(HashNoDelTestInsertOpLookupOp) {
  StringTable string_table;
  FillByOperator(string_table);
  CheckFilled(ki_function, string_table);
  LookUpWithOperator(ki_function, string_table);
  ClearAndCount(string_table);
}

// A plain function without a ki_function in scope, which is why the Clang form of
// KI_ASSERT_KEY_SETTLED spells out the function's name.
void HashNoDelTestEmpty() {
  KI_ASSERT_SETTLED(NewTableIsEmpty());
  KI_ASSERT_KEY_SETTLED(NewTableFindsNothing());
  KI_ASSERT_KEY_SETTLED(ConstNewTableFindsNothing());
  KI_ASSERT_SETTLED(NewTableHasNoEntries());
  KI_ASSERT_SETTLED(ClearedNewTableStaysUnallocated());
}

KI_SELFTEST(HashNoDelTestIterator) {
  const char* strings[] = {"entry0", "entry1", "entry2"};
  StringTable string_table;
  KI_ASSERT_SETTLED(NewTableHasNoEntries());
  // Each returned reference is written at once. A later operator[] may grow the table and move the
  // entries, which would leave an older reference dangling.
  string_table["entry0"] = 0;
  string_table["entry1"] = 1;
  string_table["entry2"] = 2;
  // Entries come in slot order, which follows the hashes and not the order of insertion. So each
  // entry's value serves as the index of the key expected with it, and a value outside the array
  // selects a null instead of reading past its end.
  for (auto iter = string_table.begin(); iter != string_table.end(); ++iter) {
    const uint32_t index = (*iter).second;
    AssertStrEquals((*iter).first.c_str(), index < 3 ? strings[index] : nullptr, "?", ki_function,
                    "(*iter).first.c_str()", "strings[(*iter).second]");
  }
  string_table.clear();
}

}  // namespace

void AddHashNoDelTests(TestSuite* suite) {
  AddTest(suite, HashNoDelTestInsertFuncLookupFunc);
  AddTest(suite, HashNoDelTestInsertFuncLookupFuncConstIter);
  AddTest(suite, HashNoDelTestInsertFuncLookupOp);
  AddTest(suite, HashNoDelTestInsertOpLookupFunc);
  AddTest(suite, HashNoDelTestInsertOpLookupOp);
  AddTest(suite, HashNoDelTestEmpty);
  AddTest(suite, HashNoDelTestIterator);
}

}  // namespace kivrel::selftest
