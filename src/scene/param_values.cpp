// Parameter values: lookup, type acceptance, storage by the declared type, strings and
// enumerations, arrays, bad-float refusal, and the marks of a write.
#include "scene/param_values.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/list.h"
#include "core/runtime.h"
#include "core/simple_hash.h"
#include "core/strings.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/thread.h"
#include "scene/array.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_storage.h"
#include "scene/param_types.h"
#include "scene/universe.h"
#include "scene/user_params.h"

#define KI_UNREACHABLE() KiMsgFatal("reached code line in error: %s:%d (in %s)", __FILE__, __LINE__, __func__)

namespace kivrel {

ShapeValueHooks& TheShapeValueHooks() {
  static ShapeValueHooks hooks;
  return hooks;
}

namespace {

constexpr size_t kMatrixBytes = sizeof(KtMatrix);
constexpr uint64_t kMaxNameLength = 65536;
constexpr size_t kIgnoreKeyCapacity = 4096;  // a key of 4095 characters and its end

const KtNodeEntry* EntryOf(const KtNode* node) { return NodeEntryAt(node->entry_index); }

// Gives `out` a matrix block of its own when it has none; false after the allocation error.
bool EnsureMatrixBlock(KtParamValue* out) {
  if (out->pMTX) return true;
  out->pMTX = static_cast<float(*)[4]>(KiMalloc_func(kMatrixBytes, nullptr, 0, nullptr));
  return out->pMTX != nullptr;
}

// The array a declared ARRAY parameter holds, through the node's storage.
KtArray*& HeldArray(const KtNode* node, const KtParamEntry* p) { return ParamArray(node, EntryOf(node), p); }

// ---- Messages and small rules ----

const char* TypeName(int type) { return KiParamGetTypeName(type); }

KtString EmptyString() { return ks::empty; }

bool IsNullText(const KtString& s) { return s.handle() && std::strcmp(s.handle(), "NULL") == 0; }

void WarnCouldNotSet(const KtNode* node, uint8_t type, const KtString& name) {
  KiMsgWarning("%s: could not set %s parameter \"%s\"", NodeLabel(node).c_str(), TypeName(type),
               name.c_str());
}

void ErrorInvalidString(const KtString& name, const KtString& value) {
  KiMsgError("parameter \"%s\" set to an invalid string: \"%s\"", name.c_str(), value.c_str());
}

bool Bad(float f) { return !(f >= -1e30f && f <= 1e30f); }

// A float as "%.9g" prints it in the C locale, whatever locale the host has set.
struct FloatText {
  explicit FloatText(float f) {
    if (std::isnan(f)) {
      std::strcpy(text, std::signbit(f) ? "-nan" : "nan");
      return;
    }
    if (std::isinf(f)) {
      std::strcpy(text, f < 0 ? "-inf" : "inf");
      return;
    }
    const auto end = std::to_chars(text, text + sizeof text - 1, f, std::chars_format::general, 9).ptr;
    *end = '\0';
  }
  char text[32];
};

// ---- Ignore list ----

bool IgnoreListMatches(const KtList* list, const char* key) {
  for (const ListNode* n = ListHead(list); n; n = n->next) {
    const auto text = KtString::fromHandle(static_cast<const char*>(n->data));
    if (std::strcmp(text.c_str(), key) == 0) return true;
  }
  return false;
}

// Readers walk the list without the lock while a replacement may be published: the pointer is
// read and written atomically, and replaced lists are retired, never freed under a reader.
KtList* CurrentIgnoreList(Universe* universe) {
  return std::atomic_ref<KtList*>(universe->ignore_list).load(std::memory_order_acquire);
}

bool IsIgnored(const KtNodeEntry* entry, const KtString& name) {
  Universe* universe = TheUniverse();
  if (!universe || name == ks::name || name == ks::ignore_list) return false;
  const KtList* list = CurrentIgnoreList(universe);
  if (ListEmpty(list)) return false;
  char key[kIgnoreKeyCapacity];
  const int n = std::snprintf(key, sizeof key, "%.31s.%s", entry->name.c_str(), name.c_str());
  if (n < 0 || size_t(n) >= sizeof key) return false;
  return IgnoreListMatches(list, key);
}

// A new list of the array's strings, last element first (the order the list has always had).
KtList* IgnoreListFromArray(const KtArray* array) {
  KtList* list = ListCreate(nullptr);
  if (!list || !array || array->type != KI_TYPE_STRING || !array->data) return list;
  const auto* strings = static_cast<const KtString*>(array->data);
  for (uint64_t i = ArrayElementCount(array); i-- > 0;) {
    ListAdd(list, const_cast<char*>(strings[i].handle()));
  }
  return list;
}

void ReplaceIgnoreList(Universe* universe, const KtArray* array) {
  KtList* fresh = IgnoreListFromArray(array);
  KiCritSecEnter(&universe->ignore_lock);
  if (universe->ignore_list) {
    if (!universe->retired_ignore_lists) universe->retired_ignore_lists = ListCreate(nullptr);
    if (universe->retired_ignore_lists) ListAdd(universe->retired_ignore_lists, universe->ignore_list);
  }
  std::atomic_ref<KtList*>(universe->ignore_list).store(fresh, std::memory_order_release);
  KiCritSecLeave(&universe->ignore_lock);
}

// ---- Conversions between a given type and the declared one ----

KtParamValue ToDeclared(const KtParamEntry* p, uint8_t type, const KtParamValue& v) {
  KtParamValue c = v;
  if (p->type == KI_TYPE_BYTE && type == KI_TYPE_INT) {
    c.RAW[0] = c.RAW[1] = 0;
    c.BYTE = uint8_t(v.INT);
  }
  return c;
}

// A MATRIX is copied from the node's own matrix into the caller's block (made when null).
void FromDeclared(const KtParamEntry* p, uint8_t type, const KtParamValue& stored, KtParamValue* out) {
  if (p->type == KI_TYPE_BYTE && type == KI_TYPE_INT)
    out->INT = stored.BYTE;
  else
    CopyParamSlot(out, &stored, type);
}

// ---- User parameters ----

bool SetUserValue(KtUserParamEntry* up, const KtString& name, uint8_t type, const KtParamValue* value) {
  KtParamValue& dst = up->value;
  switch (type) {
    case KI_TYPE_STRING:
      if (IsNullText(value->STR)) {
        ErrorInvalidString(name, value->STR);
        return false;
      }
      dst.STR = value->STR.handle() ? value->STR : EmptyString();
      return true;
    case KI_TYPE_ARRAY:
      if (dst.ARRAY != value->ARRAY) KiArrayDestroy(dst.ARRAY);
      dst.ARRAY = value->ARRAY;
      return true;
    case KI_TYPE_MATRIX:
      if (EnsureMatrixBlock(&dst) && value->pMTX && value->pMTX != dst.pMTX)
        std::memcpy(dst.pMTX, value->pMTX, kMatrixBytes);
      return true;
    default:
      if (type > KI_TYPE_MATRIX) KI_UNREACHABLE();
      std::memcpy(&dst, value, ParamTypeSlotSize(type));
      return true;
  }
}

bool PointerAndNode(uint8_t a, uint8_t b) {
  return (a == KI_TYPE_POINTER && b == KI_TYPE_NODE) || (a == KI_TYPE_NODE && b == KI_TYPE_POINTER);
}

bool TrySetUserParam(const KtNode* node, const KtString& name, uint8_t type, const KtParamValue* value) {
  KtUserParamEntry* up = NodeFindUserParam(node, name);
  if (!up) return false;
  const uint8_t effective = UserParamEffectiveType(up);
  if (effective == type) return SetUserValue(up, name, type, value);
  if (PointerAndNode(effective, type)) {
    up->value.PTR = value->PTR;
    return true;
  }
  return false;
}

bool IsPerElementCategory(uint8_t category) {
  return category == KI_USERDEF_UNIFORM || category == KI_USERDEF_VARYING || category == KI_USERDEF_INDEXED;
}

// ---- Arrays ----

// Brings the array to the declared element type, or refuses with the error; true when the
// array may be stored.
bool ConformArray(const KtNode* node, const KtString& name, const KtParamEntry* p, KtArray*& array) {
  if (!array || array->type == p->array_type) return true;
  const uint8_t from = array->type, to = uint8_t(p->array_type);
  const bool convertible =
      (from == KI_TYPE_UINT && to == KI_TYPE_BYTE) || (from == KI_TYPE_INT && to == KI_TYPE_UINT) ||
      (from == KI_TYPE_BYTE && to == KI_TYPE_UINT) ||
      (from == KI_TYPE_FLOAT && (to == KI_TYPE_POINT || to == KI_TYPE_VECTOR)) ||
      (from == KI_TYPE_FLOAT && to == KI_TYPE_POINT2) || (from == KI_TYPE_POINTER && to == KI_TYPE_NODE);
  if (!convertible) {
    KiMsgError("%s: parameter %s is an array of type %s, not %s", NodeLabel(node).c_str(), name.c_str(),
               TypeName(to), TypeName(from));
    return false;
  }
  ArrayConvertType(array, to);
  return array != nullptr;
}

bool SetUserArray(const KtNode* node, const KtString& name, KtArray* array) {
  KtUserParamEntry* up = NodeFindUserParam(node, name);
  if (!up || UserParamEffectiveType(up) != KI_TYPE_ARRAY) {
    KiMsgWarning("%s: could not set ARRAY parameter \"%s\"", NodeLabel(node).c_str(), name.c_str());
    return false;
  }
  // User data take what declared parameters take: the scene writer could not write the rest.
  if (!ArrayCheckSanity(array)) {
    KiMsgWarning("ignoring parameter %s on %s (found: nans or infs)", name.c_str(), NodeLabel(node).c_str());
    return false;
  }
  if (up->value.ARRAY != array) KiArrayDestroy(up->value.ARRAY);
  up->value.ARRAY = array;
  return true;
}

// The array setter proper; true when the array was stored (it then belongs to the node).
bool SetArray(KtNode* node, const KtString& name, KtArray*& array) {
  const KtParamEntry* p = NodeFindParam(node, name);
  if (!p || !NodeCheckParamType(node, p, KI_TYPE_ARRAY)) return SetUserArray(node, name, array);
  if (!ConformArray(node, name, p, array)) return false;
  if (!ArrayCheckSanity(array)) {
    KiMsgWarning("ignoring parameter %s on %s (found: nans or infs)", name.c_str(), NodeLabel(node).c_str());
    return false;
  }
  const KtNodeEntry* entry = EntryOf(node);
  Universe* universe = TheUniverse();
  if (name == ks::ignore_list && entry->type == KI_NODE_OPTIONS && universe)
    ReplaceIgnoreList(universe, array);
  // An array shared with an instance source is freed by its last holder only.
  KtArray*& held = ParamArray(node, entry, p);
  if (held != array) {
    ParamReleaseArray(held);
    held = array;
  }
  NodeMarkParamWritten(node, p);
  return true;
}

// ---- Enumerations ----

int EnumIndexFromText(const char** list, const KtString& value) {
  if (!value.handle()) return -1;
  const char* text = value.c_str();
  const int count = EnumLength(list);
  if (*text >= '0' && *text <= '9') {
    const int index = std::atoi(text);
    return index >= 0 && index < count ? index : -1;
  }
  for (int i = 0; i < count; ++i)
    if (std::strcmp(list[i], text) == 0) return i;
  return -1;
}

// ---- Renaming ----

// False when a rename must not be tried: the options keep their name, an empty name is
// ignored and an overlong one refused. A name in use elsewhere is NodeRename's refusal.
bool RenameAllowed(KtNode* node, const KtString& value) {
  const Universe* universe = TheUniverse();
  if (universe && node == universe->options) return value == ks::options;
  if (!value.handle()) return true;
  if (value.empty()) return false;
  const uint64_t length = value.length();
  if (length > kMaxNameLength) {
    KiMsgError("string is bigger than %d [%lu] characters: %s", int(kMaxNameLength), (unsigned long)length,
               value.c_str());
    return false;
  }
  return true;
}

bool SetUserString(const KtNode* node, const KtString& name, const KtString& value) {
  KtUserParamEntry* up = NodeFindUserParam(node, name);
  const bool text = up && up->type == KI_TYPE_STRING && !IsPerElementCategory(up->category);
  if (text && !IsNullText(value)) {
    up->value.STR = value.handle() ? value : EmptyString();
    return true;
  }
  if (text) ErrorInvalidString(name, value);
  KiMsgWarning("%s: could not set STRING parameter \"%s\"", NodeLabel(node).c_str(), name.c_str());
  return false;
}

// A new array of the one string replaces the held one, which may be shared with an instance
// source and so is never written in place.
void SetStringArray(KtNode* node, const KtString& name, const KtString& value) {
  KtArray* array = ArrayAllocate(1, 1, KI_TYPE_STRING, nullptr);
  if (!array) return;
  static_cast<KtString*>(array->data)[0] = value.handle() ? value : EmptyString();
  if (!SetArray(node, name, array)) KiArrayDestroy(array);
}

}  // namespace

// ---- Lookup and type acceptance ----

const KtParamEntry* NodeFindParam(const KtNode* node, const KtString& name) {
  if (!node || name.empty()) return nullptr;
  const KtNodeEntry* entry = EntryOf(node);
  if (!entry || IsIgnored(entry, name)) return nullptr;
  const KtParamEntry* p = NodeEntryFindParam(entry, name);
  // Only a name other than the declaration's own can be its deprecated synonym, so the
  // metadata is consulted on that rare path alone.
  if (!p || p->name == name) return p;
  KtString synonym;
  if (MetaDataGetStr(entry->metadata, p->name, ks::_synonym, &synonym) && synonym == name)
    KiMsgWarning("%s: parameter \"%s\" is deprecated, use \"%s\"", NodeLabel(node).c_str(), name.c_str(),
                 p->name.c_str());
  return p;
}

bool NodeCheckParamType(const KtNode* node, const KtParamEntry* p, uint8_t type) {
  if (!p) return false;
  if (p->type == KI_TYPE_BYTE && type == KI_TYPE_INT) {
    KiMsgWarning("%s.%s: use type BYTE, not INT (converted automatically)", NodeLabel(node).c_str(),
                 p->name.c_str());
    return true;
  }
  if (p->type == type) return true;
  if (p->type == KI_TYPE_NODE && type == KI_TYPE_POINTER) return true;
  if (p->type == KI_TYPE_ENUM && (type == KI_TYPE_INT || type == KI_TYPE_STRING)) return true;
  if (p->type == KI_TYPE_ARRAY) {
    const uint16_t e = p->array_type;
    if (e == type || (e == KI_TYPE_UINT && type == KI_TYPE_INT) ||
        (e == KI_TYPE_NODE && type == KI_TYPE_POINTER))
      return true;
  }
  KiMsgWarning("%s.%s: use type %s, not %s", NodeLabel(node).c_str(), p->name.c_str(), TypeName(p->type),
               TypeName(type));
  return false;
}

KtString NodeNameHandle(const KtNode* node) {
  const KtNodeEntry* entry = node ? EntryOf(node) : nullptr;
  if (!entry || !node->values || entry->m_poffset2 >= entry->nparams) return KtString();
  return ParamString(node, entry, &entry->params[entry->m_poffset2]);
}

// ---- Marks ----

void NodeMarkParamWritten(KtNode* node, const KtParamEntry* p) {
  const KtNodeEntry* entry = EntryOf(node);
  NodeMarkParamSet(node, p->index);
  if (entry->type == KI_NODE_SHAPE) RequestAccelRebuild(node, p->name);
  if (entry->name == ks::procedural && NodeLocalData(node)) {
    if (auto mark = TheShapeValueHooks().mark_children) mark(node, p->index);
  }
}

void RequestAccelRebuild(KtNode* shape, const KtString& param) {
  if (!shape || !NodeLocalData(shape)) return;
  const KtNodeEntry* entry = EntryOf(shape);
  bool triggers = false;
  if (!entry || !MetaDataGetBool(entry->metadata, param, ks::_triggers_rebuild, &triggers) || !triggers)
    return;
  KiMsgDebug("[accel] parameter %s on %s was modified - asking for accel rebuild", param.c_str(),
             NodeLabel(shape).c_str());
  if (auto request = TheShapeValueHooks().request_rebuild) request(shape, param == ks::matrix);
}

// ---- Copies between slots ----

void CopyParamSlot(KtParamValue* dst, const KtParamValue* src, uint8_t type) {
  if (type == KI_TYPE_MATRIX) {
    if (!EnsureMatrixBlock(dst)) return;
    if (src->pMTX && dst->pMTX != src->pMTX) std::memcpy(dst->pMTX, src->pMTX, kMatrixBytes);
    return;
  }
  if (type > KI_TYPE_ENUM) {
    KI_UNREACHABLE();
    return;
  }
  std::memcpy(dst, src, ParamTypeSlotSize(type));
}

// ---- The general set ----

void NodeSetParamValue(KtNode* node, const KtString& name, uint8_t type, const KtParamValue* value) {
  if (!node) return;
  const KtParamEntry* p = NodeFindParam(node, name);
  if (p && NodeCheckParamType(node, p, type)) {
    bool write = true;
    KtParamValue given = *value;
    if (p->type == KI_TYPE_ENUM) {
      if (type == KI_TYPE_STRING) given.INT = EnumIndexFromText(p->enum_list, value->STR);
      write = EnumValueIsValid(p->enum_list, given.INT);
      if (!write)
        KiMsgWarning("%s.%s: enumerated value %d is out of range", NodeLabel(node).c_str(), p->name.c_str(),
                     given.INT);
    } else if (p->type == KI_TYPE_ARRAY && type != KI_TYPE_ARRAY) {
      const void* data = type == KI_TYPE_MATRIX ? static_cast<const void*>(value->pMTX) : value;
      KtArray* array = KiArrayConvert(1, 1, type, data);
      if (array && !SetArray(node, name, array)) KiArrayDestroy(array);
      return;
    }
    // A false write is a matrix block that could not be made, after the allocation message.
    if (write) {
      if (ParamWrite(node, EntryOf(node), p, ToDeclared(p, type, given))) NodeMarkParamWritten(node, p);
      return;
    }
  }
  if (!TrySetUserParam(node, name, type, value)) WarnCouldNotSet(node, type, name);
}

// ---- Checked float sets ----

void NodeSetFltChecked(KtNode* node, KtString name, float f) {
  if (Bad(f)) {
    KiMsgWarning("ignoring parameter %s on %s (found bad float: %s)", name.c_str(), NodeLabel(node).c_str(),
                 FloatText(f).text);
    return;
  }
  KtParamValue v;
  v.FLT = f;
  NodeSetParamValue(node, name, KI_TYPE_FLOAT, &v);
}

void NodeSetPnt2Checked(KtNode* node, KtString name, float x, float y) {
  if (Bad(x) || Bad(y)) {
    KiMsgWarning("ignoring parameter %s on %s (found bad float: %s %s)", name.c_str(),
                 NodeLabel(node).c_str(), FloatText(x).text, FloatText(y).text);
    return;
  }
  KtParamValue v;
  v.PNT2 = {x, y};
  NodeSetParamValue(node, name, KI_TYPE_POINT2, &v);
}

namespace {
void SetThreeChecked(KtNode* node, const KtString& name, uint8_t type, float a, float b, float c) {
  if (Bad(a) || Bad(b) || Bad(c)) {
    KiMsgWarning("ignoring parameter %s on %s (found bad float: %s %s %s)", name.c_str(),
                 NodeLabel(node).c_str(), FloatText(a).text, FloatText(b).text, FloatText(c).text);
    return;
  }
  KtParamValue v;
  v.VEC = {a, b, c};
  NodeSetParamValue(node, name, type, &v);
}
}  // namespace

void NodeSetRGBChecked(KtNode* node, KtString name, float r, float g, float b) {
  SetThreeChecked(node, name, KI_TYPE_RGB, r, g, b);
}
void NodeSetVecChecked(KtNode* node, KtString name, float x, float y, float z) {
  SetThreeChecked(node, name, KI_TYPE_VECTOR, x, y, z);
}
void NodeSetPntChecked(KtNode* node, KtString name, float x, float y, float z) {
  SetThreeChecked(node, name, KI_TYPE_POINT, x, y, z);
}

void NodeSetRGBAChecked(KtNode* node, KtString name, float r, float g, float b, float a) {
  if (Bad(r) || Bad(g) || Bad(b) || Bad(a)) {
    KiMsgWarning("ignoring parameter %s on %s (found bad float: %s %s %s %s)", name.c_str(),
                 NodeLabel(node).c_str(), FloatText(r).text, FloatText(g).text, FloatText(b).text,
                 FloatText(a).text);
    return;
  }
  KtParamValue v;
  v.RGBA = {r, g, b, a};
  NodeSetParamValue(node, name, KI_TYPE_RGBA, &v);
}

void NodeSetMatrixChecked(KtNode* node, KtString name, const KtMatrix* matrix) {
  const float* m = matrix ? &(*matrix)[0][0] : nullptr;
  for (int i = 0; m && i < 16; ++i) {
    if (Bad(m[i])) {
      KiMsgWarning("ignoring parameter %s on %s (found bad matrix)", name.c_str(), NodeLabel(node).c_str());
      return;
    }
  }
  KtParamValue v;
  v.pMTX = const_cast<float(*)[4]>(matrix ? *matrix : nullptr);
  NodeSetParamValue(node, name, KI_TYPE_MATRIX, &v);
}

// ---- Strings and arrays ----

void NodeSetStrValue(KtNode* node, const KtString& name, const KtString& value) {
  if (!node) return;
  const KtParamEntry* p = NodeFindParam(node, name);
  if (!p || !NodeCheckParamType(node, p, KI_TYPE_STRING)) {
    SetUserString(node, name, value);
    return;
  }
  const bool naming = name == ks::name;
  if (naming && !RenameAllowed(node, value)) return;
  if (IsNullText(value)) {
    ErrorInvalidString(name, value);
    return;
  }
  if (p->type == KI_TYPE_ARRAY) {
    SetStringArray(node, name, value);
    return;
  }
  if (p->type == KI_TYPE_ENUM) {
    // Without a string list there is no text to match, and the text itself does not fit.
    if (!p->enum_list) {
      KiMsgWarning("%s: could not set STRING parameter \"%s\"", NodeLabel(node).c_str(), name.c_str());
      return;
    }
    KtParamValue v;
    v.INT = EnumIndexFromText(p->enum_list, value);
    NodeSetParamValue(node, name, KI_TYPE_INT, &v);
    return;
  }
  const KtString text = value.handle() ? value : EmptyString();
  if (naming) {
    if (!NodeRename(node, text)) return;
  } else {
    ParamString(node, EntryOf(node), p) = text;
  }
  NodeMarkParamWritten(node, p);
}

bool NodeSetArrayValue(KtNode* node, const KtString& name, KtArray* array) {
  return node && SetArray(node, name, array);
}

// ---- The general get ----

namespace {

// A single value read from an ARRAY parameter: its element 0, or for an empty array the
// identity (MATRIX) or null (POINTER, NODE); other empty reads fail.
bool ReadFirstElement(const KtArray* array, uint8_t type, KtParamValue* out) {
  if (!array) return false;
  const bool has_element = array->data && array->nelements > 0;
  if (type == KI_TYPE_MATRIX) {
    const void* source = has_element ? array->data : static_cast<const void*>(&KI_M4_IDENTITY);
    if (has_element ? EnsureMatrixBlock(out) : out->pMTX != nullptr)
      std::memcpy(out->pMTX, source, kMatrixBytes);
    return true;
  }
  if (has_element) {
    std::memcpy(out, array->data, ParamTypeSize(type));
    return true;
  }
  if (type != KI_TYPE_POINTER && type != KI_TYPE_NODE) return false;
  out->PTR = nullptr;
  return true;
}

// The text of an enumeration's value; without a list or a valid index `out` stays as it is.
void ReadEnumText(const KtNode* node, const KtParamEntry* p, KtParamValue* out) {
  if (!p->enum_list) return;
  const int index = ParamRead(node, EntryOf(node), p).INT;
  if (EnumValueIsValid(p->enum_list, index)) out->STR = InternString(p->enum_list[index]);
}

}  // namespace

bool NodeReadDeclaredParam(const KtNode* node, const KtString& name, uint8_t type, KtParamValue* out) {
  const KtParamEntry* p = NodeFindParam(node, name);
  if (!p || !NodeCheckParamType(node, p, type)) return false;
  // The flag byte is read in one atomic step: a render may clear its other bits meanwhile.
  const uint8_t flags = std::atomic_ref<uint8_t>(node->param_flags[p->index]).load(std::memory_order_relaxed);
  if ((flags & kParamInherited) && node->proc_owner)
    return NodeReadDeclaredParam(node->proc_owner, name, type, out);
  if (p->type == KI_TYPE_ARRAY && type != KI_TYPE_ARRAY) {
    const bool matches = p->array_type == type || (type == KI_TYPE_POINTER && p->array_type == KI_TYPE_NODE);
    return matches && ReadFirstElement(HeldArray(node, p), type, out);
  }
  if (p->type == KI_TYPE_ENUM && type == KI_TYPE_STRING) {
    ReadEnumText(node, p, out);
    return true;
  }
  FromDeclared(p, type, ParamRead(node, EntryOf(node), p), out);
  return true;
}

bool NodeGetParamValue(const KtNode* node, const KtString& name, uint8_t type, KtParamValue* out) {
  if (!node) return false;
  if (NodeReadDeclaredParam(node, name, type, out)) return true;
  const KtUserParamEntry* up = NodeFindUserParam(node, name);
  const uint8_t effective = up ? UserParamEffectiveType(up) : uint8_t(KI_TYPE_NONE);
  const bool readable = up && (type == KI_TYPE_ARRAY ? effective == KI_TYPE_ARRAY
                                                     : effective == type || PointerAndNode(effective, type));
  if (readable) {
    CopyParamSlot(out, &up->value, type);
    return true;
  }
  KiMsgWarning("%s: could not read %s parameter \"%s\"", NodeLabel(node).c_str(), TypeName(type),
               name.c_str());
  return false;
}

void ReleaseIgnoreLists(Universe* universe) {
  if (!universe) return;
  for (const ListNode* n = ListHead(universe->retired_ignore_lists); n; n = n->next)
    ListDestroy(static_cast<KtList*>(n->data));
  ListDestroy(universe->retired_ignore_lists);
  ListDestroy(universe->ignore_list);
  universe->retired_ignore_lists = nullptr;
  universe->ignore_list = nullptr;
}

}  // namespace kivrel
