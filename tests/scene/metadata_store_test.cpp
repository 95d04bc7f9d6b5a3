// The metadata store through the exported calls: every typed pair and its KtString twin read
// back what was set, the key is (parameter, name, type) with "" and null alike, and the
// iterator shows only the visible items of one key, in the store's order.
#include "scene/metadata_store.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/strings.h"
#include "log_capture.h"
#include "scene/node_entry.h"

namespace kivrel {
namespace {

// A node type of its own, holding nothing but a store.
class MetaDataStoreTest : public testing::LoggedTest {
 protected:
  // The base class goes first here and last in TearDown, so the store lives entirely within what
  // the base sets up. The entry is never installed under a name; the calls below reach it by
  // pointer and need only its metadata field.
  void SetUp() override {
    LoggedTest::SetUp();
    entry_.metadata = MetaDataStoreCreate();
  }
  // The entry is a plain member that no table knows, so the test itself has to destroy the store
  // it created.
  void TearDown() override {
    MetaDataStoreDestroy(entry_.metadata);
    LoggedTest::TearDown();
  }
  // Setters take the store and getters take the entry; both lead to the same object.
  KtMetaDataStore* mds() { return entry_.metadata; }

  // The visible names of one key, in the iterator's order; each record is copied because the
  // iterator reuses one.
  std::vector<KtMetaDataEntry> walk(const char* param) {
    std::vector<KtMetaDataEntry> items;
    KtMetaDataIterator* iter = KiNodeEntryGetMetaDataIterator(&entry_, param);
    while (!KiMetaDataIteratorFinished(iter)) items.push_back(*KiMetaDataIteratorGetNext(iter));
    // A call past the end must give null, not the last record again. Every walk checks this.
    EXPECT_EQ(KiMetaDataIteratorGetNext(iter), nullptr);
    KiMetaDataIteratorDestroy(iter);
    return items;
  }
  // The set drops order and merges items that share a name but differ in type, so it suits only
  // checks on which names appear.
  static std::set<std::string> names(const std::vector<KtMetaDataEntry>& items) {
    std::set<std::string> out;
    for (const auto& item : items) out.insert(item.name.c_str());
    return out;
  }

  // The braces zero every field, so metadata is null until SetUp fills it.
  KtNodeEntry entry_{};
};

// Compares bit for bit, which needs no operator== on the point and colour types and allows no
// rounding between set and get. It would not suit a type with padding bytes, whose content is
// unspecified.
template <typename T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Sets through one form, reads through both, and checks that the other types of the same
// names find nothing.
template <typename T>
void ExpectPair(KtNodeEntry* e, const char* param, const char* name, T value,
                void (*set)(KtMetaDataStore*, const char*, const char*, T),
                bool (*get)(const KtNodeEntry*, const char*, const char*, T*),
                bool (*get_twin)(const KtNodeEntry*, const KtString&, const KtString&, T*)) {
  set(e->metadata, param, name, value);
  T read{};
  EXPECT_TRUE(get(e, param, name, &read)) << name;
  EXPECT_TRUE(Same(read, value)) << name;
  // A fresh variable, so that the second getter has to write the value itself instead of passing
  // on what the first one read.
  T twin{};
  EXPECT_TRUE(get_twin(e, KtString(param), KtString(name), &twin)) << name;
  EXPECT_TRUE(Same(twin, value)) << name;
  int other = 99;
  // For int this lookup would find the item just set, so it is left out. For the other types it
  // must miss and leave 99 in place, which shows that a failed get does not touch its output.
  if (!std::is_same_v<T, int>) {
    EXPECT_FALSE(KiMetaDataGetInt(e, param, name, &other)) << name;
  }
  EXPECT_EQ(other, 99);
}

TEST_F(MetaDataStoreTest, EveryTypeReadsBackThroughBothForms) {
  ExpectPair<bool>(&entry_, nullptr, "mybool", true, KiMetaDataSetBool, KiMetaDataGetBool,
                   KiMetaDataGetBoolKtString);
  ExpectPair<int>(&entry_, "Kd", "myint", 1234, KiMetaDataSetInt, KiMetaDataGetInt, KiMetaDataGetIntKtString);
  ExpectPair<float>(&entry_, "Kd_color", "myfloat", 456.789f, KiMetaDataSetFlt, KiMetaDataGetFlt,
                    KiMetaDataGetFltKtString);
  ExpectPair<KtPoint>(&entry_, "random", "mypoint", {12, 34, 45}, KiMetaDataSetPnt, KiMetaDataGetPnt,
                      KiMetaDataGetPntKtString);
  ExpectPair<KtVector>(&entry_, "Kd", "myvector", {67, 89, 10}, KiMetaDataSetVec, KiMetaDataGetVec,
                       KiMetaDataGetVecKtString);
  ExpectPair<KtPoint2>(&entry_, "opacity", "mypoint2", {12, 34}, KiMetaDataSetPnt2, KiMetaDataGetPnt2,
                       KiMetaDataGetPnt2KtString);
  ExpectPair<KtRGB>(&entry_, nullptr, "mycolor", {0.12f, 0.34f, 0.56f}, KiMetaDataSetRGB, KiMetaDataGetRGB,
                    KiMetaDataGetRGBKtString);

  // The KtString setters take the addresses of handles, the string one its value as text.
  const KtString kd("Kd"), name("twin");
  KiMetaDataSetFltKtString(mds(), kd, name, 2.5f);
  // Same parameter and name as the float above, but another type, so both items stay and both are
  // read back below.
  KiMetaDataSetStrKtString(mds(), kd, name, "text");
  float f = 0;
  const char* s = nullptr;
  EXPECT_TRUE(KiMetaDataGetFlt(&entry_, "Kd", "twin", &f));
  EXPECT_EQ(f, 2.5f);
  EXPECT_TRUE(KiMetaDataGetStrKtString(&entry_, kd, name, &s));
  EXPECT_STREQ(s, "text");
  // The int lookups inside ExpectPair missed on purpose, so this also shows that a miss logs
  // nothing.
  EXPECT_EQ(LineCount(), 0u);
}

TEST_F(MetaDataStoreTest, TheEmptyParameterAndNullAreTheNodeTypeItself) {
  KiMetaDataSetBool(mds(), nullptr, "a", true);
  KiMetaDataSetBool(mds(), "", "b", true);
  bool value = false;
  // The forms are crossed: a was set with null and is read with "", b the other way round. The
  // KtString calls below repeat this with a null handle and the empty string.
  EXPECT_TRUE(KiMetaDataGetBool(&entry_, "", "a", &value));
  EXPECT_TRUE(KiMetaDataGetBool(&entry_, nullptr, "b", &value));
  EXPECT_TRUE(KiMetaDataGetBoolKtString(&entry_, KtString(), KtString("a"), &value));
  EXPECT_TRUE(KiMetaDataGetBoolKtString(&entry_, ks::empty, KtString("b"), &value));
  EXPECT_EQ(names(walk(nullptr)), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(names(walk("")), (std::set<std::string>{"a", "b"}));
}

TEST_F(MetaDataStoreTest, TheTypeIsPartOfTheKeyAndASecondSetReplaces) {
  KiMetaDataSetInt(mds(), "p", "x", 1);
  KiMetaDataSetInt(mds(), "p", "x", 2);
  KiMetaDataSetFlt(mds(), "p", "x", 3.5f);
  int i = 0;
  float f = 0;
  EXPECT_TRUE(KiMetaDataGetInt(&entry_, "p", "x", &i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(KiMetaDataGetFlt(&entry_, "p", "x", &f));
  EXPECT_EQ(f, 3.5f);
  // Three sets leave two items: the second int replaced the first, while the float has a key of
  // its own.
  EXPECT_EQ(mds()->items.size(), 2u);
  // Another parameter, or the type itself, holds nothing of that name.
  EXPECT_FALSE(KiMetaDataGetInt(&entry_, nullptr, "x", &i));
  EXPECT_FALSE(KiMetaDataGetInt(&entry_, "q", "x", &i));
}

TEST_F(MetaDataStoreTest, AGetWritesExactlyTheWidthOfItsType) {
  KiMetaDataSetPnt2(mds(), nullptr, "p2", {1, 2});
  KiMetaDataSetPnt(mds(), nullptr, "p", {1, 2, 3});
  KiMetaDataSetBool(mds(), nullptr, "b", true);
  // The -1 values mark floats not yet written. A POINT2 may fill only the first two; the POINT
  // then fills the third and must leave the fourth at -1.
  float out[4] = {-1, -1, -1, -1};
  EXPECT_TRUE(KiMetaDataGetPnt2(&entry_, nullptr, "p2", reinterpret_cast<KtPoint2*>(out)));
  EXPECT_EQ(out[2], -1.0f);
  EXPECT_TRUE(KiMetaDataGetPnt(&entry_, nullptr, "p", reinterpret_cast<KtPoint*>(out)));
  EXPECT_EQ(out[2], 3.0f);
  EXPECT_EQ(out[3], -1.0f);
  // The same check for a single byte: the true lands in the first one as 1, and a getter that
  // wrote a whole int would destroy the 7 beside it.
  unsigned char bytes[2] = {7, 7};
  EXPECT_TRUE(KiMetaDataGetBool(&entry_, nullptr, "b", reinterpret_cast<bool*>(bytes)));
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 7);
}

TEST_F(MetaDataStoreTest, StringsAreCopiedAndANullTextIsAValue) {
  char text[] = "my meta data string";
  KiMetaDataSetStr(mds(), "random", "s", text);
  // Changing the caller's buffer after the set shows whether the store kept the text or merely the
  // pointer.
  text[0] = 'X';
  const char* s = nullptr;
  EXPECT_TRUE(KiMetaDataGetStr(&entry_, "random", "s", &s));
  EXPECT_STREQ(s, "my meta data string");
  // Equal texts share one interned handle, so comparing addresses is meaningful here.
  EXPECT_EQ(s, KtString("my meta data string").handle());  // the interned handle itself

  KiMetaDataSetStr(mds(), nullptr, "none", nullptr);
  // The start value is not null, so the null below must have been written by the getter. A stored
  // null text is found and returns true, unlike a missing item.
  s = "untouched";
  EXPECT_TRUE(KiMetaDataGetStr(&entry_, nullptr, "none", &s));
  EXPECT_EQ(s, nullptr);
}

TEST_F(MetaDataStoreTest, ANullNameIsRefusedAndNeverFound) {
  KiMetaDataSetInt(mds(), "p", nullptr, 5);
  KiMetaDataSetIntKtString(mds(), KtString("p"), KtString(), 5);
  // One error from each form: the null pointer and the KtString without a handle are refused
  // alike.
  EXPECT_EQ(Errors("[metadata] Cannot use NULL metadata name"), 2);
  EXPECT_TRUE(mds()->items.empty());
  int i = 7;
  EXPECT_FALSE(KiMetaDataGetInt(&entry_, "p", nullptr, &i));
  EXPECT_EQ(i, 7);
  // A null entry has no store and finds nothing.
  EXPECT_FALSE(KiMetaDataGetInt(nullptr, "p", "x", &i));
  EXPECT_EQ(KiNodeEntryGetMetaDataStore_private(nullptr), nullptr);
  EXPECT_EQ(KiNodeEntryGetMetaDataStore_private(&entry_), mds());
}

TEST_F(MetaDataStoreTest, TheIteratorShowsTheVisibleItemsOfOneKey) {
  KiMetaDataSetBool(mds(), nullptr, "mybool", true);
  KiMetaDataSetRGB(mds(), nullptr, "mycolor", {1, 2, 3});
  // A leading underscore hides an item from the iterator, as with _synonym below. Of the seven
  // items set here, five are visible: two on the type, two on Kd and one on Kd_color.
  KiMetaDataSetInt(mds(), nullptr, "_struct_size", 64);
  KiMetaDataSetInt(mds(), "Kd", "myint", 1234);
  KiMetaDataSetVec(mds(), "Kd", "myvector", {1, 2, 3});
  KiMetaDataSetStr(mds(), "Kd", "_synonym", "kd");
  KiMetaDataSetFlt(mds(), "Kd_color", "myfloat", 1);

  const auto type_items = walk(nullptr);
  EXPECT_EQ(names(type_items), (std::set<std::string>{"mybool", "mycolor"}));
  for (const auto& item : type_items) {
    // Items of the type itself carry a null parameter handle, whichever way the key was spelled.
    EXPECT_EQ(item.param.handle(), nullptr);
    // The order depends on handle addresses, so each item is recognised by its name rather than
    // its position. Its type field then tells which member of value to read.
    if (item.name == KtString("mycolor")) {
      EXPECT_EQ(item.type, KI_TYPE_RGB);
      EXPECT_EQ(item.value.RGB.g, 2.0f);
    } else {
      EXPECT_EQ(item.type, KI_TYPE_BOOLEAN);
      EXPECT_TRUE(item.value.BOOL);
    }
  }
  const auto kd_items = walk("Kd");
  EXPECT_EQ(names(kd_items), (std::set<std::string>{"myint", "myvector"}));
  for (const auto& item : kd_items) EXPECT_EQ(item.param, KtString("Kd"));
  EXPECT_TRUE(walk("fake_param").empty());

  // The record is the iterator's own, overwritten by each call.
  KtMetaDataIterator* iter = KiNodeEntryGetMetaDataIterator(&entry_, "Kd");
  const KtMetaDataEntry* first = KiMetaDataIteratorGetNext(iter);
  // Both calls return the same address, so first now shows the second item. A caller that wants to
  // keep a record has to copy it, as walk does.
  EXPECT_EQ(KiMetaDataIteratorGetNext(iter), first);
  // Kd also holds the hidden _synonym. Wherever that sorts, it must not count as something left to
  // show.
  EXPECT_TRUE(KiMetaDataIteratorFinished(iter));
  KiMetaDataIteratorDestroy(iter);
}

TEST_F(MetaDataStoreTest, ItemsComeInTheOrderOfTheirHandles) {
  const char* words[] = {"delta", "alpha", "charlie", "bravo", "echo", "foxtrot"};
  for (const char* w : words) KiMetaDataSetInt(mds(), "p", w, 1);
  // The same names again with a second type: six words with two types each give the 12 items
  // below, and each pair has equal handles, so the type has to decide their order.
  for (const char* w : words) KiMetaDataSetFlt(mds(), "p", w, 1);
  const auto items = walk("p");
  ASSERT_EQ(items.size(), 12u);
  for (size_t i = 1; i < items.size(); ++i) {
    // The order is by address, not alphabetical or by insertion. The handles are converted to
    // integers because comparing unrelated pointers with < has no specified result.
    const auto prev = uintptr_t(items[i - 1].name.handle()), cur = uintptr_t(items[i].name.handle());
    // Either the handle rises, or the name is the same and the smaller type value comes first.
    // Equal neighbours would fail, so this also rules out duplicates.
    EXPECT_TRUE(prev < cur || (prev == cur && items[i - 1].type < items[i].type)) << i;
  }
}

TEST_F(MetaDataStoreTest, NullIteratorsAreFinished) {
  EXPECT_EQ(KiNodeEntryGetMetaDataIterator(nullptr, nullptr), nullptr);
  EXPECT_TRUE(KiMetaDataIteratorFinished(nullptr));
  EXPECT_EQ(KiMetaDataIteratorGetNext(nullptr), nullptr);
  // Nothing to compare here: the call only has to return, so callers may destroy a null iterator
  // without a check.
  KiMetaDataIteratorDestroy(nullptr);
  KtNodeEntry bare{};  // a type without a store
  // Here the entry exists but its metadata pointer is null, a different path from the null entry
  // above. The result must be finished at once and still be accepted by the destroy call.
  KtMetaDataIterator* iter = KiNodeEntryGetMetaDataIterator(&bare, nullptr);
  EXPECT_TRUE(KiMetaDataIteratorFinished(iter));
  KiMetaDataIteratorDestroy(iter);
}

}  // namespace
}  // namespace kivrel
