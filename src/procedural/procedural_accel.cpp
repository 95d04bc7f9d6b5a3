// The accelerator of a procedural: made at the first ray that reaches the host's box, which
// expands the procedural first when initialisation did not. Its objects are visited as the
// members of a list aggregate, with the procedural entered in the chain of enclosing nodes.
#include <cstring>
#include <vector>

#include "accel/create_accel.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/memory.h"
#include "math/bbox.h"
#include "procedural/procedural.h"
#include "procedural/procedural_values.h"
#include "scene/options.h"
#include "shapes/shape_common.h"
#include "shapes/shape_services.h"
#include "shapes/simple_shape.h"
#include "shapes/transform_keys.h"
#include "trace/trace.h"

namespace kivrel {

void ProceduralObjects::intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const {
  ObjectRef* obj = leaf.obj;
  const bool entered = obj->pushParent(obj->node);
  intersectMembers(first, count, leaf);
  if (entered) obj->popParent();
}

void ProceduralRefreshObjects(Procedural* rec) {
  std::lock_guard<SpinLock> hold(rec->lock);
  ProceduralObjects& set = rec->set;
  if (set.objects != set.members) KiFree(set.objects);
  set.members = rec->objects.empty() ? nullptr : rec->objects.data();
  set.objects = set.members;
  set.records = nullptr;
  set.nobjects = uint32_t(rec->objects.size());
  set.objects_size = set.nobjects;
  rec->num_objects = set.nobjects;
  rec->num_keys = set.nobjects ? CheckObjectListFlattening(set.members, set.nobjects) : 1;
  set.nkeys = rec->num_keys;
}

KtBBox ProceduralObjectBounds(Procedural* rec) {
  std::lock_guard<SpinLock> hold(rec->lock);
  KtBBox box = kEmptyBBox;
  for (const KtNode* object : rec->objects)
    if (const KtShapeData* m = ShapeDataOf(object)) box = KiBBoxUnion(box, m->parent_bounds);
  return box;
}

void CountProceduralObjects(const Procedural* rec) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord& g = s->geometry[GeometryRecord::kProcs];
  const uint32_t n = rec->num_objects;
  StatAdd<uint64_t>(s, g.elements, n);
  StatMax<uint32_t>(s, g.max_elements, n);
  StatLower(s, g.min_elements, n);
  StatAdd<uint64_t>(s, g.memory_added, uint64_t(n) * sizeof(KtNode*));
}

namespace {

bool ForceExpand() { return g_options && g_options->procedural_force_expand; }

// Deep enough for any nesting a scene builds; a chain longer than this is taken at its boxes.
constexpr int kMaxNesting = 64;

KtBBox GeometryBounds(Procedural* rec, int depth);

// The box of what an object holds, in its parent's space. A procedural object (one nested in
// this one, or an instance of one that a shared file made) keeps its host's box in its record
// until a rebuild; once it is expanded, its own objects say where its geometry is.
KtBBox HeldBounds(const KtNode* object, int depth) {
  const KtShapeData* data = ShapeDataOf(object);
  if (!data) return kEmptyBBox;
  auto* inner = data->kind == KI_SHAPE_PROCEDURAL ? static_cast<Procedural*>(data->kind_data) : nullptr;
  if (!inner || !inner->loaded || depth >= kMaxNesting) return data->parent_bounds;
  return BoundsThroughKeys(data, GeometryBounds(inner, depth + 1));
}

// The geometry a procedural holds, in its own space.
KtBBox GeometryBounds(Procedural* rec, int depth) {
  std::vector<KtNode*> objects;
  {
    std::lock_guard<SpinLock> hold(rec->lock);
    objects = rec->objects;
  }
  KtBBox box = kEmptyBBox;
  for (const KtNode* object : objects) box = KiBBoxUnion(box, HeldBounds(object, depth));
  return box;
}

// The expansion at the first ray, timed, with the check of the host's box against what came.
// The check takes the geometry the procedural holds: a procedural served from a shared file
// holds an instance of the one that read it, whose record carries that one's host box.
void ExpandOnDemand(KtNode* node, Procedural* rec) {
  const uint64_t start = WallClockMicros();
  const auto* v = static_cast<const ProceduralValues*>(node->values);
  ProceduralExpand(node, rec, v->dso.c_str(), v->data.c_str(), false);
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint64_t>(s, s->procedural_time, WallClockMicros() - start);
  if (!rec->loaded) return;  // a stop cut it short: the next render goes on with it
  const KtBBox actual = GeometryBounds(rec, 0);
  const KtShapeData* data = ShapeDataOf(node);
  if (data && !IsEmpty(actual))
    CheckBoundsEfficiency(ks::proc, NodeName(node), &data->local_bounds, &actual, false, 0);
}

}  // namespace

Accel* ProceduralCreateAccel(KtNode* node, uint8_t) {
  Procedural* rec = ProceduralOf(node);
  if (!rec) return nullptr;
  if (!rec->loaded) {
    // No expansion starts while the render is aborted, and one that the stop cut short is not
    // done: the next render's first ray expands, or goes on with it.
    if (RenderAborted()) return nullptr;
    ExpandOnDemand(node, rec);
    if (!rec->loaded) return nullptr;
  }
  ThreadStats* s = GetThreadStats();
  if (s) StatAdd<uint32_t>(s, s->geometry[GeometryRecord::kProcs].hit, 1);
  const auto* v = static_cast<const ProceduralValues*>(node->values);
  if (!v->load_at_init && !ForceExpand()) CountProceduralObjects(rec);
  return CreateAccel(&rec->set);
}

uint32_t ProceduralCollectNodes(const KtShapeData* data, std::vector<KtNode*>& out) {
  if (!data || data->kind != KI_SHAPE_PROCEDURAL || !data->kind_data) return 0;
  auto* rec = static_cast<Procedural*>(data->kind_data);
  std::lock_guard<SpinLock> hold(rec->lock);
  out.insert(out.end(), rec->objects.begin(), rec->objects.end());
  out.insert(out.end(), rec->others.begin(), rec->others.end());
  return uint32_t(rec->objects.size() + rec->others.size());
}

}  // namespace kivrel
