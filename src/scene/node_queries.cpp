// The host's door to whole nodes: creation and destruction within a session, lookup by name,
// the name, type, value block and private data of a node, its disabled bit, resetting one
// parameter, and the values and matrices of nodes nested in procedurals and instances.
#include "scene/node_queries.h"

#include <atomic>
#include <cstring>

#include "core/call_gate.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/simple_hash.h"
#include "core/strings.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "scene/array.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "scene/user_params.h"

using namespace kivrel;

namespace kivrel {

namespace {

// Serves the host's calls on whole nodes and works out what a node nested in procedurals and
// instances takes from its parents. The Ki functions that create, destroy, clone, reset or disable
// a node do their work inside SceneCall, while lookups and plain reads go straight to the node or
// the name map. For nested nodes, param_flags tells where a choice was made: inherited values are
// followed from the innermost procedural outwards, whereas the shader search starts at the
// outermost parent and stops at the first one set. Node data and the disabled bit share the word
// local_data, so each setter must keep the other's part.
bool Rendering() {
  const RenderState* render = TheRuntime().render;
  return render && render->state.load(std::memory_order_relaxed) > 0;
}

}  // namespace

namespace {

// The declaration of common parameter `common` in the node's own type: a type that declares
// a common parameter itself keeps it elsewhere, so positions differ from type to type.
const KtParamEntry* CommonParamOfNode(const KtNode* node, int common) {
  return CommonParamEntry(NodeEntryAt(node->entry_index), common);
}

void ReadValue(const KtNode* node, const KtParamEntry* p, KtParamValue* out) {
  *out = ParamRead(node, NodeEntryAt(node->entry_index), p);
}

}  // namespace

// Besides depth 0, a node without an entry or an index past its parameters also leaves `out`
// untouched, so the caller must have put a usable value there beforehand.
void WriteInheritedParamValue(const KtNode* node, KtNode* const* procedurals, uint32_t depth, uint16_t index,
                              KtParamValue* out) {
  if (depth == 0) return;
  const KtNodeEntry* own = NodeEntryAt(node->entry_index);
  if (!own || index >= own->nparams) return;
  const KtParamEntry* mine = &own->params[index];
  // Positions differ between types, so the chain is followed by the common parameter's number. A
  // negative number means the parameter is not common, and the node's own value is then the
  // answer.
  const int common = CommonParamOf(own, index);
  const KtNode* p = procedurals[depth - 1];
  if (!p || common < 0 || !(node->param_flags[index] & kParamInherited)) {
    ReadValue(node, mine, out);
    return;
  }
  const KtNode* cur = node;
  const KtParamEntry* at_cur = mine;
  // At each step `cur` is the best holder so far and `p` the next one out. With depth 2, p starts
  // as procedurals[1] and k as 0; if p's value is itself inherited, cur becomes procedurals[1], p
  // becomes procedurals[0] and k becomes -1, which ends the walk there. The signed 64-bit k lets
  // depth 1 start at -1 instead of wrapping.
  for (int64_t k = int64_t(depth) - 2;; --k) {
    const KtParamEntry* at_p = CommonParamOfNode(p, common);
    const uint8_t f = at_p ? p->param_flags[at_p->index] : 0;
    // A procedural that neither set nor inherited the parameter has nothing to hand down, so the
    // value stays with the holder inside it. A type that lacks the parameter gives flags 0 and
    // ends here too, which keeps at_p from being null in the reads below.
    if (!(f & (kParamSet | kParamInherited))) {
      ReadValue(cur, at_cur, out);
      return;
    }
    // The procedural has a value, and it is final when p did not inherit it or when there is no
    // further procedural to ask.
    if (k < 0 || !procedurals[k] || !(f & kParamInherited)) {
      ReadValue(p, at_p, out);
      return;
    }
    cur = p;
    at_cur = at_p;
    p = procedurals[k];
  }
}

// Returned by reference so that the provider can install its function by assignment; the hook is
// null until then.
ObjectMatrixHook& TheObjectMatrixHook() {
  static ObjectMatrixHook hook = nullptr;
  return hook;
}

void ComposeObjectMatrixAtTime(const ObjectPath* path, KtMatrix* object_to_world, KtMatrix* world_to_object,
                               float time) {
  // One copy of the hook serves the whole composition, so the object and its parents are all
  // placed by the same function.
  const ObjectMatrixHook local = TheObjectMatrixHook();
  if (!path->object || !local) {
    KiM4Identity(*object_to_world);
    KiM4Identity(*world_to_object);
    if (!path->object) return;
  } else {
    local(path->object, object_to_world, world_to_object, time);
  }
  // Parents are stored outermost first, so counting down applies the innermost first. For parents
  // {A, B} and object O the result is O * B * A, and the inverse is built in the opposite order,
  // inv(A) * inv(B) * inv(O). Each product goes through `t` because the destination is also one of
  // the operands.
  for (uint32_t k = path->count; local && k-- > 0;) {
    KtMatrix p, q, t;
    local(path->parents[k], &p, &q, time);
    KiM4Mult(t, *object_to_world, p);
    std::memcpy(*object_to_world, t, sizeof t);
    KiM4Mult(t, q, *world_to_object);
    std::memcpy(*world_to_object, t, sizeof t);
  }
}

namespace {

bool IsShaderNode(const KtNode* n) {
  const KtNodeEntry* e = n->getNodeEntry();
  return e && e->type == KI_NODE_SHADER;
}

// An instance whose "shader" is only a copy of its source's takes the source's choice.
const KtNode* FollowShaderSource(const KtNode* n) {
  while (!IsShaderNode(n)) {
    const KtNode* source = NodeInstanceSource(n);
    const uint8_t flags = n->getShaderFlags();
    // Only a shader that was copied and not set afterwards defers to the source. An instance with
    // its own set shader stops the walk, as does a node without a source; an instance of an
    // instance is followed through as many steps as qualify.
    if (!source || !(flags & kParamCopied) || (flags & kParamSet)) break;
    n = source;
  }
  return n;
}

// The set flag is tested on the node reached through the instance sources, so a parent counts when
// its source's shader was set. If no parent qualifies, the object's side is returned whether or
// not its shader was set; path->object must therefore not be null, which FindInheritedShader
// checks first.
const KtNode* ShaderCandidate(const ObjectPath* path) {
  for (uint32_t i = 0; i < path->count; ++i) {
    const KtNode* n = FollowShaderSource(path->parents[i]);
    if (n->getShaderFlags() & kParamSet) return n;
  }
  return FollowShaderSource(path->object);
}

// Gives null when the type has no common "shader" parameter or declares it as something other than
// an array; the pickers must accept that null.
const KtArray* ShaderArrayOf(const KtNode* node) {
  const KtNodeEntry* e = NodeEntryAt(node->entry_index);
  const KtParamEntry* p = e ? CommonParamEntry(e, int(CommonParam::kShader)) : nullptr;
  return p && p->type == KI_TYPE_ARRAY ? ParamArray(node, e, p) : nullptr;
}

KtNode* FirstShader(const KtNode*, const KtArray* shaders, uint32_t) {
  if (!shaders || !shaders->nelements || shaders->type != KI_TYPE_NODE) return nullptr;
  return static_cast<KtNode* const*>(shaders->data)[0];
}

std::atomic<bool> g_null_shader_reported{false};

KtNode* FallbackShader(const KtNode* candidate) {
  // The exchange returns the previous value, so exactly one thread sees false and prints, even
  // when many threads meet a null shader at once.
  if (!g_null_shader_reported.exchange(true, std::memory_order_relaxed))
    KiMsgError("%s: null shader!", NodeName(candidate));
  Universe* universe = TheUniverse();
  KtNode* fallback = universe ? GetDefaultShader(universe) : nullptr;
  if (fallback && NodeDisabled(fallback)) return universe->default_shader;
  return fallback;
}

}  // namespace

namespace {

KtNode* ChosenShader(const KtNode* object, const KtNode* candidate, const KtArray* shaders, uint32_t prim,
                     PrimitiveShaderFn pick) {
  // The array comes from the candidate, but `pick` receives the hit object, because `prim` numbers
  // that object's primitives and not those of the parent that supplied the shaders.
  KtNode* shader = (pick ? pick : FirstShader)(object, shaders, prim);
  if (!shader) return FallbackShader(candidate);
  if (NodeDisabled(shader)) return TheUniverse() ? TheUniverse()->default_shader : shader;
  return shader;
}

}  // namespace

KtNode* FindInheritedShader(const ObjectPath* path, uint32_t prim, PrimitiveShaderFn pick) {
  if (!path->object) return nullptr;
  const KtNode* candidate = ShaderCandidate(path);
  return ChosenShader(path->object, candidate, ShaderArrayOf(candidate), prim, pick);
}

const KtArray* NodeShaderArray(const KtNode* node) { return ShaderArrayOf(node); }

// The object acts as its own candidate, so neither parents nor instance sources are searched, and
// the error names the object itself.
KtNode* OwnShader(const KtNode* object, const KtArray* shaders, uint32_t prim, PrimitiveShaderFn pick) {
  return ChosenShader(object, object, shaders, prim, pick);
}

namespace {

void ResetParameter(KtNode* node, const char* name_text) {
  const KtNodeEntry* entry = node ? NodeEntryAt(node->entry_index) : nullptr;
  if (!entry) return;
  const KtString name(name_text);
  // Declared parameters are tried first; a name that matches none of them is looked up among the
  // user parameters below.
  if (const KtParamEntry* p = name.handle() ? NodeEntryFindParam(entry, name) : nullptr) {
    if (p->index == entry->m_poffset2) {
      // The name map must forget the old name with the value; the options keep theirs.
      const Universe* universe = TheUniverse();
      if (universe && node == universe->options) return;
      NodeRename(node, KtString());
    }
    NodeSetParamDefault(node, p->index);
    return;
  }
  const KtUserParamEntry* up = NodeFindUserParam(node, name);
  // The lookup can yield a record that another node owns. Only a record inside this node's own
  // block may be removed, so the owner and both ends of the block are checked before the pointer
  // difference is used as a position.
  if (!up || up->owner != node || up < node->m_user_entries) return;
  const auto position = uint64_t(up - node->m_user_entries);
  if (position < node->m_num_user_entries) NodeRemoveUserParam(node, uint32_t(position));
}

}  // namespace

}  // namespace kivrel

KI_BEGIN_DECLS

KI_VISIBLE KtNode* KiNode(const char* type) {
  Universe* universe = ActiveUniverse();
  if (!universe) return nullptr;
  return SceneCall("KiNode()", static_cast<KtNode*>(nullptr),
                   [&] { return NodeCreate(universe, KtString(type)); });
}

KI_VISIBLE KtNode* KiNodeKtString(const KtString& type) {
  Universe* universe = ActiveUniverse();
  if (!universe) return nullptr;
  return SceneCall("KiNode()", static_cast<KtNode*>(nullptr), [&] { return NodeCreate(universe, type); });
}

KI_VISIBLE bool KiNodeDestroy(KtNode* node) {
  Universe* universe = ActiveUniverse();
  if (!universe) return false;
  // Destruction is refused once the render state is above 0, since render threads may still be
  // reading the node.
  if (Rendering()) {
    KiMsgWarning("cannot destroy node \"%s\" while rendering; ignoring call to KiNodeDestroy()",
                 node ? NodeLabel(node).c_str() : "(null)");
    return false;
  }
  return SceneCall("KiNodeDestroy()", false, [&] { return NodeDestroy(universe, node, true); });
}

KI_VISIBLE KtNode* KiNodeClone(const KtNode* node) {
  if (!node) return nullptr;
  return SceneCall("KiNodeClone()", static_cast<KtNode*>(nullptr), [&] { return NodeClone(node); });
}

KI_VISIBLE void KiNodeReset(KtNode* node) {
  if (node) SceneCall("KiNodeReset()", [&] { NodeReset(node); });
}

KI_VISIBLE void KiNodeResetParameter(KtNode* node, const char* name_text) {
  if (node) SceneCall("KiNodeResetParameter()", [&] { ResetParameter(node, name_text); });
}

KI_VISIBLE KtNode* KiNodeLookUpByNameKtString(const KtString& name) {
  Universe* universe = ActiveUniverse();
  // An empty name finds nothing, so unnamed nodes cannot be reached this way.
  if (!universe || !universe->name_map || name.empty()) return nullptr;
  return static_cast<KtNode*>(universe->name_map->lookup(name));
}

KI_VISIBLE KtNode* KiNodeLookUpByName(const char* name) {
  if (!name || !*name) return nullptr;
  return KiNodeLookUpByNameKtString(KtString(name));
}

KI_VISIBLE const char* KiNodeGetName(const KtNode* node) { return node ? NodeName(node) : nullptr; }

KI_VISIBLE const KtNodeEntry* KiNodeGetNodeEntry(const KtNode* node) {
  return node ? NodeEntryAt(node->entry_index) : nullptr;
}

KI_VISIBLE void* KiNodeGetParams(const KtNode* node) { return node ? node->values : nullptr; }

KI_VISIBLE void* KiNodeGetLocalData(const KtNode* node) { return node ? NodeLocalData(node) : nullptr; }

KI_VISIBLE void KiNodeSetLocalData(KtNode* node, void* data) {
  // The low bit holds the disabled state, so it is carried over from the old word and masked out
  // of `data`. A disabled node given the address 0x1000 stores 0x1000 | kLowBit; the data must be
  // aligned so that its own low bit is clear.
  if (node) node->local_data = (reinterpret_cast<uintptr_t>(data) & ~kLowBit) | (node->local_data & kLowBit);
}

KI_VISIBLE bool KiNodeIs(const KtNode* node, const char* type) {
  const KtNodeEntry* entry = node && type ? NodeEntryAt(node->entry_index) : nullptr;
  // The match is exact and case-sensitive against the type's name; a null node or type gives
  // false.
  return entry && std::strcmp(entry->name.c_str(), type) == 0;
}

KI_VISIBLE void KiNodeSetDisabled(KtNode* node, bool disabled) {
  // Changes only the low bit, so the private data pointer in the same word survives.
  if (node)
    SceneCall("KiNodeSetDisabled()",
              [&] { node->local_data = (node->local_data & ~kLowBit) | (disabled ? kLowBit : 0); });
}

KI_VISIBLE bool KiNodeIsDisabled(const KtNode* node) { return node && NodeDisabled(node); }

KI_END_DECLS
