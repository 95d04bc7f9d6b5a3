// The life of an array: allocation, filling, reshaping, copying, retyping and release.
#include "scene/array.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/mem_pool.h"
#include "core/memory.h"
#include "core/strings.h"
#include "ki/memory.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

using namespace array_storage;

constexpr uint64_t kMaxElements = uint64_t(1) << 32;

// Heap blocks go through the library's allocator, which logs a failure with its size.
void* HeapAlloc(size_t bytes) { return KiMalloc_func(bytes, "?", 0, "?"); }

void* BlockAlloc(size_t bytes, MemPool* pool) { return pool ? MemPoolAlloc(bytes, pool) : HeapAlloc(bytes); }

const char* TypeNameText(int type) {
  const char* name = KiParamGetTypeName(type);
  return name ? name : "(null)";
}

bool ShapeFits(uint32_t nelements, uint64_t nkeys, uint8_t type, const char* message) {
  // The product is taken in 64 bits because 2^31 elements with 2 keys would wrap to 0 in 32 bits
  // and pass. The limit itself is refused: that same shape gives exactly 2^32 and fails.
  if (uint64_t(nelements) * nkeys < kMaxElements) return true;
  // The message must take %s, %u and %d in this order: type name, elements, keys.
  KiMsgError(message, TypeNameText(type), nelements, int(nkeys));
  return false;
}

// A null text stays a null handle, so a string array can hold entries without text.
const char* InternText(const char* text) {
  return text ? InternString(text, std::strlen(text)).handle() : nullptr;
}

// Copies count texts into handles; the array never keeps a caller's characters.
void InternTexts(const char** to, const char* const* from, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) to[i] = InternText(from[i]);
}

// The index runs through all keys, one key's elements after another's: element e of key k is at k
// * nelements + e.
char* ElementAt(KtArray* array, uint64_t i) {
  return static_cast<char*>(array->data) + i * ParamTypeSize(array->type);
}

template <typename T>
void Store(char* element, const T& value) {
  std::memcpy(element, &value, sizeof(T));
}

// One value of the argument list, converted by the array's element type.
void FillOne(char* element, uint8_t type, va_list* args) {
  // C promotes variadic arguments, so bytes and booleans are read as int and floats as double.
  // Reading them in their stored type would be undefined. The list comes by pointer so that each
  // call goes on where the last one stopped.
  switch (type) {
    case KI_TYPE_BYTE:
      Store(element, uint8_t(va_arg(*args, int)));
      break;
    case KI_TYPE_INT:
    case KI_TYPE_UINT:
      Store(element, int32_t(va_arg(*args, int)));
      break;
    case KI_TYPE_BOOLEAN:
      // The comparison comes before the narrowing: 256 cut to a byte would read as false.
      Store(element, uint8_t(va_arg(*args, int) != 0));
      break;
    case KI_TYPE_FLOAT:
      Store(element, float(va_arg(*args, double)));
      break;
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      Store(element, va_arg(*args, KtVector));
      break;
    case KI_TYPE_RGBA:
      Store(element, va_arg(*args, KtRGBA));
      break;
    case KI_TYPE_POINT2:
      Store(element, va_arg(*args, KtPoint2));
      break;
    case KI_TYPE_STRING:
      Store(element, InternText(va_arg(*args, const char*)));
      break;
    case KI_TYPE_POINTER:
    case KI_TYPE_NODE:
    case KI_TYPE_ARRAY:
      Store(element, va_arg(*args, void*));
      break;
    case KI_TYPE_MATRIX: {
      const void* matrix = va_arg(*args, const void*);
      // Matrices arrive as a pointer and their floats are copied, so the caller's matrix need not
      // outlive the call. A null pointer gives a matrix of zeros.
      if (matrix)
        std::memcpy(element, matrix, sizeof(KtMatrix));
      else
        std::memset(element, 0, sizeof(KtMatrix));
      break;
    }
    default:
      // Nothing is taken from the list for a type it has no form for; the element reads 0.
      KiMsgError("KiArrayModify: unknown data type");
      std::memset(element, 0, ParamTypeSize(type));
      break;
  }
}

// Frees only a heap block of its own, as inline data is part of the record's block and pool data
// belongs to the pool. The inline mark is left as it is; ArrayDataIsInline also compares the
// address, so a stale mark with null data does not count.
void ReleaseData(KtArray* array) {
  if (array->data && !ArrayDataIsInline(array) && !(array->storage & kPool)) KiFree_func(array->data);
  array->data = nullptr;
}

// An array of arrays owns its elements: destroying it destroys them, and through KiArrayDestroy
// whatever they nest. Null entries are skipped there.
void DestroySubArrays(KtArray* array) {
  if (array->type != KI_TYPE_ARRAY || array->data == nullptr) return;
  KtArray** subs = static_cast<KtArray**>(array->data);
  for (uint64_t i = 0, n = ArrayElementCount(array); i < n; ++i) KiArrayDestroy(subs[i]);
}

// Copies the elements of an array whose copy has just been allocated.
bool CopyElements(KtArray* copy, const KtArray* source, MemPool* pool) {
  const uint64_t count = ArrayElementCount(source);
  if (source->type == KI_TYPE_STRING) {
    InternTexts(static_cast<const char**>(copy->data), static_cast<const char* const*>(source->data), count);
  } else if (source->type == KI_TYPE_ARRAY) {
    KtArray** to = static_cast<KtArray**>(copy->data);
    KtArray* const* from = static_cast<KtArray* const*>(source->data);
    // The pointers are cleared first because a nested copy can fail halfway. CopyArray then
    // destroys the partial copy, and DestroySubArrays must find null, not uninitialised pointers,
    // in the places not reached.
    std::fill(to, to + count, nullptr);
    for (uint64_t i = 0; i < count; ++i)
      if (from[i] && !(to[i] = CopyArray(from[i], pool))) return false;
  } else {
    std::memcpy(copy->data, source->data, ArrayDataBytes(source));
  }
  return true;
}

// A new array of another element type, each element converted from the old one.
template <typename To, typename From>
KtArray* ConvertElements(const KtArray* from, uint8_t type) {
  KtArray* to = ArrayAllocate(from->nelements, from->nkeys, type, nullptr);
  if (to == nullptr || to->data == nullptr || from->data == nullptr) {
    // A source without data still gives a target of the same shape, with its elements set to zero.
    if (to && to->data) std::memset(to->data, 0, ArrayDataBytes(to));
    return to;
  }
  const From* source = static_cast<const From*>(from->data);
  To* target = static_cast<To*>(to->data);
  // Narrowing keeps the low 8 bits: a UINT of 300 becomes the BYTE 44.
  for (uint64_t i = 0, n = ArrayElementCount(from); i < n; ++i) target[i] = To(source[i]);
  return to;
}

// The replacement is built before this call, since it is converted from the array destroyed here.
// If that conversion failed, with is null and ref ends up null.
void Replace(KtArray*& ref, KtArray* with) {
  KiArrayDestroy(ref);
  ref = with;
}

}  // namespace

KtArray* ArrayAllocate(uint32_t nelements, unsigned nkeys, uint8_t type, MemPool* pool) {
  if (!ShapeFits(nelements, nkeys, type,
                 "KiArrayAllocate: unable to allocate array of %s, too many elements (%u) or keys (%d) "
                 "(nelements * nkeys > 2^32)"))
    return nullptr;
  // Only the low 8 bits of the key count are stored, so 256 counts as 1 just as 0 does.
  const uint8_t keys = uint8_t(nkeys) ? uint8_t(nkeys) : 1;
  const size_t data_bytes = size_t(nelements) * keys * ParamTypeSize(type);
  const bool single = nelements == 1;
  // An array of one element, whatever its key count, gets its data in the same block as the
  // record. One float with 3 keys adds 12 bytes, and that number is also kept in storage as the
  // room. The largest matrix case, 255 keys of 64 bytes, is 16320 and stays below the flag bits,
  // which start at 16384.
  auto* array = static_cast<KtArray*>(BlockAlloc(sizeof(KtArray) + (single ? data_bytes : 0), pool));
  if (array == nullptr) {
    KiMsgError("KiArrayAllocate: unable to allocate array with %u elements, and %d keys", nelements, keys);
    return nullptr;
  }
  *array = KtArray{nullptr, nelements, keys, type, uint16_t((pool ? kPool : 0) | (single ? data_bytes : 0))};
  // No elements, or a type of size 0, still gives a valid record, with null data. Callers must
  // therefore test data before they write.
  if (data_bytes == 0) return array;
  if (single) {
    array->data = array + 1;
    array->storage |= kInline;
    return array;
  }
  array->data = BlockAlloc(data_bytes, pool);
  if (array->data == nullptr) {
    KiMsgError("KiArrayAllocate: unable to allocate data with %u elements, and %d keys", nelements, keys);
    // From a pool, the record cannot be given back alone; it stays until the pool goes.
    if (!pool) KiFree_func(array);
    return nullptr;
  }
  return array;
}

void ArrayFillFromArgs(KtArray* array, va_list* args) {
  for (uint64_t i = 0, n = ArrayElementCount(array); i < n; ++i)
    FillOne(ElementAt(array, i), array->type, args);
}

void ArrayReset(KtArray* array, uint32_t nelements, uint8_t nkeys, uint8_t type) {
  if (array == nullptr) return;
  nkeys = nkeys ? nkeys : 1;
  const size_t new_bytes = size_t(nelements) * nkeys * ParamTypeSize(type);
  // Both sizes must be compared before the fields below are overwritten, because ArrayDataBytes
  // reads the old shape. Six floats turned into two vectors are 24 bytes either way, so block and
  // contents stay. Equal sizes with null data do not count as kept, unless the size is 0.
  const bool keep = new_bytes == ArrayDataBytes(array) && (new_bytes == 0 || array->data != nullptr);
  if (!keep) ReleaseData(array);
  array->nelements = nelements;
  array->nkeys = nkeys;
  array->type = type;
  if (keep) return;
  // The room is fixed when the record is allocated and outlives moves to a separate block, so an
  // array that grew can come back inline. A size of 0 also lands here and leaves data non-null
  // with nothing to write.
  if (new_bytes <= (array->storage & kRoomMask)) {
    array->data = array + 1;
    array->storage |= kInline;
  } else {
    array->storage &= ~kInline;
    array->data = HeapAlloc(new_bytes);
    if (array->data) return;
    // An empty array, rather than counts that promise data which is not there.
    KiMsgError("ArrayReset: unable to allocate data");
    array->nelements = 0;
  }
}

KtArray* CopyArray(const KtArray* source, MemPool* pool) {
  KtArray* copy = ArrayAllocate(source->nelements, source->nkeys, source->type, pool);
  if (copy == nullptr) {
    KiMsgError("KiArrayCopy: unable to allocate array");
    return nullptr;
  }
  if (copy->data == nullptr) return copy;
  if (source->data == nullptr) {
    // The new block is uninitialised, so a source that has a shape but no data is copied as zeros.
    std::memset(copy->data, 0, ArrayDataBytes(copy));
    return copy;
  }
  if (!CopyElements(copy, source, pool)) {
    KiMsgError("KiArrayCopy: unable to allocate array");
    if (!pool) KiArrayDestroy(copy);
    return nullptr;
  }
  return copy;
}

void ArrayConvertType(KtArray*& ref, uint8_t type) {
  KtArray* array = ref;
  if (array == nullptr || array->type == type) return;
  const uint8_t from = array->type;
  if (from == KI_TYPE_UINT && type == KI_TYPE_BYTE) {
    Replace(ref, ConvertElements<uint8_t, uint32_t>(array, type));
  } else if (from == KI_TYPE_BYTE && type == KI_TYPE_UINT) {
    Replace(ref, ConvertElements<uint32_t, uint8_t>(array, type));
  } else if ((from == KI_TYPE_INT && type == KI_TYPE_UINT) ||
             (from == KI_TYPE_POINTER && type == KI_TYPE_NODE)) {
    // Both types have elements of the same size, so a new label is enough and the data is not
    // touched.
    array->type = type;
  } else if (from == KI_TYPE_FLOAT && (type == KI_TYPE_VECTOR || type == KI_TYPE_POINT)) {
    array->type = type;
    // The count is per key, and the floats stay where they are. With 6 floats per key and 2 keys
    // it becomes 2 vectors per key, and the second key still starts at byte 24.
    array->nelements /= 3;
  } else if (from == KI_TYPE_FLOAT && type == KI_TYPE_POINT2) {
    array->type = type;
    array->nelements /= 2;
  } else {
    Replace(ref, nullptr);
  }
}

void* ArrayTakeData(KtArray* array, bool take) {
  const size_t bytes = ArrayDataBytes(array);
  if (bytes == 0 || array->data == nullptr) return nullptr;
  // Only a separate heap block can change owner. The record keeps its room figure, so a later
  // ArrayReset can still place data inline.
  if (take && !ArrayDataIsInline(array) && !(array->storage & kPool)) {
    void* data = array->data;
    *array = KtArray{nullptr, 0, 1, KI_TYPE_NONE, uint16_t(array->storage & kRoomMask)};
    return data;
  }
  void* copy = HeapAlloc(bytes);
  if (copy) std::memcpy(copy, array->data, bytes);
  return copy;
}

bool ArrayCheckSanity(const KtArray* array) {
  if (array == nullptr || array->data == nullptr) return true;
  const uint64_t floats = ArrayElementCount(array) * ParamTypeFloats(array->type);
  const float* values = static_cast<const float*>(array->data);
  // The comparison is negated so that NaN, which compares false with everything, fails the check
  // too.
  for (uint64_t i = 0; i < floats; ++i)
    if (!(std::fabs(values[i]) <= 1e30f)) return false;
  return true;
}

void ArraySimplify(KtArray* array) {
  if (array == nullptr || array->data == nullptr) return;
  void** begin = static_cast<void**>(array->data);
  // Nulls go first, then sorting brings equal pointers together, which std::unique needs to find
  // them. {B, null, A, B} becomes {B, A, B}, then {A, B, B} and finally {A, B}, with nelements 2.
  // The block keeps its size.
  void** end = std::remove(begin, begin + array->nelements, nullptr);
  std::sort(begin, end, [](void* a, void* b) { return uintptr_t(a) < uintptr_t(b); });
  end = std::unique(begin, end);
  array->nelements = uint32_t(end - begin);
  if (array->nelements == 0 && !ArrayDataIsInline(array)) ReleaseData(array);
}

}  // namespace kivrel

using namespace kivrel;

KI_API KtArray* KiArrayAllocate(uint32_t nelements, uint8_t nkeys, uint8_t type) {
  KtArray* array = ArrayAllocate(nelements, nkeys, type, nullptr);
  // ArrayAllocate leaves the data uninitialised; callers from outside get zeros.
  if (array && array->data) std::memset(array->data, 0, ArrayDataBytes(array));
  return array;
}

KI_API KtArray* KiArray(uint32_t nelements, uint8_t nkeys, int type, ...) {
  KtArray* array = ArrayAllocate(nelements, nkeys, uint8_t(type & 0xff), nullptr);
  if (array == nullptr) {
    KiMsgError("KiArray: unable to allocate array");
    return nullptr;
  }
  if (array->data) {
    va_list args;
    va_start(args, type);
    // The filling runs inside NoThrow so that va_end is reached and a failure comes back as false.
    // The half-filled array is then destroyed.
    const bool filled = NoThrow("KiArray()", [&] { ArrayFillFromArgs(array, &args); });
    va_end(args);
    if (!filled) {
      KiArrayDestroy(array);
      return nullptr;
    }
  }
  return array;
}

// The buffer must hold nelements * nkeys elements, key after key. For strings it is a list of text
// pointers, which are interned; other types are copied byte for byte, so the pointers in an array
// of arrays are taken over as they are.
KI_API KtArray* KiArrayConvert(uint32_t nelements, uint8_t nkeys, uint8_t type, const void* buffer) {
  KtArray* array = ArrayAllocate(nelements, nkeys, type, nullptr);
  if (array == nullptr) {
    KiMsgError("KiArrayConvert: unable to allocate array");
    return nullptr;
  }
  if (array->data == nullptr) return array;
  if (buffer == nullptr)
    std::memset(array->data, 0, ArrayDataBytes(array));
  else if (type == KI_TYPE_STRING) {
    if (!NoThrow("KiArrayConvert()", [&] {
          InternTexts(static_cast<const char**>(array->data), static_cast<const char* const*>(buffer),
                      ArrayElementCount(array));
        })) {
      KiArrayDestroy(array);
      return nullptr;
    }
  } else
    std::memcpy(array->data, buffer, ArrayDataBytes(array));
  return array;
}

KI_API KtArray* KiArrayModify(KtArray* array, uint32_t nelements, uint8_t nkeys, int type, ...) {
  if (array == nullptr) return nullptr;
  const uint8_t element_type = uint8_t(type & 0xff);
  // The shape is checked before ArrayReset, so a refused call leaves the array as it was.
  if (!ShapeFits(nelements, nkeys ? nkeys : 1, element_type,
                 "KiArrayModify: unable to modify array of %s, too many elements (%u) or keys (%d) "
                 "(nelements * nkeys > 2^32)"))
    return nullptr;
  ArrayReset(array, nelements, nkeys, element_type);
  // The byte count is tested as well because a reset to size 0 can leave data pointing just past
  // the record.
  if (array->data && ArrayDataBytes(array) != 0) {
    va_list args;
    va_start(args, type);
    const bool filled = NoThrow("KiArrayModify()", [&] { ArrayFillFromArgs(array, &args); });
    va_end(args);
    // Null here does not mean the array is gone: unlike KiArray, this leaves it alive and still
    // the caller's to destroy.
    if (!filled) return nullptr;
  }
  return array;
}

KI_API KtArray* KiArrayCopy(const KtArray* array) { return array ? CopyArray(array, nullptr) : nullptr; }

KI_API void KiArrayDestroy(KtArray* array) {
  // Pool arrays go with their pool.
  if (array == nullptr || (array->storage & array_storage::kPool)) return;
  // The order matters: the sub-arrays are reached through the data, and the data through the
  // record, so the record is freed last.
  DestroySubArrays(array);
  if (array->data && !ArrayDataIsInline(array)) KiFree_func(array->data);
  KiFree_func(array);
}

KI_API bool KiArraySetKey(KtArray* array, uint8_t key, const void* values) {
  if (array == nullptr) {
    KiMsgError("KiArraySetKey: target array is null");
    return false;
  }
  if (key >= array->nkeys) {
    KiMsgError("KiArraySetKey: trying to write to a non-existing key");
    return false;
  }
  if (values == nullptr || array->data == nullptr) {
    KiMsgError("KiArraySetKey: no values to write");
    return false;
  }
  // Keys lie one after another, so with 10 elements key 2 starts at element 20. values must supply
  // nelements elements, enough for one key.
  char* first = ElementAt(array, uint64_t(key) * array->nelements);
  // Texts are interned, as in every string array of the library: the array must not point
  // into the caller's buffers, which may be gone before the array is read.
  if (array->type == KI_TYPE_STRING)
    return NoThrow("KiArraySetKey()", [&] {
      InternTexts(reinterpret_cast<const char**>(first), static_cast<const char* const*>(values),
                  array->nelements);
    });
  std::memcpy(first, values, size_t(array->nelements) * ParamTypeSize(array->type));
  return true;
}
