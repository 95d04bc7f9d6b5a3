// The name map on a map of its own: 1999 texture-path keys through three growths, then
// every key removed. Values are the key numbers taken as addresses, since null marks a free slot.
#define KI_TEST_FUNCTION ki_function

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

#include "core/simple_hash.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

constexpr int kKeys = 1999;

// What a lookup on a map that could not be made reports: an address no key ever holds.
const void* const kNoMap = &kNoMap;

struct MapDeleter {
  void operator()(SimpleHash* h) const {
    h->freeStorage();
    delete h;
  }
};
using MapPtr = std::unique_ptr<SimpleHash, MapDeleter>;

// A map as the universe makes its own: 512 zeroed slots, no keys, no readers, no writer. A
// map whose slots could not be had counts as not made.
MapPtr MakeSimpleHash() {
  MapPtr h(new (std::nothrow) SimpleHash);
  if (h && !h->valid()) h.reset();
  return h;
}

KtString TextureKey(int i) {
  char str[64];
  std::snprintf(str, sizeof(str), "/tmp/myTexture.%04d.tif", i);
  return KtString(str);
}

void* KeyValue(int i) { return reinterpret_cast<void*>(size_t(i)); }

void InsertAll(SimpleHash* h) {
  for (int i = 1; i <= kKeys; ++i) h->insert(TextureKey(i), KeyValue(i));
}

KI_SELFTEST(SimpleHashTestLookup) {
  MapPtr map = MakeSimpleHash();
  SimpleHash* h = map.get();
  KI_ASSERT_NOT_NULL(h);
  if (h) InsertAll(h);
  for (int i = 1; i <= kKeys; ++i)
    AssertPtrEquals(KeyValue(i), h ? h->lookup(TextureKey(i)) : kNoMap, "?", ki_function,
                    "(void*) ((size_t) i)", "h->lookup(KtString(str))");
}

KI_SELFTEST(SimpleHashTestDelete) {
  MapPtr map = MakeSimpleHash();
  SimpleHash* h = map.get();
  KI_ASSERT_NOT_NULL(h);
  if (h) {
    InsertAll(h);
    for (int i = 1; i <= kKeys; ++i) h->remove(TextureKey(i));
  }
  for (int i = 1; i <= kKeys; ++i)
    AssertPtrEquals(NULL, h ? h->lookup(TextureKey(i)) : kNoMap, "?", ki_function, "NULL",
                    "h->lookup(KtString(str))");
}

}  // namespace

void AddSimpleHashTests(TestSuite* suite) {
  AddTest(suite, SimpleHashTestLookup);
  AddTest(suite, SimpleHashTestDelete);
}

}  // namespace kivrel::selftest
