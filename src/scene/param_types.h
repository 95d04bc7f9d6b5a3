// The one table of parameter types: names, sizes in each storage form, float counts and
// component letters. Declarations, values, links, arrays, user data and the scene file all
// read their type facts here.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ki/params.h"
#include "ki/types.h"

typedef struct KtNode KtNode;
typedef struct KtArray KtArray;

namespace kivrel {

struct ParamTypeInfo {
  const char* name;        // what KiParamGetTypeName reports
  uint8_t array_size;      // one element in an array (KiParamGetTypeSize)
  uint8_t slot_size;       // bytes used in a 16-byte slot (a MATRIX slot holds a pointer)
  uint8_t struct_size;     // bytes in a type's value structure (an ENUM is one byte there)
  uint8_t floats;          // float components, 0 for the types that hold no floats
  const char* components;  // the component letters a link may select, "" for none
};

inline constexpr int kParamTypeCount = 16;

// Indexed by type code.
inline constexpr ParamTypeInfo kParamTypes[kParamTypeCount] = {
    {"BYTE", 1, 1, 1, 0, ""},        {"INT", 4, 4, 4, 0, ""},          {"UINT", 4, 4, 4, 0, ""},
    {"BOOL", 1, 1, 1, 0, ""},        {"FLOAT", 4, 4, 4, 1, ""},        {"RGB", 12, 12, 12, 3, "rgb"},
    {"RGBA", 16, 16, 16, 4, "rgba"}, {"VECTOR", 12, 12, 12, 3, "xyz"}, {"POINT", 12, 12, 12, 3, "xyz"},
    {"POINT2", 8, 8, 8, 2, "xy"},    {"STRING", 8, 8, 8, 0, ""},       {"POINTER", 8, 8, 8, 0, ""},
    {"NODE", 8, 8, 8, 0, ""},        {"ARRAY", 8, 8, 8, 0, ""},        {"MATRIX", 64, 8, 64, 16, ""},
    {"ENUM", 4, 4, 1, 0, ""},
};

constexpr bool IsParamType(int type) { return type >= 0 && type < kParamTypeCount; }

// Element size in an array; 0 for codes that name no type, so such arrays have no data.
constexpr uint32_t ParamTypeSize(int type) { return IsParamType(type) ? kParamTypes[type].array_size : 0; }
constexpr uint32_t ParamTypeSlotSize(int type) { return IsParamType(type) ? kParamTypes[type].slot_size : 0; }
constexpr uint32_t ParamTypeStructSize(int type) {
  return IsParamType(type) ? kParamTypes[type].struct_size : 0;
}
constexpr uint32_t ParamTypeFloats(int type) { return IsParamType(type) ? kParamTypes[type].floats : 0; }
constexpr const char* ParamTypeComponents(int type) {
  return IsParamType(type) ? kParamTypes[type].components : "";
}
// Whether the type is made of floats, so that the bad-float rule applies to it.
constexpr bool IsFloatParamType(int type) { return ParamTypeFloats(type) != 0; }

// The type code of a type name as scene files and declarations write it, letter case ignored:
// every name of the table but "ENUM", plus "LONG" for UINT and "ABSRGB" for RGB. Anything else,
// a null text included, gives KI_TYPE_NONE.
int ParamTypeFromName(const char* name);

// The length of a null-terminated enumeration (0 for a null list).
int EnumLength(const char** enum_type);
// True when 0 <= index < the enumeration's length.
bool EnumValueIsValid(const char** enum_type, int index);

// The type code of a value as the typed families of calls pass it. Vectors and points share
// their C type, so a family names which it means (TypedFamilyCode).
template <class T>
struct ParamTypeCode;
#define KI_PARAM_TYPE_CODE(T, code)        \
  template <>                              \
  struct ParamTypeCode<T> {                \
    static constexpr uint8_t kCode = code; \
  };
KI_PARAM_TYPE_CODE(bool, KI_TYPE_BOOLEAN)
KI_PARAM_TYPE_CODE(uint8_t, KI_TYPE_BYTE)
KI_PARAM_TYPE_CODE(int, KI_TYPE_INT)
KI_PARAM_TYPE_CODE(unsigned, KI_TYPE_UINT)
KI_PARAM_TYPE_CODE(float, KI_TYPE_FLOAT)
KI_PARAM_TYPE_CODE(KtPoint2, KI_TYPE_POINT2)
KI_PARAM_TYPE_CODE(KtRGB, KI_TYPE_RGB)
KI_PARAM_TYPE_CODE(KtRGBA, KI_TYPE_RGBA)
KI_PARAM_TYPE_CODE(const char*, KI_TYPE_STRING)
KI_PARAM_TYPE_CODE(void*, KI_TYPE_POINTER)
KI_PARAM_TYPE_CODE(KtNode*, KI_TYPE_NODE)
KI_PARAM_TYPE_CODE(KtArray*, KI_TYPE_ARRAY)
KI_PARAM_TYPE_CODE(KtMatrix, KI_TYPE_MATRIX)
#undef KI_PARAM_TYPE_CODE

// The type code of a family of typed calls: its value type's, except that the "Vec" family
// means VECTOR and the "Pnt" family POINT.
template <class T>
constexpr uint8_t TypedFamilyCode(const char* family) {
  if constexpr (std::is_same_v<T, KtVector>)
    return family[0] == 'V' ? KI_TYPE_VECTOR : KI_TYPE_POINT;
  else
    return ParamTypeCode<T>::kCode;
}

static_assert(ParamTypeSize(KI_TYPE_MATRIX) == 64 && ParamTypeSlotSize(KI_TYPE_MATRIX) == sizeof(void*));
static_assert(ParamTypeStructSize(KI_TYPE_ENUM) == 1 && ParamTypeSlotSize(KI_TYPE_ENUM) == 4);

}  // namespace kivrel
