// volume: a shape whose contents a volume library holds. The node names the library and hands
// it a text; the library makes the volume, reports its bounds and a step size, and tells for
// each ray where it crosses the data. Shaders read the data through the volume sampling calls.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "accel/accel.h"
#include "core/memory.h"
#include "core/stats.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "scene/options.h"
#include "scene/plugin_libraries.h"
#include "scene/user_params.h"
#include "shapes/simple_shape.h"
#include "trace/volume_shape.h"

namespace kivrel {
namespace {

struct VolumeValues {
  KtShapeValueHead head;
  KtPoint min;
  KtPoint max;
  float step_size;
  KtString dso;
  KtString data;
  bool load_at_init;
};

// ---- The library table ----

bool RunLoader(void* loader, KtVolumeMethods* m) { return reinterpret_cast<KtVolumePluginLoader>(loader)(m); }
// Rays and sampling reach these on every volume; a table without one is refused at load, where
// it can be reported, rather than crash the render through an empty slot.
bool Complete(const KtVolumeMethods& m) {
  return m.Init && m.CreateVolume && m.CleanupVolume && m.RayExtents && (m.Sample || m.SampleKtString);
}
bool InitLibrary(KtVolumeMethods& m) { return m.Init(&m.library_data); }
void ForgetCleanup(KtVolumeMethods& m) { m.Cleanup = nullptr; }

const PluginKind<KtVolumeMethods> kVolumeKind{"VolumePluginLoader", RunLoader, Complete, InitLibrary,
                                              ForgetCleanup};

const char* SearchPath() { return g_options ? g_options->procedural_searchpath.c_str() : ""; }

// The library's own messages of a load; false when the node gets no table.
bool ReportLibrary(const char* name, const char* dso, const LibraryResult& r) {
  switch (r.status) {
    case LibraryStatus::kReady:
      if (r.fresh) KiMsgDebug("[volume] successfully initialized plugin: %s", dso);
      return true;
    case LibraryStatus::kOpenFailed:
      KiMsgError("[volume] error reading dynamic library from %s: %s", dso, r.error.c_str());
      break;
    case LibraryStatus::kNoEntry:
      KiMsgError("[volume] unable to get symbol from plugin dynamic library %s: %s", dso, r.error.c_str());
      break;
    case LibraryStatus::kLoaderFailed:
      break;
    case LibraryStatus::kBadVersion:
      KiMsgError("[volume] plugin %s was compiled against non-compatible Kivrel %s", dso, r.error.c_str());
      break;
    case LibraryStatus::kIncomplete:
      KiMsgError(
          "[volume] plugin %s does not set the Init, CreateVolume, CleanupVolume, RayExtents and Sample "
          "methods",
          dso);
      break;
    case LibraryStatus::kInitFailed:
      KiMsgError("[volume] error in user init from plugin %s", dso);
      break;
    case LibraryStatus::kFailedBefore:
      KiMsgDebug("[volume] %s: plugin %s failed to load before", name, dso);
      break;
  }
  KiMsgWarning("[volume] %s: could not load volume plugin: %s", name, dso);
  return false;
}

// Loads or finds the library the node names and makes the volume; `methods` ends null on any
// failure.
void VolumePluginLoad(KtNode* node, VolumeShape* shape) {
  const VolumeValues* v = ShapeValues<VolumeValues>(node);
  const char* name = NodeName(node);
  const char* dso = v->dso.c_str();
  shape->methods = nullptr;
  std::memset(static_cast<void*>(&shape->volume), 0, sizeof shape->volume);
  if (!*dso) {
    KiMsgWarning("[volume] empty (unnamed) plugin requsted!");
    KiMsgWarning("[volume] %s: could not load volume plugin: %s", name, dso);
    return;
  }
  VolumeRegistry* reg = TheLibraries().volumes;
  if (!reg) {
    KiMsgWarning("[volume] %s: could not find volume plugin: %s", name, dso);
    return;
  }
  PluginLibraries<KtVolumeMethods> libraries(reg->handles, &reg->failed, &reg->lock, kVolumeKind);
  const LibraryResult r = libraries.load(reg->libraries, dso, SearchPath());
  if (!ReportLibrary(name, dso, r)) return;
  // The table is taken from the registry again, outside the loading lock.
  KtVolumeMethods* m = FindVolumeLibrary(reg, dso);
  if (!m) {
    KiMsgWarning("[volume] %s: could not find volume plugin: %s", name, dso);
    return;
  }
  if (!m->CreateVolume(m->library_data, v->data.c_str(), node, &shape->volume)) {
    KiMsgWarning("[volume] %s: Could not create volume with plugin %s", name, dso);
    return;
  }
  shape->methods = m;
}

// ---- Bounds and step ----

KtBBox NodeBox(const VolumeValues* v) { return {v->min, v->max}; }

// A box inverted on some axis, or of no volume, leaves the bounds to the library.
bool Unusable(const KtBBox& b) {
  return IsEmpty(b) || (b.max.x - b.min.x) * (b.max.y - b.min.y) * (b.max.z - b.min.z) == 0.0f;
}

bool SticksOut(const KtBBox& inner, const KtBBox& outer) {
  return inner.min.x < outer.min.x || inner.min.y < outer.min.y || inner.min.z < outer.min.z ||
         inner.max.x > outer.max.x || inner.max.y > outer.max.y || inner.max.z > outer.max.z;
}

void VolumeAutoBounds(const char* name, const KtBBox& box, const KtBBox& lib, bool unusable) {
  if (unusable) {
    if (IsEmpty(lib))
      KiMsgDebug("[volume] %s: got empty bounds from volume plugin", name);
    else
      KiMsgDebug("[volume] %s: auto bounds from volume plugin: [ %f %f %f ] -> [ %f %f %f ]", name, lib.min.x,
                 lib.min.y, lib.min.z, lib.max.x, lib.max.y, lib.max.z);
    return;
  }
  if (SticksOut(lib, box))
    KiMsgWarning("[volume] %s: volume bounds too small, recommended to use [ %f %f %f ] -> [ %f %f %f ]",
                 name, lib.min.x, lib.min.y, lib.min.z, lib.max.x, lib.max.y, lib.max.z);
}

void ChooseStep(const KtNode* node, VolumeShape* shape) {
  const float step_size = ShapeValues<VolumeValues>(node)->step_size;
  if (step_size != 0.0f) {
    shape->step = step_size;
    return;
  }
  shape->step = shape->volume.reported_step;
  KiMsgDebug("[volume] %s: using volume plugin reported step size of %f", NodeName(node),
             double(shape->step));
}

// The library's bounds and step after a load or an update.
void TakeVolume(KtNode* node, VolumeShape* shape) {
  const VolumeValues* v = ShapeValues<VolumeValues>(node);
  const KtBBox box = NodeBox(v);
  VolumeAutoBounds(NodeName(node), box, shape->volume.bounds, Unusable(box));
  ChooseStep(node, shape);
}

// ---- Rays ----

class VolumeAccel final : public Accel {
 public:
  const char* name() const override { return "simple"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override;
};

void VolumeAccel::intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) {
  const VolumeShape* shape = VolumeShapeOf(obj->node);
  const KtVolumeMethods* m = shape ? shape->methods : nullptr;
  if (!m || !(shape->step > 0)) return;
  float t0 = ray->mindist, t1 = hits->max_t;
  if (!BBoxRayIntersect(&ray->origin, &ray->dir, &shape->volume.bounds, &t0, &t1)) return;
  t0 = t0 > ray->mindist ? t0 : ray->mindist;
  t1 = t1 < hits->max_t ? t1 : hits->max_t;
  if (!(t0 < t1)) return;
  // The library measures along the unit direction in object units; the report scales back.
  const float length = std::sqrt(Dot(ray->dir, ray->dir));
  if (!(length > 0)) return;
  const KtVector u = Scale(ray->dir, 1.0f / length);
  const KtVolumeIntersectionInfo info = {ray, hits, obj, 1.0f / shape->step, 1.0f / length};
  m->RayExtents(m->library_data, &shape->volume, &info, ray->tid, ray->time, &ray->origin, &u, t0 * length,
                t1 * length);
}

Accel* CreateAccel(KtNode*, uint8_t) {
  ThreadStats* s = GetThreadStats();
  if (s) {
    StatAdd<uint32_t>(s, s->geometry[GeometryRecord::kVolumes].hit, 1);
    std::atomic_ref<uint64_t>(s->accel_memory).fetch_add(sizeof(VolumeAccel), std::memory_order_relaxed);
  }
  return new (std::nothrow) VolumeAccel;
}

// ---- Methods ----

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamStr(params, offsetof(VolumeValues, dso), "dso", "");
  KiNodeParamStr(params, offsetof(VolumeValues, data), "data", "");
  KiNodeParamBool(params, offsetof(VolumeValues, load_at_init), "load_at_init", false);
  KiNodeParamPnt(params, offsetof(VolumeValues, min), "min", 0, 0, 0);
  KiNodeParamPnt(params, offsetof(VolumeValues, max), "max", 0, 0, 0);
  KiNodeParamFlt(params, offsetof(VolumeValues, step_size), "step_size", 0.0f);
  DeclareShapeTypeMetadata(mds, int(sizeof(VolumeValues)));
}

void CountInitialised(const KtNode* node) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord& g = s->geometry[GeometryRecord::kVolumes];
  StatAdd<uint32_t>(s, g.objects, 1);
  StatLower(s, g.min_elements, 1u);
  StatMax<uint32_t>(s, g.max_elements, 1);
  StatAdd<uint64_t>(s, g.elements, 1);
  StatAdd<uint64_t>(s, g.init_memory, NodeUserParamBytes(node));
}

void Initialize(KtNode* node, void* values) {
  const auto* v = static_cast<const VolumeValues*>(values);
  auto* shape =
      static_cast<VolumeShape*>(KiMalloc_func(sizeof(VolumeShape), nullptr, 0, nullptr));  // logs a failure
  if (!shape) return;
  std::memset(static_cast<void*>(shape), 0, sizeof *shape);
  if (Unusable(NodeBox(v)) || v->load_at_init) {
    VolumePluginLoad(node, shape);
    TakeVolume(node, shape);
    shape->loaded_at_init = 1;
  }
  ShapeCommonInit(node, KI_SHAPE_VOLUME, shape, 1, 0, 0);
  if (!ShapeDataOf(node)) {
    if (shape->methods) shape->methods->CleanupVolume(shape->methods->library_data, &shape->volume, node);
    KiFree(shape);
    return;
  }
  CountInitialised(node);
}

void NoGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector*, KtVector*,
                KtVector*, KtVector*, uint8_t, float, HitData*) {}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  const VolumeValues* v = ShapeValues<VolumeValues>(node);
  const KtBBox box = NodeBox(v);
  if (!Unusable(box)) {
    *out = box;
    return;
  }
  const VolumeShape* shape = VolumeShapeOf(node);
  *out = shape ? shape->volume.bounds : KtBBox{{0, 0, 0}, {0, 0, 0}};
}

// Makes the volume again, or brings it up to date; false when a failed update keeps the
// previous volume, bounds and step.
bool Refresh(KtNode* node, VolumeShape* shape) {
  const KtVolumeMethods* m = shape->methods;
  if (!m) {
    VolumePluginLoad(node, shape);
    return true;
  }
  const VolumeValues* v = ShapeValues<VolumeValues>(node);
  if (m->UpdateVolume) return m->UpdateVolume(m->library_data, v->data.c_str(), node, &shape->volume);
  m->CleanupVolume(m->library_data, &shape->volume, node);
  VolumePluginLoad(node, shape);
  return true;
}

void Update(KtNode* node, void*) {
  // An instance shares its owner's volume, which only the owner makes and updates.
  VolumeShape* shape = VolumeShapeOf(node);
  if (!shape || NodeInstanceSource(node)) {
    ShapeCommonUpdate(node);
    return;
  }
  if (shape->loaded_at_init && shape->methods) {
    shape->loaded_at_init = 0;
    ShapeCommonUpdate(node);
    return;
  }
  if (!Refresh(node, shape)) {
    ShapeCommonUpdate(node);
    return;
  }
  TakeVolume(node, shape);
  shape->loaded_at_init = 0;
  // The record bounds what the library gave before; new bounds need the shape bounded again.
  KtBBox now;
  Bounds(node, &now, kAllKeys);
  const KtShapeData* data = ShapeDataOf(node);
  if (std::memcmp(&now, &data->local_bounds, sizeof now) != 0) ShapeRequestRebuild(node, false);
  ShapeCommonUpdate(node);
}

void Finish(KtNode* node) {
  KtShapeData* data = ShapeDataOf(node);
  VolumeShape* shape = VolumeShapeOf(node);
  if (!shape) return;
  if (const KtVolumeMethods* m = shape->methods) m->CleanupVolume(m->library_data, &shape->volume, node);
  data->kind_data = nullptr;
  KiFree(shape);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtShapeMethods kShape = {NoGeometry, Bounds, NoUvAtHit, SimpleUserDataContext, CreateAccel};

}  // namespace

extern const KtNodeMethods kVolumeMethods;
const KtNodeMethods kVolumeMethods = {&kCommon, &kShape};

}  // namespace kivrel
