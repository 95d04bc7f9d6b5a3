// Round trips of array bytes through the two text encodings of scene files: every chunk an
// encoder hands out must decode on its own into exactly the bytes it consumed, and both sides
// must agree after every chunk on how much has passed and whether more is to come.
#define KI_TEST_FUNCTION ki_function

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scene/base_codecs.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

struct Base64 {
  using Encoder = Base64Encoder;
  using Decoder = Base64Decoder;
  static bool Decode(Decoder& dec, const char* str) { return dec.decodeChunk(str); }
};

struct Base85 {
  using Encoder = Base85Encoder;
  using Decoder = Base85Decoder;
  static bool Decode(Decoder& dec, const char* str) { return dec.decodeChunk(str, std::strlen(str)); }
};

// Random bytes (val -1) continue the process's sequence of rand; any other val is repeated.
template <typename Codec, size_t N>
void EncodingRoundTrip(const char* ki_function, int val) {
  uint8_t source_data[N];
  uint8_t decode_data[N] = {};
  for (size_t i = 0; i < N; ++i) source_data[i] = uint8_t(val < 0 ? std::rand() : val);
  typename Codec::Encoder enc(source_data, N);
  typename Codec::Decoder dec(decode_data, N);
  for (const char* str = enc.nextChunk(); str != nullptr; str = enc.nextChunk()) {
    const bool has_next = Codec::Decode(dec, str);
    KI_ASSERT_TRUE(has_next == (enc.encodedSize() < sizeof(source_data)));
    KI_ASSERT_TRUE(has_next == (dec.decodedSize() < sizeof(source_data)));
    KI_ASSERT_TRUE(enc.encodedSize() == dec.decodedSize());
    if (enc.encodedSize() != dec.decodedSize()) {
      std::printf("encoded %llu bytes of %llu -- decoded only %llu bytes\n",
                  static_cast<unsigned long long>(enc.encodedSize()), static_cast<unsigned long long>(N),
                  static_cast<unsigned long long>(dec.decodedSize()));
      std::printf("  current string: %s\n", str);
    }
  }
  for (size_t i = 0; i < N; ++i) KI_ASSERT_INT_EQUALS(source_data[i], decode_data[i]);
}

// Each instance is a test of its own, reported under its template arguments.
#define KI_BASE64_TEST(N) \
  +[] { EncodingRoundTrip<Base64, N>("void ArrayTestBase64Encoding() [N = " #N "]", -1); }
#define KI_BASE85_TEST(N, val) \
  +[] { EncodingRoundTrip<Base85, N>("void ArrayTestBase85Encoding() [N = " #N ", val = " #val "]", val); }

constexpr TestFunction kEncodingTests[] = {
    KI_BASE64_TEST(512),   KI_BASE64_TEST(123),     KI_BASE64_TEST(12),      KI_BASE64_TEST(3),
    KI_BASE64_TEST(1),     KI_BASE85_TEST(512, -1), KI_BASE85_TEST(123, -1), KI_BASE85_TEST(12, -1),
    KI_BASE85_TEST(3, -1), KI_BASE85_TEST(1, -1),   KI_BASE85_TEST(512, 0),  KI_BASE85_TEST(123, 1),
    KI_BASE85_TEST(12, 4), KI_BASE85_TEST(3, 1),    KI_BASE85_TEST(1, 0),
};

#undef KI_BASE64_TEST
#undef KI_BASE85_TEST

}  // namespace

void AddArrayEncodingTests(TestSuite* suite) {
  for (TestFunction test : kEncodingTests) AddTest(suite, test);
}

}  // namespace kivrel::selftest
