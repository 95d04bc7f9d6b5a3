// The one table of parameter types: names, sizes in each storage form, float counts and
// component letters. Declarations, values, links, arrays, user data and the scene file all
// read their type facts here.
#pragma once

#include <cstdint>

#include "ki/params.h"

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

static_assert(ParamTypeSize(KI_TYPE_MATRIX) == 64 && ParamTypeSlotSize(KI_TYPE_MATRIX) == sizeof(void*));
static_assert(ParamTypeStructSize(KI_TYPE_ENUM) == 1 && ParamTypeSlotSize(KI_TYPE_ENUM) == 4);

}  // namespace kivrel
