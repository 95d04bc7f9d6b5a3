// Running shader nodes and reading their inputs. Built-in shaders read their parameters with
// the inline forms below, which skip the call for an unlinked input; the exported
// KiShaderEvalParamFunc family behaves the same.
#pragma once

#include <cstdint>
#include <cstring>

#include "ki/params.h"
#include "ki/shader.h"
#include "scene/link.h"
#include "scene/node.h"

namespace kivrel {

// Runs a node on the context with its "@before" shader, counting the call and checking the
// output for values that are not finite.
void EvaluateShaderNode(KtNode* node, KtShaderGlobals* sg);
// Runs a node's evaluate as the context's current shader once the node is ready, without the
// "@before" shader, the call count or the output check.
void EvaluateShaderDirectly(KtNode* node, KtShaderGlobals* sg);
// Evaluates a link record at the context and writes the result over `value`, a value of
// parameter type `type` that holds the parameter's own value on entry.
void EvalLinkedParam(const LinkWord* record, KtShaderGlobals* sg, void* value, uint8_t type);
// Whether the link record feeds its parameter.
inline bool LinkRecordIsLinked(const LinkWord* w) {
  if (LinkWordIsSet(w[0])) return true;
  return w[1] != kLinkWholeMode && (LinkWordIsSet(w[1]) || LinkWordIsSet(w[2]) || LinkWordIsSet(w[3]));
}

// The linked value of parameter `index`, with the context's output kept.
KtParamValue EvalLinkedSlot(KtShaderGlobals* sg, const KtNode* node, int index, uint8_t type);

// A shader node keeps one 16-byte slot a parameter, in parameter order.
inline const KtParamValue* ShaderParamSlot(const KtNode* node, int index) {
  return static_cast<const KtParamValue*>(node->values) + index;
}

inline bool ParamIsLinked(const KtNode* node, int index) {
  return node->links && LinkRecordIsLinked(static_cast<const LinkSlot*>(node->links)[index].word);
}

// The value of parameter `index` at the shading point, as its type's member of the value.
template <uint8_t kType>
inline KtParamValue EvalParamValue(KtShaderGlobals* sg, const KtNode* node, int index) {
  if (!sg || !ParamIsLinked(node, index)) return *ShaderParamSlot(node, index);
  return EvalLinkedSlot(sg, node, index, kType);
}

inline float EvalFlt(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_FLOAT>(sg, node, index).FLT;
}
inline bool EvalBool(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_BOOLEAN>(sg, node, index).BOOL;
}
inline KtRGB EvalRGB(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_RGB>(sg, node, index).RGB;
}
inline KtRGBA EvalRGBA(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_RGBA>(sg, node, index).RGBA;
}
inline KtVector EvalVec(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_VECTOR>(sg, node, index).VEC;
}
inline KtPoint EvalPnt(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_POINT>(sg, node, index).PNT;
}
inline int32_t EvalInt(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_INT>(sg, node, index).INT;
}
inline int32_t EvalEnum(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_ENUM>(sg, node, index).INT;
}

// Whether reading an "opacity" input switches the context to an opacity-only evaluation.
bool FastOpacityApplies(const KtShaderGlobals* sg);

// The RGB input that a built-in shader knows to be its "opacity": the fast-opacity rule
// without a look at the parameter's name.
inline KtRGB EvalOpacity(KtShaderGlobals* sg, const KtNode* node, int index) {
  if (!sg || !FastOpacityApplies(sg)) return EvalRGB(sg, node, index);
  const uint8_t kind = sg->context_kind;
  sg->context_kind = KI_CTX_FAST_OPACITY;
  const KtRGB v = EvalRGB(sg, node, index);
  sg->context_kind = kind;
  return v;
}

}  // namespace kivrel
