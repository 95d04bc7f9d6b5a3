// Index arrays in the narrowest of 27 storage forms that holds their largest value. Meshes,
// their subdivision and points keep index lists this way, and scene files carry the packed
// bytes as they are: the packing codes and the byte layouts below are the file format.
//
// Layouts, by packing code:
//   1, 2, 4      8, 16, 32 bits: one little-endian unit per value
//   3            24 bits, most significant byte first (what the scene writer produces)
//   23           24 bits, least significant byte first, one byte of padding at the end
//   5, 6         10 and 21 bits: three values per little-endian 32- and 64-bit word
//   7 to 27      other widths: a little-endian bit stream, value i at bits i*w to i*w+w-1
// The bit-stream sizes are padded so that every value is read with one load of 16 bits
// (widths 3 to 6), 32 bits (9 to 14) or 64 bits (17 to 28); widths 1, 2, 4 never cross a byte.
#pragma once

#include <cstdint>

namespace kivrel {

class PackedIdxArray {
 public:
  virtual ~PackedIdxArray();
  // The caller keeps index below count and value within the width: set does not mask it.
  virtual uint32_t get(uint32_t index) const = 0;
  virtual void set(uint32_t index, uint32_t value) = 0;

  uint8_t* data = nullptr;  // the packed bytes (heap), null without values
  uint32_t count = 0;
  uint8_t packing = 0;    // packing code, 1 to 27
  bool borrowed = false;  // data belongs to the array this one views; never released here
};

// The packed bytes for count values; 4 * count for a code outside 1 to 27.
uint64_t PackedIdxArrayDataSize(uint32_t count, int code);

// A new array of the class of a code (1 to 27) with its fields unset, or null for any other
// code. The scene reader and views of another array set data, count and packing themselves.
PackedIdxArray* NewPackedIdxArray(int code);

// A new array for count values from 0 to max, its data allocated and zeroed. Restricted
// choices (the scene writer's) are 8, 10, 16, 21, 24 (code 3) and 32 bits. After a failed
// allocation the array has no data and must not be read or written.
PackedIdxArray* CreatePackedIdxArray(uint32_t count, uint32_t max, bool restricted);

// The packing code that CreatePackedIdxArray chooses.
int ChoosePackedIdxCode(uint32_t max, bool restricted);

}  // namespace kivrel
