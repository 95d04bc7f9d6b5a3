// Compact forms of mesh data: texture coordinates quantised to 16 bits within the range of
// the mesh's coordinates, and unit normals folded onto an octahedron in one 32-bit word.
// Meshes choose when to use them; the decoders here are the one definition of both forms.
#pragma once

#include <cstdint>

#include "ki/types.h"

namespace kivrel {

// A code q of a coordinate whose input range is [lo, hi] stands for q * (hi - lo) / 65535 + lo.
struct CompressedUVs {
  uint16_t* data = nullptr;  // u code, then v code, per coordinate pair; the caller frees it
  KtPoint2 min{0.0f, 0.0f};
  KtPoint2 max{0.0f, 0.0f};

  KtPoint2 get(uint32_t i) const;
};

// Single precision, as meshes decode it: q * (hi - lo) * (1 / 65535) + lo.
float DecodeUV(uint16_t code, float lo, float hi);

// Quantises count (u, v) pairs; count 0 gives an all-zero record. out.data is a block from
// KiMalloc_func that the caller releases with KiFree_func; after a failed allocation it is
// null while min and max are set.
void CompressUVArray(CompressedUVs& out, uint32_t count, const float* uvs);
inline void CompressUVArray(CompressedUVs& out, uint32_t count, const KtPoint2* uvs) {
  CompressUVArray(out, count, reinterpret_cast<const float*>(uvs));
}

// A unit normal in 32 bits: the first octahedral coordinate as a signed 16-bit value in the
// high half, the second in the low half, each standing for its value / 32767. Packing rounds
// half away from zero; components within 2^-16 of zero count as +0; the zero vector packs to 0.
struct PackedNormal {
  uint32_t code = 0;

  PackedNormal() = default;
  explicit PackedNormal(const KtVector& n);
  static PackedNormal FromCode(uint32_t code) {
    PackedNormal p;
    p.code = code;
    return p;
  }
  // The decoded, normalised vector.
  KtVector get() const;
};

// count packed normals in a block from KiMalloc_func (the caller frees it with KiFree_func);
// null for count 0 or when the block cannot be had.
uint32_t* CompressNormalArray(uint32_t count, const KtVector* normals);

}  // namespace kivrel
