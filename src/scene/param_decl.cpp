// Parameter declarations: the exported KiNodeParam* calls, the name check they share with
// the installer, and the accessors of a declaration.
#include "scene/param_decl.h"

#include <cstring>

#include "core/ascii.h"
#include "core/list.h"
#include "core/memory.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/link.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_types.h"

namespace kivrel {
namespace {

// Builds the list of parameter entries that describes a node type, and answers queries about
// single entries. Each exported declaration call packs its default into a KtParamValue and hands
// it to Declare, which runs DeclareParam behind an exception barrier; that checks the name, makes
// the entry and appends it to the list. An entry's index is its position in the list, so the order
// of the calls fixes the numbering. Array and matrix defaults belong to the declaration from the
// moment they are handed over, and a refused declaration frees them.
constexpr size_t kMaxParamName = 4095;

// Built on the first call rather than at load time; the writer and the reader of the mark share
// it, so their keys cannot drift apart.
const KtString& HostPointerKey() {
  static const KtString key("_host_pointer");
  return key;
}

// Accepts ASCII letters, digits and underscores, with no digit in front: "side_2" passes, "2sided"
// and the empty name do not.
bool ValidParamName(const char* name) {
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (first == 0 || first == '-' || IsAsciiDigit(first)) return false;
  for (const char* c = name; *c; ++c)
    if (!IsAsciiAlnum(*c) && *c != '_') return false;
  return true;
}

// Compares the text, case included, so the candidate name need not be interned just to be checked.
// The walk is linear in the number of parameters declared so far.
bool DeclaredAlready(const KtList* params, const char* name) {
  for (const ListNode* n = ListHead(params); n; n = n->next)
    if (strcmp(static_cast<const KtParamEntry*>(n->data)->name.c_str(), name) == 0) return true;
  return false;
}

}  // namespace

// A null name is refused without a message, while the other refusals report one. A null list skips
// only the duplicate test, which leaves the check of the name itself. For a duplicate the earlier
// declaration stands.
bool CheckParamDeclaration(KtList* params, const char* name) {
  if (!name) return false;
  if (strlen(name) > kMaxParamName) {
    KiMsgError("parameter name is bigger than %d characters: \"%s\"", int(kMaxParamName), name);
    return false;
  }
  if (!ValidParamName(name)) {
    KiMsgError("parameter name contains invalid characters: \"%s\"", name);
    return false;
  }
  if (params && DeclaredAlready(params, name)) {
    KiMsgWarning("parameter \"%s\" is declared already", name);
    return false;
  }
  return true;
}

KtParamEntry* MakeParamEntry(const char* name, uint16_t type, uint16_t index, const KtParamValue* def,
                             int offset) {
  // The name first: interning may throw, and would leave the block behind.
  const KtString interned = InternString(name, strlen(name));
  auto* p = static_cast<KtParamEntry*>(KiMalloc(sizeof(KtParamEntry)));
  if (!p) return nullptr;
  // No constructor runs on this block, so the zeroes are what gives the fields not set below, such
  // as mask, bit and enum_list, a defined value.
  memset(static_cast<void*>(p), 0, sizeof(KtParamEntry));
  p->type = type;
  p->index = index;
  p->name = interned;
  // A shallow copy: for arrays and matrices the entry now holds the caller's pointer and not a
  // duplicate.
  if (def) p->default_value = *def;
  p->offset = offset;
  return p;
}

// Releases what the default owns, going by the type, and leaves the entry itself allocated. Only
// arrays and matrices own memory here; pointer and node defaults are merely dropped. Clearing the
// value leaves no stale pointer in the entry.
void FreeParamDefault(KtParamEntry* p) {
  if (p->type == KI_TYPE_ARRAY) KiArrayDestroy(p->default_value.ARRAY);
  if (p->type == KI_TYPE_MATRIX) KiFree(p->default_value.pMTX);
  p->default_value.RAW[0] = p->default_value.RAW[1] = 0;
}

// Takes over the default whatever the result: on success the entry holds it, on false it has been
// freed, so the caller must not free it in either case.
bool DeclareParam(KtList* params, const char* name, uint16_t type, const KtParamValue& def, int offset,
                  uint16_t array_type, const char** enum_list, uint32_t mask, uint32_t bit) {
  // The size is read before the entry is added, so the third parameter declared gets index 2.
  KtParamEntry* p = CheckParamDeclaration(params, name)
                        ? MakeParamEntry(name, type, uint16_t(ListSize(params)), &def, offset)
                        : nullptr;
  // A refused name and a failed allocation both end here. The temporary entry exists only to carry
  // the type and value to FreeParamDefault.
  if (!p) {
    KtParamEntry owner;
    owner.type = type;
    owner.default_value = def;
    FreeParamDefault(&owner);
    return false;
  }
  if (type == KI_TYPE_ARRAY) p->array_type = array_type;
  // Only the pointer is kept, so the table of names must live as long as the entry.
  if (type == KI_TYPE_ENUM) p->enum_list = enum_list;
  p->mask = mask;
  p->bit = bit;
  ListAdd(params, p);
  return true;
}

// The mark is a metadata boolean filed under the parameter's name. Neither the existence nor the
// type of the parameter is checked here; IsHostPointer tests both when it reads the mark.
void DeclareHostPointer(KtMetaDataStore* mds, const char* param) {
  MetaDataSetBool(mds, KtString(param), HostPointerKey(), true);
}

bool IsHostPointer(const KtNode* node, const char* selector) {
  const KtNodeEntry* entry = node ? node->getNodeEntry() : nullptr;
  if (!entry || !selector) return false;
  KtString name;
  int component = -1, index = -1;
  // The parser fills in name, component and index, but only the entry it finds matters here: the
  // lookup below uses the declared name, not the selector text.
  const KtParamEntry* p = ParseParamSelector(entry, selector, &name, &component, &index);
  bool host = false;
  // The mark must be present and true, and it counts only on a pointer parameter.
  return p && p->type == KI_TYPE_POINTER &&
         MetaDataGetBool(entry->metadata, p->name, HostPointerKey(), &host) && host;
}

}  // namespace kivrel

using kivrel::DeclareParam;

namespace {

KtParamValue Value() { return KtParamValue(); }

// A plug-in's declaration that runs out of memory declares nothing, and the default it handed
// over is freed as for a refused one.
void Declare(const char* where, KtList* params, const char* name, uint16_t type, const KtParamValue& def,
             int offset, uint16_t array_type = 0, const char** enum_list = nullptr) {
  // A refusal inside DeclareParam has already freed the default and raises nothing, so it returns
  // here too; only an exception reaches the cleanup below, which keeps the default from being
  // freed twice.
  if (kivrel::NoThrow(where, [&] { DeclareParam(params, name, type, def, offset, array_type, enum_list); }))
    return;
  KtParamEntry owner;
  owner.type = type;
  owner.default_value = def;
  kivrel::FreeParamDefault(&owner);
}

}  // namespace

// This and the typed calls below differ in the union member they fill and the type code they pass.
// The two must agree, because the type alone tells later code which member to use.
KI_API void KiNodeParamByte(KtList* params, int varoffset, const char* name, uint8_t d) {
  KtParamValue v = Value();
  v.BYTE = d;
  Declare(__func__, params, name, KI_TYPE_BYTE, v, varoffset);
}

KI_API void KiNodeParamInt(KtList* params, int varoffset, const char* name, int d) {
  KtParamValue v = Value();
  v.INT = d;
  Declare(__func__, params, name, KI_TYPE_INT, v, varoffset);
}

KI_API void KiNodeParamUInt(KtList* params, int varoffset, const char* name, unsigned d) {
  KtParamValue v = Value();
  v.UINT = d;
  Declare(__func__, params, name, KI_TYPE_UINT, v, varoffset);
}

KI_API void KiNodeParamBool(KtList* params, int varoffset, const char* name, bool d) {
  KtParamValue v = Value();
  v.BOOL = d;
  Declare(__func__, params, name, KI_TYPE_BOOLEAN, v, varoffset);
}

KI_API void KiNodeParamFlt(KtList* params, int varoffset, const char* name, float d) {
  KtParamValue v = Value();
  v.FLT = d;
  Declare(__func__, params, name, KI_TYPE_FLOAT, v, varoffset);
}

KI_API void KiNodeParamRGB(KtList* params, int varoffset, const char* name, float r, float g, float b) {
  KtParamValue v = Value();
  v.RGB = {r, g, b};
  Declare(__func__, params, name, KI_TYPE_RGB, v, varoffset);
}

KI_API void KiNodeParamRGBA(KtList* params, int varoffset, const char* name, float r, float g, float b,
                            float a) {
  KtParamValue v = Value();
  v.RGBA = {r, g, b, a};
  Declare(__func__, params, name, KI_TYPE_RGBA, v, varoffset);
}

KI_API void KiNodeParamVec(KtList* params, int varoffset, const char* name, float x, float y, float z) {
  KtParamValue v = Value();
  v.VEC = {x, y, z};
  Declare(__func__, params, name, KI_TYPE_VECTOR, v, varoffset);
}

KI_API void KiNodeParamPnt(KtList* params, int varoffset, const char* name, float x, float y, float z) {
  KtParamValue v = Value();
  v.PNT = {x, y, z};
  Declare(__func__, params, name, KI_TYPE_POINT, v, varoffset);
}

KI_API void KiNodeParamPnt2(KtList* params, int varoffset, const char* name, float x, float y) {
  KtParamValue v = Value();
  v.PNT2 = {x, y};
  Declare(__func__, params, name, KI_TYPE_POINT2, v, varoffset);
}

KI_API void KiNodeParamStr(KtList* params, int varoffset, const char* name, const char* d) {
  KtParamValue v = Value();
  // A null default is stored as the empty string.
  v.STR = d ? KtString(d) : kivrel::ks::empty;
  Declare(__func__, params, name, KI_TYPE_STRING, v, varoffset);
}

KI_API void KiNodeParamPtr(KtList* params, int varoffset, const char* name, void* d) {
  KtParamValue v = Value();
  // The address is stored as given and never freed by the declaration, so what it points to stays
  // with the caller.
  v.PTR = d;
  Declare(__func__, params, name, KI_TYPE_POINTER, v, varoffset);
}

KI_API void KiNodeParamNode(KtList* params, int varoffset, const char* name, KtNode* d) {
  KtParamValue v = Value();
  v.NODE = d;
  Declare(__func__, params, name, KI_TYPE_NODE, v, varoffset);
}

// The element type of the default is what the declaration records, so a null default has
// nothing to declare.
KI_API void KiNodeParamArray(KtList* params, int varoffset, const char* name, KtArray* d) {
  if (!d) {
    // A null name is replaced in the message, as %s needs a string.
    KiMsgError("parameter \"%s\" needs a default array", name ? name : "");
    return;
  }
  KtParamValue v = Value();
  v.ARRAY = d;
  // The array is handed over and not copied, so the caller must not destroy it after this call,
  // even when the name is refused.
  Declare(__func__, params, name, KI_TYPE_ARRAY, v, varoffset, d->type);
}

KI_API void KiNodeParamMtx(KtList* params, int varoffset, const char* name, const KtMatrix* d) {
  // Checked ahead of DeclareParam's own check, so that a bad name costs no allocation. A name that
  // fails here returns at once and is reported only once.
  if (!kivrel::CheckParamDeclaration(params, name)) return;
  KtParamValue v = Value();
  // The matrix is copied into a block of its own, which FreeParamDefault later releases with
  // KiFree; unlike an array default, the caller's matrix stays the caller's.
  v.pMTX = static_cast<float(*)[4]>(KiMalloc(sizeof(KtMatrix)));
  if (!v.pMTX) return;
  static const KtMatrix kIdentity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // A null default means the identity matrix.
  memcpy(v.pMTX, d ? *d : kIdentity, sizeof(KtMatrix));
  Declare(__func__, params, name, KI_TYPE_MATRIX, v, varoffset);
}

// The default travels in the INT member, and it is not compared with the entries of enum_type.
KI_API void KiNodeParamEnum(KtList* params, int varoffset, const char* name, int d, const char** enum_type) {
  KtParamValue v = Value();
  v.INT = d;
  Declare(__func__, params, name, KI_TYPE_ENUM, v, varoffset, 0, enum_type);
}

KI_API const char* KiParamGetName(const KtParamEntry* pentry) {
  return pentry ? pentry->name.c_str() : nullptr;
}

KI_API int KiParamGetType(const KtParamEntry* pentry) { return pentry ? pentry->type : KI_TYPE_NONE; }

// Points into the entry rather than to a copy, so the result is valid only while the entry exists.
KI_API const KtParamValue* KiParamGetDefault(const KtParamEntry* pentry) {
  return pentry ? &pentry->default_value : nullptr;
}

// Null for a null entry and for every type other than enum, so a caller can use the result as the
// test for an enum.
KI_API const char** KiParamGetEnum(const KtParamEntry* pentry) {
  return pentry && pentry->type == KI_TYPE_ENUM ? pentry->enum_list : nullptr;
}
