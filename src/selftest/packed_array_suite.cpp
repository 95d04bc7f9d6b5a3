// Packed index arrays of every width from 1 to 29 bits give back each value written, all
// values written before any is read, so a write that spills into a neighbour shows.
#define KI_TEST_FUNCTION ki_function

#include <algorithm>

#include "math/hash.h"
#include "scene/packed_idx_array.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// A value spread over 0 to max, different for every width: the lookup3 mix of the index.
uint32_t TestValue(uint32_t i, uint32_t bits, uint32_t max) {
  uint32_t a = 0xDEADBF08u + i, b = 0xDEADBF08u + bits, c = 0xDEADBF08u;
  Lookup3Mix(a, b, c);
  return c & max;
}

void PackedArrayTestReadWrites() {
  const char* ki_function = "void PackedArrayTestReadWrites()";
  for (uint32_t bits = 1; bits <= 29; ++bits) {
    const uint32_t n = uint32_t(1) << bits;
    const uint32_t count = std::min<uint32_t>(n, 3163);
    const uint32_t max = n - 1;
    PackedIdxArray* array = CreatePackedIdxArray(count, max, false);
    if (array == nullptr) continue;
    for (uint32_t i = 0; i < count; ++i) array->set(i, TestValue(i, bits, max));
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t e = int32_t(TestValue(i, bits, max));
      const int32_t v = int32_t(array->get(i));
      KI_ASSERT_INT_EQUALS(e, v);
    }
    delete array;
  }
}

}  // namespace

void AddPackedArrayTests(TestSuite* suite) { AddTest(suite, PackedArrayTestReadWrites); }

}  // namespace kivrel::selftest
