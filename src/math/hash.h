// Integer mixes shared by the whole library: the 64-bit mix that picks striped locks and
// counters, and the mixing and final steps of the lookup3 hash.
#pragma once

#include <cstdint>

namespace kivrel {

// Thomas Wang's 64-bit integer mix.
constexpr uint64_t Mix64(uint64_t k) {
  k = ~(k << 32) + k;
  k ^= k >> 22;
  k = ~(k << 13) + k;
  k ^= k >> 8;
  k = 9 * k;
  k ^= k >> 15;
  k = ~(k << 27) + k;
  k ^= k >> 31;
  return k;
}

constexpr uint32_t Rotl32(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// The mixing step of lookup3, applied once to three words. Always inlined: the hashes of
// every sample are made of it.
[[gnu::always_inline]] constexpr void Lookup3Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;
  a ^= Rotl32(c, 4);
  c += b;
  b -= a;
  b ^= Rotl32(a, 6);
  a += c;
  c -= b;
  c ^= Rotl32(b, 8);
  b += a;
  a -= c;
  a ^= Rotl32(c, 16);
  c += b;
  b -= a;
  b ^= Rotl32(a, 19);
  a += c;
  c -= b;
  c ^= Rotl32(b, 4);
  b += a;
}

// The final step of lookup3, which folds the three words into c.
constexpr void Lookup3Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b;
  c -= Rotl32(b, 14);
  a ^= c;
  a -= Rotl32(c, 11);
  b ^= a;
  b -= Rotl32(a, 25);
  c ^= b;
  c -= Rotl32(b, 16);
  a ^= c;
  a -= Rotl32(c, 4);
  b ^= a;
  b -= Rotl32(a, 14);
  c ^= b;
  c -= Rotl32(b, 24);
}

}  // namespace kivrel
