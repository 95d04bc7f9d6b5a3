// A small scene for the tracing tests, built without render setup: square planes facing +z
// (installed as a plug-in shape type would be, with their own accelerator), a shader that
// paints a colour with an opacity, and a scene root whose accelerator visits its members in
// order, as an object list does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "accel/accel.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/stats.h"
#include "ki.h"
#include "sampling/sampling_manager.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel::testing {

// A square of half-width 10 in the plane z = 0 of its object space, facing +z.
class PlaneAccel final : public Accel {
 public:
  const char* name() const override { return "simple"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    if (ray->dir.z == 0) return;
    const float t = -ray->origin.z / ray->dir.z;
    const float x = ray->origin.x + t * ray->dir.x, y = ray->origin.y + t * ray->dir.y;
    if (x < -10 || x > 10 || y < -10 || y > 10) return;
    // A slab of fog above the plane when the record holds its thickness.
    if (const auto* thickness = static_cast<const float*>(ShapeDataOf(obj->node)->kind_data)) {
      const float t1 = (*thickness - ray->origin.z) / ray->dir.z;
      AddVolumeIsection(hits, ray->tid, ray, obj, 0, t < t1 ? t : t1, t < t1 ? t1 : t, 4);
      return;
    }
    RecordSurfaceHit(hits, ray, obj, 0, t, 0, 0);
  }
};

// The members of the root, visited in order; the root is transparent in the parent chain.
class RootAccel final : public Accel {
 public:
  explicit RootAccel(const std::vector<KtNode*>* members) : members_(members) {}
  const char* name() const override { return "list"; }
  uint64_t memoryUsage() const override { return 0; }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    KtNode* self = obj->node;
    for (KtNode* m : *members_) {
      obj->node = m;
      IntersectAggregateMember(obj, const_cast<IsectRay*>(ray), hits);
      if (hits->done) break;
    }
    obj->node = self;
  }

 private:
  const std::vector<KtNode*>* members_;
};

inline std::atomic<int> g_plane_accels{0};
inline std::atomic<int> g_paint_calls{0};
// The opacity samples each painted layer found; each layer moves the first on by 1/8.
inline std::vector<std::array<float, 2>> g_opacity_seen;

inline void PlaneGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector* ng,
                          KtVector* n, KtVector* dpdu, KtVector* dpdv, uint8_t, float, HitData*) {
  *ng = *n = {0, 0, 1};
  *dpdu = {1, 0, 0};
  *dpdv = {0, 1, 0};
}
inline void PlaneBounds(const KtNode*, KtBBox* out, uint32_t) { *out = {{-10, -10, 0}, {10, 10, 0}}; }
inline void PlaneUV(const KtNode*, uint32_t, float* u_out, float* v_out, float u, float v,
                    HitData* hit_data) {
  *u_out = u;
  *v_out = v;
}
inline void* PlaneUserData(const KtNode*, uint32_t, MemPool*, float, float) { return nullptr; }
inline Accel* PlaneCreateAccel(KtNode*, uint8_t) {
  ++g_plane_accels;
  return new PlaneAccel;
}
inline const KtShapeMethods kPlaneMethods = {
    PlaneGeometry, PlaneBounds, PlaneUV, PlaneUserData, PlaneCreateAccel, nullptr, nullptr, nullptr, nullptr};

inline void SizeOfLightHead(KtList*, KtMetaDataStore* mds) {
  KiMetaDataSetInt(mds, nullptr, "_struct_size", int(sizeof(KtLightValueHead)));
}
inline void SizeOfShapeHead(KtList*, KtMetaDataStore* mds) {
  KiMetaDataSetInt(mds, nullptr, "_struct_size", int(sizeof(KtShapeValueHead)));
}

// The shader's table: evaluate first, as every shader type's.
struct PaintMethods {
  void (*evaluate)(KtNode* node, KtShaderGlobals* sg);
};
inline void PaintParameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGB(params, -1, "color", 1, 1, 1);
  KiNodeParamRGB(params, -1, "opacity", 1, 1, 1);
}
inline void PaintEvaluate(KtNode* node, KtShaderGlobals* sg) {
  ++g_paint_calls;
  if (HitData* hd = sg->hit_data) {
    EnsureOpacitySamples(hd);
    g_opacity_seen.push_back({hd->opacity_samples[0], hd->opacity_samples[1]});
    hd->opacity_samples[0] += 0.125f;
  }
  const auto* slots = static_cast<const KtParamValue*>(node->values);
  sg->out.RGB = slots[0].RGB;
  sg->out_opacity = slots[1].RGB;
}
inline const PaintMethods kPaintMethods = {PaintEvaluate};

// A fog of constant attenuation "sigma", given through the volume coefficients.
inline void FogParameters(KtList* params, KtMetaDataStore*) { KiNodeParamRGB(params, -1, "sigma", 1, 1, 1); }
inline void FogEvaluate(KtNode* node, KtShaderGlobals* sg) {
  // Volume data is sampled through the context's object and shader: without them, no fog.
  if (!sg->object || sg->shader != node) return;
  sg->hit_data->volume_attenuation = static_cast<const KtParamValue*>(node->values)[0].RGB;
  sg->hit_data->volume_set = 1;
}
inline const PaintMethods kFogMethods = {FogEvaluate};

// An atmosphere that lets "transmit" of the light behind it through and adds none.
inline void HazeParameters(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGB(params, -1, "transmit", 1, 1, 1);
}
inline void HazeEvaluate(KtNode* node, KtShaderGlobals* sg) {
  sg->out.RGB = static_cast<const KtParamValue*>(node->values)[0].RGB;
  sg->volume_added = {0, 0, 0};
}
inline const PaintMethods kHazeMethods = {HazeEvaluate};

// A session with the test types, the records of thread 0 and a scene root over `members`.
class TraceScene : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    static const KtCommonMethods plane_common = {SizeOfShapeHead, nullptr, nullptr, nullptr};
    static const KtNodeMethods plane = {&plane_common, &kPlaneMethods};
    KiNodeEntryInstall(KI_NODE_SHAPE, KI_TYPE_NONE, "test_plane", nullptr, &plane, nullptr);
    static const KtCommonMethods paint_common = {PaintParameters, nullptr, nullptr, nullptr};
    static const KtNodeMethods paint = {&paint_common, &kPaintMethods};
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_paint", nullptr, &paint, nullptr);
    static const KtCommonMethods fog_common = {FogParameters, nullptr, nullptr, nullptr};
    static const KtNodeMethods fog = {&fog_common, &kFogMethods};
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_fog", nullptr, &fog, nullptr);
    static const KtCommonMethods haze_common = {HazeParameters, nullptr, nullptr, nullptr};
    static const KtNodeMethods haze = {&haze_common, &kHazeMethods};
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "test_haze", nullptr, &haze, nullptr);
    static const KtCommonMethods light_common = {SizeOfLightHead, nullptr, nullptr, nullptr};
    static const KtNodeMethods light = {&light_common, nullptr};
    KiNodeEntryInstall(KI_NODE_LIGHT, KI_TYPE_NONE, "test_light", nullptr, &light, nullptr);
    SetUpThreadRecord();
    Universe* u = TheUniverse();
    root_ = MakeRecord(u->root, KI_SHAPE_LIST_AGGREGATE, {{-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}});
    root_->accel = new RootAccel(&members_);
    g_paint_calls = 0;
    g_opacity_seen.clear();
  }
  void TearDown() override {
    for (auto& [node, data] : records_) {
      delete data->accel;
      data->kind_data = nullptr;
      delete[] data->matrix_keys;
      node->local_data &= kLowBit;
      delete data;
    }
    records_.clear();
    members_.clear();
    // The session's context owns what its records hold when it ends: the fixture's own pattern
    // cache leaves the record first.
    if (manager_ && TheRenderContext()) TheRenderContext()->records[0].sampling_manager = nullptr;
    KiEnd();
    manager_.reset();
    if (own_context_) {
      ThreadShadingRecord& r = context_->records[0];
      MemPoolDestroy(r.sample_pool);
      MemPoolDestroy(r.shading_pool);
      SetTheRenderContext(nullptr);
      context_.reset();
    }
  }

  // A plane at height z with a paint shader of that colour and opacity.
  KtNode* Plane(float z, KtRGB color, KtRGB opacity = {1, 1, 1}, bool opaque = true) {
    KtNode* node = KiNode("test_plane");
    KtShapeData* data = MakeRecord(node, KI_SHAPE_PLANE, {{-10, -10, 0}, {10, 10, 0}});
    SetTranslation(data, z);
    KtNode* shader = KiNode("test_paint");
    KiNodeSetRGB(shader, "color", color.r, color.g, color.b);
    KiNodeSetRGB(shader, "opacity", opacity.r, opacity.g, opacity.b);
    KiNodeSetArray(node, "shader", KiArray(1, 1, KI_TYPE_NODE, shader));
    KiNodeSetBool(node, "opaque", opaque);
    members_.push_back(node);
    return node;
  }
  static KtShapeData* Record(const KtNode* node) { return ShapeDataOf(node); }

  // A slab of fog of attenuation sigma from z to z + thickness; the shader is made ready as
  // an update would leave it.
  KtNode* Fog(float z, float thickness, float sigma) {
    KtNode* node = Plane(z, {1, 1, 1});
    thickness_.push_back(std::make_unique<float>(thickness));
    Record(node)->kind_data = thickness_.back().get();
    KtNode* shader = KiNode("test_fog");
    KiNodeSetRGB(shader, "sigma", sigma, sigma, sigma);
    shader->state.store(uint8_t(NodeState::kUpdated));
    KiNodeSetArray(node, "shader", KiArray(1, 1, KI_TYPE_NODE, shader));
    return node;
  }

  // One key: the translation by z and its inverse.
  void SetTranslation(KtShapeData* data, float z) {
    delete[] data->matrix_keys;
    data->matrix_keys = new float[32]{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, z,  1,
                                      1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -z, 1};
    data->nkeys = 1;
  }

  static KtRay Ray(KtPoint origin, KtVector dir, uint16_t type = KI_RAY_CAMERA) {
    KtRay r{};
    r.type = type;
    r.origin = origin;
    r.dir = dir;
    r.maxdist = 1e30;
    r.weight = 1;
    r.px = r.py = 0.5f;
    return r;
  }
  static OptionsData& Options() { return *g_options; }
  // An atmosphere that transmits t of the light, made ready as an update would leave it.
  static KtNode* Haze(float t) {
    KtNode* haze = KiNode("test_haze");
    KiNodeSetRGB(haze, "transmit", t, t, t);
    haze->state.store(uint8_t(NodeState::kUpdated));
    KiNodeSetPtr(TheUniverse()->options, "atmosphere", haze);
    return haze;
  }
  MemPool* SamplePool() const { return ThreadRecord(0)->sample_pool; }

  std::vector<KtNode*> members_;
  KtShapeData* root_ = nullptr;

  KtShapeData* MakeRecord(KtNode* node, uint8_t kind, KtBBox bounds) {
    auto* data = new KtShapeData{};
    data->kind = kind;
    data->local_bounds = data->parent_bounds = bounds;
    node->local_data = (node->local_data & kLowBit) | reinterpret_cast<uintptr_t>(data);
    records_.push_back({node, data});
    return data;
  }

 private:
  void SetUpThreadRecord() {
    if (!TheRenderContext()) {
      context_ = std::make_unique<RenderContext>();
      SetTheRenderContext(context_.get());
      own_context_ = true;
    }
    ThreadShadingRecord& r = TheRenderContext()->records[0];
    if (!r.sample_pool) r.sample_pool = MemPoolCreate(512 * 1024);
    if (!r.shading_pool) r.shading_pool = MemPoolCreate(512 * 1024);
    if (!r.stats) r.stats = GetThreadStats();
    if (!r.sampling_manager) {
      manager_ = std::make_unique<SamplingManager>();
      r.sampling_manager = manager_.get();
    }
  }

  struct Owned {
    KtNode* node;
    KtShapeData* data;
  };
  std::vector<Owned> records_;
  std::vector<std::unique_ptr<float>> thickness_;
  std::unique_ptr<RenderContext> context_;
  std::unique_ptr<SamplingManager> manager_;
  bool own_context_ = false;
};

}  // namespace kivrel::testing
