/*
 * Carries a shape node through its life by way of a record hung on the node: initialization
 * repairs the node's inputs, then works out bounds and transformation keys, and release frees what
 * the record owns. Between the two, setters only leave a mark in the record's rebuild field, 1 for
 * everything or 2 for the transformation alone, and the next update acts on it and clears it.
 * Instances share their owner's accelerator and notice changes by comparing serial numbers, so an
 * owner has to be updated before its instances are compared with it. The same functions are also
 * handed out through hook tables.
 */
#include "shapes/shape_common.h"

#include <atomic>
#include <cstring>
#include <string>

#include "accel/accel.h"
#include "core/memory.h"
#include "core/stats.h"
#include "core/strings.h"
#include "curves/hair_cache.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "math/time_samples.h"
#include "mesh/point_cloud.h"
#include "scene/array.h"
#include "scene/metadata_store.h"
#include "scene/node_jobs.h"
#include "scene/node_queries.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "scene/user_params.h"
#include "shapes/shape_record_ext.h"
#include "shapes/transform_keys.h"

namespace kivrel {
namespace {

// The record's address shares local_data with a flag in the lowest bit. Both halves are masked, so
// changing the record, even to null, leaves the flag as it was; this relies on records being
// aligned to at least two bytes.
void SetRecord(KtNode* node, void* record) {
  node->local_data = (reinterpret_cast<uintptr_t>(record) & ~kLowBit) | (node->local_data & kLowBit);
}

// An empty "shader" that a setter gave means the user asked for nothing usable.
void RepairShaders(KtNode* node) {
  Universe* u = TheUniverse();
  if (!u) return;
  KtShapeValueHead* head = ShapeHead(node);
  const bool set = node->getShaderFlags() & kParamSet;
  KtNode* fallback = set ? GetDefaultShader(u) : u->default_shader;
  KtArray* shaders = head->shader;
  if (!shaders || !shaders->data || shaders->nelements == 0) {
    // A missing or empty list becomes a list of one fallback shader. The new array is destroyed
    // here only when the node refuses it.
    KtArray* list = KiArray(1, 1, KI_TYPE_NODE, fallback);
    if (list && !NodeSetArrayValue(node, ks::shader, list)) KiArrayDestroy(list);
    return;
  }
  if (shaders->type != KI_TYPE_NODE) return;
  auto* nodes = static_cast<KtNode**>(shaders->data);
  const KtNodeEntry* own = node->getNodeEntry();
  // Entries are mended in place. A null one silently takes the fallback, while a node of another
  // type is reported and takes the default shader, whether or not the parameter was set.
  for (uint64_t i = 0, n = ArrayElementCount(shaders); i < n; ++i) {
    if (!nodes[i]) {
      nodes[i] = fallback;
      continue;
    }
    const KtNodeEntry* e = nodes[i]->getNodeEntry();
    if (e && e->type == KI_NODE_SHADER) continue;
    KiMsgError("trying to assign non-shader node (%s) %s to %s %s", e ? e->name.c_str() : "",
               NodeName(nodes[i]), own->name.c_str(), NodeName(node));
    nodes[i] = GetDefaultShader(u);
  }
}

bool TimeSamplesValid(const KtArray* a) {
  return a && a->data && a->type == KI_TYPE_FLOAT &&
         TimeSamplesCheck(uint32_t(ArrayElementCount(a)), static_cast<const float*>(a->data));
}

void ResetTimeSamples(KtArray*& slot) {
  // The replacement is made before the old array is destroyed, so a failed allocation leaves the
  // slot with what it had.
  KtArray* fresh = KiArray(2, 1, KI_TYPE_FLOAT, 0.0, 1.0);
  if (!fresh) return;
  KiArrayDestroy(slot);
  slot = fresh;
}

}  // namespace

// The two arrays are checked and reset independently, so one bad array does not cost the other its
// times. The result is true when either was found invalid.
bool RepairTimeSamples(KtNode* node) {
  KtShapeValueHead* head = ShapeHead(node);
  bool repaired = false;
  if (!TimeSamplesValid(head->transform_time_samples)) {
    KiMsgWarning("Invalid transform time sample specification on: %s - resetting to default", NodeName(node));
    ResetTimeSamples(head->transform_time_samples);
    repaired = true;
  }
  if (!TimeSamplesValid(head->deform_time_samples)) {
    KiMsgWarning("Invalid deform time sample specification on: %s - resetting to default", NodeName(node));
    ResetTimeSamples(head->deform_time_samples);
    repaired = true;
  }
  return repaired;
}

void RepairShapeShaders(KtNode* node) { RepairShaders(node); }

namespace {

// Turns an empty array into null, so that having no trace sets takes a single form.
void DropEmptyTraceSets(KtNode* node) {
  KtArray*& sets = ShapeHead(node)->trace_sets;
  if (sets && sets->nelements == 0) {
    KiArrayDestroy(sets);
    sets = nullptr;
  }
}

// Names the index array that goes with an indexed parameter: "uvlist" and "uv" both give "uvidxs".
// The length test asks for at least one character before "list", so a parameter called just "list"
// gives "listidxs" rather than a bare "idxs".
std::string CompanionName(const std::string& name) {
  if (name.size() >= 5 && name.compare(name.size() - 4, 4, "list") == 0)
    return name.substr(0, name.size() - 4) + "idxs";
  return name + "idxs";
}

const KtArray* UserArray(const KtUserParamEntry* p) {
  return p && UserParamHoldsArray(p) ? p->value.ARRAY : nullptr;
}

// The reason a user parameter cannot stay, logged; true when it can.
bool CheckCounted(const KtNode* node, const KtUserParamEntry* p, const char* what, uint32_t expected) {
  const KtArray* a = UserArray(p);
  if (!a) {
    KiMsgWarning("%s: %s user data is missing list array or is not an array -- disabling user-data '%s'",
                 NodeName(node), what, p->name.c_str());
    return false;
  }
  if (a->nelements != expected) {
    KiMsgWarning("%s: %s user-data count wrong! (found %d expected %d) -- disabling user-data '%s'",
                 NodeName(node), what, int(a->nelements), int(expected), p->name.c_str());
    return false;
  }
  return true;
}

// Checks run from cheap to costly, and each relies on those before it: the index data is read as
// unsigned integers only once the companion is known to be a UINT array of the expected length.
// The first failure is logged and ends the check.
bool CheckIndexed(const KtNode* node, const KtUserParamEntry* p, uint32_t indexed) {
  const std::string companion = CompanionName(p->name.c_str());
  const KtArray* idx = UserArray(NodeFindUserParam(node, KtString(companion.c_str())));
  const char* n = NodeName(node);
  const char* pn = p->name.c_str();
  if (!idx) {
    KiMsgWarning("%s: indexed user-data is missing %s companion array -- disabling user-data '%s'", n,
                 companion.c_str(), pn);
    return false;
  }
  if (idx->type != KI_TYPE_UINT) {
    KiMsgWarning(
        "%s: indexed user-data type wrong in companion array %s! (should be UINT) -- disabling user-data "
        "'%s'",
        n, companion.c_str(), pn);
    return false;
  }
  if (idx->nelements != indexed) {
    KiMsgWarning(
        "%s: indexed user-data count wrong in companion array %s! (found %d expected %d) -- disabling "
        "user-data '%s'",
        n, companion.c_str(), int(idx->nelements), int(indexed), pn);
    return false;
  }
  const KtArray* values = UserArray(p);
  if (!values) {
    KiMsgWarning("%s: indexed user data is missing list array or is not an array -- disabling user-data '%s'",
                 n, pn);
    return false;
  }
  // Indices count from 0, so a list of 4 values accepts 0 to 3. One index out of range rejects the
  // whole parameter.
  const auto* ids = static_cast<const uint32_t*>(idx->data);
  for (uint32_t i = 0; ids && i < idx->nelements; ++i)
    if (ids[i] >= values->nelements) {
      KiMsgWarning(
          "%s: indexed user-data in companion array has out-of-bounds indices in %s! (should be less than "
          "%d) -- "
          "disabling user-data '%s'",
          n, companion.c_str(), int(values->nelements), pn);
      return false;
    }
  return true;
}

// The three counts come from the shape's kind. A zero for varying or indexed means that the kind
// has no such data and any parameter of that category is turned down; a zero for uniform is simply
// the expected element count. Other categories pass unchecked.
bool UserParamSound(KtNode* node, const KtUserParamEntry* p, uint32_t uniform, uint32_t varying,
                    uint32_t indexed) {
  const char* type_name = node->getNodeEntry()->name.c_str();
  switch (p->category) {
    case KI_USERDEF_UNIFORM:
      return CheckCounted(node, p, "uniform", uniform);
    case KI_USERDEF_VARYING:
      if (varying == 0) {
        KiMsgWarning("%s: varying user data cannot be set on node type %s (param %s)", NodeName(node),
                     type_name, p->name.c_str());
        return false;
      }
      return CheckCounted(node, p, "varying", varying);
    case KI_USERDEF_INDEXED:
      if (indexed == 0) {
        KiMsgWarning("%s: indexed user data cannot be set on node type %s (param %s)", NodeName(node),
                     type_name, p->name.c_str());
        return false;
      }
      return CheckIndexed(node, p, indexed);
    default:
      return true;
  }
}

void CheckUserData(KtNode* node, uint32_t uniform, uint32_t varying, uint32_t indexed) {
  // The loop moves on to i + 1 after disabling an entry, so it counts on the entries keeping their
  // positions.
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    const KtUserParamEntry* p = &node->m_user_entries[i];
    if (p->name.empty()) continue;
    if (!UserParamSound(node, p, uniform, varying, indexed)) NodeDisableUserParam(node, i);
  }
}

// Called once the record has taken its keys from the matrix. The empty array left behind is what
// makes HasNewMatrix false until someone sets another matrix. With preserve_scene_data the matrix
// stays, so each later rebuild of a shape that is not an instance sets the keys up from it again.
void ReplaceMatrixByEmpty(KtNode* node) {
  if (g_options && g_options->preserve_scene_data) return;
  KtArray*& slot = ShapeHead(node)->matrix;
  KtArray* empty = KiArray(0, 1, KI_TYPE_MATRIX);
  if (!empty) return;
  KiArrayDestroy(slot);
  slot = empty;
}

bool DerivesVisibility(uint8_t kind) {
  return kind == KI_SHAPE_POLYMESH || kind == KI_SHAPE_PROCEDURAL || kind == KI_SHAPE_LIST_AGGREGATE;
}

// Settles the visibility and curves flags, then offers the shape to the universe's object list.
// Members of a procedural, invisible shapes and list aggregates are left out of that list.
void Register(KtNode* node, uint8_t kind) {
  KtShapeValueHead* head = ShapeHead(node);
  // Bit 16 is derived, so any earlier value is dropped first. A polymesh with 18 goes to 2 and
  // back to 18, while a kind that does not derive it stays at 2. A visibility of 16 alone ends as
  // 0, and the shape is not added.
  head->visibility &= uint8_t(~16);
  if (DerivesVisibility(kind) && (head->visibility & (2 | 32))) head->visibility |= 16;
  if (kind == KI_SHAPE_CURVES)
    head->flags |= KI_SHAPE_FLAG_CURVES;
  else
    head->flags &= uint16_t(~KI_SHAPE_FLAG_CURVES);
  Universe* u = TheUniverse();
  if (!node->proc_owner && head->visibility != 0 && kind != KI_SHAPE_LIST_AGGREGATE && u) u->addObject(node);
}

// Works out the record's bounds from the node's values, and marks them with a number that no
// other working-out in the process shares, so that an instance can tell a record remade in the
// same place from the one it followed.
void ComputeBounds(KtNode* node, ShapeRecord* rec) {
  // Only uniqueness matters, so relaxed ordering is enough. Numbers start at 1, which leaves the 0
  // of a freshly cleared record to mean that no bounds have been worked out.
  static std::atomic<uint64_t> serial{0};
  const KtShapeMethods* m = ShapeMethodsOf(node);
  KtBBox box = kEmptyBBox;
  if (m && m->bounds) m->bounds(node, &box, kAllKeys);
  rec->data.local_bounds = box;
  // Only a starting value: callers must follow with a step that applies the transformation keys,
  // or the shape would be bounded in its own space.
  rec->data.parent_bounds = box;
  rec->bounds_serial = serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The zero fill is the record's only construction, and it gives the state other code expects: no
// owner, no accelerator, no pending rebuild. The memory comes from KiMalloc_func and so goes back
// through KiFree, not delete.
ShapeRecord* NewShapeRecord() {
  auto* rec =
      static_cast<ShapeRecord*>(KiMalloc_func(sizeof(ShapeRecord), nullptr, 0, nullptr));  // logs a failure
  if (!rec) return nullptr;
  std::memset(static_cast<void*>(rec), 0, sizeof *rec);
  return rec;
}

ShapeRecord* ShapeRecordAllocate(KtNode* node) {
  ShapeRecord* rec = NewShapeRecord();
  if (!rec) return nullptr;
  SetRecord(node, rec);
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint64_t>(s, s->node_memory, sizeof *rec);
  return rec;
}

// The order matters. Shaders are repaired before the record takes the shader array, bounds are
// worked out before the transformation is applied to them, and the matrix is emptied only after
// its keys have been set up. If the record cannot be allocated, the node is left without one and
// the functions below that need it return early.
void ShapeCommonInit(KtNode* node, uint8_t kind, void* kind_data, uint32_t uniform, uint32_t varying,
                     uint32_t indexed) {
  ShapeRecord* rec = ShapeRecordAllocate(node);
  if (!rec) return;
  rec->data.kind = kind;
  rec->data.kind_data = kind_data;
  DropEmptyTraceSets(node);
  RepairShaders(node);
  rec->data.own_shaders = NodeShaderArray(node);
  RepairTimeSamples(node);
  CheckUserData(node, uniform, varying, indexed);
  ComputeBounds(node, rec);
  ShapeTransformSetup(&rec->data, ShapeHead(node)->matrix, false, node);
  ReplaceMatrixByEmpty(node);
  // A shape with nothing to hit keeps its record but is never registered. An empty list aggregate
  // is ordinary, so it gets no warning.
  if (IsEmpty(rec->data.local_bounds)) {
    if (kind != KI_SHAPE_LIST_AGGREGATE) KiMsgWarning("%s: shape has empty bounding box", NodeName(node));
    return;
  }
  Register(node, kind);
}

namespace {

bool SupportsRebuild(const KtNode* node) {
  bool on = false;
  return MetaDataGetBool(node->getNodeEntry()->metadata, KtString(), ks::_supports_rebuild, &on) && on;
}

bool HasNewMatrix(const KtNode* node) {
  const KtArray* m = ShapeHead(node)->matrix;
  return m && m->data && m->nelements > 0 && m->nkeys > 0;
}

void DropAccel(KtShapeData* rec) {
  delete rec->accel;
  rec->accel = nullptr;
}

// An instance follows its owner: once the owner has dropped the accelerator they shared, the
// instance forgets it too and bounds its own values again. An instance that has not taken the
// accelerator yet, of an owner that has only built it since, has nothing to forget: bounding
// it again would be a pass over the owner's geometry for every such instance, in the render's
// set-up on one thread.
void FollowOwner(KtNode* node, ShapeRecord* rec) {
  KtNode* owner = rec->owner;
  if (!owner) return;
  // Brings the owner up to date first; otherwise the comparisons below would look at an
  // accelerator and serials that are about to change.
  UpdateNode(owner);
  const auto* o = reinterpret_cast<const ShapeRecord*>(ShapeDataOf(owner));
  const Accel* current = o ? o->data.accel : nullptr;
  // The owner's keys_serial goes up whenever its matrix is replaced, and that invalidates the
  // instance's composed keys even if the accelerator is still the same.
  const bool moved = o && o->keys_serial != rec->owner_serial;
  if (rec->data.accel == current && !moved) return;
  if (!rec->data.accel && !moved && o && o->bounds_serial == rec->owner_bounds_serial) return;
  rec->data.accel = nullptr;
  rec->data.kind_data = o ? o->data.kind_data : nullptr;
  rec->owner_bounds_serial = o ? o->bounds_serial : 0;
  ComputeBounds(node, rec);
  // ComputeBounds has just reset the parent bounds to the local ones, so both branches put the
  // transformation back. Keys are composed again only if the owner moved.
  if (moved)
    InstanceRecompose(node, rec);
  else
    ShapeParentBoundsFromKeys(&rec->data);
}

}  // namespace

// Light groups, time samples and shaders are refreshed on every call. Bounds, keys and the
// accelerator are touched only when a rebuild is marked and the node type declares support for it,
// apart from what an instance takes over from its owner.
void ShapeCommonUpdate(KtNode* node) {
  KtShapeValueHead* head = ShapeHead(node);
  ArraySimplify(head->light_group);
  ArraySimplify(head->shadow_group);
  auto* rec = reinterpret_cast<ShapeRecord*>(ShapeDataOf(node));
  if (!rec) return;
  RepairTimeSamples(node);
  if (rec->owner) FollowOwner(node, rec);
  rec->data.own_shaders = NodeShaderArray(node);
  if (rec->data.rebuild == 0 || !SupportsRebuild(node)) return;
  // A mark of 2 keeps the accelerator, since moving a shape does not alter its geometry in its own
  // space. For a list aggregate it still means a full rebuild, because its geometry is its members
  // as they are now placed.
  const bool full = rec->data.rebuild == 1 || rec->data.kind == KI_SHAPE_LIST_AGGREGATE;
  if (full) {
    // An instance only forgets the accelerator, which belongs to the owner; deleting it here would
    // leave the owner and its other instances with a dangling pointer.
    if (!rec->owner) DropAccel(&rec->data);
    rec->data.accel = nullptr;
    ComputeBounds(node, rec);
  }
  if (rec->owner) {
    InstanceRecompose(node, rec);
  } else if (HasNewMatrix(node)) {
    ShapeTransformSetup(&rec->data, head->matrix, false, node);
    // This is how instances learn of the move: FollowOwner compares this number with the one they
    // last followed.
    ++rec->keys_serial;
  } else {
    ShapeParentBoundsFromKeys(&rec->data);
  }
  // Must come after the branches above, which still need the matrix.
  if (HasNewMatrix(node)) ReplaceMatrixByEmpty(node);
  rec->data.rebuild = 0;
}

void ShapeCommonUpdateMethod(KtNode* node, void*) { ShapeCommonUpdate(node); }

// Only marks work for the next update and rebuilds nothing itself. A matrix change asks for the
// lighter 2 and never weakens a 1 already there, so changing the geometry and then the matrix
// still gives a full rebuild.
void ShapeRequestRebuild(KtNode* shape, bool matrix) {
  KtShapeData* rec = ShapeDataOf(shape);
  if (!rec) return;
  if (matrix) {
    if (rec->rebuild == 0) rec->rebuild = 2;
  } else {
    rec->rebuild = 1;
  }
  // Every enclosing procedural, and the root, rebuild their lists over the changed member.
  for (KtNode* p = shape->proc_owner; p; p = p->proc_owner)
    if (KtShapeData* pr = ShapeDataOf(p)) pr->rebuild = 1;
  Universe* u = TheUniverse();
  KtShapeData* root = u && u->root ? ShapeDataOf(u->root) : nullptr;
  // An existing mark is kept. The 2 is enough for the root because ShapeCommonUpdate treats any
  // mark on a list aggregate as full.
  if (root && root != rec && root->rebuild == 0) root->rebuild = 2;
}

// Frees what the record holds before the record itself. An instance leaves the shared accelerator
// to its owner but does free its caches and own keys.
void ShapeRecordRelease(KtNode* node) {
  auto* rec = reinterpret_cast<ShapeRecord*>(ShapeDataOf(node));
  if (!rec) return;
  if (!rec->owner) DropAccel(&rec->data);
  // The shading caches of the record: an instance makes its own, in its own place, and has
  // no finish of its kind to free them.
  HairDiffuseCacheRelease(&rec->data);
  PointCloudsRelease(&rec->data);
  ShapeKeysRelease(&rec->data);
  KiFree(rec->own_keys);
  // Adding the wrapped negative subtracts: with a size of 8, a total of 100 plus 2^64 - 8 comes to
  // 92. It balances what ShapeRecordAllocate added.
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint64_t>(s, s->node_memory, uint64_t(0) - sizeof *rec);
  KiFree(rec);
  // Clears the address so that the node does not go on pointing at freed memory; the flag in the
  // low bit survives.
  SetRecord(node, nullptr);
}

// Declares the sizes of the value structure and its common head, and the rebuild support without
// which ShapeCommonUpdate ignores a rebuild mark.
void DeclareShapeTypeMetadata(KtMetaDataStore* mds, int struct_size) {
  MetaDataSetInt(mds, KtString(), ks::_struct_size, struct_size);
  MetaDataSetInt(mds, KtString(), ks::_base_struct_size, int(sizeof(KtShapeValueHead)));
  MetaDataSetBool(mds, KtString(), ks::_supports_rebuild, true);
}

void MarkTriggersRebuild(KtMetaDataStore* mds, const char* param) {
  MetaDataSetBool(mds, KtString(param), ks::_triggers_rebuild, true);
}

// Gives 0, the first key, when there are fewer than two usable samples, as there is nothing to
// blend between.
float DeformKeyFraction(const KtNode* node, float time) {
  const KtArray* s = ShapeHead(node)->deform_time_samples;
  if (!s || !s->data || s->type != KI_TYPE_FLOAT || s->nelements < 2) return 0.0f;
  return TimeToKeyFraction(time, s->nelements, static_cast<const float*>(s->data));
}

namespace {

void ObjectMatrix(const KtNode* node, KtMatrix* m, KtMatrix* inv, float time) {
  LocalMatrixAtTime(node, *m, *inv, time);
}

// An instance's own keys are what it was given; its record holds them composed.
uint32_t PlacementKeys(const KtNode* node, KtMatrix* out, uint32_t capacity) {
  const auto* rec = reinterpret_cast<const ShapeRecord*>(ShapeDataOf(node));
  if (!rec) return 0;
  // Writes no more than the caller has room for: 3 keys with a capacity of 2 give the first 2, and
  // the result tells how many were written.
  const uint32_t n = rec->data.nkeys < capacity ? rec->data.nkeys : capacity;
  for (uint32_t k = 0; k < n; ++k) ShapeKeyMatrix(&rec->data, k, out[k]);
  return n;
}

// For an instance these are its own keys before composition with the owner's; for any other shape
// they are the same as the placement keys.
uint32_t RecordKeys(const KtNode* node, KtMatrix* out, uint32_t capacity) {
  const auto* rec = reinterpret_cast<const ShapeRecord*>(ShapeDataOf(node));
  if (!rec) return 0;
  if (rec->owner) {
    const uint32_t n = rec->own_count < capacity ? rec->own_count : capacity;
    for (uint32_t k = 0; k < n; ++k) std::memcpy(out[k], rec->own_keys[k], sizeof(KtMatrix));
    return n;
  }
  return PlacementKeys(node, out, capacity);
}

}  // namespace

namespace {
// True only for an instance that does not inherit its owner's transformation; a plain shape, or a
// node without a record, gives false.
bool InstanceOwnXform(const KtNode* node) {
  const auto* rec = reinterpret_cast<const ShapeRecord*>(ShapeDataOf(node));
  return rec && rec->owner && !rec->inherit_xform;
}

bool ParentBounds(const KtNode* shape, KtBBox* out) {
  const KtShapeData* data = ShapeDataOf(shape);
  if (!data) return false;
  *out = data->parent_bounds;
  return true;
}
}  // namespace

// Has to run before anything calls through these hooks, since this is where they are pointed at
// the functions above.
void InstallShapeHooks() {
  TheShapeValueHooks().parent_bounds = ParentBounds;
  TheShapeValueHooks().instance_own_xform = InstanceOwnXform;
  TheShapeValueHooks().record_keys = RecordKeys;
  TheShapeValueHooks().placement_keys = PlacementKeys;
  TheShapeValueHooks().request_rebuild = ShapeRequestRebuild;
  TheShapeValueHooks().release_record = ShapeRecordRelease;
  TheObjectMatrixHook() = ObjectMatrix;
}

}  // namespace kivrel
