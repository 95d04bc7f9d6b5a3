// The library's own operations on arrays (ki/array.h holds the exported ones): allocation
// from the heap or a pool, reshaping, deep copies, the retyping of parameter assignment, the
// hand-over of data, the finiteness check and the reduction of pointer lists.
//
// Where the data lives is marked in the record's spare bytes: inline (in the record's own
// block, directly after the record), pool (record and data belong to a MemPool), or apart (a
// heap block of its own). The mark also keeps how many data bytes the record's block has room
// for, so a resize can reuse that room without asking the allocator.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ki/array.h"
#include "scene/param_types.h"

namespace kivrel {

struct MemPool;

namespace array_storage {
constexpr uint16_t kInline = 0x8000;    // data lies right after the record
constexpr uint16_t kPool = 0x4000;      // record and data belong to a pool
constexpr uint16_t kRoomMask = 0x3fff;  // data bytes the record's own block can hold
}  // namespace array_storage

inline uint64_t ArrayElementCount(const KtArray* array) { return uint64_t(array->nelements) * array->nkeys; }
inline size_t ArrayDataBytes(const KtArray* array) {
  return size_t(ArrayElementCount(array)) * ParamTypeSize(array->type);
}
inline bool ArrayDataIsInline(const KtArray* array) {
  return (array->storage & array_storage::kInline) != 0 && array->data == static_cast<const void*>(array + 1);
}

// A new array with its data not initialised, from the pool when one is given. A key count of
// 0 (in its low 8 bits) counts as 1. Null, after an error, when nelements * nkeys reaches 2^32
// or memory runs out; nothing stays allocated then. Pool arrays are never destroyed one by one.
KtArray* ArrayAllocate(uint32_t nelements, unsigned nkeys, uint8_t type, MemPool* pool);

// Fills every element from the argument list, converting each as KiArray describes.
void ArrayFillFromArgs(KtArray* array, va_list* args);

// Gives a heap array a new shape. The data stays when the byte size stays; otherwise the old
// contents are dropped and the data moves into the record's spare room or a new block (after
// a failed allocation the array has its new shape and no data). Null does nothing.
void ArrayReset(KtArray* array, uint32_t nelements, uint8_t nkeys, uint8_t type);

// A deep copy from the heap or a pool; null, after an error, when memory runs out.
KtArray* CopyArray(const KtArray* source, MemPool* pool);

// Retypes the array held by ref for a parameter declared with another element type: UINT and
// BYTE are converted element by element, INT becomes UINT, FLOAT becomes VECTOR, POINT (a
// third of the count) or POINT2 (half), POINTER becomes NODE; any other pair destroys the
// array and leaves null in ref.
void ArrayConvertType(KtArray*& ref, uint8_t type);

// The array's data as a heap block the caller frees with KiFree_func: a copy, or with take
// the block itself, which leaves the array empty with type KI_TYPE_NONE (inline data is
// always copied). Null when there are no data bytes or the copy fails.
void* ArrayTakeData(KtArray* array, bool take);

// False when a float component of a FLOAT, RGB, RGBA, VECTOR, POINT, POINT2 or MATRIX array is
// not a number, infinite or above 1e30 in magnitude. Null and empty arrays are sane.
bool ArrayCheckSanity(const KtArray* array);

// In a pointer array: drops nulls and repeats and sorts by address, over the first
// nelements entries. An array left empty releases its separate data block.
void ArraySimplify(KtArray* array);

// Copies element index into out as the given type; the user-data queries use it. False,
// after an error, for a null array, another type or an index out of range. For MATRIX, out
// holds the address of the destination matrix.
bool ArrayReadElement(const KtArray* array, uint32_t index, uint8_t type, void* out);

}  // namespace kivrel
