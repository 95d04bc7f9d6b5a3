// The record of a user parameter as the value calls read it. The user-parameter family
// publishes the record; until its header is present the same layout is spelled here.
#pragma once

#include <cstdint>

#include "ki/params.h"

#if __has_include("ki/user_params.h")
#include "ki/user_params.h"
#else
#define KI_USERDEF_UNDEFINED 0
#define KI_USERDEF_CONSTANT 1
#define KI_USERDEF_UNIFORM 2
#define KI_USERDEF_VARYING 3
#define KI_USERDEF_INDEXED 4

struct KtUserParamEntry {
  KtParamValue value;
  KtString name;
  KtNode* owner;
  int32_t index;
  uint8_t category;
  uint8_t type;
  uint8_t array_type;
};
#endif

namespace kivrel {

// ARRAY for an array type or a per-primitive, per-vertex or indexed category; else the type.
inline uint8_t UserParamEffectiveType(const KtUserParamEntry* up) {
  if (!up) return KI_TYPE_NONE;
  const bool per_element = up->category == KI_USERDEF_UNIFORM || up->category == KI_USERDEF_VARYING ||
                           up->category == KI_USERDEF_INDEXED;
  return up->type == KI_TYPE_ARRAY || per_element ? uint8_t(KI_TYPE_ARRAY) : up->type;
}

}  // namespace kivrel
