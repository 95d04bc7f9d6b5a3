// The integer hashes from which every sample value is derived, and the hash-driven
// permutation of correlated multi-jittered sampling. Nothing here holds state: a sample is a
// function of pixel, sample index, loop indices and seeds, so an image does not depend on the
// thread that computed it or on the order of buckets.
#pragma once

#include <cstdint>

#include "math/hash.h"

namespace kivrel {

// The initial values that lookup3 gives three and six words with 13 as its seed.
inline constexpr uint32_t kHashInit3 = 0xdeadbf08u;
inline constexpr uint32_t kHashInit6 = 0xdeadbf14u;

// One mixing round and no final step: cheaper than the full lookup3, and every stored seed and
// pattern depends on exactly this value.
constexpr uint32_t HashInts3(uint32_t k0, uint32_t k1, uint32_t k2) {
  uint32_t a = k0 + kHashInit3, b = k1 + kHashInit3, c = k2 + kHashInit3;
  Lookup3Mix(a, b, c);
  return c;
}

constexpr uint32_t HashInts6(uint32_t k0, uint32_t k1, uint32_t k2, uint32_t k3, uint32_t k4, uint32_t k5) {
  uint32_t a = k0 + kHashInit6, b = k1 + kHashInit6, c = k2 + kHashInit6;
  Lookup3Mix(a, b, c);
  a += k3;
  b += k4;
  c += k5;
  Lookup3Mix(a, b, c);
  return c;
}

// Element i of the permutation of 0 .. l - 1 that p selects. The hash is a bijection on the
// smallest power-of-two range w + 1 >= l, so walking the cycle until the value falls below l
// stays a permutation; as w < 2l that takes fewer than two rounds on average. The final add
// is taken in 64 bits: a 32-bit sum wraps for large p and would no longer be a permutation.
// l = 0 has no elements and gives 0.
constexpr uint32_t CmjPermute(uint32_t i, uint32_t l, uint32_t p) {
  if (l == 0) return 0;
  uint32_t w = l - 1;
  w |= w >> 1;
  w |= w >> 2;
  w |= w >> 4;
  w |= w >> 8;
  w |= w >> 16;
  do {
    i ^= p;
    i *= 0xe170893du;
    i ^= p >> 16;
    i ^= (i & w) >> 4;
    i ^= p >> 8;
    i *= 0x0929eb3fu;
    i ^= p >> 23;
    i ^= (i & w) >> 1;
    i *= 1u | p >> 27;
    i *= 0x6935fa69u;
    i ^= (i & w) >> 11;
    i *= 0x74dcb303u;
    i ^= (i & w) >> 2;
    i *= 0x9e501cc3u;
    i ^= (i & w) >> 2;
    i *= 0xc860a3dfu;
    i &= w;
    i ^= i >> 5;
  } while (i >= l);
  return uint32_t((uint64_t(i) + p) % l);
}

// A 32-bit hash as a float in [0, 1): the constant lies just below 2^-32, so even 0xffffffff
// rounds to the largest float below 1.
inline float HashToFloat(uint32_t h) { return float(double(h) * 2.3283063671497593e-10); }
// The low and high 16 bits of a hash as two floats in [0, 1).
inline float LowHalfToFloat(uint32_t h) { return float(h & 0xffffu) / 65536.0f; }
inline float HighHalfToFloat(uint32_t h) { return float(h >> 16) / 65536.0f; }

}  // namespace kivrel
