// Shader evaluation: the one place where a shader's evaluate method runs, the counting of
// shader calls, linked inputs evaluated in place, and the exported input readers.
#include "trace/shader_eval.h"

#include <bit>
#include <cstring>

#include "aov/convert_value.h"
#include "context/render_context.h"
#include "core/list.h"
#include "core/mem_pool.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "scene/array.h"
#include "scene/node_entry.h"
#include "scene/node_jobs.h"
#include "scene/options.h"
#include "scene/param_types.h"
#include "trace/hit_data.h"
#include "trace/shader_calls.h"

namespace kivrel {
namespace {

using Kind = ShaderCallRecord::Kind;

// The node's update may still run on another thread; a node that nobody updates is updated
// here rather than waited for without end.
void WaitUntilReady(KtNode* node) {
  // A node already updated costs one state read here. Each road to evaluate in this file goes
  // through this check first, so no shader runs ahead of its own update.
  if (NodeStateOf(node) != uint8_t(NodeState::kUpdated)) UpdateNode(node);
}

// Only a shader's kind table starts with evaluate; another node handed over (a shape in a
// "shader" array, a host's mistake) is not run.
void CallEvaluate(KtNode* node, KtShaderGlobals* sg) {
  const KtNodeEntry* e = node->getNodeEntry();
  const auto* methods =
      e && e->type == KI_NODE_SHADER ? static_cast<const KtShaderMethods*>(e->tmethods) : nullptr;
  // A shader without an evaluate method is passed over like a node of another type. sg->out then
  // keeps whatever it held, which is why EvalLinkedSlot clears the output before it runs a source.
  if (methods && methods->evaluate) methods->evaluate(node, sg);
}

// Runs the node with the context's current shader set to it, then restores the shader.
void EvaluateAsCurrent(KtNode* node, KtShaderGlobals* sg) {
  // Linked inputs run on the same context in the middle of their reader's evaluate, so the saved
  // pointer lets the outer shader find itself current again after each input.
  KtNode* saved = sg->shader;
  sg->shader = node;
  CallEvaluate(node, sg);
  sg->shader = saved;
}

// The shorter road of volume contexts: no "@before" shader and no output check.
void EvaluateVolume(KtNode* node, KtShaderGlobals* sg) {
  WaitUntilReady(node);
  CountVolumeShaderCall(sg);
  EvaluateAsCurrent(node, sg);
}

// Volume contexts fall to the default because EvaluateVolume counts them itself. The ray type
// splits the surface kinds: a surface reached by a shadow ray counts as kTransparentShadow, and
// the same surface reached by a camera ray as kPrimary.
void CountByContextKind(KtShaderGlobals* sg) {
  switch (sg->context_kind) {
    case KI_CTX_SURFACE:
    case KI_CTX_FAST_OPACITY:
      CountShaderCall(sg, (sg->ray_type & KI_RAY_SHADOW) ? Kind::kTransparentShadow : Kind::kPrimary);
      break;
    case KI_CTX_RAY:
      CountShaderCall(sg, Kind::kBackground);
      break;
    case KI_CTX_AUTOBUMP:
      CountShaderCall(sg, Kind::kAutobump);
      break;
    default:
      break;
  }
}

// True when all eight exponent bits are set, which covers both infinities and every NaN: infinity
// is 0x7F800000, while 1.0 is 0x3F800000 and fails the test. Working on bits keeps the answer
// right even where the compiler may assume that floats are finite.
bool NotFinite(float f) { return (std::bit_cast<uint32_t>(f) & 0x7F800000u) == 0x7F800000u; }

// Whether the floats of the output type hold a value that is not finite.
bool OutputNotFinite(uint8_t type, const float* f) {
  switch (type) {
    case KI_TYPE_FLOAT:
      return NotFinite(f[0]);
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      return NotFinite(f[0]) || NotFinite(f[1]) || NotFinite(f[2]);
    // CheckOutput gets here only after one of the four floats failed, and an RGBA uses all four,
    // so no second look is needed.
    case KI_TYPE_RGBA:
      return true;
    // Outputs that are not floats can match the pattern by chance: the integer -1 is 0xFFFFFFFF,
    // with every exponent bit set.
    default:
      return false;
  }
}

// Only warns; the output goes on to the caller unchanged.
void CheckOutput(const KtNode* node, const KtShaderGlobals* sg) {
  float f[4];
  std::memcpy(f, &sg->out, sizeof f);
  // The usual case leaves here, before the node entry is looked up. A hit is only a hint, since a
  // float output may have stale bytes in the other three places; OutputNotFinite then looks at
  // just the floats that the type uses.
  if (!NotFinite(f[0]) && !NotFinite(f[1]) && !NotFinite(f[2]) && !NotFinite(f[3])) return;
  const KtNodeEntry* e = node->getNodeEntry();
  if (!e || !OutputNotFinite(e->output_type, f)) return;
  KiMsgWarning("found NaN/inf in %s.out.%s when shading object %s", NodeName(node),
               KiParamGetTypeName(e->output_type), sg->object ? NodeName(sg->object) : "(null)");
}

}  // namespace

ThreadStats* ShaderStatsOf(uint8_t tid) {
  const ThreadShadingRecord* record = ThreadRecord(tid);
  // The record's own block goes first. The runtime's table is the fallback for a thread without a
  // record or whose record has no block, and the bound keeps the index inside that table.
  if (record && record->stats) return record->stats;
  return tid < kMaxWorkers ? TheRuntime().thread_stats[tid] : nullptr;
}

void CountShaderCall(const KtShaderGlobals* sg, ShaderCallRecord::Kind kind) {
  ThreadStats* stats = ShaderStatsOf(sg->tid);
  const HitData* hd = sg->hit_data;
  // hit_data may be null, as in a context whose pool gave no memory; such a call is counted by
  // depth. Mode 3 drops the count and mode 2 sends it to the per-point row.
  if (!stats || (hd && hd->stats_mode == 3)) return;
  ShaderCallRecord& row =
      hd && hd->stats_mode == 2 ? stats->hair_cache_shader_calls : stats->shaderCallsAtDepth(sg->depth);
  StatAdd(stats, row.kinds[kind], uint64_t(1));
}

void CountVolumeShaderCall(const KtShaderGlobals* sg) {
  // The hit data is not consulted, so a stats_mode of 3 does not silence volume calls as it does
  // the others.
  ThreadStats* stats = ShaderStatsOf(sg->tid);
  if (stats) StatAdd(stats, stats->shaderCallsAtDepth(sg->depth).kinds[Kind::kVolume], uint64_t(1));
}

// A node with a "@before" shader adds one kBefore count, and the nested call then counts the
// "@before" shader by context kind. The node itself is counted by context kind only when it has
// none.
void EvaluateShaderNode(KtNode* node, KtShaderGlobals* sg) {
  WaitUntilReady(node);
  const KtNodeEntry* e = node->getNodeEntry();
  KtNode* before = e && e->type == KI_NODE_SHADER ? NodeInstanceSource(node) : nullptr;
  if (before) {
    // The "@before" shader stays the context's shader once the call returns.
    sg->shader = before;
    CountShaderCall(sg, Kind::kBefore);
    if (sg->context_kind == KI_CTX_VOLUME)
      EvaluateVolume(before, sg);
    else
      EvaluateShaderNode(before, sg);
  } else {
    CountByContextKind(sg);
  }
  // Runs on the same context after the "@before" shader, so the node starts with what that shader
  // left in sg->out. The check below then sees the node's own result; a "@before" shader run by
  // EvaluateShaderNode has had its own check.
  EvaluateAsCurrent(node, sg);
  CheckOutput(node, sg);
}

void EvaluateShaderDirectly(KtNode* node, KtShaderGlobals* sg) {
  WaitUntilReady(node);
  EvaluateAsCurrent(node, sg);
}

void ShaderEvaluate(KtNode* node, KtShaderGlobals* sg) {
  // Linked inputs come through here as well, so the whole network behind a volume shader stays on
  // the shorter road.
  if (sg->context_kind == KI_CTX_VOLUME)
    EvaluateVolume(node, sg);
  else
    EvaluateShaderNode(node, sg);
}

namespace {

uint8_t OutputTypeOf(const KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  return e ? e->output_type : uint8_t(KI_TYPE_NONE);
}

// A single float of a source spread over a parameter of `type`.
void SpreadComponent(void* value, uint8_t type, float f) {
  // The fourth value is 1, not f, so a component spread over an RGBA gives an opaque colour: 0.25
  // becomes (0.25, 0.25, 0.25, 1). Types not listed below leave the parameter's own value in
  // place.
  const float v[4] = {f, f, f, 1};
  switch (type) {
    case KI_TYPE_FLOAT:
      std::memcpy(value, v, 4);
      break;
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      std::memcpy(value, v, 12);
      break;
    case KI_TYPE_RGBA:
      std::memcpy(value, v, 16);
      break;
    case KI_TYPE_POINT2:
      std::memcpy(value, v, 8);
      break;
    default:
      break;
  }
}

void EvalWholeLink(LinkWord w, KtShaderGlobals* sg, void* value, uint8_t type) {
  KtNode* source = LinkWordNode(w);
  // Without a source the value keeps what it held on entry, the parameter's own value.
  if (!source) return;
  ShaderEvaluate(source, sg);
  float out[4];
  std::memcpy(out, &sg->out, sizeof out);
  // A component of zero or more picks one float of the output; a negative one means that the link
  // takes the output whole.
  const int c = LinkWordComponent(w);
  const uint8_t source_type = OutputTypeOf(source);
  if (c >= 0)
    SpreadComponent(value, type, out[c]);
  else if (type == KI_TYPE_ENUM && source_type == KI_TYPE_ENUM)
    std::memcpy(value, &sg->out, 4);
  else
    ConvertAOVValue(value, type, &sg->out, source_type);
}

// The float that a source output gives one component when the link names no component.
float ComponentOf(const float* out, uint8_t source_type) {
  // Colours give the mean of red, green and blue with alpha left out, so (0.2, 0.4, 0.9, 1) gives
  // 0.5. Vectors and points give their first coordinate, and types without a rule give 0.
  switch (source_type) {
    case KI_TYPE_FLOAT:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
    case KI_TYPE_POINT2:
      return out[0];
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
      return (out[0] + out[1] + out[2]) / 3;
    default:
      return 0;
  }
}

// Each distinct source runs once; a later word with the same node reuses its output.
void EvalComponentLinks(const LinkWord* w, KtShaderGlobals* sg, void* value) {
  float saved[4][4];
  auto* floats = static_cast<float*>(value);
  for (int i = 0; i < 4; ++i) {
    KtNode* source = LinkWordNode(w[i]);
    // An unset word leaves its float alone, so linked and plain components can mix in one value.
    if (!source) continue;
    // Looks for an earlier word with the same node. For words A, B, A and none, A and B run once
    // each, the third word finds j = 0 and copies saved[0], and the fourth float keeps its own
    // value.
    int j = 0;
    while (j < i && LinkWordNode(w[j]) != source) ++j;
    if (j == i) {
      ShaderEvaluate(source, sg);
      // Saved at once, because the next source writes over sg->out.
      std::memcpy(saved[i], &sg->out, sizeof saved[i]);
    } else {
      std::memcpy(saved[i], saved[j], sizeof saved[i]);
    }
    const int c = LinkWordComponent(w[i]);
    floats[i] = c >= 0 ? saved[i][c] : ComponentOf(saved[i], OutputTypeOf(source));
  }
}

}  // namespace

// The second word tells the two layouts apart: kLinkWholeMode there means that word 0 feeds the
// whole value, otherwise words 0 to 3 each feed one float.
void EvalLinkedParam(const LinkWord* record, KtShaderGlobals* sg, void* value, uint8_t type) {
  if (record[1] == kLinkWholeMode)
    EvalWholeLink(record[0], sg, value, type);
  else
    EvalComponentLinks(record, sg, value);
}

KtParamValue EvalLinkedSlot(KtShaderGlobals* sg, const KtNode* node, int index, uint8_t type) {
  // Starts from the parameter's own value, so components without a link, or a link that yields
  // nothing, keep it.
  KtParamValue v = *ShaderParamSlot(node, index);
  // The reading shader may already have written part of its result to sg->out. It is put back
  // after the link, and the source starts on a fresh output instead of the reader's half-made one.
  const KtParamValue saved = sg->out;
  sg->out = KtParamValue();
  EvalLinkedParam(static_cast<const LinkSlot*>(node->links)[index].word, sg, &v, type);
  sg->out = saved;
  return v;
}

bool FastOpacityApplies(const KtShaderGlobals* sg) {
  return g_options && g_options->enable_fast_opacity && sg->context_kind != KI_CTX_VOLUME;
}

namespace {

void EvalElementLink(const ElementLink* link, KtShaderGlobals* sg, KtArray* copy) {
  // A link past the end of the array, as after the array was shortened, is ignored.
  if (link->index >= copy->nelements) return;
  const uint8_t type = copy->type;
  const uint32_t size = ParamTypeSize(type);
  uint8_t* element = static_cast<uint8_t*>(copy->data) + size_t(size) * link->index;
  // Evaluated in a full-size value instead of in the array, because component links may write four
  // floats, which would run over the neighbours of a smaller element.
  KtParamValue v;
  if (type == KI_TYPE_MATRIX)
    v.pMTX = reinterpret_cast<float(*)[4]>(element);
  else
    std::memcpy(&v, element, size < sizeof v ? size : sizeof v);
  EvalLinkedParam(link->slot.word, sg, &v, type);
  if (type == KI_TYPE_MATRIX) {
    // The value holds only a pointer to a matrix. It starts at the element itself; when the link
    // points it elsewhere, the 16 floats, 64 bytes, are copied in.
    if (v.pMTX && reinterpret_cast<uint8_t*>(v.pMTX) != element) std::memcpy(element, v.pMTX, 64);
    return;
  }
  std::memcpy(element, &v, size);
}

KtArray* EvalLinkedArray(KtShaderGlobals* sg, const KtNode* node, int index, KtArray* array) {
  const LinkWord* w = static_cast<const LinkSlot*>(node->links)[index].word;
  // For an array parameter word 0 carries a list of element links, with tag bits to be masked off
  // before the pointer is used.
  const auto* list = reinterpret_cast<const KtList*>(w[0] & ~kLinkTagMask);
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!list || !array || !record || !record->shading_pool) return array;
  // The node's array is shared by every thread that shades with it, so the links are written into
  // a copy from this thread's shading pool. If no copy can be made, the caller gets the array
  // without its links.
  KtArray* copy = CopyArray(array, record->shading_pool);
  if (!copy) return array;
  const KtParamValue saved = sg->out;
  sg->out = KtParamValue();
  for (const ListNode* n = list->head; n; n = n->next)
    EvalElementLink(static_cast<const ElementLink*>(n->data), sg, copy);
  sg->out = saved;
  return copy;
}

}  // namespace

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiShaderEvaluate(KtNode* node, KtShaderGlobals* sg) {
  // A null node or context makes this a no-op.
  if (node && sg) ShaderEvaluate(node, sg);
}

KI_VISIBLE uint8_t KiShaderEvalParamFuncByte(KtShaderGlobals* sg, const KtNode* node, int index) {
  // This and the readers below return the node's own value when sg is null or the parameter has no
  // link. The slot is read by position, so node must be a shader and index one of its parameters.
  return EvalParamValue<KI_TYPE_BYTE>(sg, node, index).BYTE;
}
KI_VISIBLE int32_t KiShaderEvalParamFuncInt(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_INT>(sg, node, index).INT;
}
KI_VISIBLE uint32_t KiShaderEvalParamFuncUInt(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_UINT>(sg, node, index).UINT;
}
KI_VISIBLE bool KiShaderEvalParamFuncBool(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_BOOLEAN>(sg, node, index).BOOL;
}
KI_VISIBLE const char* KiShaderEvalParamFuncStr(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_STRING>(sg, node, index).STR.handle();
}
KI_VISIBLE void* KiShaderEvalParamFuncPtr(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_POINTER>(sg, node, index).PTR;
}
KI_VISIBLE const KtMatrix* KiShaderEvalParamFuncMtx(KtShaderGlobals* sg, const KtNode* node, int index) {
  return reinterpret_cast<const KtMatrix*>(EvalParamValue<KI_TYPE_MATRIX>(sg, node, index).pMTX);
}
KI_VISIBLE int32_t KiShaderEvalParamFuncEnum(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_ENUM>(sg, node, index).INT;
}
KI_VISIBLE float KiShaderEvalParamFuncFlt(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalFlt(sg, node, index);
}
KI_VISIBLE KtRGB KiShaderEvalParamFuncRGB(KtShaderGlobals* sg, const KtNode* node, int index) {
  if (sg && FastOpacityApplies(sg)) {
    const KtNodeEntry* e = node->getNodeEntry();
    // The cast to unsigned turns a negative index into a huge one, so this single comparison
    // covers both ends before params is read.
    if (e && uint32_t(index) < e->nparams && e->params[index].name == ks::opacity)
      return EvalOpacity(sg, node, index);
  }
  return EvalRGB(sg, node, index);
}
KI_VISIBLE KtRGBA KiShaderEvalParamFuncRGBA(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_RGBA>(sg, node, index).RGBA;
}
KI_VISIBLE KtVector KiShaderEvalParamFuncVec(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_VECTOR>(sg, node, index).VEC;
}
KI_VISIBLE KtPoint KiShaderEvalParamFuncPnt(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_POINT>(sg, node, index).PNT;
}
KI_VISIBLE KtPoint2 KiShaderEvalParamFuncPnt2(KtShaderGlobals* sg, const KtNode* node, int index) {
  return EvalParamValue<KI_TYPE_POINT2>(sg, node, index).PNT2;
}
KI_VISIBLE KtArray* KiShaderEvalParamFuncArray(KtShaderGlobals* sg, const KtNode* node, int index) {
  KtArray* array = ShaderParamSlot(node, index)->ARRAY;
  // An unlinked array is the node's own, not a copy, so callers must treat the result as
  // read-only.
  if (!sg || !ParamIsLinked(node, index)) return array;
  return EvalLinkedArray(sg, node, index, array);
}

KI_END_DECLS
