// Parameter-type names and sizes, and the two enumeration lookups.
#include "scene/param_types.h"

#include <cstring>

#include "core/ascii.h"
#include "ki/msg.h"

namespace kivrel {
namespace {

struct TypeName {
  const char* text;
  int type;
};

// The order in which names are tried; ENUM is reported but never read back.
constexpr TypeName kTypeNames[] = {
    {"BYTE", KI_TYPE_BYTE},     {"INT", KI_TYPE_INT},         {"UINT", KI_TYPE_UINT},
    {"BOOL", KI_TYPE_BOOLEAN},  {"FLOAT", KI_TYPE_FLOAT},     {"RGB", KI_TYPE_RGB},
    {"RGBA", KI_TYPE_RGBA},     {"VECTOR", KI_TYPE_VECTOR},   {"POINT", KI_TYPE_POINT},
    {"POINT2", KI_TYPE_POINT2}, {"MATRIX", KI_TYPE_MATRIX},   {"STRING", KI_TYPE_STRING},
    {"ARRAY", KI_TYPE_ARRAY},   {"POINTER", KI_TYPE_POINTER}, {"NODE", KI_TYPE_NODE},
    {"LONG", KI_TYPE_UINT},     {"ABSRGB", KI_TYPE_RGB},
};

// A text that begins with a digit, read as atoi reads it; -1 when it overflows an int.
int LeadingNumber(const char* text) {
  // The wider type holds the one step past the int range: value is at most 2147483647 before a
  // digit is added, so the product fits. "2147483648" gives -1, and "12ab" gives 12 because
  // reading stops at the first character that is no digit.
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) return -1;
  }
  return static_cast<int>(value);
}

}  // namespace

int ParamTypeFromName(const char* name) {
  if (name == nullptr) return KI_TYPE_NONE;
  for (const TypeName& entry : kTypeNames)
    if (EqualsIgnoringCase(name, entry.text)) return entry.type;
  return KI_TYPE_NONE;
}

int EnumLength(const char** enum_type) {
  int length = 0;
  if (enum_type != nullptr)
    while (enum_type[length] != nullptr) ++length;
  return length;
}

// A null list has length 0 and so accepts no index.
bool EnumValueIsValid(const char** enum_type, int index) {
  return index >= 0 && index < EnumLength(enum_type);
}

}  // namespace kivrel

using namespace kivrel;

KI_API const char* KiParamGetTypeName(int type) {
  if (IsParamType(type)) return kParamTypes[type].name;
  // KI_TYPE_NONE gives null without a warning; other codes outside the table are reported.
  if (type != KI_TYPE_NONE) KiMsgWarning("KiParamGetTypeName: invalid type %d", type);
  return nullptr;
}

KI_API int KiParamGetTypeSize(int type) { return static_cast<int>(ParamTypeSize(type)); }

KI_API int KiEnumGetValue(const char** enum_type, const char* string) {
  if (enum_type == nullptr || string == nullptr) return -1;
  // A leading digit makes the text an index, and names are not tried. With three entries "2" gives
  // 2 and "3" gives -1; the -1 that LeadingNumber returns on overflow fails the same check.
  if (*string >= '0' && *string <= '9') {
    const int value = LeadingNumber(string);
    return EnumValueIsValid(enum_type, value) ? value : -1;
  }
  for (int i = 0; enum_type[i] != nullptr; ++i)
    if (std::strcmp(enum_type[i], string) == 0) return i;
  return -1;
}

KI_API const char* KiEnumGetString(const char** enum_type, int index) {
  if (enum_type == nullptr || index < 0) return nullptr;
  // Stops at the terminator, so nothing past it is read. For an index equal to the length the loop
  // finds no null, and the terminator itself is returned as the null result.
  for (int i = 0; i < index; ++i)
    if (enum_type[i] == nullptr) return nullptr;
  return enum_type[index];
}
