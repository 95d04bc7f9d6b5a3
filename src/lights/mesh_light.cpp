// mesh_light: every triangle of a linked polymesh emits from its front side. A triangle is
// chosen with probability proportional to its world-space area, or to its area times its colour
// when "color" is linked to a shader, and a point uniformly on it. A linked colour is evaluated
// once per triangle, at its centroid, and kept in four bytes, so a textured mesh light shows one
// colour per triangle. The mesh stays an ordinary shape, made visible to shadow rays so that rays
// drawn from reflectance models can find it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "accel/accel.h"
#include "accel/hit_list.h"
#include "accel/ray.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/link.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/shader.h"
#include "ki/shader_globals.h"
#include "lights/area_light_support.h"
#include "lights/cdf_sampling.h"
#include "lights/light_common.h"
#include "lights/rgbe.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "mesh/mesh_buffer.h"
#include "mesh/mesh_triangle.h"
#include "mesh/polymesh.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "shapes/transform_keys.h"
#include "trace/hit_data.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"
#include "trace/trace.h"

namespace kivrel {
namespace {

struct MeshLightData {
  LightData light;
  KtNode* mesh;
  uint8_t decay_type;
  // The triangle table, owned by the local data. The weights are published last, with release
  // order; the other fields are written before and read after an acquiring load of them.
  double inv_total_area;        // 1 / world area; 0 when the table has no weight
  const double* triangle_cdf;   // normalised running weights, one a triangle
  const Rgbe* triangle_colors;  // shared-exponent colours, when the colour is linked
  uint8_t color_linked;
  uint32_t color_param;
};
static_assert(sizeof(MeshLightData) == 216, "the mesh light's value block is declared as 216 bytes");

struct MeshLightLocal {
  LightLocal common{};
  KtNode* emitter = nullptr;  // the mesh when it is a polymesh with a record, else null
  double* cdf = nullptr;
  Rgbe* colors = nullptr;
  bool failed = false;  // the table could not be allocated: no light until the next update
  // Guards the build. It is the light's own, so a colour shader that builds an accelerator or
  // runs the light loop never waits on a lock its own thread holds; the thread that builds is
  // recorded, and a call it makes again gives no light instead of waiting for itself.
  std::mutex lock;
  std::atomic<std::thread::id> builder{};
};

// What every sample of one shading point shares: the mesh's placement at the point's time.
struct MeshLightState {
  float scale;
  KeyBlend keys;
  KtMatrix object_to_world, world_to_object;
};

MeshLightData* Values(const KtNode* light) { return LightValues<MeshLightData>(light); }
MeshLightLocal* LocalOf(const KtNode* light) { return LightLocalOf<MeshLightLocal>(light); }

const double* PublishedCdf(const MeshLightData* v) {
  return std::atomic_ref<const double*>(const_cast<MeshLightData*>(v)->triangle_cdf)
      .load(std::memory_order_acquire);
}

float ReferenceTime() { return g_options ? g_options->reference_time : 0.0f; }

void Parameters(KtList* params, KtMetaDataStore* mds) {
  DeclareLightTypeMetadata(mds, int(sizeof(MeshLightData)));
  KiNodeParamNode(params, offsetof(MeshLightData, mesh), "mesh", nullptr);
  DeclareDecayType(params, offsetof(MeshLightData, decay_type));
}

void ReleaseTable(MeshLightData* v, MeshLightLocal* local) {
  v->triangle_cdf = nullptr;
  v->triangle_colors = nullptr;
  v->inv_total_area = 0;
  if (!local) return;
  const bool held = local->cdf || local->colors;
  KiFree(local->cdf);
  KiFree(local->colors);
  local->cdf = nullptr;
  local->colors = nullptr;
  local->failed = false;
  if (held) ReleaseAllocatorMemory();
}

void Initialize(KtNode* node, void* values) {
  auto* v = static_cast<MeshLightData*>(values);
  ResetLightHead(&v->light, kLightMesh);
  v->triangle_cdf = nullptr;
  v->triangle_colors = nullptr;
  v->inv_total_area = 0;
  if (void* block = LightLocalCreate(node, sizeof(MeshLightLocal))) new (block) MeshLightLocal;
}

void Finish(KtNode* node) {
  MeshLightLocal* local = LocalOf(node);
  ReleaseTable(Values(node), local);
  if (local) local->~MeshLightLocal();
  LightLocalDestroy(node);
}

// The linked node, when it is a polymesh that its initialisation accepted.
KtNode* EmitterOf(const MeshLightData* v) {
  KtNode* mesh = v->mesh;
  const KtShapeData* data = ShapeDataOf(mesh);
  return data && data->kind == KI_SHAPE_POLYMESH && PolyMeshOf(mesh) ? mesh : nullptr;
}

// Shadow rays must see the emitter, or the BSDF half of MIS could never find it.
void MakeVisibleToShadows(const KtNode* light, KtNode* mesh) {
  const uint8_t visibility = KiNodeGetByte(mesh, "visibility");
  if (visibility == 0)
    KiMsgWarning(
        "%s : for MIS to work properly, polymesh linked to light should at least be visible to shadow rays",
        NodeName(light));
  if (!(visibility & KI_RAY_SHADOW)) KiNodeSetByte(mesh, "visibility", uint8_t(visibility | KI_RAY_SHADOW));
}

// The reach of a light of the size of the cube with the surface area of the mesh's box, and
// the box grown by it.
void SetReach(MeshLightData* v, KtNode* mesh) {
  const KtShapeMethods* methods = ShapeMethodsOf(mesh);
  KtBBox local_box, box;
  methods->bounds(mesh, &local_box, kAllKeys);
  KtMatrix m, inv;
  WorldMatrixAtTime(mesh, nullptr, m, inv, ReferenceTime());
  BBoxTransform(&m, &local_box, &box);
  const float dx = box.max.x - box.min.x, dy = box.max.y - box.min.y, dz = box.max.z - box.min.z;
  const float a2 = 2 * (dx * dy + dx * dz + dy * dz) / 6;
  const float r2 = v->light.reach_squared;
  const float m2 =
      BoundedReach(std::fmax(0.0f, v->light.params.normalize ? r2 - a2 : 3.1415927f * a2 * r2 - a2));
  const float g = std::sqrt(m2);
  v->light.influence_box = {{box.min.x - g, box.min.y - g, box.min.z - g},
                            {box.max.x + g, box.max.y + g, box.max.z + g}};
  v->light.reach_squared = m2;
}

void Update(KtNode* node, void* values) {
  auto* v = static_cast<MeshLightData*>(values);
  MeshLightLocal* local = LocalOf(node);
  UpdateLightCommon(node, true, false, local ? &local->common : nullptr);
  v->color_linked = KiNodeIsLinked(node, "color");
  const KtParamEntry* color = NodeEntryFindParam(node->getNodeEntry(), ks::color);
  v->color_param = color ? color->index : 0;
  ReleaseTable(v, local);
  v->light.influence_box = kEmptyBBox;
  KtNode* mesh = EmitterOf(v);
  if (local) local->emitter = mesh;
  if (!mesh || !local) {
    KiMsgWarning("%s : no polymesh linked to light\n", NodeName(node));
    DisableLight(&v->light);
    return;
  }
  MakeVisibleToShadows(node, mesh);
  SetReach(v, mesh);
}

// ---- The triangle table

// The corners of a triangle at the keys, in world space.
void WorldCorners(const MeshTriangle& t, KeyBlend keys, const KtMatrix m, KtPoint w[3]) {
  KtPoint p[3];
  TriangleGetVertexPositions(t, t.mesh->vlist, keys, p);
  for (int i = 0; i < 3; ++i) w[i] = TransformPoint(m, p[i]);
}

// Twice the area vector of the corners, in double precision.
void AreaVector(const KtPoint w[3], double out[3]) {
  const double e1[3] = {double(w[1].x) - w[0].x, double(w[1].y) - w[0].y, double(w[1].z) - w[0].z};
  const double e2[3] = {double(w[2].x) - w[0].x, double(w[2].y) - w[0].y, double(w[2].z) - w[0].z};
  out[0] = e1[1] * e2[2] - e1[2] * e2[1];
  out[1] = e1[2] * e2[0] - e1[0] * e2[2];
  out[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

double TriangleArea(const KtPoint w[3]) {
  double n[3];
  AreaVector(w, n);
  return 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// The context the linked colour is evaluated in: a point of the mesh, moved to each triangle's
// centroid in turn.
class ColorProbe {
 public:
  ColorProbe(KtNode* mesh, uint8_t tid) : mesh_(mesh), methods_(ShapeMethodsOf(mesh)) {
    KtRay ray{};
    ray.tid = tid;
    ray.time = ReferenceTime();
    ray.maxdist = 1e12;
    HitEntry hit{};
    hit.u = hit.v = 1.0f / 3;
    hit.robj.node = mesh;
    ShaderGlobalsAtSurfacePoint(&sg_, &ray, &hit, 1.0f);
    sg_.ray_length = 1e12;
    sg_.hemisphere_lighting = 1;
    sg_.context_kind = KI_CTX_SURFACE;
    sg_.out_opacity = {1, 1, 1};
    KiM4Identity(sg_.object_to_world);
    KiM4Identity(sg_.world_to_object);
  }

  bool ready() const { return sg_.hit_data != nullptr; }

  // The colour at the centroid of the triangle (object-space corners p), no channel below 0.
  KtRGB colorAt(const KtNode* light, uint32_t param, const MeshTriangle& t, const KtPoint p[3]) {
    const ThreadShadingRecord* record = ThreadRecord(sg_.tid);
    MemPool* pool = record ? record->shading_pool : nullptr;
    if (!pool) return {0, 0, 0};
    MemPoolScope scope(pool);
    moveTo(t, p, pool);
    const KtRGB c = KiShaderEvalParamFuncRGB(&sg_, light, int(param));
    auto clamp = [](float x) { return std::isfinite(x) ? std::fmax(x, 0.0f) : 0.0f; };
    return {clamp(c.r), clamp(c.g), clamp(c.b)};
  }

 private:
  void moveTo(const MeshTriangle& t, const KtPoint p[3], MemPool* pool) {
    const KtVector face = Cross(p[1] - p[0], p[2] - p[0]);
    sg_.prim_id = t.triangle;
    sg_.bary_u = sg_.bary_v = 1.0f / 3;
    sg_.point = sg_.object_point = (p[0] + p[1] + p[2]) / 3.0f;
    sg_.normal = sg_.normal_facing = sg_.geo_normal = sg_.geo_normal_facing = sg_.normal_unbumped = face;
    sg_.ray_dir = -face;
    sg_.footprint_area = 0.5f * Length(face);
    setUVs(t);
    // The point's memos belong to the triangle before: the triangle of the hit, the light list
    // and the diffuse cache.
    HitData* hd = sg_.hit_data;
    std::memcpy(hd->triangle_cache, &t, sizeof(MeshTriangle));
    hd->light_loop = LightLoopState{};
    hd->indirect_diffuse.valid = 0;
    hd->user_data_context = methods_->userDataContext
                                ? methods_->userDataContext(mesh_, t.triangle, pool, 1.0f / 3, 1.0f / 3)
                                : nullptr;
  }

  void setUVs(const MeshTriangle& t) {
    KtPoint2 uv[3];
    sg_.du_dy = sg_.dv_dx = 0;
    if (!TriangleGetVertexUVs(t, uv)) {
      sg_.u = sg_.v = sg_.du_dx = sg_.dv_dy = 0;
      return;
    }
    sg_.u = (uv[0].x + uv[1].x + uv[2].x) / 3;
    sg_.v = (uv[0].y + uv[1].y + uv[2].y) / 3;
    sg_.du_dx = std::max({uv[0].x, uv[1].x, uv[2].x}) - std::min({uv[0].x, uv[1].x, uv[2].x});
    sg_.dv_dy = std::max({uv[0].y, uv[1].y, uv[2].y}) - std::min({uv[0].y, uv[1].y, uv[2].y});
  }

  KtNode* mesh_;
  const KtShapeMethods* methods_;
  KtShaderGlobals sg_{};
};

struct TableBlocks {
  MeshBuffer<double> cdf;
  MeshBuffer<Rgbe> colors;
};

// Fills the running weights (and the colours) of every triangle; the total world area.
double FillWeights(const KtNode* light, const MeshLightData* v, KtNode* mesh, uint8_t tid, TableBlocks* t) {
  const PolyMesh* pm = PolyMeshOf(mesh);
  if (!pm->num_triangles) return 0;
  KtMatrix m, inv;
  WorldMatrixAtTime(mesh, nullptr, m, inv, ReferenceTime());
  const KeyBlend keys = KeyBlendOf(pm, kKeyAtTime, MeshRelativeTime(mesh, pm, ReferenceTime()));
  std::optional<ColorProbe> probe;
  if (v->color_linked) probe.emplace(mesh, tid);
  const MeshIndex index(pm);
  double running = 0, total_area = 0;
  for (uint32_t i = 0; i < pm->num_triangles; ++i) {
    MeshTriangle tri;
    TriangleLoadIndices(index, i, &tri);
    KtPoint p[3], w[3];
    TriangleGetVertexPositions(tri, pm->vlist, keys, p);
    for (int k = 0; k < 3; ++k) w[k] = TransformPoint(m, p[k]);
    const double area = TriangleArea(w);
    total_area += area;
    double weight = area;
    if (probe) {
      const KtRGB c = probe->ready() ? probe->colorAt(light, v->color_param, tri, p) : KtRGB{0, 0, 0};
      t->colors[i] = EncodeRgbe(c);
      weight = area * (double(c.r) + c.g + c.b) / 3;
    }
    running += weight;
    t->cdf[i] = running;
  }
  if (running > 0)
    for (uint32_t i = 0; i < pm->num_triangles; ++i) t->cdf[i] /= running;
  return running > 0 ? total_area : 0;
}

void BuildTable(const KtNode* light, MeshLightData* v, MeshLightLocal* local, uint8_t tid) {
  const uint64_t start = WallClockMicros();
  KtNode* mesh = local->emitter;
  const uint64_t n = PolyMeshOf(mesh)->num_triangles;
  TableBlocks t{MeshBuffer<double>(std::max<uint64_t>(n, 1)),
                v->color_linked ? MeshBuffer<Rgbe>(std::max<uint64_t>(n, 1)) : MeshBuffer<Rgbe>()};
  if (!t.cdf.ok() || (v->color_linked && !t.colors.ok())) {
    local->failed = true;
    return;
  }
  const double area = FillWeights(light, v, mesh, tid, &t);
  if (ThreadStats* stats = GetThreadStats()) {
    StatAdd(stats, stats->importance_map_time, WallClockMicros() - start);
    StatAdd(stats, stats->mesh_map_memory, (v->color_linked ? 12 : 8) * n);
  }
  local->cdf = t.cdf.release();
  local->colors = t.colors.release();
  v->inv_total_area = area > 0 ? 1 / area : 0;
  v->triangle_colors = local->colors;
  std::atomic_ref<const double*>(v->triangle_cdf).store(local->cdf, std::memory_order_release);
}

// Builds the table once, on the first thread that needs it; true when it exists.
bool BuildMeshLightTable(uint8_t tid, const KtNode* light) {
  MeshLightData* v = Values(light);
  MeshLightLocal* local = LocalOf(light);
  KtNode* mesh = local ? local->emitter : nullptr;
  if (!mesh) return false;
  // The accelerator prepares the triangles; its build takes the mesh's pool mutex, never ours.
  KtShapeData* data = ShapeDataOf(mesh);
  if (!std::atomic_ref<Accel*>(data->accel).load(std::memory_order_acquire)) GetOrCreateAccel(mesh, tid);
  if (!std::atomic_ref<Accel*>(data->accel).load(std::memory_order_acquire)) return false;
  if (PublishedCdf(v)) return true;
  const std::thread::id self = std::this_thread::get_id();
  if (local->builder.load(std::memory_order_acquire) == self) return false;
  std::lock_guard<std::mutex> hold(local->lock);
  if (PublishedCdf(v)) return true;
  if (local->failed || !MeshTrianglesReady(PolyMeshOf(mesh))) return false;
  local->builder.store(self, std::memory_order_release);
  BuildTable(light, v, local, tid);
  local->builder.store(std::thread::id(), std::memory_order_release);
  return PublishedCdf(v) != nullptr;
}

// ---- Sampling

// The mesh at a time: its world matrix and the blend of its deformation keys.
void PlaceAt(KtNode* mesh, float time, MeshLightState* s) {
  WorldMatrixAtTime(mesh, nullptr, s->object_to_world, s->world_to_object, time);
  const PolyMesh* pm = PolyMeshOf(mesh);
  s->keys = KeyBlendOf(pm, kKeyAtTime, MeshRelativeTime(mesh, pm, time));
}

bool Prepare(const KtNode* light, const KtShaderGlobals* sg, void** data) {
  if (!BuildMeshLightTable(sg->tid, light)) return false;
  auto* s = static_cast<MeshLightState*>(LightPointRecord(sg, sizeof(MeshLightState)));
  if (!s) return false;
  s->scale = Values(light)->light.scaled_intensity;
  PlaceAt(LocalOf(light)->emitter, sg->time, s);
  *data = s;
  return true;
}

// A triangle emits toward the side of (W1 - W0) x (W2 - W0), corners in the mesh's order. c is
// the triangle's area projected across the unit direction: positive on the emitting side.
double ProjectedArea(const KtPoint w[3], const KtVector& dir) {
  double n[3];
  AreaVector(w, n);
  return -0.5 * (n[0] * dir.x + n[1] * dir.y + n[2] * dir.z);
}

KtRGB Emission(const MeshLightData* v, uint32_t triangle, float scale) {
  const KtRGB c = v->color_linked && v->triangle_colors ? DecodeRgbe(v->triangle_colors[triangle])
                                                        : v->light.linear_color;
  KtRGB out = scale * c;
  if (v->light.params.normalize) out *= float(v->inv_total_area);
  return out;
}

bool LoadTriangle(const MeshLightLocal* local, uint32_t i, MeshTriangle* t) {
  return LoadMeshTriangle(PolyMeshOf(local->emitter), i, t);
}

// The sample lies on triangle i of the emitter, which its shadow ray must not take for an
// occluder.
void AimShadowAt(const KtNode* light, const KtShaderGlobals* sg, const KtNode* emitter, uint32_t i) {
  if (sg && sg->hit_data) sg->hit_data->light_loop.target = {light, emitter, i};
}

bool Sample(const KtNode* light, const KtShaderGlobals* sg, void* data, KtRGB* radiance, KtVector* dir,
            float* distance, float* density, KtPoint2 pair) {
  *radiance = {0, 0, 0};
  const MeshLightData* v = Values(light);
  const auto* s = static_cast<const MeshLightState*>(data);
  const double* cdf = PublishedCdf(v);
  if (!s || !cdf || v->inv_total_area == 0) return false;
  const MeshLightLocal* local = LocalOf(light);
  const uint32_t n = PolyMeshOf(local->emitter)->num_triangles;
  const CdfPick<double> pick = SampleCdf<double>(cdf, n, pair.x);
  const uint32_t i = pick.index;
  MeshTriangle t;
  if (!LoadTriangle(local, i, &t)) return false;
  KtPoint w[3];
  WorldCorners(t, s->keys, s->object_to_world, w);
  const float r = std::sqrt(float(pick.fraction));
  const float b0 = 1 - r, b1 = float(double(r) * (1 - double(pair.y))), b2 = 1 - (b0 + b1);
  const KtPoint x = b2 * w[0] + b0 * w[1] + b1 * w[2];
  const KtVector d = x - sg->point;
  *distance = Length(d);
  *dir = *distance > 0 ? d / *distance : d;
  // Seen edge-on or from behind, the triangle sends nothing, and its density would divide by 0.
  const double c = ProjectedArea(w, *dir);
  if (!(c > 0)) return false;
  *density = float(pick.mass * double(*distance) * *distance / c);
  *radiance = Emission(v, i, s->scale);
  AimShadowAt(light, sg, local->emitter, i);
  return true;
}

// The emitter's own hit along the ray, whatever rays and trace sets it is visible to: the light
// must find what it samples, under the matrix it sampled with. The ray goes to the emitter's
// accelerator alone, so it is not counted as a ray of the scene.
bool HitEmitter(KtNode* mesh, const MeshLightState* s, const KtRay* ray, HitEntry* out) {
  const ThreadShadingRecord* record = ThreadRecord(ray->tid);
  MemPool* pool = record ? record->shading_pool : nullptr;
  Accel* accel = std::atomic_ref<Accel*>(ShapeDataOf(mesh)->accel).load(std::memory_order_acquire);
  if (!pool || !accel) return false;
  MemPoolScope scope(pool);
  HitList* list = HitListCreate(pool, 1, float(ray->maxdist), false);
  if (!list) return false;
  list->collect_all = 1;
  IsectRay r = BuildIsectRay(ray);
  r.origin = TransformPoint(s->world_to_object, ray->origin);
  r.dir = TransformVector(s->world_to_object, ray->dir);
  ComputeReciprocals(&r);
  ObjectRef ref;
  ref.node = mesh;
  accel->intersect(&ref, &r, list);
  if (!list->count) return false;
  *out = list->entries()[0];
  return true;
}

bool EvalRay(const KtNode* light, uint8_t, void* data, const KtRay* ray, KtRGB* radiance, float* distance,
             float* density) {
  const MeshLightData* v = Values(light);
  const MeshLightLocal* local = LocalOf(light);
  const auto* s = static_cast<const MeshLightState*>(data);
  const double* cdf = PublishedCdf(v);
  if (!s || !cdf || !local || !local->emitter || v->inv_total_area == 0) return false;
  HitEntry hit;
  MeshTriangle t;
  if (!HitEmitter(local->emitter, s, ray, &hit) || !LoadTriangle(local, hit.prim, &t)) return false;
  KtPoint w[3];
  WorldCorners(t, s->keys, s->object_to_world, w);
  // The side test of sample, so that both halves of MIS see the same emitting side.
  const double c = ProjectedArea(w, ray->dir);
  if (!(c > 0)) return false;
  *density = float(double(hit.t) * hit.t * CdfMass(cdf, hit.prim) / c);
  *radiance = Emission(v, hit.prim, v->light.scaled_intensity);
  *distance = hit.t;
  AimShadowAt(light, ray->psg, local->emitter, hit.prim);
  return true;
}

bool VolumeSegment(const KtNode* light, uint8_t tid, const KtPoint* origin, const KtVector* dir, float* t0,
                   float* t1, KtPoint* position, float length, float) {
  if (!BuildMeshLightTable(tid, light)) return false;
  const KtShapeData* data = ShapeDataOf(LocalOf(light)->emitter);
  const KtPoint q = KiBBoxCenter(data->parent_bounds);
  *position = q;
  float tmin, tmax;
  if (!LightReachSphere(*origin, *dir, q, Values(light)->light.reach_squared, length, &tmin, &tmax))
    return false;
  *t0 = std::fmax(tmin, 0.0f);
  *t1 = std::fmin(tmax, length);
  return *t1 > *t0;
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtLightMethods kLight = {Prepare, Sample, EvalRay, VolumeSegment};

}  // namespace

extern const KtNodeMethods kMeshLightMethods;
const KtNodeMethods kMeshLightMethods = {&kCommon, &kLight};

}  // namespace kivrel
