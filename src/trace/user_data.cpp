// User data queries: the lookup along the hit's chain of enclosing nodes, constant, uniform,
// varying and indexed values at the hit primitive, and their screen derivatives.
#include "trace/user_data.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "core/mem_pool.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/user_data.h"
#include "scene/array.h"
#include "scene/node.h"
#include "scene/param_types.h"
#include "scene/user_params.h"
#include "trace/hit_data.h"

namespace kivrel {
namespace {

// Each message of each query family is printed once a process.
struct Once {
  std::atomic<bool> done{false};
  // The exchange returns false to exactly one caller, so when several threads hit the same failure
  // at once only one of them prints. Relaxed order is enough because the flag guards no other
  // data.
  bool first() { return !done.exchange(true, std::memory_order_relaxed); }
};

// A flag belongs to a message and not to a parameter name: once one parameter has raised a
// warning, the same failure on another parameter stays silent for the rest of the process.
// Interpolated values and derivatives have separate flags, so a failed value query does not use up
// the derivative's message.
Once g_procedural_parent, g_uniform_failed, g_varying_failed, g_indexed_failed, g_companion_missing;
Once g_dx_varying_failed, g_dy_varying_failed, g_d_indexed_failed, g_d_companion_missing;
Once g_float_arrays_only, g_strange_type;

// The bytes a value of the type takes in an output.
uint32_t ValueBytes(uint8_t type) { return type == KI_TYPE_MATRIX ? sizeof(KtMatrix) : ParamTypeSize(type); }

// Null when the point has no hit data or no interpolation record was stored there. Both queries
// answer constants before they ask for it, so constants work without a hit.
const UserDataContext* ContextOf(const KtShaderGlobals* sg) {
  return sg->hit_data ? static_cast<const UserDataContext*>(sg->hit_data->user_data_context) : nullptr;
}

// A record of an enclosing node: only constants are handed down.
const KtUserParamEntry* FromEnclosing(const KtUserParamEntry* r) {
  // The interpolation record numbers the vertices and the primitive of the hit shape. Those
  // numbers mean nothing in the arrays of an enclosing node, so only a value that needs no index
  // can pass.
  if (r->category == KI_USERDEF_CONSTANT) return r;
  if (g_procedural_parent.first())
    KiMsgWarning("attempting to query non-constant user-def parameter from procedural parent");
  return nullptr;
}

// With hit data the chain comes from the hit reference alone, and sg->parent_object is not
// consulted even if nothing is found. Without hit data the proc_owner links are followed instead.
const KtUserParamEntry* FindInEnclosing(const KtString& name, const KtShaderGlobals* sg) {
  if (sg->hit_data) {
    const ObjectRef& ref = sg->hit_data->hit_ref;
    // The walk goes from the last used slot down to 0 and stops at a null slot: depth 3 tries
    // slots 2, 1, 0, and depth 0 tries none. The first node that holds the name wins, even if
    // FromEnclosing then refuses its record.
    for (uint32_t i = ref.depth; i-- > 0 && ref.parents[i];)
      if (const KtUserParamEntry* r = NodeFindUserParam(ref.parents[i], name)) return r;
    return nullptr;
  }
  for (const KtNode* n = sg->parent_object; n; n = n->proc_owner)
    if (const KtUserParamEntry* r = NodeFindUserParam(n, name)) return r;
  return nullptr;
}

// Reads element `index` of a value array as the type; a MATRIX into the 64-byte block `out`.
bool ReadElement(const KtArray* array, uint32_t index, uint8_t type, void* out) {
  if (type != KI_TYPE_MATRIX) return ArrayReadElement(array, index, type, out);
  // For a matrix the reader is given the address of a pointer to the block, where other types pass
  // the block itself. This is why callers can treat `out` as plain bytes for every type.
  void* target = out;
  return ArrayReadElement(array, index, type, &target);
}

void CopyConstant(const KtUserParamEntry* r, uint8_t type, void* out) {
  if (type == KI_TYPE_MATRIX) {
    // memcpy must not be given overlapping blocks, so the copy is skipped when the output is the
    // very matrix that the parameter points to.
    if (r->value.pMTX && static_cast<void*>(r->value.pMTX) != out)
      std::memcpy(out, r->value.pMTX, sizeof(KtMatrix));
    return;
  }
  // An ARRAY value is a pointer, so only the pointer is copied: the caller then shares the
  // parameter's own array and must neither free nor change it.
  std::memcpy(out, &r->value, ValueBytes(type));
}

// The positions in the value array of the terms: their vertices, or the entries of the
// companion index array at their face-vertex positions.
struct TermIndices {
  const KtArray* companion = nullptr;  // null: the vertex indices
  // A corner at face-vertex position 7 whose companion entry is 2 reads element 2 of the value
  // array. Without a companion the same corner reads the element at its vertex number.
  uint32_t at(const UserDataTerm& t) const {
    return companion ? KiArrayGetUIntFunc(companion, t.face_vertex, __FILE__, __LINE__) : t.vertex;
  }
};

// The companion index array of an indexed record, or false after the once-only warning.
bool CompanionOf(const KtUserParamEntry* r, const UserDataContext* c, const KtString& name, Once& missing,
                 TermIndices* out) {
  const KtNode* owner = r->owner;
  // r->index is the companion's position among the owner's entries. The range test has to come
  // before the category test, which reads the entry at that position.
  const bool present = owner && r->index >= 0 && r->index < int32_t(owner->m_num_user_entries) &&
                       owner->m_user_entries[r->index].category != KI_USERDEF_UNDEFINED;
  if (!present) {
    if (missing.first())
      KiMsgWarning("indexed parameter '%s' companion parameter '%s' is missing or disabled!", name.c_str(),
                   IndexedCompanionName(name).c_str());
    return false;
  }
  // The search uses the indexed parameter, not its companion, because a substitute keeps the
  // indices beside the values. UserDataValues makes the same choice, so values and indices come
  // from the same side; refined values read through the node's own indices would land on the wrong
  // elements.
  const UserDataArrays* own = FindUserDataSubstitute(c->substitutes, r);
  const KtArray* a = own ? own->indices : owner->m_user_entries[r->index].value.ARRAY;
  // A missing or empty index array fails without a message; the warning above covers only an
  // absent or undefined companion entry.
  if (!a || !a->nelements) return false;
  out->companion = a;
  return true;
}

// out = the sum over the terms of weight(term) x value[index(term)].
template <class Weight>
bool Interpolate(const KtUserParamEntry* r, uint8_t type, const UserDataContext* c, const TermIndices& idx,
                 Weight weight, void* out, const KtString& name, Once& failed, const char* kind) {
  // The sum starts from zero. For an ARRAY the cleared output is a null pointer, which tells
  // AccumulateArray to take a new array from the pool. A record with no terms leaves this zero as
  // the result and still succeeds.
  std::memset(out, 0, ValueBytes(type));
  const KtArray* values = UserDataValues(c, r);
  // Corner values 1, 2 and 4 with weights 0.5, 0.25 and 0.25 give 0.5 + 0.5 + 1 = 2. If a later
  // term fails, `out` keeps the partial sum, so callers must not use it after false.
  for (uint16_t i = 0; i < c->n; ++i) {
    alignas(16) uint8_t element[sizeof(KtMatrix)] = {};
    if (!ReadElement(values, idx.at(c->terms[i]), type, element)) {
      if (failed.first()) KiMsgWarning("attempting to get %s parameter '%s' failed!", kind, name.c_str());
      return false;
    }
    if (!AccumulateWeighted(weight(i), type, out, element, c->pool)) return false;
  }
  return true;
}

// The type has to match exactly: a FLOAT query on an INT parameter fails and is not converted.
bool IsLookedUp(const KtUserParamEntry* r, uint8_t type) { return r && r->type == type; }

}  // namespace

UserDataContext* MakeUserDataContext(MemPool* pool, uint16_t n, int32_t prim) {
  // The record and its terms share one block. With 8-byte pointers a triangle takes 32 + 3 x 12 =
  // 68 bytes. No constructor runs on pool memory, so a field added to the record must also be set
  // here.
  const uint64_t bytes = sizeof(UserDataContext) + sizeof(UserDataTerm) * n;
  auto* c = pool ? static_cast<UserDataContext*>(MemPoolAlloc(bytes, pool)) : nullptr;
  if (!c) return nullptr;
  c->n = n;
  c->prim = prim;
  c->pool = pool;
  c->terms = reinterpret_cast<UserDataTerm*>(c + 1);
  c->substitutes = nullptr;
  std::memset(static_cast<void*>(c->terms), 0, sizeof(UserDataTerm) * n);
  return c;
}

const UserDataArrays* FindUserDataSubstitute(const UserDataSubstitutes* s, const KtUserParamEntry* r) {
  // Uniform and constant parameters read the node's own values even if a substitute has the same
  // name.
  if (!s || !r || r->owner != s->node ||
      (r->category != KI_USERDEF_VARYING && r->category != KI_USERDEF_INDEXED))
    return nullptr;
  for (uint32_t i = 0; i < s->count; ++i)
    if (s->arrays[i].name == r->name) return &s->arrays[i];
  return nullptr;
}

const KtArray* UserDataValues(const UserDataContext* c, const KtUserParamEntry* r) {
  const UserDataArrays* own = c ? FindUserDataSubstitute(c->substitutes, r) : nullptr;
  return own ? own->values : r->value.ARRAY;
}

const KtUserParamEntry* LookUpUserData(const KtString& name, const KtShaderGlobals* sg) {
  if (!sg || name.empty()) return nullptr;
  const KtNode* excluded = sg->shader;
  if (sg->object) {
    // A parameter on the hit object ends the search even when it is refused for belonging to the
    // current shader; the enclosing nodes are not tried in its place.
    if (const KtUserParamEntry* r = NodeFindUserParam(sg->object, name))
      return r->owner == excluded ? nullptr : r;
  }
  const KtUserParamEntry* r = FindInEnclosing(name, sg);
  // Only the nearest record is judged. If it is not constant the lookup fails, although a node
  // further out might hold a constant of the same name.
  r = r ? FromEnclosing(r) : nullptr;
  return r && r->owner != excluded ? r : nullptr;
}

bool GetUserDataValue(const KtString& name, uint8_t type, const KtShaderGlobals* sg, void* out) {
  const KtUserParamEntry* r = LookUpUserData(name, sg);
  if (!IsLookedUp(r, type) || !out) return false;
  if (r->category == KI_USERDEF_CONSTANT) {
    CopyConstant(r, type, out);
    return true;
  }
  const UserDataContext* c = ContextOf(sg);
  if (!c) return false;
  const auto weight = [c](uint16_t i) { return c->terms[i].weight; };
  switch (r->category) {
    case KI_USERDEF_UNIFORM:
      // A uniform value is one element per primitive, so it is read straight into the output with
      // no weights.
      if (ReadElement(r->value.ARRAY, uint32_t(c->prim), type, out)) return true;
      if (g_uniform_failed.first())
        KiMsgWarning("attempting to get uniform parameter '%s' failed!", name.c_str());
      return false;
    case KI_USERDEF_VARYING:
      return Interpolate(r, type, c, {}, weight, out, name, g_varying_failed, "varying");
    case KI_USERDEF_INDEXED: {
      TermIndices idx;
      return CompanionOf(r, c, name, g_companion_missing, &idx) &&
             Interpolate(r, type, c, idx, weight, out, name, g_indexed_failed, "indexed");
    }
    default:
      return false;
  }
}

bool GetUserDataDerivatives(const KtString& name, uint8_t type, const KtShaderGlobals* sg, void* dx,
                            void* dy) {
  if (!dx || !dy) return false;
  const KtUserParamEntry* r = LookUpUserData(name, sg);
  if (!IsLookedUp(r, type)) return false;
  std::memset(dx, 0, ValueBytes(type));
  std::memset(dy, 0, ValueBytes(type));
  // The cleared outputs are already the answer here, since neither kind changes across a
  // primitive.
  if (r->category == KI_USERDEF_CONSTANT || r->category == KI_USERDEF_UNIFORM) return true;
  const UserDataContext* c = ContextOf(sg);
  if (!c) return false;
  // A point carries no change; a triangle has one weight per corner and screen direction.
  if (c->n == 1) return true;
  if (c->n != 3) return false;
  TermIndices idx;
  const bool indexed = r->category == KI_USERDEF_INDEXED;
  if (indexed && !CompanionOf(r, c, name, g_d_companion_missing, &idx)) return false;
  // hit_data cannot be null at this point, because ContextOf found the record through it.
  const KtVector wx = sg->hit_data->bary_dx, wy = sg->hit_data->bary_dy;
  // Term i takes component i of the vector, which is why any count other than 3 was turned away
  // above.
  const auto x = [&wx](uint16_t i) { return (&wx.x)[i]; };
  const auto y = [&wy](uint16_t i) { return (&wy.x)[i]; };
  const char* kind = indexed ? "indexed" : "varying";
  // Corner values 1, 2 and 4 with a bary_dx of (-0.5, 0.5, 0) give dx = -0.5 + 1 + 0 = 0.5. If dx
  // fails, dy is not computed and stays zero.
  return Interpolate(r, type, c, idx, x, dx, name, indexed ? g_d_indexed_failed : g_dx_varying_failed,
                     kind) &&
         Interpolate(r, type, c, idx, y, dy, name, indexed ? g_d_indexed_failed : g_dy_varying_failed, kind);
}

namespace {

template <class T>
void AddFloats(float w, void* acc, const void* value, int n) {
  auto* a = static_cast<float*>(acc);
  const auto* v = static_cast<const float*>(value);
  for (int i = 0; i < n; ++i) a[i] += w * v[i];
}

bool AccumulateArray(float w, KtArray** acc, const KtArray* value, MemPool* pool) {
  if (!value) return false;
  // The first term decides the size of the result. The new array is cleared because pool memory is
  // summed into, and it belongs to the pool, so nobody frees it.
  if (!*acc) {
    if (value->type != KI_TYPE_FLOAT) {
      if (g_float_arrays_only.first())
        KiMsgWarning("only float-arrays are supported for user-def interpolation");
      return false;
    }
    *acc = ArrayAllocate(value->nelements, value->nkeys, value->type, pool);
    if (!*acc) return false;
    std::memset((*acc)->data, 0, ArrayDataBytes(*acc));
  }
  if ((*acc)->type != KI_TYPE_FLOAT || value->type != KI_TYPE_FLOAT) return false;
  // Arrays of different lengths are summed over their common part: with a first array of 4 floats,
  // a later one of 6 adds only its first 4, and one of 2 leaves the last two sums as they are.
  const uint64_t n = std::min(ArrayElementCount(*acc), ArrayElementCount(value));
  auto* a = static_cast<float*>((*acc)->data);
  const auto* v = static_cast<const float*>(value->data);
  for (uint64_t i = 0; i < n; ++i) a[i] += w * v[i];
  return true;
}

}  // namespace

bool AccumulateWeighted(float w, uint8_t type, void* acc, const void* value, MemPool* pool) {
  switch (type) {
    case KI_TYPE_BYTE:
      *static_cast<uint8_t*>(acc) += uint8_t(*static_cast<const uint8_t*>(value) * w);
      return true;
    case KI_TYPE_INT:
      *static_cast<int32_t*>(acc) += int32_t(*static_cast<const int32_t*>(value) * w);
      return true;
    // The product passes through int32 because converting a negative float straight to unsigned is
    // undefined in C++. A negative weight then subtracts through wraparound.
    case KI_TYPE_UINT:
      *static_cast<uint32_t*>(acc) += uint32_t(int32_t(*static_cast<const uint32_t*>(value) * w));
      return true;
    case KI_TYPE_FLOAT:
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
    case KI_TYPE_POINT2:
      AddFloats<float>(w, acc, value, int(ParamTypeFloats(type)));
      return true;
    case KI_TYPE_MATRIX:
      AddFloats<float>(w, acc, value, 16);
      return true;
    // Both sides are slots that hold an array pointer, so a new array can be stored back through
    // `acc`.
    case KI_TYPE_ARRAY:
      return AccumulateArray(w, static_cast<KtArray**>(acc), *static_cast<KtArray* const*>(value), pool);
    default:
      if (g_strange_type.first()) KiMsgWarning("attempting to interpolate a strange value type");
      return false;
  }
}

}  // namespace kivrel

using namespace kivrel;

namespace {}  // namespace

// Each type gets a C string form and a KtString form with the same result. The first tests sg
// before it builds the string, while the second leaves the null test to LookUpUserData.
#define KI_USER_DATA_VALUE_DEFINE(X, T)                                                                 \
  KI_VISIBLE bool KiUserGet##X##Func(const char* name, const KtShaderGlobals* sg, T* out) {             \
    return sg && GetUserDataValue(KtString(name), TypedFamilyCode<T>(#X), sg, out);                     \
  }                                                                                                     \
  KI_VISIBLE bool KiUserGet##X##FuncKtString(const KtString& name, const KtShaderGlobals* sg, T* out) { \
    return GetUserDataValue(name, TypedFamilyCode<T>(#X), sg, out);                                     \
  }

// The pair has the same two forms, and both outputs must be given: GetUserDataDerivatives returns
// false if either is null.
#define KI_USER_DATA_DERIVATIVES_DEFINE(X, T)                                                               \
  KI_VISIBLE bool KiUserGetDxyDerivatives##X##Func(const char* name, const KtShaderGlobals* sg, T* dx,      \
                                                   T* dy) {                                                 \
    return sg && GetUserDataDerivatives(KtString(name), TypedFamilyCode<T>(#X), sg, dx, dy);                \
  }                                                                                                         \
  KI_VISIBLE bool KiUserGetDxyDerivatives##X##FuncKtString(const KtString& name, const KtShaderGlobals* sg, \
                                                           T* dx, T* dy) {                                  \
    return GetUserDataDerivatives(name, TypedFamilyCode<T>(#X), sg, dx, dy);                                \
  }

KI_BEGIN_DECLS

KI_VISIBLE const KtUserParamEntry* KiUserGetParameterFunc(const char* name, const KtShaderGlobals* sg) {
  return sg ? LookUpUserData(KtString(name), sg) : nullptr;
}
KI_VISIBLE const KtUserParamEntry* KiUserGetParameterFuncKtString(const KtString& name,
                                                                  const KtShaderGlobals* sg) {
  return LookUpUserData(name, sg);
}

// The type lists generate the entry points, so a type added to a list gets both forms at once.
KI_USER_DATA_VALUE_TYPES(KI_USER_DATA_VALUE_DEFINE)
KI_USER_DATA_DERIVATIVE_TYPES(KI_USER_DATA_DERIVATIVES_DEFINE)

KI_END_DECLS
