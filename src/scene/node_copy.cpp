/*
 * Copies one node's contents over another, clones nodes, resets them to their defaults and changes
 * a node's type in place. NodeCopyContents strips the destination, setting aside what it must
 * keep, copies the source's blocks byte for byte, and then replaces the owned pointers among those
 * bytes so that the two nodes do not free the same data. NodeClone runs that copy on a newly
 * created node and then cuts its tie to any instance source. Conversion instead keeps the node's
 * memory and carries over the common parameters and the name. Copy and conversion both move the
 * per-type and per-kind counts along with the entry.
 */
#include "scene/node_copy.h"

#include <cstring>
#include <vector>

#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "scene/common_params.h"
#include "scene/link.h"
#include "scene/metadata_store.h"
#include "scene/node_entry.h"
#include "scene/param_storage.h"
#include "scene/scene_services.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

// The universe counts shaders and shapes; a copy that changes a node's kind moves it.
void MoveKindCount(int from, int to) {
  // A change between two types of one kind, such as shape to shape, alters the entry counts but
  // leaves the universe's totals alone.
  Universe* u = TheUniverse();
  if (!u || from == to) return;
  if (from == KI_NODE_SHADER) u->shader_count.fetch_sub(1);
  if (from == KI_NODE_SHAPE) u->shape_count.fetch_sub(1);
  if (to == KI_NODE_SHADER) u->shader_count.fetch_add(1);
  if (to == KI_NODE_SHAPE) u->shape_count.fetch_add(1);
}

void MoveEntryCount(KtNodeEntry* from, KtNodeEntry* to) {
  from->count.fetch_sub(1);
  to->count.fetch_add(1);
  MoveKindCount(from->type, to->type);
}

// True only when the metadata entry exists and its value is true.
bool SkipCopyOnInstance(const KtNodeEntry* e, const KtParamEntry* p) {
  bool skip = false;
  return MetaDataGetBool(e->metadata, p->name, ks::_skip_copy_on_instance, &skip) && skip;
}

// What dst keeps of its own through a copy.
struct KeptOfDestination {
  // The type dst had before the copy; the indices into the kept flags follow this type, not the
  // source's.
  KtNodeEntry* entry = nullptr;
  KtString name;
  // Filled only for an instance copy; otherwise the old matrix is released with the other arrays.
  KtArray* matrix = nullptr;
  // Ownership passes here from dst; NodeCopyContents frees the array once MarkInstanceFlags has
  // read it.
  uint8_t* flags = nullptr;
  KtNode* proc_owner = nullptr;
  KtUserParamEntry* user_entries = nullptr;
  uint16_t num_user_entries = 0;
  uintptr_t instance_bit = 0;
};

// Must run while dst still carries its old entry, which tells where its arrays and matrices lie.
// Afterwards dst's value and flag pointers are stale, so the caller has to replace them at once.
KeptOfDestination ReleaseDestination(KtNode* dst, bool as_instance) {
  KeptOfDestination kept;
  kept.entry = dst->getNodeEntry();
  const KtNodeEntry* e = kept.entry;
  kept.name = ParamString(dst, e, &e->params[e->m_poffset2]);
  for (uint32_t i = 0; i < e->nparams; ++i) {
    const KtParamEntry* p = &e->params[i];
    if (p->type == KI_TYPE_ARRAY) {
      KtArray*& array = ParamArray(dst, e, p);
      if (as_instance && p->name == ks::matrix)
        kept.matrix = array;
      else
        ParamReleaseArray(array);
      array = nullptr;
    } else if (p->type == KI_TYPE_MATRIX) {
      ParamFreeMatrix(dst, e, p);
    }
  }
  NodeFreeLinks(dst);
  KiFree(dst->values);
  kept.flags = dst->param_flags;
  kept.proc_owner = dst->proc_owner;
  kept.user_entries = dst->m_user_entries;
  kept.num_user_entries = dst->m_num_user_entries;
  kept.instance_bit = dst->instance_source & kLowBit;
  return kept;
}

// A source that is initialised and has private data does not share it: dst takes only the disabled
// bit and goes back to the created state, to be initialised on its own. Otherwise two nodes would
// hold the same private data.
void CopyRecord(KtNode* dst, const KtNode* src) {
  uint8_t state = src->state.load(std::memory_order_acquire);
  dst->local_data = src->local_data;
  if (state >= uint8_t(NodeState::kInitialized) && NodeLocalData(src)) {
    dst->local_data = src->local_data & kLowBit;
    state = uint8_t(NodeState::kCreated);
  }
  // A node copied into while it is being initialised (an instance taking its target's
  // contents) keeps its claim, so that no other thread starts initialising it again.
  if (dst->state.load(std::memory_order_acquire) == uint8_t(NodeState::kInitializing))
    state = uint8_t(NodeState::kInitializing);
  dst->state.store(state, std::memory_order_relaxed);
  dst->entry_index = src->entry_index;
  dst->instance_source = src->instance_source;
  // The old table was freed in ReleaseDestination; NodeCopyLinks makes a new one only if the
  // source has links.
  dst->links = nullptr;
}

// The instance's flags: every common parameter copied from the source, its own inheritance
// marks and its own "shader" flags kept.
void MarkInstanceFlags(KtNode* dst, const KtNodeEntry* se, const KeptOfDestination& kept) {
  const KtNodeEntry* de = kept.entry;
  // Common parameters occupy the indices from m_poffset1 up to, but not including, m_poffset2,
  // which is "name". With offsets 5 and 9, parameters 5 to 8 are marked.
  for (uint32_t i = se->m_poffset1; i < se->m_poffset2; ++i) {
    dst->param_flags[i] |= kParamCopied;
    const int common = CommonParamOf(se, i);
    const KtParamEntry* old = se->type == de->type ? CommonParamEntry(de, common) : nullptr;
    // The source's inheritance bit is dropped and dst's old one put in its place. If the node
    // changes kind there is no matching old parameter and the bit ends up clear.
    dst->param_flags[i] = uint8_t((dst->param_flags[i] & ~kParamInherited) |
                                  (old ? kept.flags[old->index] & kParamInherited : 0));
  }
  const KtParamEntry* shader = CommonParamEntry(se, kShapeCommonShader);
  const KtParamEntry* old_shader = se->type == de->type ? CommonParamEntry(de, kShapeCommonShader) : nullptr;
  // For "shader" the whole old flag byte returns, replacing what the loop above left there.
  if (se->type == KI_NODE_SHAPE && shader)
    dst->param_flags[shader->index] =
        uint8_t((old_shader ? kept.flags[old_shader->index] : 0) | kParamCopied);
}

// On entry dst's block still holds the source's own pointers from the byte copy, so each array
// slot is read as the source's and overwritten with what dst is to have.
void CopyOwnedValues(KtNode* dst, const KtNode* src, bool as_instance, const KeptOfDestination& kept) {
  const KtNodeEntry* se = src->getNodeEntry();
  for (uint32_t i = 0; i < se->nparams; ++i) {
    const KtParamEntry* p = &se->params[i];
    if (i == se->m_poffset2) {
      // dst keeps its name, so the universe's name map stays correct without being touched.
      ParamString(dst, se, p) = kept.name;
    } else if (p->type == KI_TYPE_MATRIX && !se->struct_size) {
      *static_cast<MatrixRows*>(ParamAddress(dst, se, p)) = nullptr;
      if (MatrixRows m = ParamMatrix(const_cast<KtNode*>(src), se, p, false)) {
        KtParamValue v;
        v.pMTX = m;
        ParamWrite(dst, se, p, v);
      }
    } else if (p->type == KI_TYPE_ARRAY) {
      KtArray*& array = ParamArray(dst, se, p);
      if (as_instance && p->name == ks::matrix) {
        array = kept.matrix;
      } else if (as_instance && SkipCopyOnInstance(se, p)) {
        ParamShareArray(array);
      } else {
        array = KiArrayCopy(array);
      }
    }
  }
}

}  // namespace

void NodeCopyContents(KtNode* dst, const KtNode* src, bool as_instance) {
  // Copying a node onto itself has to stop here, because the next step frees the destination's
  // values.
  if (!src || !dst || dst == src) return;
  KtNodeEntry* se = src->getNodeEntry();
  KeptOfDestination kept = ReleaseDestination(dst, as_instance);
  MoveEntryCount(kept.entry, se);
  CopyRecord(dst, src);
  // Sized for the source's type and its conversion target. If that gives 512 bytes and the type
  // itself uses 320, the last 192 stay zero.
  const NodeSizes sizes = SizesFor(se);
  dst->values = KiMalloc(sizes.values);
  dst->param_flags = static_cast<uint8_t*>(KiMalloc(sizes.flags));
  if (dst->values) {
    memset(dst->values, 0, sizes.values);
    memcpy(dst->values, src->values, se->value_bytes);
  }
  if (dst->param_flags) memcpy(dst->param_flags, src->param_flags, se->nparams + 1);
  if (src->links) NodeCopyLinks(dst, src, se->nparams);
  if (as_instance) {
    // Replaces the source's own instance pointer that CopyRecord brought over. In a plain copy
    // that pointer stays, so copying an instance gives another instance of the same node.
    dst->instance_source = reinterpret_cast<uintptr_t>(src) | (src->instance_source & kLowBit);
    if (dst->param_flags) MarkInstanceFlags(dst, se, kept);
  }
  KiFree(kept.flags);
  dst->proc_owner = kept.proc_owner;
  if (dst->values) CopyOwnedValues(dst, src, as_instance, kept);
  // The low bit is set if either the source or the old destination had it.
  if (kept.instance_bit) dst->instance_source |= kLowBit;
  dst->m_user_entries = kept.user_entries;
  dst->m_num_user_entries = kept.num_user_entries;
  const NodeSizes old = SizesFor(kept.entry);
  // Only the difference is counted, since the record itself stays: going from 320 + 41 bytes to
  // 512 + 21 adds 172.
  AddNodeMemory(int64_t(sizes.values + sizes.flags) - int64_t(old.values + old.flags));
}

namespace {

// A clone holds deep copies of everything, also of what an instance shared with its source,
// so it is an instance of nothing: a render then gives it records, an accelerator and a
// finish of its own, and its user parameters take those the source lent.
void StandAlone(KtNode* clone) {
  clone->instance_source = 0;
  const KtNodeEntry* e = clone->getNodeEntry();
  if (clone->param_flags)
    for (uint32_t i = 0; i < e->nparams; ++i) clone->param_flags[i] &= uint8_t(~kParamCopied);
}

}  // namespace

KtNode* NodeClone(const KtNode* src) {
  Universe* u = TheUniverse();
  // The options node is refused because NodeCreate would return that same node, and its user
  // parameters would then be freed as if they were the clone's.
  if (!src || !u || src == u->options) return nullptr;
  KtNode* clone = NodeCreate(u, src->getNodeEntry()->name);
  if (!clone) return nullptr;
  NodeCopyContents(clone, src, false);
  StandAlone(clone);
  // NodeCopyContents leaves the destination's user parameters in place, so they are replaced with
  // the source's here.
  NodeFreeUserParams(clone);
  NodeCopyUserParams(clone, src);
  return clone;
}

// "name" is reset with the rest, so the node leaves the name map: the name is free for another
// node, and a lookup by it does not find a node that no longer carries it.
void NodeReset(KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  // The options node keeps its name through this loop, as NodeRename refuses any other for it.
  for (uint32_t i = 0; i < e->nparams; ++i) NodeSetParamDefault(node, i);
  NodeFreeLinks(node);
  NodeFreeUserParams(node);
}

namespace {

// The common parameters and "name" of one entry, by their index in another of the same kind.
std::vector<std::pair<uint32_t, uint32_t>> CommonIndexPairs(const KtNodeEntry* from, const KtNodeEntry* to) {
  // Each pair is the index in the old type, then the index in the new one. A common parameter that
  // either type lacks, or that has another value type, is left out; the name is paired in every
  // case.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (int k = 0; k < kMaxCommonParams; ++k) {
    const KtParamEntry* a = CommonParamEntry(from, k);
    const KtParamEntry* b = CommonParamEntry(to, k);
    if (a && b && a->type == b->type) pairs.push_back({a->index, b->index});
  }
  pairs.push_back({from->m_poffset2, to->m_poffset2});
  return pairs;
}

// Slot layout keeps each value at its parameter's index, so the common slots move.
void MoveCommonSlots(KtNode* node, const std::vector<std::pair<uint32_t, uint32_t>>& pairs, uint32_t bytes) {
  auto* slots = static_cast<KtParamValue*>(node->values);
  std::vector<KtParamValue> kept;
  // All values are taken out before any is written, since old and new places can overlap: with
  // pairs 5 to 7 and 7 to 9, moving directly would overwrite slot 7 before it was read.
  for (const auto& [a, b] : pairs) kept.push_back(slots[a]);
  memset(node->values, 0, bytes);
  for (size_t k = 0; k < pairs.size(); ++k) slots[pairs[k].second] = kept[k];
}

void ZeroOwnPart(KtNode* node, const KtNodeEntry* to) {
  int base = 0, size = 0;
  MetaDataGetInt(to->metadata, KtString(), ks::_base_struct_size, &base);
  MetaDataGetInt(to->metadata, KtString(), ks::_struct_size, &size);
  // With a base size of 200 and a full size of 320, the 120 bytes from offset 200 are cleared and
  // everything below stays. When either size is missing or the range is empty, nothing is cleared
  // beyond what the two numbers give.
  if (base >= 0 && size > base) memset(static_cast<uint8_t*>(node->values) + base, 0, size_t(size - base));
}

}  // namespace

// The value and flag blocks are reused as they are, so the new type has to fit the room that
// SizesFor reserved when the node was allocated.
void ConvertNodeInPlace(KtNode* node, KtNodeEntry* to) {
  KtNodeEntry* from = node->getNodeEntry();
  if (!to || to == from) return;
  const auto pairs = CommonIndexPairs(from, to);
  // Only the type's own parameters, those below m_poffset1, are freed; the common ones carry over
  // with their pointers.
  for (uint32_t i = 0; i < from->m_poffset1; ++i) {
    const KtParamEntry* p = &from->params[i];
    if (p->type == KI_TYPE_ARRAY) {
      ParamReleaseArray(ParamArray(node, from, p));
      ParamArray(node, from, p) = nullptr;
    } else if (p->type == KI_TYPE_MATRIX) {
      ParamFreeMatrix(node, from, p);
    }
  }
  std::vector<uint8_t> kept_flags;
  for (const auto& [a, b] : pairs) kept_flags.push_back(node->param_flags[a]);
  NodeRelayLinks(node, from, to);
  MoveEntryCount(from, to);
  // The index changes before the defaults are set, because NodeSetParamDefault finds its
  // parameters through the node's entry.
  node->entry_index = to->index;
  if (to->struct_size)
    ZeroOwnPart(node, to);
  else
    MoveCommonSlots(node, pairs, SizesFor(to).values);
  memset(node->param_flags, 0, to->nparams + 1);
  // The own part was zeroed above, so the release inside NodeSetParamDefault meets null rather
  // than leftovers of the old type.
  for (uint32_t i = 0; i < to->m_poffset1; ++i) NodeSetParamDefault(node, i);
  // The saved flags return at the new indices, so a common parameter set explicitly before the
  // conversion still counts as set.
  for (size_t k = 0; k < pairs.size(); ++k) node->param_flags[pairs[k].second] = kept_flags[k];
  node->param_flags[to->nparams] |= kParamModified;
}

void ConvertNodeToPolymesh(KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  KtNodeEntry* polymesh = NodeEntryConversionTarget(e);
  if (!polymesh) return;
  const KtParamEntry* p = NodeEntryFindParam(e, ks::smoothing);
  // Read before the conversion, which frees or overwrites the old type's own values.
  const bool smoothing = p && p->type == KI_TYPE_BOOLEAN && ParamRead(node, e, p).BOOL;
  ConvertNodeInPlace(node, polymesh);
  if (const KtParamEntry* q = NodeEntryFindParam(polymesh, ks::smoothing); q && q->type == KI_TYPE_BOOLEAN) {
    KtParamValue v;
    v.BOOL = smoothing;
    ParamWrite(node, polymesh, q, v);
    // The value is marked as set even if it was only the old type's default, so it counts as
    // explicit on the polymesh.
    NodeMarkParamSet(node, q->index);
  }
}

}  // namespace kivrel
