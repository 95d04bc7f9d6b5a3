// list_aggregate: a shape whose geometry is a list of other shapes. The session's scene
// root "root" is one; render setup hands it the universe's object list.
#include "shapes/list_aggregate.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "accel/accel.h"
#include "accel/create_accel.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/spin_lock.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "scene/node_jobs.h"
#include "scene/param_decl.h"
#include "scene/universe.h"
#include "shapes/shape_common.h"
#include "shapes/simple_shape.h"
#include "shapes/transform_keys.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

struct ListAggregateValues {
  KtShapeValueHead head;
  void* obj_list;  // the member list handed over by render setup, then null again
  ListAggregate list;
};

ListAggregateValues* ValuesOf(const KtNode* node) { return static_cast<ListAggregateValues*>(node->values); }

}  // namespace

const ListAggregate* ListAggregateOf(const KtNode* node) { return &ValuesOf(node)->list; }

KtBBox ListAggregate::bounds(uint32_t i, uint32_t key) const {
  return ObjectBoundsAtKey(members[i], key, nkeys);
}

KeyTimes ListAggregate::keyTimes(const ObjectRef* obj) const {
  const KtArray* s = obj && obj->node ? ShapeHead(obj->node)->deform_time_samples : nullptr;
  if (!s || !s->data || s->type != KI_TYPE_FLOAT) return {};
  return {s->nelements, static_cast<const float*>(s->data)};
}

bool ListAggregate::commit(std::span<const uint32_t> order) {
  const uint64_t bytes = order.size() * (sizeof(KtNode*) + sizeof(KtShapeData*));
  auto* fresh =
      static_cast<KtNode**>(KiMalloc_func(bytes ? bytes : 1, nullptr, 0, nullptr));  // logs a failure
  if (!fresh) return false;
  auto* fresh_records = reinterpret_cast<KtShapeData**>(fresh + order.size());
  for (size_t e = 0; e < order.size(); ++e) {
    fresh[e] = members[order[e] % nobjects];
    fresh_records[e] = ShapeDataOf(fresh[e]);
  }
  if (objects != members) KiFree(objects);
  objects = fresh;
  records = fresh_records;
  objects_size = order.size();
  return true;
}

namespace {

bool DefaultTimes(const KtArray* s) {
  if (!s || !s->data || s->type != KI_TYPE_FLOAT || s->nelements != 2) return false;
  const float* t = static_cast<const float*>(s->data);
  return t[0] == 0.0f && t[1] == 1.0f;
}

uint32_t Refuse() { return 1; }

// Whether a moving member's time samples are the two default ones, [0, 1], that the list's keys
// assume; otherwise the message in the member's own words.
bool SharedTimeSamples(const KtArray* s, const char* count_message, const char* times_message) {
  const uint32_t n = s ? s->nelements : 0;
  if (n != 2) {
    MsgWarningMask(KI_LOG_DEBUG, count_message, int(n));
    return false;
  }
  if (!DefaultTimes(s)) {
    const float* t = static_cast<const float*>(s->data);
    MsgWarningMask(KI_LOG_DEBUG, times_message, double(t[0]), double(t[1]));
    return false;
  }
  return true;
}

// The keys of a member that moves by its transformation keys.
uint32_t TransformKeys(const KtShapeData* rec, const KtShapeValueHead* head, uint32_t r, bool* refused) {
  *refused = true;
  if (!SharedTimeSamples(
          head->transform_time_samples,
          "[obj] unable to optimize object list - found object with %d transformation time samples",
          "[obj] unable to optimize object list - found object with 2 non-default transformation time "
          "samples: [%.2f, %.2f]"))
    return 1;
  if (r != 1 && r != rec->nkeys) {
    MsgWarningMask(KI_LOG_DEBUG,
                   "[obj] unable to optimize object list - found an object with %d matrices but the list has "
                   "another object with %d keys",
                   int(rec->nkeys), int(r));
    return 1;
  }
  *refused = false;
  return rec->nkeys;
}

// The keys of a member that moves by its deformation keys; 0 for one that does not move.
uint32_t DeformationKeys(const KtNode* m, const KtShapeValueHead* head, uint32_t r, bool* refused) {
  const uint32_t deform = ShapeDeformKeys(m);
  *refused = false;
  if (deform < 2) return 0;
  *refused = true;
  if (!SharedTimeSamples(
          head->deform_time_samples,
          "[obj] unable to optimize object list - found object with deformation %d time samples",
          "[obj] unable to optimize object list - found object with 2 non-default deformation time samples: "
          "[%.2f, %.2f]"))
    return 1;
  const KtNode* target = NodeInstanceSource(m);
  if (target && target->proc_owner != m->proc_owner) {
    MsgWarningMask(KI_LOG_DEBUG,
                   "[obj] unable to optimize object list - found an instance which refers to an object in a "
                   "different procedural");
    return 1;
  }
  if (r != 1 && r != deform) {
    MsgWarningMask(
        KI_LOG_DEBUG,
        "[obj] unable to optimize object list - found an object with %d deformation keys but the list "
        "has another object with %d keys",
        int(deform), int(r));
    return 1;
  }
  *refused = false;
  return deform;
}

// The key count a member brings, 0 when it brings none; 1 (after the message, with *refused)
// when the list cannot share keys with it.
uint32_t MemberKeys(const KtNode* m, uint32_t r, bool* refused) {
  const KtShapeData* rec = ShapeDataOf(m);
  if (rec && rec->nkeys >= 2) return TransformKeys(rec, ShapeHead(m), r, refused);
  return DeformationKeys(m, ShapeHead(m), r, refused);
}

}  // namespace

uint32_t CheckObjectListFlattening(KtNode* const* objects, uint32_t count) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < count; ++i) {
    bool refused = false;
    const uint32_t k = MemberKeys(objects[i], r, &refused);
    if (refused) return Refuse();
    if (k >= 2) r = k;
  }
  return r;
}

namespace {

// A list blends its members' keys over [0, 1]; with other times of its own it keeps one key.
uint32_t ListKeys(const KtNode* node, const ListAggregate& list) {
  if (list.nobjects == 0) return 1;
  const KtShapeValueHead* head = ShapeHead(node);
  if (!DefaultTimes(head->deform_time_samples) || !DefaultTimes(head->transform_time_samples)) return 1;
  return CheckObjectListFlattening(list.members, list.nobjects);
}

void FreeMembers(ListAggregate& list) {
  if (list.objects != list.members) KiFree(list.objects);
  KiFree(list.members);
  list.objects = list.members = nullptr;
  list.records = nullptr;
  list.nobjects = 0;
  list.objects_size = 0;
}

void TakeMembers(KtNode* node, ListAggregateValues* v) {
  auto* source = static_cast<std::vector<KtNode*>*>(v->obj_list);
  Universe* u = TheUniverse();
  std::vector<KtNode*> copy;
  if (u && source == &u->objects) {
    std::lock_guard<SpinLock> hold(u->objects_lock);
    copy = *source;
  } else {
    copy = *source;
  }
  FreeMembers(v->list);
  if (!copy.empty()) {
    const uint64_t bytes = copy.size() * sizeof(KtNode*);
    v->list.members = static_cast<KtNode**>(KiMalloc_func(bytes, nullptr, 0, nullptr));  // logs a failure
    if (v->list.members) {
      std::memcpy(v->list.members, copy.data(), bytes);
      v->list.nobjects = uint32_t(copy.size());
    }
  }
  v->list.objects = v->list.members;
  v->list.records = nullptr;
  v->list.objects_size = v->list.nobjects;
  v->list.nkeys = ListKeys(node, v->list);
  v->obj_list = nullptr;
}

void CountList(const ListAggregate& list) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord& g = s->geometry[GeometryRecord::kLists];
  StatAdd<uint32_t>(s, g.objects, 1);
  StatAdd<uint64_t>(s, g.elements, list.nobjects);
  StatMax<uint32_t>(s, g.max_elements, list.nobjects);
  StatLower(s, g.min_elements, list.nobjects);
  StatAdd<uint64_t>(s, g.init_memory, uint64_t(list.nobjects) * sizeof(KtNode*));
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamPtr(params, offsetof(ListAggregateValues, obj_list), "obj_list", nullptr);
  DeclareHostPointer(mds, "obj_list");  // read as a vector of members
  DeclareShapeTypeMetadata(mds, int(sizeof(ListAggregateValues)));
}

void Initialize(KtNode* node, void* values) {
  auto* v = static_cast<ListAggregateValues*>(values);
  if (v->obj_list) TakeMembers(node, v);
  if (v->list.nkeys == 0) v->list.nkeys = 1;
  ShapeCommonInit(node, KI_SHAPE_LIST_AGGREGATE, nullptr, 0, 0, 0);
  CountList(v->list);
}

// A list is rebuilt after its members, so that it bounds what they have become.
void Update(KtNode* node, void* values) {
  auto* v = static_cast<ListAggregateValues*>(values);
  KtShapeData* rec = ShapeDataOf(node);
  if (NodeInstanceSource(node)) {  // the members belong to the list it instances
    ShapeCommonUpdate(node);
    return;
  }
  if (v->obj_list) {
    TakeMembers(node, v);
    if (rec) rec->rebuild = 1;
  }
  if (rec && rec->rebuild) {
    for (uint32_t i = 0; i < v->list.nobjects; ++i) UpdateNode(v->list.members[i]);
    if (v->list.objects != v->list.members) {
      delete rec->accel;  // the order it committed goes with it
      rec->accel = nullptr;
      KiFree(v->list.objects);
      v->list.objects = v->list.members;
      v->list.records = nullptr;
      v->list.objects_size = v->list.nobjects;
    }
    v->list.nkeys = ListKeys(node, v->list);
  }
  ShapeCommonUpdate(node);
}

void Finish(KtNode* node) {
  KtShapeData* rec = ShapeDataOf(node);
  if (rec) {
    delete rec->accel;
    rec->accel = nullptr;
  }
  FreeMembers(ValuesOf(node)->list);
}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  const ListAggregate& list = ValuesOf(node)->list;
  KtBBox box = kEmptyBBox;
  for (uint32_t i = 0; i < list.nobjects; ++i)
    if (const KtShapeData* m = ShapeDataOf(list.members[i])) box = BBoxUnion(box, m->parent_bounds);
  *out = box;
}

// Every call counts, also for a list without members: the report's "lists" row gives the share
// of lists that rays reached.
Accel* CreateListAccel(KtNode* node, uint8_t tid) {
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint32_t>(s, s->geometry[GeometryRecord::kLists].hit, 1);
  ListAggregate& list = ValuesOf(node)->list;
  if (list.nobjects == 0) return nullptr;
  return CreateAccel(&list, true);
}

void Unreachable(const char* where) {
  KiMsgFatal("reached code line in error: %s:%d (in %s)", "?", 0, where);
}

void NoGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector*, KtVector*,
                KtVector*, KtVector*, uint8_t, float, HitData*) {
  Unreachable("?");
}
void NoUv(const KtNode*, uint32_t, float*, float*, float, float, HitData*) { Unreachable("?"); }
void* NoUserData(const KtNode*, uint32_t, MemPool*, float, float) {
  Unreachable("?");
  return nullptr;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtShapeMethods kShape = {NoGeometry,      Bounds,  NoUv,    NoUserData,
                               CreateListAccel, nullptr, nullptr, nullptr};

}  // namespace

extern const KtNodeMethods kListAggregateMethods;
const KtNodeMethods kListAggregateMethods = {&kCommon, &kShape};

}  // namespace kivrel
