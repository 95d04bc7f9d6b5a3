// points: particles drawn as disks or quads that face the ray's origin, or as spheres (surfaces,
// or volumes with a "step_size"), each key of "points" a deformation key. Initialisation checks
// the arrays, drops keys that motion blur would not use, and makes the record that every
// accelerator and shading query of the node works from.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "points/points_accel.h"
#include "points/points_internal.h"
#include "scene/array.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/param_storage.h"
#include "scene/user_params.h"
#include "shapes/shape_common.h"

namespace kivrel {
namespace {

const char* kModes[] = {"disk", "sphere", "quad", nullptr};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  using V = PointsValues;
  MetaDataSetInt(mds, KtString(), ks::_struct_size, int(sizeof(V)));
  MetaDataSetInt(mds, KtString(), ks::_base_struct_size, int(sizeof(KtShapeValueHead)));
  KiNodeParamArray(params, offsetof(V, points), "points", KiArrayAllocate(0, 1, KI_TYPE_POINT));
  KiNodeParamArray(params, offsetof(V, radius), "radius", KiArrayAllocate(0, 1, KI_TYPE_FLOAT));
  KiNodeParamArray(params, offsetof(V, aspect), "aspect", KiArray(1, 1, KI_TYPE_FLOAT, 1.0));
  KiNodeParamArray(params, offsetof(V, rotation), "rotation", KiArray(1, 1, KI_TYPE_FLOAT, 0.0));
  KiNodeParamEnum(params, offsetof(V, mode), "mode", kPointsDisk, kModes);
  KiNodeParamFlt(params, offsetof(V, min_pixel_width), "min_pixel_width", 0.0f);
  KiNodeParamFlt(params, offsetof(V, step_size), "step_size", 0.0f);
  MetaDataSetBool(mds, KtString(), ks::_supports_rebuild, true);
  for (const char* name : {"points", "radius", "aspect", "rotation"})
    MetaDataSetBool(mds, KtString(name), ks::_skip_copy_on_instance, true);
}

// The node's array gives way to a new one; false, with the node unchanged, when there is none.
bool Replace(KtArray*& slot, KtArray* fresh) {
  if (!fresh) return false;
  ParamReleaseArray(slot);
  slot = fresh;
  return true;
}

// An aspect or rotation array has one element or one per point, one key or one per deformation
// key. Any other count would be read past its end, so such an array gives its first element
// (the default when it holds none) or its first key.
bool ConformSpriteArray(KtArray*& a, float fallback, uint32_t n, uint32_t keys) {
  const uint32_t el = ElementsOf(a, KI_TYPE_FLOAT);
  const uint32_t k = el ? a->nkeys : 0;
  const bool el_ok = el == 1 || el == n, keys_ok = k == 1 || k == keys;
  if (el_ok && keys_ok) return true;
  const uint32_t el2 = el_ok ? el : 1, k2 = el && keys_ok ? k : 1;
  KtArray* fresh = KiArrayAllocate(el2, uint8_t(k2), KI_TYPE_FLOAT);
  if (!fresh) return false;
  float* out = static_cast<float*>(fresh->data);
  for (uint32_t key = 0; key < k2; ++key)
    for (uint32_t i = 0; i < el2; ++i)
      out[key * el2 + i] = el ? static_cast<const float*>(a->data)[key * el + i] : fallback;
  return Replace(a, fresh);
}

// Arrays of one key at the reference time, with no message. The height of a sprite (radius over
// aspect) is what blends linearly; where that has no finite value the aspect blends itself.
class ReferenceTimeKeys {
 public:
  explicit ReferenceTimeKeys(const PointsValues* v) : v_(v) {
    const float keys = float(v->points->nkeys - 1);
    float ref = g_options ? g_options->reference_time : 0.0f;
    ref = ref > 0 ? (ref < 1 ? ref : 1) : 0;  // never a key before the first
    const float t = keys * ref;
    k_ = uint32_t(std::floor(t));
    f_ = t - float(k_);
  }

  KtArray* points() const {
    const KtArray* p = v_->points;
    KtArray* out = KiArrayAllocate(p->nelements, 1, KI_TYPE_POINT);
    if (!out) return nullptr;
    auto* dst = static_cast<KtPoint*>(out->data);
    for (uint32_t i = 0; i < p->nelements; ++i) {
      const KtPoint a = PointAt(p, i, k_);
      if (f_ == 0) {
        dst[i] = a;
        continue;
      }
      const KtPoint b = PointAt(p, i, k_ + 1);
      dst[i] = {Mix(a.x, b.x), Mix(a.y, b.y), Mix(a.z, b.z)};
    }
    return out;
  }

  KtArray* floats(const KtArray* a) const {
    KtArray* out = KiArrayAllocate(a->nelements, 1, KI_TYPE_FLOAT);
    if (!out) return nullptr;
    auto* dst = static_cast<float*>(out->data);
    for (uint32_t i = 0; i < a->nelements; ++i) dst[i] = blend(a, i);
    return out;
  }

  // After the radius: `radius` is the new one-key radius array.
  KtArray* aspect(const KtArray* radius) const {
    const KtArray* a = v_->aspect;
    if (f_ == 0 || a->nkeys == 1) return floats(a);
    KtArray* out = KiArrayAllocate(a->nelements, 1, KI_TYPE_FLOAT);
    if (!out) return nullptr;
    auto* dst = static_cast<float*>(out->data);
    const KtArray* r = v_->radius;
    for (uint32_t i = 0; i < a->nelements; ++i) {
      const uint32_t k1 = k_ + 1;
      const float h =
          (1 - f_) * FloatAt(r, i, k_) / FloatAt(a, i, k_) + f_ * FloatAt(r, i, k1) / FloatAt(a, i, k1);
      const float aspect = FloatAt(radius, i, 0) / h;
      dst[i] = std::isfinite(aspect) ? aspect : blend(a, i);
    }
    return out;
  }

 private:
  float Mix(float a, float b) const { return (1 - f_) * a + f_ * b; }
  float blend(const KtArray* a, uint32_t i) const {
    const uint32_t k = a->nkeys > 1 ? k_ : 0;
    const float x = FloatAt(a, i, k);
    return f_ == 0 || a->nkeys == 1 ? x : Mix(x, FloatAt(a, i, k + 1));
  }

  const PointsValues* v_;
  uint32_t k_;
  float f_;
};

void CountReduced() {
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint32_t>(s, s->static_motion_points, 1);
}

bool ReduceToReferenceTime(PointsValues* v) {
  const ReferenceTimeKeys keys(v);
  KtArray* radius = keys.floats(v->radius);
  KtArray* fresh[4] = {keys.points(), radius, radius ? keys.aspect(radius) : nullptr,
                       keys.floats(v->rotation)};
  if (!fresh[0] || !fresh[1] || !fresh[2] || !fresh[3]) {
    for (KtArray* a : fresh) KiArrayDestroy(a);
    return false;
  }
  KtArray** slots[4] = {&v->points, &v->radius, &v->aspect, &v->rotation};
  for (int a = 0; a < 4; ++a) Replace(*slots[a], fresh[a]);
  CountReduced();
  return true;
}

bool SameKeys(const KtArray* a, uint32_t j) {
  const size_t bytes = size_t(a->nelements) * ParamTypeSize(a->type);
  const auto* data = static_cast<const char*>(a->data);
  return std::memcmp(data, data + bytes * j, bytes) == 0;
}

bool Redundant(const PointsValues* v) {
  const KtArray* others[] = {v->radius, v->aspect, v->rotation};
  for (uint32_t j = 1; j < v->points->nkeys; ++j) {
    if (!SameKeys(v->points, j)) return false;
    for (const KtArray* a : others)
      if (a->nkeys > 1 && !SameKeys(a, j)) return false;
  }
  return true;
}

bool DropRedundantKeys(KtNode* node, PointsValues* v) {
  if (!Redundant(v)) return true;
  KiMsgInfo("[points] %s: deformation data is redundant; simplifying MB data to a single key",
            NodeName(node));
  CountReduced();
  for (KtArray** slot : {&v->points, &v->radius, &v->aspect, &v->rotation}) {
    KtArray* a = *slot;
    if (!Replace(*slot, KiArrayConvert(a->nelements, 1, a->type, a->data))) return false;
  }
  return true;
}

// One radius a key when every point of the key has the same one.
bool ShareUniformRadius(PointsValues* v) {
  const KtArray* r = v->radius;
  if (v->mode == kPointsQuad || v->min_pixel_width != 0 || r->nelements < 2) return true;
  const auto* data = static_cast<const float*>(r->data);
  for (uint32_t k = 0; k < r->nkeys; ++k)
    for (uint32_t i = 1; i < r->nelements; ++i)
      if (!(data[k * r->nelements + i] == data[k * r->nelements])) return true;
  KtArray* fresh = KiArrayAllocate(1, r->nkeys, KI_TYPE_FLOAT);
  if (!fresh) return false;
  for (uint32_t k = 0; k < r->nkeys; ++k) static_cast<float*>(fresh->data)[k] = data[k * r->nelements];
  return Replace(v->radius, fresh);
}

uint64_t ArrayBytes(const KtArray* a) { return a ? sizeof(KtArray) + ArrayDataBytes(a) : 0; }

void CountObject(const KtNode* node, const PointsValues* v) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord& g = s->geometry[GeometryRecord::kPoints];
  const uint32_t n = v->points->nelements;
  uint64_t bytes =
      ArrayBytes(v->points) + ArrayBytes(v->radius) + ArrayBytes(v->aspect) + ArrayBytes(v->rotation);
  bytes += NodeUserParamBytes(node);
  if (v->mode <= kPointsQuad) bytes += sizeof(PointsData);
  StatAdd<uint32_t>(s, g.objects, 1);
  StatLower(s, g.min_elements, n);
  StatMax(s, g.max_elements, n);
  StatAdd<uint64_t>(s, g.elements, n);
  StatAdd<uint64_t>(s, g.init_memory, bytes);
  if (v->min_pixel_width > 0) StatAdd<uint32_t>(s, g.pixel_width_optimized, 1);
}

bool Validate(KtNode* node, const PointsValues* v) {
  const char* name = NodeName(node);
  const uint32_t n = ElementsOf(v->points, KI_TYPE_POINT);
  if (!n) {
    KiMsgWarning("[points] %s: empty points object!", name);
    return false;
  }
  const uint32_t radii = ElementsOf(v->radius, KI_TYPE_FLOAT);
  if (radii != 1 && radii != n) {
    KiMsgError("[points] %s: invalid radius count (found %d, expected %d)", name, int(radii), int(n));
    return false;
  }
  if (v->radius->nkeys != 1 && v->radius->nkeys != v->points->nkeys) {
    KiMsgError("[points] %s: invalid number of radius keys - must be the same as points keys", name);
    return false;
  }
  return true;
}

// Everything initialisation rewrites in the node's own arrays; false when a replacement array
// could not be had, which leaves the node without an object.
bool Prepare(KtNode* node, PointsValues* v) {
  const uint32_t n = v->points->nelements, keys = v->points->nkeys;
  if (!ConformSpriteArray(v->aspect, 1.0f, n, keys) || !ConformSpriteArray(v->rotation, 0.0f, n, keys))
    return false;
  if (keys >= 2) {
    const bool ok =
        g_options && g_options->ignore_motion_blur ? ReduceToReferenceTime(v) : DropRedundantKeys(node, v);
    if (!ok) return false;
  }
  return ShareUniformRadius(v);
}

void MakeObject(KtNode* node) {
  auto* d = new (std::nothrow) PointsData{};
  if (!d) {
    LogFailedAllocation(sizeof(PointsData));
    return;
  }
  if (!PointsDataInit(*d, node)) {
    PointsDataRelease(*d);
    delete d;
    return;
  }
  ShapeCommonInit(node, KI_SHAPE_POINTS, d, d->num_points, 0, 0);
  if (PointsDataOf(node) != d) {
    PointsDataRelease(*d);
    delete d;
  }
}

void Initialize(KtNode* node, void*) {
  PointsValues* v = PointsValuesOf(node);
  if (!Validate(node, v)) return;
  if (v->step_size > 0 && v->mode != kPointsSphere)
    KiMsgWarning(
        "[points] %s: volume render support (step_size > 0) is only available in sphere mode; "
        "disabling volume",
        NodeName(node));
  if (!Prepare(node, v)) return;
  CountObject(node, v);
  if (v->mode > kPointsQuad) return;
  // The widened radii are what the record, and so the node's bounds, start from.
  if (v->mode == kPointsDisk && v->min_pixel_width > 0) PointsPixelWidth(node);
  MakeObject(node);
  if (v->mode == kPointsQuad && v->min_pixel_width > 0 && PointsDataOf(node))
    KiMsgWarning("[points] %s: pixel-width optimization requires disk mode points; disabling optimization",
                 NodeName(node));
}

void Update(KtNode* node, void*) { ShapeCommonUpdate(node); }

void Finish(KtNode* node) {
  KtShapeData* rec = ShapeDataOf(node);
  PointsData* d = PointsDataOf(node);
  if (!d) return;
  PointsDataRelease(*d);
  delete d;
  rec->kind_data = nullptr;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};

const KtShapeMethods kShape = {
    .shadingGeometry = PointsShadingGeometry,
    .bounds = PointsBounds,
    .uvAtHit = PointsUvAtHit,
    .userDataContext = PointsUserDataContext,
    .createAccel = PointsCreateAccel,
    .hitDerivatives = PointsNormalDerivatives,
    .deformKeys = PointsDeformKeys,
    .positionAtTime = PointsPositionAtTime,
};

}  // namespace

extern const KtNodeMethods kPointsMethods;
const KtNodeMethods kPointsMethods = {&kCommon, &kShape};

}  // namespace kivrel
