// Reading and writing single elements: the typed accessors of hosts and plug-ins, and the
// checked reader of the user-data queries. Every accessor of the exported family is one
// instance of the templates below; the string and matrix pairs have messages of their own.
#include <atomic>
#include <cstring>

#include "core/memory.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "scene/array.h"

namespace kivrel {
namespace {

constexpr uint32_t Bit(int type) { return uint32_t(1) << type; }

// What one accessor pair serves: its value type, how it is stored, and the element types.
template <typename Value, typename Stored = Value>
struct Accessor {
  using value_type = Value;
  using stored_type = Stored;
  uint32_t accepted;
  const char* getter;
  const char* setter;
};

bool Accepts(uint32_t accepted, uint8_t type) { return type < kParamTypeCount && (accepted & Bit(type)); }

// The address of element index in elements of size bytes, or null when it lies outside the
// data (an array without data, or a narrower element type than the one asked for).
void* ElementOrNull(const KtArray* array, uint64_t index, size_t size) {
  if (array->data == nullptr || (index + 1) * size > ArrayDataBytes(array)) return nullptr;
  return static_cast<char*>(array->data) + index * size;
}

template <typename Stored>
Stored LoadOrZero(const void* element) {
  Stored value{};
  if (element) std::memcpy(&value, element, sizeof(Stored));
  return value;
}

// The reads that report: kept out of line so that the good path saves no registers.
template <typename A>
[[gnu::noinline, gnu::cold]] typename A::value_type GetReporting(const A& a, const KtArray* array,
                                                                 uint32_t index, const char* file, int line) {
  using Stored = typename A::stored_type;
  if (array == nullptr) {
    KiMsgError("%s: accessing NULL array in %s at line %d", a.getter, file, line);
    return typename A::value_type{};
  }
  if (!Accepts(a.accepted, array->type))
    KiMsgError("%s: array-type does not match request-type in %s at line %d", a.getter, file, line);
  const uint64_t count = ArrayElementCount(array);
  if (index >= count) {
    KiMsgError("%s: out-of-range error (%u out of %u) in %s at line %d", a.getter, index, unsigned(count),
               file, line);
    index = 0;
  }
  return typename A::value_type(LoadOrZero<Stored>(ElementOrNull(array, index, sizeof(Stored))));
}

template <typename A>
typename A::value_type Get(const A& a, const KtArray* array, uint32_t index, const char* file, int line) {
  using Stored = typename A::stored_type;
  // An accepted element type has exactly the size of Stored, so the counts bound the read.
  if (array && Accepts(a.accepted, array->type) && index < ArrayElementCount(array) && array->data)
    return typename A::value_type(LoadOrZero<Stored>(static_cast<const Stored*>(array->data) + index));
  return GetReporting(a, array, index, file, line);
}

// The checks every setter makes before it writes; the element to write, or null.
void* SetterElement(const char* name, KtArray* array, uint32_t index, uint32_t accepted, size_t size,
                    const char* file, int line) {
  if (array == nullptr) {
    KiMsgError("%s: accessing NULL array in %s at line %d", name, file, line);
    return nullptr;
  }
  if (!Accepts(accepted, array->type)) {
    KiMsgError("%s: array-type does not match request-type in %s at line %d", name, file, line);
    return nullptr;
  }
  const uint64_t count = ArrayElementCount(array);
  // An array left without data by a failed resize promises elements it does not hold.
  void* element = index < count ? ElementOrNull(array, index, size) : nullptr;
  if (element == nullptr)
    KiMsgError("%s: out-of-range error (%u out of %u) in %s at line %d", name, index, unsigned(count), file,
               line);
  return element;
}

template <typename A>
bool Set(const A& a, KtArray* array, uint32_t index, typename A::value_type value, const char* file,
         int line) {
  using Stored = typename A::stored_type;
  void* element = SetterElement(a.setter, array, index, a.accepted, sizeof(Stored), file, line);
  if (element == nullptr) return false;
  const Stored stored = Stored(value);
  std::memcpy(element, &stored, sizeof(Stored));
  return true;
}

constexpr uint32_t kIntegers = Bit(KI_TYPE_INT) | Bit(KI_TYPE_UINT);
constexpr uint32_t kThreeFloats = Bit(KI_TYPE_VECTOR) | Bit(KI_TYPE_POINT);
constexpr uint32_t kPointers = Bit(KI_TYPE_POINTER) | Bit(KI_TYPE_NODE);

std::atomic<bool> g_mismatch_reported{false};

}  // namespace
}  // namespace kivrel

using namespace kivrel;

// The exported family: name, value type, stored type, accepted element types.
#define KI_ARRAY_ACCESSORS(X)                      \
  X(Bool, bool, uint8_t, Bit(KI_TYPE_BOOLEAN))     \
  X(Byte, uint8_t, uint8_t, Bit(KI_TYPE_BYTE))     \
  X(Int, int32_t, int32_t, kIntegers)              \
  X(UInt, uint32_t, uint32_t, kIntegers)           \
  X(Flt, float, float, Bit(KI_TYPE_FLOAT))         \
  X(RGB, KtRGB, KtRGB, Bit(KI_TYPE_RGB))           \
  X(RGBA, KtRGBA, KtRGBA, Bit(KI_TYPE_RGBA))       \
  X(Pnt, KtPoint, KtPoint, kThreeFloats)           \
  X(Vec, KtVector, KtVector, kThreeFloats)         \
  X(Pnt2, KtPoint2, KtPoint2, Bit(KI_TYPE_POINT2)) \
  X(Ptr, void*, void*, kPointers)                  \
  X(Array, KtArray*, KtArray*, Bit(KI_TYPE_ARRAY))

#define KI_DEFINE_ACCESSOR(Name, Value, Stored, accepted)                                                 \
  namespace {                                                                                             \
  constexpr Accessor<Value, Stored> k##Name##Access{accepted, "KiArrayGet" #Name "Func",                  \
                                                    "KiArraySet" #Name "Func"};                           \
  }                                                                                                       \
  KI_API Value KiArrayGet##Name##Func(const KtArray* array, uint32_t index, const char* file, int line) { \
    return Get(k##Name##Access, array, index, file, line);                                                \
  }                                                                                                       \
  KI_API bool KiArraySet##Name##Func(KtArray* array, uint32_t index, Value value, const char* file,       \
                                     int line) {                                                          \
    return Set(k##Name##Access, array, index, value, file, line);                                         \
  }

KI_ARRAY_ACCESSORS(KI_DEFINE_ACCESSOR)

#undef KI_DEFINE_ACCESSOR
#undef KI_ARRAY_ACCESSORS

namespace {
constexpr Accessor<const char*> kStrAccess{Bit(KI_TYPE_STRING), "KiArrayGetStrFunc", "KiArraySetStr"};
}  // namespace

KI_API const char* KiArrayGetStrFunc(const KtArray* array, uint32_t index, const char* file, int line) {
  return Get(kStrAccess, array, index, file, line);
}

KI_API bool KiArraySetStrFunc(KtArray* array, uint32_t index, const char* value, const char* file, int line) {
  void* element =
      SetterElement(kStrAccess.setter, array, index, kStrAccess.accepted, sizeof(const char*), file, line);
  if (element == nullptr) return false;
  const char* handle = nullptr;
  if (value &&
      !NoThrow("KiArraySetStr()", [&] { handle = InternString(value, std::strlen(value)).handle(); }))
    return false;
  std::memcpy(element, &handle, sizeof handle);
  return true;
}

// The matrix pair checks no element type, only that the 64 bytes lie inside the data.
KI_API void KiArrayGetMtxFunc(const KtArray* array, uint32_t index, KtMatrix result, const char* file,
                              int line) {
  if (array == nullptr) {
    KiMsgError("KiArrayGetMtx: accessing NULL array in %s at line %d", file, line);
    return;
  }
  if (index >= ArrayElementCount(array)) {
    KiMsgError("KiArrayGetMtx: out-of-range error in %s at line %d", file, line);
    index = 0;
  }
  const void* element = ElementOrNull(array, index, sizeof(KtMatrix));
  if (result == nullptr || result == element) return;
  if (element)
    std::memcpy(result, element, sizeof(KtMatrix));
  else
    std::memset(result, 0, sizeof(KtMatrix));
}

KI_API bool KiArraySetMtxFunc(KtArray* array, uint32_t index, const KtMatrix value, const char* file,
                              int line) {
  if (array == nullptr) {
    KiMsgError("KiArraySetMtx: accessing NULL array in %s at line %d", file, line);
    return false;
  }
  const uint64_t count = ArrayElementCount(array);
  if (index >= count) {
    KiMsgError("KiArraySetMtx: out-of-range error (%u out of %u) in %s at line %d", index, unsigned(count),
               file, line);
    return false;
  }
  void* element = ElementOrNull(array, index, sizeof(KtMatrix));
  if (element == nullptr) {
    KiMsgError("KiArraySetMtx: array-type does not match request-type in %s at line %d", file, line);
    return false;
  }
  if (value != nullptr && value != element) std::memcpy(element, value, sizeof(KtMatrix));
  return true;
}

namespace kivrel {

bool ArrayReadElement(const KtArray* array, uint32_t index, uint8_t type, void* out) {
  if (array == nullptr) {
    KiMsgError("accessing NULL array");
    return false;
  }
  if (type != array->type) {
    if (!g_mismatch_reported.exchange(true, std::memory_order_relaxed))
      KiMsgWarning("value mismatch problem:  attempting to get a '%s' value from a '%s' array",
                   KiParamGetTypeName(type), KiParamGetTypeName(array->type));
    return false;
  }
  const uint64_t count = ArrayElementCount(array);
  const uint32_t size = ParamTypeSize(type);
  if (index >= count || array->data == nullptr || (uint64_t(index) + 1) * size > ArrayDataBytes(array)) {
    KiMsgError("out-of-range error (index %u of %u)", index, unsigned(count));
    return false;
  }
  const char* element = static_cast<const char*>(array->data) + uint64_t(index) * size;
  if (type == KI_TYPE_MATRIX) {
    void* target = *static_cast<void**>(out);
    if (target && target != element) std::memcpy(target, element, sizeof(KtMatrix));
  } else if (size != 0) {
    std::memcpy(out, element, size);
  }
  return true;
}

}  // namespace kivrel
