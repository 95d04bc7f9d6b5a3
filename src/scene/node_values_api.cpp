// The exported setters and getters of node parameters. Each call and its KtString twin come
// from one definition; the type list below says how each type reaches the parameter core.
#include <cstring>

#include "core/call_gate.h"
#include "core/memory.h"
#include "ki/node.h"
#include "scene/param_values.h"

using namespace kivrel;

namespace {

// Passes host reads and writes of node parameters on to the parameter core, with one exported
// function per value type and name form. A setter drops a null node and then runs its body inside
// SceneCall, either packing the value into one field of a KtParamValue through SetPlain or calling
// a typed NodeSet function. A getter goes without SceneCall and reads through Get, which turns a
// null node or a failed read into the type's fallback. The macros stamp out the regular types;
// string access and matrix reads are written by hand after them. No state is kept here between
// calls.
template <class T>
void SetPlain(KtNode* node, const KtString& name, uint8_t type, T KtParamValue::*member, T value) {
  KtParamValue v;
  // T is deduced from both member and value, so the two must agree exactly, which the casts in the
  // Int and UInt lines below ensure. Nothing ties the type code to the member, though: each caller
  // has to pair them itself.
  v.*member = value;
  NodeSetParamValue(node, name, type, &v);
}

// R is deduced from fallback alone, which is why callers cast it: a bare nullptr would make R
// nullptr_t, and the 0 of the Byte getter would make it int.
template <class R, class Pick>
R Get(const KtNode* node, const KtString& name, uint8_t type, R fallback, Pick pick) {
  KtParamValue v;
  if (!node || !NodeGetParamValue(node, name, type, &v)) return fallback;
  // Reached only after a successful read, so pick may take the field that belongs to the type
  // code. The Bool getter picks BYTE and compares it with 0, so every nonzero byte reads as true.
  return pick(v);
}

// A matrix argument arrives as a pointer to its first row of four floats. The cast makes it a
// pointer to the whole matrix again without copying, and null stays null.
const KtMatrix* AsMatrix(const float (*m)[4]) { return reinterpret_cast<const KtMatrix*>(m); }

void GetMatrix(const KtNode* node, const KtString& name, float (*out)[4]) {
  if (!node || !out) return;
  KtParamValue v;
  // Here v carries the destination into the core, so it must be set before the read. No fallback
  // is written to out, unlike in Get.
  v.pMTX = out;
  NodeGetParamValue(node, name, KI_TYPE_MATRIX, &v);
}

}  // namespace

// Both twins of a setter: the text form interns the name, the KtString form uses it as given.
// A value that needs memory (an array, a name in the name map) may find none: the setter logs
// it and returns.
#define KI_NODE_SETTER(Suffix, BODY, ...)                                                        \
  KI_BEGIN_DECLS                                                                                 \
  KI_VISIBLE void KiNodeSet##Suffix(KtNode* node, const char* name_text, __VA_ARGS__) {          \
    if (!node) return;                                                                           \
    SceneCall("KiNodeSet" #Suffix "()", [&] {                                                    \
      const KtString name(name_text);                                                            \
      BODY;                                                                                      \
    });                                                                                          \
  }                                                                                              \
  KI_VISIBLE void KiNodeSet##Suffix##KtString(KtNode* node, const KtString& name, __VA_ARGS__) { \
    if (!node) return;                                                                           \
    SceneCall("KiNodeSet" #Suffix "()", [&] { BODY; });                                          \
  }                                                                                              \
  KI_END_DECLS

// Both twins of a getter: result type, type code, fallback and the pick from the read value.
#define KI_NODE_GETTER(Suffix, Result, Code, Fallback, PICK)                                                 \
  KI_BEGIN_DECLS                                                                                             \
  KI_VISIBLE Result KiNodeGet##Suffix(const KtNode* node, const char* name) {                                \
    if (!node) return Fallback;                                                                              \
    return Get(node, KtString(name), Code, static_cast<Result>(Fallback),                                    \
               [](const KtParamValue& v) { return PICK; });                                                  \
  }                                                                                                          \
  KI_VISIBLE Result KiNodeGet##Suffix##KtString(const KtNode* node, const KtString& name) {                  \
    return Get(node, name, Code, static_cast<Result>(Fallback), [](const KtParamValue& v) { return PICK; }); \
  }                                                                                                          \
  KI_END_DECLS

// Each line makes two functions: Int gives KiNodeSetInt and KiNodeSetIntKtString. The arguments
// after the body become the parameter list of both, so the body must use exactly those names
// besides node and name. In the getter lines further down, the struct fallbacks need their
// parentheses, because the preprocessor would otherwise split the braces at their commas.
KI_NODE_SETTER(Byte, SetPlain(node, name, KI_TYPE_BYTE, &KtParamValue::BYTE, value), uint8_t value)
KI_NODE_SETTER(Int, SetPlain(node, name, KI_TYPE_INT, &KtParamValue::INT, int32_t(value)), int value)
KI_NODE_SETTER(UInt, SetPlain(node, name, KI_TYPE_UINT, &KtParamValue::UINT, uint32_t(value)), unsigned value)
KI_NODE_SETTER(Bool, SetPlain(node, name, KI_TYPE_BOOLEAN, &KtParamValue::BOOL, value), bool value)
KI_NODE_SETTER(Flt, NodeSetFltChecked(node, name, value), float value)
KI_NODE_SETTER(RGB, NodeSetRGBChecked(node, name, r, g, b), float r, float g, float b)
KI_NODE_SETTER(RGBA, NodeSetRGBAChecked(node, name, r, g, b, a), float r, float g, float b, float a)
KI_NODE_SETTER(Vec, NodeSetVecChecked(node, name, x, y, z), float x, float y, float z)
KI_NODE_SETTER(Pnt, NodeSetPntChecked(node, name, x, y, z), float x, float y, float z)
KI_NODE_SETTER(Pnt2, NodeSetPnt2Checked(node, name, x, y), float x, float y)
KI_NODE_SETTER(Ptr, SetPlain(node, name, KI_TYPE_POINTER, &KtParamValue::PTR, value), void* value)
KI_NODE_SETTER(Array, NodeSetArrayValue(node, name, array), KtArray* array)
KI_NODE_SETTER(Matrix, NodeSetMatrixChecked(node, name, AsMatrix(matrix)), const KtMatrix matrix)

KI_NODE_GETTER(Byte, uint8_t, KI_TYPE_BYTE, 0, v.BYTE)
KI_NODE_GETTER(Int, int, KI_TYPE_INT, 0, v.INT)
KI_NODE_GETTER(UInt, unsigned, KI_TYPE_UINT, 0, v.UINT)
KI_NODE_GETTER(Bool, bool, KI_TYPE_BOOLEAN, false, v.BYTE != 0)
KI_NODE_GETTER(Flt, float, KI_TYPE_FLOAT, 0.0f, v.FLT)
KI_NODE_GETTER(RGB, KtRGB, KI_TYPE_RGB, (KtRGB{0, 0, 0}), v.RGB)
KI_NODE_GETTER(RGBA, KtRGBA, KI_TYPE_RGBA, (KtRGBA{0, 0, 0, 0}), v.RGBA)
KI_NODE_GETTER(Vec, KtVector, KI_TYPE_VECTOR, (KtVector{0, 0, 0}), v.VEC)
KI_NODE_GETTER(Pnt, KtPoint, KI_TYPE_POINT, (KtPoint{0, 0, 0}), v.PNT)
KI_NODE_GETTER(Pnt2, KtPoint2, KI_TYPE_POINT2, (KtPoint2{0, 0}), v.PNT2)
KI_NODE_GETTER(Ptr, void*, KI_TYPE_POINTER, nullptr, v.PTR)
KI_NODE_GETTER(Array, KtArray*, KI_TYPE_ARRAY, nullptr, v.ARRAY)

// Strings differ between the twins in the value's form; matrices write into the caller's.
KI_BEGIN_DECLS

KI_VISIBLE void KiNodeSetStr(KtNode* node, const char* name, const char* value) {
  // Both strings are built inside the call, after the node test, so a null node interns nothing,
  // and they live until NodeSetStrValue returns.
  if (node) SceneCall("KiNodeSetStr()", [&] { NodeSetStrValue(node, KtString(name), KtString(value)); });
}
KI_VISIBLE void KiNodeSetStrKtString(KtNode* node, const KtString& name, const KtString& value) {
  if (node) SceneCall("KiNodeSetStr()", [&] { NodeSetStrValue(node, name, value); });
}
KI_VISIBLE const char* KiNodeGetStr(const KtNode* node, const char* name) {
  // Get tests the node too, but only after its arguments are built; testing here avoids interning
  // a name for a null node.
  if (!node) return nullptr;
  // The pointer is handed out after v is gone, which relies on interned text outliving the
  // KtString that refers to it.
  return Get(node, KtString(name), KI_TYPE_STRING, static_cast<const char*>(nullptr),
             [](const KtParamValue& v) { return v.STR.handle(); });
}
KI_VISIBLE KtString KiNodeGetStrKtString(const KtNode* node, const KtString& name) {
  // A null node or a failed read gives a default KtString here, where the text twin gives a null
  // pointer.
  return Get(node, name, KI_TYPE_STRING, KtString(), [](const KtParamValue& v) { return v.STR; });
}
KI_VISIBLE void KiNodeGetMatrix(const KtNode* node, const char* name, KtMatrix out) {
  if (node) GetMatrix(node, KtString(name), out);
}
KI_VISIBLE void KiNodeGetMatrixKtString(const KtNode* node, const KtString& name, KtMatrix out) {
  GetMatrix(node, name, out);
}

KI_END_DECLS
