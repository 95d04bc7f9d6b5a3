// User data as float channels. Refinement (subdivision, the tessellation of NURBS surfaces)
// carries every element of a user-data array as a fixed number of floats, interpolates those
// like positions and turns them back into values of the array's own type.
#pragma once

#include <cstdint>

#include "ki/array.h"

namespace kivrel {

// Floats an element of the array needs: 1 for BYTE to FLOAT, 2 for POINT2, 3 for RGB, VECTOR
// and POINT, 4 for RGBA, 16 for MATRIX, and for an ARRAY the longest sub-array when every
// sub-array holds BYTE to FLOAT values. 0 for everything else, with a warning for strings,
// pointers, nodes, arrays of other arrays and an unknown type. A null array gives 0.
uint32_t UserDataFloatCount(const KtArray* array);

// Writes the first key of the array as `stride` floats an element: element i at
// out[i * stride], its numbers converted to float and zeros after them. An element never
// writes more than `stride` floats, and a sub-array of an ARRAY element gives at most
// `stride` of its elements, one float each. The caller sizes `out` for stride x elements;
// a stride of 0 or less writes nothing.
void UserDataToFloats(const KtArray* array, int stride, float* out);

// The reverse for arrays of BYTE to MATRIX elements: element i of the first key from
// in[i * stride], integers truncated toward zero (UINT through 64 bits, BYTE to its low 8
// bits), BOOL true for any float but 0. Components beyond `stride` become 0. False, writing
// nothing, for the other element types.
bool FloatsToUserData(KtArray* array, uint32_t stride, const float* in);

}  // namespace kivrel
