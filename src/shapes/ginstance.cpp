// ginstance: places another shape a second time, with its own transformation and its own
// values of a chosen set of common parameters, without copying the geometry. Once
// initialised the node is a node of its target's type that shares the target's accelerator
// and kind data, which only the target works on.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/memory.h"
#include "core/mutex_pool.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/array.h"
#include "scene/node_copy.h"
#include "scene/node_jobs.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "shapes/shape_common.h"
#include "shapes/shape_record_ext.h"
#include "shapes/transform_keys.h"

namespace kivrel {
namespace {

struct GInstanceValues {
  KtShapeValueHead head;
  KtNode* node;
  bool inherit_xform;
};

// Taken from the instance when it set them itself, in the order they are written back.
const char* const kTakenOver[] = {"shader",
                                  "visibility",
                                  "opaque",
                                  "matte",
                                  "trace_sets",
                                  "transform_time_samples",
                                  "use_light_group",
                                  "light_group",
                                  "use_shadow_group",
                                  "shadow_group",
                                  "id",
                                  "sidedness",
                                  "self_shadows",
                                  "receive_shadows"};
constexpr int kTakenCount = int(sizeof(kTakenOver) / sizeof(kTakenOver[0]));

struct Saved {
  const KtParamEntry* param = nullptr;
  KtParamValue value{};
  bool set = false;
};

bool IsInstance(const KtNode* n) {
  const KtNodeEntry* e = n->getNodeEntry();
  if (!e || e->type != KI_NODE_SHAPE) return false;
  return NodeStateOf(n) < uint8_t(NodeState::kInitialized) ? e->name == ks::ginstance
                                                           : NodeInstanceSource(n) != nullptr;
}

KtNode* NextInChain(const KtNode* n) {
  const KtNodeEntry* e = n->getNodeEntry();
  if (e && e->name == ks::ginstance) return static_cast<const GInstanceValues*>(n->values)->node;
  return NodeInstanceSource(n);
}

// Following the targets from `target` comes back to the instance, or reaches the scene root
// whose members the instance is one of.
bool ChainReturns(const KtNode* instance, const KtNode* target) {
  const Universe* u = TheUniverse();
  const KtNode* at = target;
  for (uint32_t steps = 0; at && steps < (1u << 20); ++steps) {
    if (at == instance || (u && at == u->root)) return true;
    if (!IsInstance(at)) return false;
    at = NextInChain(at);
  }
  return false;
}

// Whether a procedural's expansion made the instance, directly or through procedurals it made.
bool Encloses(const KtNode* procedural, const KtNode* instance) {
  for (const KtNode* p = instance->proc_owner; p; p = p->proc_owner)
    if (p == procedural) return true;
  return false;
}

// Following the targets from `target` reaches a procedural that the instance lies in, whose
// objects would then hold the instance of themselves, or a node whose initialisation this
// thread is running already and would wait for without end.
bool ChainEncloses(const KtNode* instance, const KtNode* target) {
  const KtNode* at = target;
  for (uint32_t steps = 0; at && steps < (1u << 20); ++steps) {
    if (Encloses(at, instance) || InitializingOnThisThread(at)) return true;
    if (!IsInstance(at)) return false;
    at = NextInChain(at);
  }
  return false;
}

bool Cycle(const KtNode* instance, const KtNode* target) {
  const Universe* u = TheUniverse();
  if (u && target == u->root) return true;
  if (ChainEncloses(instance, target)) return true;
  const bool parallel = g_options && g_options->parallel_node_init;
  if (parallel) return ChainReturns(instance, target);
  return IsInstance(target) && NodeStateOf(target) == uint8_t(NodeState::kInitializing);
}

const KtNode* FinalTarget(const KtNode* target) {
  const KtNode* at = target;
  for (uint32_t steps = 0; steps < (1u << 20); ++steps) {
    const KtNode* next = IsInstance(at) ? NextInChain(at) : nullptr;
    if (!next || next == target) break;
    at = next;
  }
  return at;
}

// Records that an instance made by an expansion leads into a procedural, unless that closes a
// cycle: the procedural, or one its contents lead into, encloses the instance. A traversal
// would then enter the two contents in turn without end.
bool RecordReach(Universe* u, const KtNode* instance, const KtNode* procedural) {
  std::vector<const KtNode*> enclosing;
  for (const KtNode* p = instance->proc_owner; p; p = p->proc_owner) enclosing.push_back(p);
  const auto encloses = [&](const KtNode* n) {
    return std::find(enclosing.begin(), enclosing.end(), n) != enclosing.end();
  };
  Universe::InstanceReach& reach = u->instance_reach;
  const std::lock_guard<std::mutex> hold(reach.lock);
  std::vector<const KtNode*> todo{procedural};
  std::unordered_set<const KtNode*> seen{procedural};
  while (!todo.empty()) {
    const KtNode* at = todo.back();
    todo.pop_back();
    if (encloses(at)) return false;
    const auto from = reach.edges.find(at);
    if (from == reach.edges.end()) continue;
    for (const auto& [to, count] : from->second)
      if (seen.insert(to).second) todo.push_back(to);
  }
  for (const KtNode* p : enclosing) ++reach.edges[p][procedural];
  reach.by_instance[instance] = {procedural, std::move(enclosing)};
  return true;
}

bool CopyKeys(KtShapeData* dst, const KtShapeData* src) {
  dst->matrix_keys = nullptr;
  dst->nkeys = 0;
  dst->decomposed = 0;
  if (!src->matrix_keys || src->nkeys == 0) return true;
  const uint64_t bytes = (src->nkeys == 1 ? 32 : 16 * uint64_t(src->nkeys)) * sizeof(float);
  dst->matrix_keys = static_cast<float*>(KiMalloc_func(bytes, nullptr, 0, nullptr));  // logs a failure
  if (!dst->matrix_keys) return false;
  std::memcpy(dst->matrix_keys, src->matrix_keys, bytes);
  dst->nkeys = src->nkeys;
  dst->decomposed = src->decomposed;
  return true;
}

// The instance's own matrices, as given, so that its keys can be composed again later.
void KeepOwnKeys(ShapeRecord* rec, const KtArray* m) {
  KiFree(rec->own_keys);
  rec->own_keys = nullptr;
  rec->own_count = 0;
  if (!m || !m->data || m->nelements == 0 || m->nkeys == 0 || m->type != KI_TYPE_MATRIX) return;
  rec->own_keys = static_cast<KtMatrix*>(KiMalloc(sizeof(KtMatrix) * m->nkeys));
  if (!rec->own_keys) return;
  const auto* data = static_cast<const KtMatrix*>(m->data);
  for (uint32_t k = 0; k < m->nkeys; ++k)
    std::memcpy(rec->own_keys[k], data[uint64_t(k) * m->nelements], sizeof(KtMatrix));
  rec->own_count = m->nkeys;
}

void SaveTakenOver(const KtNode* node, Saved* saved) {
  const KtNodeEntry* e = node->getNodeEntry();
  for (int i = 0; i < kTakenCount; ++i) {
    const KtParamEntry* p = NodeEntryFindParam(e, KtString(kTakenOver[i]));
    if (!p || !(node->param_flags[p->index] & kParamSet)) continue;
    saved[i].set = true;
    saved[i].param = p;
    saved[i].value = ParamRead(node, e, p);
    if (p->type == KI_TYPE_ARRAY) {
      KtArray* copy = saved[i].value.ARRAY ? CopyArray(saved[i].value.ARRAY, nullptr) : nullptr;
      if (copy && (i == 7 || i == 9)) ArraySimplify(copy);
      saved[i].value.ARRAY = copy;
    }
  }
}

void WriteBack(KtNode* node, Saved* saved) {
  for (int i = 0; i < kTakenCount; ++i) {
    if (!saved[i].set) continue;
    const KtString name(kTakenOver[i]);
    if (saved[i].param->type == KI_TYPE_ARRAY) {
      KtArray* a = saved[i].value.ARRAY;
      if (a && !NodeSetArrayValue(node, name, a)) KiArrayDestroy(a);
    } else {
      NodeSetParamValue(node, name, saved[i].param->type, &saved[i].value);
    }
  }
  KtArray*& sets = ShapeHead(node)->trace_sets;
  if (sets && sets->nelements == 0) {
    KiArrayDestroy(sets);
    sets = nullptr;
  }
}

void CountInstance(const KtNode* final_target, uint8_t kind) {
  {
    // Under the lock that the copies of the target's values take; atomic for the rays that may
    // be reading the word while a procedural expands at the first ray.
    PoolLock marking(final_target);
    uint16_t* flags = &ShapeHead(final_target)->flags;
    const uint16_t seen = __atomic_load_n(flags, __ATOMIC_RELAXED);
    if (!(seen & KI_SHAPE_FLAG_INSTANCED_TWICE))
      __atomic_fetch_or(
          flags, seen & KI_SHAPE_FLAG_INSTANCED ? KI_SHAPE_FLAG_INSTANCED_TWICE : KI_SHAPE_FLAG_INSTANCED,
          __ATOMIC_RELAXED);
  }
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  int row = -1;
  switch (kind) {
    case KI_SHAPE_POLYMESH:
      row = GeometryRecord::kPolymeshes;
      break;
    case KI_SHAPE_PROCEDURAL:
      row = GeometryRecord::kProcs;
      break;
    case KI_SHAPE_CURVES:
      row = GeometryRecord::kCurves;
      break;
    case KI_SHAPE_POINTS:
      row = GeometryRecord::kPoints;
      break;
    case KI_SHAPE_LIST_AGGREGATE:
      row = GeometryRecord::kLists;
      break;
    case KI_SHAPE_PLANE:
    case KI_SHAPE_DISK:
    case KI_SHAPE_SPHERE:
    case KI_SHAPE_CYLINDER:
    case KI_SHAPE_CONE:
    case KI_SHAPE_BOX:
      row = GeometryRecord::kSimple;
      break;
    case KI_SHAPE_VOLUME:
      row = GeometryRecord::kVolumes;
      break;
    default:
      break;
  }
  if (row >= 0) StatAdd<uint32_t>(s, s->geometry[row].instances, 1);
}

// The checks before anything is copied; the target, or null after the message.
KtNode* ValidTarget(KtNode* node) {
  KtNode* target = static_cast<GInstanceValues*>(node->values)->node;
  const KtNodeEntry* te = target ? target->getNodeEntry() : nullptr;
  if (!te || te->type != KI_NODE_SHAPE) {
    KiMsgWarning("[ginstance] %s: %s needs to reference an object", NodeName(node),
                 node->getNodeEntry()->name.c_str());
    return nullptr;
  }
  if (target == node) {
    KiMsgError("[ginstance] %s: an instance cannot reference itself", NodeName(node));
    return nullptr;
  }
  if (Cycle(node, target)) {
    const std::string label = NodeLabel(node);
    KiMsgError("[ginstance] %s: detected instance cycle (%s -> %s)", label.c_str(), label.c_str(),
               NodeLabel(target).c_str());
    return nullptr;
  }
  return target;
}

// The target's record as an instance shares it. A ray may be storing the target's accelerator
// on another thread meanwhile, so that one field is read atomically; the caches are the
// target's own.
void CopySharedFields(KtShapeData* to, const KtShapeData* from) {
  to->kind_data = from->kind_data;
  to->parent_bounds = from->parent_bounds;
  to->local_bounds = from->local_bounds;
  to->accel = std::atomic_ref<Accel*>(const_cast<KtShapeData*>(from)->accel).load(std::memory_order_acquire);
  to->matrix_keys = from->matrix_keys;
  to->nkeys = from->nkeys;
  to->rebuild = from->rebuild;
  to->kind = from->kind;
  to->decomposed = from->decomposed;
  to->point_cloud = to->hair_cache = nullptr;
}

ShapeRecord* CopyRecord(KtNode* node, const KtNode* target, bool inherit) {
  const auto* src = reinterpret_cast<const ShapeRecord*>(ShapeDataOf(target));
  ShapeRecord* rec = NewShapeRecord();
  if (!rec) return nullptr;
  CopySharedFields(&rec->data, &src->data);
  rec->owner = const_cast<KtNode*>(target);
  rec->inherit_xform = inherit;
  rec->owner_serial = src->keys_serial;
  rec->owner_bounds_serial = src->bounds_serial;
  if (!CopyKeys(&rec->data, &src->data)) {
    KiFree(rec);
    return nullptr;
  }
  const KtArray* own = ShapeHead(node)->matrix;
  const KtNodeEntry* e = node->getNodeEntry();
  const KtParamEntry* mp = NodeEntryFindParam(e, ks::matrix);
  if (mp && (node->param_flags[mp->index] & kParamSet)) {
    KeepOwnKeys(rec, own);
    if (!inherit) ShapeKeysRelease(&rec->data);
    ShapeTransformSetup(&rec->data, own, inherit, node);
  } else if (!inherit) {
    ShapeKeysRelease(&rec->data);
    rec->data.parent_bounds = rec->data.local_bounds;
  }
  return rec;
}

void Initialize(KtNode* node, void* values) {
  KtNode* target = ValidTarget(node);
  if (!target) return;
  const bool inherit = static_cast<GInstanceValues*>(values)->inherit_xform;
  InitializeNode(target);
  const KtNode* final_target = FinalTarget(target);
  if (!ShapeDataOf(target)) {
    KiMsgWarning("[ginstance] %s: trying to clone a NULL object", NodeName(node));
    return;
  }
  Universe* u = TheUniverse();
  if (u && node->proc_owner) {
    ForgetInstanceReach(u, node);
    const KtShapeData* final_data = ShapeDataOf(final_target);
    if (final_data && final_data->kind == KI_SHAPE_PROCEDURAL && !RecordReach(u, node, final_target)) {
      const std::string label = NodeLabel(node);
      KiMsgError("[ginstance] %s: detected instance cycle (%s -> %s)", label.c_str(), label.c_str(),
                 NodeLabel(target).c_str());
      return;
    }
  }
  ShapeRecord* rec = CopyRecord(node, target, inherit);
  if (!rec) return;
  Saved saved[kTakenCount];
  SaveTakenOver(node, saved);
  {
    // Instances of one target initialise in parallel and mark it as instanced under this same
    // lock, so the copy never reads its flag word while another instance writes it.
    PoolLock copying(target);
    NodeCopyContents(node, target, true);
  }
  // The copy must not hand the node back to the claim while it is being initialised.
  node->state.store(uint8_t(NodeState::kInitializing), std::memory_order_release);
  node->local_data = (reinterpret_cast<uintptr_t>(rec) & ~kLowBit) | (node->local_data & kLowBit);
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint64_t>(s, s->instance_memory, sizeof *rec);
  if (node->proc_owner) NodeReset(node);
  WriteBack(node, saved);
  RepairShapeShaders(node);
  RepairTimeSamples(node);
  if (!(g_options && g_options->preserve_scene_data)) {
    KtArray*& m = ShapeHead(node)->matrix;
    if (KtArray* empty = KiArray(0, 1, KI_TYPE_MATRIX)) {
      KiArrayDestroy(m);
      m = empty;
    }
  }
  const uint8_t visibility = ShapeHead(node)->visibility;
  if (!node->proc_owner && visibility != 0 && u) u->addObject(node);
  if (visibility != 0) CountInstance(final_target, rec->data.kind);
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamNode(params, offsetof(GInstanceValues, node), "node", nullptr);
  KiNodeParamBool(params, offsetof(GInstanceValues, inherit_xform), "inherit_xform", true);
  DeclareShapeTypeMetadata(mds, int(sizeof(GInstanceValues)));
}

void Unreachable() { KiMsgFatal("reached code line in error: %s:%d (in %s)", "?", 0, "?"); }
void NoGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector*, KtVector*,
                KtVector*, KtVector*, uint8_t, float, HitData*) {
  Unreachable();
}
void NoBounds(const KtNode*, KtBBox*, uint32_t) { Unreachable(); }
void NoUv(const KtNode*, uint32_t, float*, float*, float, float, HitData*) { Unreachable(); }
void* NoUserData(const KtNode*, uint32_t, MemPool*, float, float) {
  Unreachable();
  return nullptr;
}
Accel* NoAccel(KtNode*, uint8_t) {
  Unreachable();
  return nullptr;
}

const KtCommonMethods kCommon = {Parameters, Initialize, nullptr, nullptr};
const KtShapeMethods kShape = {NoGeometry, NoBounds, NoUv, NoUserData, NoAccel, nullptr, nullptr, nullptr};

}  // namespace

void InstanceRecompose(KtNode* instance, ShapeRecord* rec) {
  const auto* owner_rec = reinterpret_cast<const ShapeRecord*>(ShapeDataOf(rec->owner));
  const KtShapeData* owner = owner_rec ? &owner_rec->data : nullptr;
  rec->owner_serial = owner_rec ? owner_rec->keys_serial : 0;
  ++rec->keys_serial;
  const KtArray* m = ShapeHead(instance)->matrix;
  if (m && m->data && m->nelements > 0 && m->nkeys > 0) KeepOwnKeys(rec, m);
  ShapeKeysRelease(&rec->data);
  if (owner && rec->inherit_xform) CopyKeys(&rec->data, owner);
  if (rec->own_count)
    ShapeTransformSetupKeys(&rec->data, rec->own_keys, rec->own_count, rec->inherit_xform, instance);
  ShapeParentBoundsFromKeys(&rec->data);
}

void ForgetInstanceReach(Universe* u, const KtNode* instance) {
  Universe::InstanceReach& reach = u->instance_reach;
  const std::lock_guard<std::mutex> hold(reach.lock);
  const auto it = reach.by_instance.find(instance);
  if (it == reach.by_instance.end()) return;
  const auto& [procedural, enclosing] = it->second;
  for (const KtNode* p : enclosing) {
    auto& to = reach.edges[p];
    if (--to[procedural] == 0) to.erase(procedural);
    if (to.empty()) reach.edges.erase(p);
  }
  reach.by_instance.erase(it);
}

extern const KtNodeMethods kGInstanceMethods;
const KtNodeMethods kGInstanceMethods = {&kCommon, &kShape};

}  // namespace kivrel
