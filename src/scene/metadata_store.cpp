// The metadata store of a node type and the exported typed set and get calls. Every exported
// pair is one instance of the templates below: a value travels in the first bytes of a
// KtParamValue, exactly as wide as its type, so one copy in and one copy out serve all eight
// types (a STRING travels as its text pointer and the store interns it).
#include "scene/metadata_store.h"

#include <cstring>
#include <new>

#include "core/call_gate.h"
#include "core/memory.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "scene/node_entry.h"

namespace kivrel {
namespace {

// Null text becomes the null handle, which addresses the type itself as a parameter and is refused
// or not found as a name.
KtString Intern(const char* text) { return text ? InternString(text, std::strlen(text)) : KtString(); }

// "" and null both address the node type itself; the store keeps only null.
KtString NormalParam(KtString param) { return param.empty() ? KtString() : param; }

// Only the first sizeof(Value) bytes are written here, so the value must be read back under the
// type it was stored with.
template <typename Value>
KtParamValue Pack(Value value) {
  // A wider type would make the copy below run past the end of `packed`, so it fails to compile.
  static_assert(sizeof(Value) <= sizeof(KtParamValue));
  KtParamValue packed;
  std::memcpy(static_cast<void*>(&packed), &value, sizeof(Value));
  return packed;
}

// Nothing checks that `type` matches Value: each caller has to pair them, and for KI_TYPE_STRING
// the value must be a pointer to the characters.
template <typename Value>
void SetItem(KtMetaDataStore* mds, KtString param, KtString name, int type, Value value) {
  const KtParamValue packed = Pack(value);
  MetaDataStoreSet(mds, param, name, type, &packed);
}

// When the item is absent, or the entry is null, *out is left untouched, so a caller can preset a
// default.
template <typename Value>
bool GetItem(const KtNodeEntry* entry, KtString param, KtString name, int type, Value* out) {
  const KtParamValue* found = entry ? MetaDataStoreFind(entry->metadata, param, name, type) : nullptr;
  if (found == nullptr) return false;
  // For a STRING this reads the stored KtString's bytes as a const char*, which relies on the
  // handle being nothing more than that pointer.
  std::memcpy(out, found, sizeof(Value));
  return true;
}

}  // namespace

// Null when memory runs out; the set and find routines below accept a null store.
KtMetaDataStore* MetaDataStoreCreate() { return new (std::nothrow) KtMetaDataStore; }

void MetaDataStoreDestroy(KtMetaDataStore* mds) { delete mds; }

void MetaDataStoreSet(KtMetaDataStore* mds, KtString param, KtString name, int type,
                      const KtParamValue* value) {
  if (mds == nullptr) return;
  if (name.handle() == nullptr) {
    KiMsgError("[metadata] Cannot use NULL metadata name");
    return;
  }
  // Work on a copy, because the caller's value is const and a STRING's text pointer is about to be
  // replaced by its handle.
  KtParamValue stored = *value;
  // Interning frees the item from the caller's buffer, which may be as short-lived as the metadata
  // parser's local string. Null text is stored as a null handle, and the item still counts as
  // present.
  if (type == KI_TYPE_STRING) stored.STR = Intern(static_cast<const char*>(value->PTR));
  try {
    // The type is part of the key: setting "min" as INT 1 and then as FLOAT 0.5 keeps two items,
    // while a second INT replaces the first.
    mds->items.insert_or_assign(MetaDataKey{NormalParam(param), name, type}, stored);
  } catch (const std::bad_alloc&) {
    KiMsgError("[metadata] out of memory storing \"%s\"", name.c_str());
  }
}

// The result points into the map, whose nodes stay put when others are added, so it lasts as long
// as the store; setting the same key again changes the value behind it.
const KtParamValue* MetaDataStoreFind(const KtMetaDataStore* mds, KtString param, KtString name, int type) {
  if (mds == nullptr || name.handle() == nullptr) return nullptr;
  // The parameter is normalised just as in MetaDataStoreSet, otherwise items stored under "" would
  // be missed. Types are not converted: an INT item is not found as a FLOAT.
  const auto found = mds->items.find(MetaDataKey{NormalParam(param), name, type});
  return found == mds->items.end() ? nullptr : &found->second;
}

bool MetaDataGetBool(const KtMetaDataStore* mds, KtString param, KtString name, bool* out) {
  const KtParamValue* found = MetaDataStoreFind(mds, param, name, KI_TYPE_BOOLEAN);
  if (found) *out = found->BOOL;
  return found != nullptr;
}

bool MetaDataGetInt(const KtMetaDataStore* mds, KtString param, KtString name, int* out) {
  const KtParamValue* found = MetaDataStoreFind(mds, param, name, KI_TYPE_INT);
  if (found) *out = found->INT;
  return found != nullptr;
}

// True with a null *out is possible, when the item was stored from null text.
bool MetaDataGetStr(const KtMetaDataStore* mds, KtString param, KtString name, KtString* out) {
  const KtParamValue* found = MetaDataStoreFind(mds, param, name, KI_TYPE_STRING);
  if (found) *out = found->STR;
  return found != nullptr;
}

void MetaDataSetBool(KtMetaDataStore* mds, KtString param, KtString name, bool value) {
  SetItem(mds, param, name, KI_TYPE_BOOLEAN, value);
}

void MetaDataSetInt(KtMetaDataStore* mds, KtString param, KtString name, int value) {
  SetItem(mds, param, name, KI_TYPE_INT, value);
}

// Passes the characters rather than the KtString, since MetaDataStoreSet expects a text pointer
// for a STRING and interns it again.
void MetaDataSetStr(KtMetaDataStore* mds, KtString param, KtString name, KtString value) {
  SetItem(mds, param, name, KI_TYPE_STRING, value.handle());
}

}  // namespace kivrel

using namespace kivrel;

// This is the entry's own store, not a copy, so writes through it change the node type's metadata.
KI_API KtMetaDataStore* KiNodeEntryGetMetaDataStore_private(const KtNodeEntry* entry) {
  return entry ? entry->metadata : nullptr;
}

// The exported family: name, value type, type code. Str sets from a text and reads the
// characters of the interned handle.
#define KI_METADATA_TYPES(X)        \
  X(Bool, bool, KI_TYPE_BOOLEAN)    \
  X(Int, int, KI_TYPE_INT)          \
  X(Flt, float, KI_TYPE_FLOAT)      \
  X(Pnt, KtPoint, KI_TYPE_POINT)    \
  X(Vec, KtVector, KI_TYPE_VECTOR)  \
  X(Pnt2, KtPoint2, KI_TYPE_POINT2) \
  X(RGB, KtRGB, KI_TYPE_RGB)        \
  X(Str, const char*, KI_TYPE_STRING)

// Each row yields four calls; Int gives KiMetaDataSetInt, KiMetaDataGetInt and a KtString form of
// both. The text getter runs under NoThrow because it interns its arguments, with false as the
// result on failure; the KtString getter only looks up and needs no such wrapper.
#define KI_DEFINE_METADATA_CALLS(Name, Value, type)                                                         \
  KI_API void KiMetaDataSet##Name(KtMetaDataStore* mds, const char* param, const char* name, Value value) { \
    SceneCall("KiMetaDataSet" #Name "()", [&] { SetItem(mds, Intern(param), Intern(name), type, value); }); \
  }                                                                                                         \
  KI_API void KiMetaDataSet##Name##KtString(KtMetaDataStore* mds, const KtString& param,                    \
                                            const KtString& name, Value value) {                            \
    SceneCall("KiMetaDataSet" #Name "()", [&] { SetItem(mds, param, name, type, value); });                 \
  }                                                                                                         \
  KI_API bool KiMetaDataGet##Name(const KtNodeEntry* entry, const char* param, const char* name,            \
                                  Value* out) {                                                             \
    return NoThrow("KiMetaDataGet" #Name "()", false,                                                       \
                   [&] { return GetItem(entry, Intern(param), Intern(name), type, out); });                 \
  }                                                                                                         \
  KI_API bool KiMetaDataGet##Name##KtString(const KtNodeEntry* entry, const KtString& param,                \
                                            const KtString& name, Value* out) {                             \
    return GetItem(entry, param, name, type, out);                                                          \
  }

KI_METADATA_TYPES(KI_DEFINE_METADATA_CALLS)

#undef KI_DEFINE_METADATA_CALLS
#undef KI_METADATA_TYPES
