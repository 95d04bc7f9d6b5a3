// SuperFastHash, Paul Hsieh's 32-bit hash of a zero-terminated text, as published: the
// shaders and the self-tests' hash table key on it. Null and empty texts give 0.
#pragma once

#include <cstdint>
#include <cstring>

namespace kivrel {

inline uint32_t SuperFastHash(const char* s) {
  if (!s || !*s) return 0;
  const uint32_t len = uint32_t(std::strlen(s));
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  auto half = [](const uint8_t* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8; };
  uint32_t h = len;
  for (uint32_t groups = len >> 2; groups > 0; --groups, p += 4) {
    h += half(p);
    const uint32_t t = (half(p + 2) << 11) ^ h;
    h = (h << 16) ^ t;
    h += h >> 11;
  }
  switch (len & 3) {
    case 3:
      h += half(p);
      h ^= h << 16;
      h ^= uint32_t(int32_t(int8_t(p[2]))) << 18;
      h += h >> 11;
      break;
    case 2:
      h += half(p);
      h ^= h << 11;
      h += h >> 17;
      break;
    case 1:
      h += uint32_t(int32_t(int8_t(p[0])));
      h ^= h << 10;
      h += h >> 1;
      break;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h;
}

}  // namespace kivrel
