// The point cloud of a mesh: made by the first shading context that asks, built by every
// thread that asks while it is being built, and kept with the mesh. The construction is shared
// through a generator block that the creating thread frees once every participant has left;
// a construction cut short by an abort is detached, so that the next render builds it anew.
#include "mesh/point_cloud.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <thread>

#include "core/memory.h"
#include "core/mutex_pool.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/user_params.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "mesh/mesh_triangle.h"
#include "shapes/shape_common.h"
#include "shapes/transform_keys.h"

namespace kivrel {

// The smallest-count statistic, from the shapes' helpers (whose header brings its own vectors).
void StatLower(ThreadStats* block, uint32_t& field, uint32_t value);

struct PointCloudGenerator;

struct PointCloud {
  PointCloudSample* samples = nullptr;  // exactly sized once complete
  uint32_t count = 0;
  uint32_t creator = 0;
  PointCloudGenerator* generator = nullptr;  // guarded by `lock`; null once complete
  std::atomic<uint32_t> lock{0};
  std::atomic<bool> detached{false};  // an aborted construction: the next request rebuilds
  PointCloud* retired = nullptr;      // earlier detached clouds, freed with the mesh
  const KtNode* node = nullptr;
  const PolyMesh* mesh = nullptr;
  const KtPoint* pref = nullptr;
  float key_time = 0;
  float mean_radius = 0;
  KtMatrix matrix, inverse;
};

struct alignas(64) PointCloudGenerator {
  int distribution = 0;
  uint32_t axis = 0;
  float spacing = 0, extent = 0;
  KtPoint min{}, max{};
  uint64_t start_us = 0;
  std::vector<PointCloudSlab> slabs;
  std::vector<PointCloudSample> gathered;
  std::atomic<uint32_t> next_slab{0}, participants{0}, done{0}, left{0};
  std::atomic<bool> aborted{false};  // a participant stopped for the render's abort
  std::atomic<bool> failed{false};   // a participant ran out of memory: the cloud stays empty
};

namespace {

constexpr float kLastKeyTime = 0.999999f;

// ---- Waiting and the spin flag

// Sleeps of 0, 1, 2 ... milliseconds, at most ten seconds each.
class Backoff {
 public:
  void sleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    if (ms_ < 10000) ++ms_;
  }

 private:
  int ms_ = 0;
};

class SpinFlag {
 public:
  explicit SpinFlag(std::atomic<uint32_t>& flag) : flag_(flag) {
    while (flag_.exchange(1, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~SpinFlag() { flag_.store(0, std::memory_order_release); }
  SpinFlag(const SpinFlag&) = delete;
  SpinFlag& operator=(const SpinFlag&) = delete;

 private:
  std::atomic<uint32_t>& flag_;
};

// ---- The mesh as the cloud sees it

std::atomic_ref<void*> CloudSlot(KtShapeData* shape) { return std::atomic_ref<void*>(shape->point_cloud); }

void WorldCorners(const PointCloud& cloud, const MeshTriangle& tri, KtPoint out[3]) {
  TriangleGetVertexPositions(tri, cloud.mesh->vlist, KeyBlendOf(cloud.mesh, kKeyAtTime, cloud.key_time), out);
  for (int i = 0; i < 3; ++i) out[i] = TransformPoint(cloud.matrix, out[i]);
}

void PrefCorners(const PointCloud& cloud, const MeshTriangle& tri, KtPoint out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = cloud.pref[tri.vertices[i]];
}

double Area(const KtPoint p[3]) {
  const double e1[3] = {double(p[1].x) - p[0].x, double(p[1].y) - p[0].y, double(p[1].z) - p[0].z};
  const double e2[3] = {double(p[2].x) - p[0].x, double(p[2].y) - p[0].y, double(p[2].z) - p[0].z};
  const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                       e1[0] * e2[1] - e1[1] * e2[0]};
  return 0.5 * std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

// A triangle in the sampling space: the reference positions when the cloud has them.
bool SamplingTriangle(const void* context, uint32_t index, SlabTriangle* out) {
  const auto& cloud = *static_cast<const PointCloud*>(context);
  MeshTriangle tri;
  if (!LoadMeshTriangle(cloud.mesh, index, &tri)) return false;
  WorldCorners(cloud, tri, out->p);
  out->area_ratio = 1;
  if (!cloud.pref) return true;
  const double world = Area(out->p);
  PrefCorners(cloud, tri, out->p);
  const double there = Area(out->p);
  out->area_ratio = there > 0 ? float(world / there) : 0.0f;
  return true;
}

// The mesh's "Pref" points when they are usable, with a warning for each way they are not.
const KtPoint* ReferencePoints(const KtNode* node, const PolyMesh* mesh) {
  const KtUserParamEntry* e = KiNodeLookUpUserParameter(node, "Pref");
  if (!e) return nullptr;
  const char* problem = nullptr;
  // Every category but constant keeps its values in an array.
  const KtArray* a = e->category == KI_USERDEF_VARYING ? e->value.ARRAY : nullptr;
  if (e->category != KI_USERDEF_VARYING)
    problem = "is not varying";
  else if (!a || !a->data || a->nelements < mesh->num_vertices)
    problem = "missing";
  else if (a->type != KI_TYPE_POINT)
    problem = "has invalid type";
  if (!problem) return static_cast<const KtPoint*>(a->data);
  KiMsgWarning("[pc] %s - Pref array %s, reverting to blue_noise", NodeName(node), problem);
  return nullptr;
}

// ---- Making the cloud

PointCloud* NewCloud(const KtShaderGlobals* sg, const PolyMesh* mesh) {
  auto* cloud = new (std::nothrow) PointCloud;
  if (!cloud) return nullptr;
  cloud->creator = sg->tid;
  cloud->node = sg->object;
  cloud->mesh = mesh;
  const float t = g_options ? g_options->reference_time : 0.0f;
  WorldMatrixAtTime(sg->object, sg->parent_object, cloud->matrix, cloud->inverse, t);
  cloud->key_time = std::min(DeformKeyFraction(sg->object, t), kLastKeyTime);
  return cloud;
}

float Coord(const KtPoint& p, uint32_t axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

void Grow(KtBBox* b, const KtPoint& p) {
  b->min = {std::min(b->min.x, p.x), std::min(b->min.y, p.y), std::min(b->min.z, p.z)};
  b->max = {std::max(b->max.x, p.x), std::max(b->max.y, p.y), std::max(b->max.z, p.z)};
}

// Slabs along the axis with the most cells, each triangle in the slab of its centroid.
void PrepareSlabs(PointCloud* cloud, PointCloudGenerator* g) {
  const uint32_t n = cloud->mesh->num_triangles, every = std::max(1u, n / 2000);
  KtBBox box = kEmptyBBox;
  double avg[3] = {0, 0, 0};
  uint32_t measured = 0;
  SlabTriangle t;
  for (uint32_t i = 0; i < n; ++i) {
    if (!SamplingTriangle(cloud, i, &t)) continue;
    KtBBox tb = {t.p[0], t.p[0]};
    for (int k = 1; k < 3; ++k) Grow(&tb, t.p[k]);
    Grow(&box, tb.min);
    Grow(&box, tb.max);
    if (i % every) continue;
    for (uint32_t a = 0; a < 3; ++a) avg[a] += Coord(tb.max, a) - Coord(tb.min, a);
    ++measured;
  }
  if (IsEmpty(box)) return;
  const float s = g->spacing;
  uint32_t cells[3];
  float extent[3];
  for (uint32_t a = 0; a < 3; ++a) {
    extent[a] = Coord(box.max, a) - Coord(box.min, a);
    const float mean = measured ? float(avg[a] / measured) : 0.0f;
    const float cell = std::max(30 * s, 5 * mean + 2 * s);
    const float c = extent[a] / cell;
    cells[a] = c >= 1 ? uint32_t(std::min(c, 1e6f)) : 1u;
  }
  uint32_t axis = cells[1] > cells[0] || (cells[1] == cells[0] && extent[1] > extent[0]) ? 1 : 0;
  if (cells[2] > cells[axis] || (cells[2] == cells[axis] && extent[2] > extent[axis])) axis = 2;
  g->axis = axis;
  g->min = box.min;
  g->max = box.max;
  g->extent = extent[axis];
  g->slabs.resize(cells[axis]);
  const auto slabs = uint32_t(g->slabs.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (!SamplingTriangle(cloud, i, &t)) continue;
    const float c = (Coord(t.p[0], axis) + Coord(t.p[1], axis) + Coord(t.p[2], axis)) / 3;
    const float at = g->extent > 0 ? (c - Coord(box.min, axis)) * float(slabs) / g->extent : 0.0f;
    g->slabs[std::min(at > 0 ? uint32_t(std::min(at, float(slabs))) : 0u, slabs - 1)].triangles.push_back(i);
  }
}

PointCloudGenerator* NewGenerator(PointCloud* cloud, int distribution, float spacing) {
  auto* g = new (std::nothrow) PointCloudGenerator;
  if (!g) {
    KiMsgError("[pc] %s - could not allocate the point cloud generator", NodeName(cloud->node));
    return nullptr;
  }
  g->distribution = distribution;
  g->spacing = spacing;
  g->start_us = WallClockMicros();
  if (distribution != KI_POINTCLOUD_BLUE_NOISE) return g;
  try {
    PrepareSlabs(cloud, g);
  } catch (const std::bad_alloc&) {
    KiMsgError("[pc] %s - could not allocate the point cloud slabs", NodeName(cloud->node));
    g->slabs.clear();
  }
  return g;
}

struct Attached {
  PointCloud* cloud;
  bool made;  // by this request, which then counts as the construction's first participant
};

// Under the mesh's pool mutex: the cloud on the mesh, made now when there is none (or only a
// detached one) and the render goes on.
Attached AttachCloud(const KtShaderGlobals* sg, KtShapeData* shape, const PolyMesh* mesh, int distribution,
                     float spacing) {
  PoolLock hold(shape);
  auto* old = static_cast<PointCloud*>(CloudSlot(shape).load(std::memory_order_acquire));
  if (old && !old->detached.load(std::memory_order_acquire)) return {old, false};
  if (RenderAborted()) return {nullptr, false};
  PointCloud* cloud = NewCloud(sg, mesh);
  if (!cloud) return {nullptr, false};
  cloud->retired = old;
  if (spacing > 0) {
    cloud->pref = distribution == KI_POINTCLOUD_BLUE_NOISE ? ReferencePoints(sg->object, mesh) : nullptr;
    cloud->generator = NewGenerator(cloud, distribution, spacing);
    if (cloud->generator) cloud->generator->participants.store(1);
  }
  CloudSlot(shape).store(cloud, std::memory_order_release);
  return {cloud, true};
}

// ---- The work of the participants

CloudTriangleSource SourceOf(const PointCloud* cloud) { return {cloud, SamplingTriangle}; }

SlabResult SampleSlabs(PointCloud* cloud, PointCloudGenerator* g) {
  const CloudTriangleSource source = SourceOf(cloud);
  for (;;) {
    const uint32_t i = g->next_slab.fetch_add(1, std::memory_order_relaxed);
    if (i >= g->slabs.size()) return SlabResult::kDone;
    const SlabResult r = SampleSlab(&g->slabs[i], source, g->spacing);
    if (r != SlabResult::kDone) return r;
  }
}

// Blue-noise work; false when this participant abandons the construction. The flags are set
// before the participant count drops, so whoever sees the drop sees why.
bool BlueNoiseWork(PointCloud* cloud, PointCloudGenerator* g) {
  const SlabResult r = SampleSlabs(cloud, g);
  if (r != SlabResult::kDone) {
    (r == SlabResult::kAborted ? g->aborted : g->failed).store(true);
    return false;
  }
  g->done.fetch_add(1);
  for (Backoff wait; g->done.load() < g->participants.load();) wait.sleep();
  return true;
}

void TriangleCentroids(PointCloud* cloud, PointCloudGenerator* g) {
  MeshTriangle tri;
  KtPoint p[3];
  for (uint32_t i = 0; i < cloud->mesh->num_triangles; ++i) {
    if (!LoadMeshTriangle(cloud->mesh, i, &tri)) continue;
    WorldCorners(*cloud, tri, p);
    const double area = Area(p);
    if (!(area > 0)) continue;
    const KtPoint c = (1.0f / 3) * (p[0] + p[1] + p[2]);
    g->gathered.push_back({c, i, 1.0f / 3, 1.0f / 3, float(area)});
  }
}

// The weights (u, v) of the second and third corners of the point's projection on the triangle.
void Barycentrics(const KtPoint p[3], const KtPoint& x, float* u, float* v) {
  const KtVector e1 = p[1] - p[0], e2 = p[2] - p[0], d = x - p[0];
  const double a = Dot(e1, e1), b = Dot(e1, e2), c = Dot(e2, e2), d1 = Dot(d, e1), d2 = Dot(d, e2);
  const double det = a * c - b * b;
  *u = det != 0 ? float((c * d1 - b * d2) / det) : -1.0f;
  *v = det != 0 ? float((a * d2 - b * d1) / det) : -1.0f;
}

void PolygonSample(PointCloud* cloud, PointCloudGenerator* g, uint32_t first, std::vector<KtPoint>& corners) {
  MeshTriangle tri;
  if (!LoadMeshTriangle(cloud->mesh, first, &tri)) return;
  const uint32_t n = PolyMeshGetPolygon(&tri, nullptr, 0);
  if (n < 3) return;
  corners.resize(n);
  PolyMeshGetPolygon(&tri, corners.data(), cloud->key_time);
  KtPoint centroid{0, 0, 0};
  for (KtPoint& c : corners) centroid = centroid + (c = TransformPoint(cloud->matrix, c));
  centroid = (1.0f / float(n)) * centroid;
  double area = 0;
  for (uint32_t k = 1; k + 1 < n; ++k) {
    const KtPoint fan[3] = {corners[0], corners[k], corners[k + 1]};
    area += Area(fan);
  }
  KtPoint p[3];
  for (uint32_t t = first; t < first + (n - 2) && LoadMeshTriangle(cloud->mesh, t, &tri); ++t) {
    WorldCorners(*cloud, tri, p);
    float u, v;
    Barycentrics(p, centroid, &u, &v);
    if (u >= 0 && v >= 0 && u + v <= 1) return g->gathered.push_back({centroid, t, u, v, float(area)});
  }
}

void PolygonCentroids(PointCloud* cloud, PointCloudGenerator* g) {
  const PolyMesh* m = cloud->mesh;
  const MeshIndex index(m);
  std::vector<uint32_t> lowest(m->num_polygons, UINT32_MAX);
  for (uint32_t t = 0; t < m->num_triangles; ++t) {
    const uint32_t f = index.triangleFace(t);
    if (f < lowest.size() && lowest[f] == UINT32_MAX) lowest[f] = t;
  }
  std::vector<KtPoint> corners;
  for (uint32_t f : lowest)
    if (f != UINT32_MAX) PolygonSample(cloud, g, f, corners);
}

// The creating thread's own work by distribution; false when it abandons.
bool CreatorWork(PointCloud* cloud, PointCloudGenerator* g) {
  try {
    switch (g->distribution) {
      case KI_POINTCLOUD_BLUE_NOISE:
        return BlueNoiseWork(cloud, g);
      case KI_POINTCLOUD_TRIANGLE_CENTROIDS:
        TriangleCentroids(cloud, g);
        return true;
      case KI_POINTCLOUD_POLYGON_CENTROIDS:
        PolygonCentroids(cloud, g);
        return true;
      default:
        KiMsgWarning("[pc] %s - unknown point cloud sample distribution", NodeName(cloud->node));
        return false;
    }
  } catch (const std::bad_alloc&) {
    KiMsgError("[pc] %s - could not allocate the point cloud samples", NodeName(cloud->node));
    g->gathered.clear();
    return false;
  }
}

// ---- Completion and release

void RecordStatistics(const PointCloud* cloud, const PointCloudGenerator* g) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  StatAdd<uint32_t>(s, s->point_clouds, 1);
  StatAdd<uint64_t>(s, s->point_cloud_points, cloud->count);
  StatLower(s, s->point_cloud_min_points, cloud->count);
  StatMax<uint32_t>(s, s->point_cloud_max_points, cloud->count);
  StatAdd<uint64_t>(s, s->point_cloud_time, WallClockMicros() - g->start_us);
  StatAdd<uint64_t>(s, s->pointcloud_memory,
                    sizeof(PointCloud) + uint64_t(cloud->count) * sizeof(PointCloudSample));
}

void Complete(PointCloud* cloud, PointCloudGenerator* g) {
  std::vector<PointCloudSample>& all = g->gathered;
  for (const PointCloudSlab& slab : g->slabs)
    all.insert(all.end(), slab.accepted.begin(), slab.accepted.end());
  if (all.empty()) return;
  auto* samples = static_cast<PointCloudSample*>(KiMalloc(all.size() * sizeof(PointCloudSample)));
  if (!samples) return;
  double radii = 0;
  MeshTriangle tri;
  KtPoint p[3];
  for (PointCloudSample& s : all) {
    radii += std::sqrt(double(s.area) / 3.14159265358979323846);
    if (!cloud->pref || !LoadMeshTriangle(cloud->mesh, s.primitive, &tri)) continue;
    WorldCorners(*cloud, tri, p);
    s.position = (1 - s.u - s.v) * p[0] + s.u * p[1] + s.v * p[2];
  }
  std::copy(all.begin(), all.end(), samples);
  cloud->samples = samples;
  cloud->count = uint32_t(all.size());
  cloud->mean_radius = float(radii / double(all.size()));
}

// Leaves the construction; the creating thread frees the generator once everyone has left (an
// aborted cloud then keeps no samples and is detached), the others wait for that.
void Release(PointCloud* cloud, PointCloudGenerator* g, bool creator, bool abandoned) {
  if (abandoned)
    g->participants.fetch_sub(1);
  else
    g->left.fetch_add(1);
  for (Backoff wait;; wait.sleep()) {
    SpinFlag hold(cloud->lock);
    if (!cloud->generator) return;
    if (!creator || g->left.load() != g->participants.load()) continue;
    if (g->aborted.load()) {
      KiFree(cloud->samples);
      cloud->samples = nullptr;
      cloud->count = 0;
      cloud->detached.store(true, std::memory_order_release);
    }
    // The samples are published by the flag's release: every request reads the generator
    // under the flag, so whoever sees it null sees the finished samples.
    delete g;
    cloud->generator = nullptr;
    return;
  }
}

void Create(PointCloud* cloud, PointCloudGenerator* g) {
  const bool ok = CreatorWork(cloud, g);
  if (ok && !g->aborted.load() && !g->failed.load()) {
    try {
      Complete(cloud, g);
    } catch (const std::bad_alloc&) {
      KiMsgError("[pc] %s - could not allocate the point cloud samples", NodeName(cloud->node));
    }
    RecordStatistics(cloud, g);
  }
  Release(cloud, g, true, !ok);
}

// Joins a construction under way, following its distribution: a blue-noise one is helped with
// its slabs, a centroid one is only waited for.
void Join(PointCloud* cloud) {
  PointCloudGenerator* g;
  {
    SpinFlag hold(cloud->lock);
    g = cloud->generator;
    if (!g) return;
    g->participants.fetch_add(1);
  }
  const bool ok = g->distribution != KI_POINTCLOUD_BLUE_NOISE || BlueNoiseWork(cloud, g);
  Release(cloud, g, false, !ok);
}

}  // namespace

PointCloud* PointCloudCreate(const KtShaderGlobals* sg, int distribution, float spacing) {
  KtShapeData* shape = sg ? ShapeDataOf(sg->object) : nullptr;
  const PolyMesh* mesh = shape && shape->kind == KI_SHAPE_POLYMESH ? PolyMeshOf(sg->object) : nullptr;
  if (!mesh || !MeshTrianglesReady(mesh)) return nullptr;
  auto* cloud = static_cast<PointCloud*>(CloudSlot(shape).load(std::memory_order_acquire));
  Attached a{cloud, false};
  if (!cloud || cloud->detached.load(std::memory_order_acquire))
    a = AttachCloud(sg, shape, mesh, distribution, spacing);
  if (!a.cloud) return nullptr;
  if (!a.made)
    Join(a.cloud);
  else if (a.cloud->generator)
    Create(a.cloud, a.cloud->generator);
  return a.cloud;
}

void PointCloudsRelease(KtShapeData* shape) {
  if (!shape) return;
  auto* cloud = static_cast<PointCloud*>(CloudSlot(shape).exchange(nullptr));
  while (cloud) {
    PointCloud* next = cloud->retired;
    KiFree(cloud->samples);
    delete cloud;
    cloud = next;
  }
}

}  // namespace kivrel

struct KtPointCloudIterator {
  uint32_t index;
  kivrel::PointCloud* cloud;
};

namespace kivrel {
namespace {

// A normal by the inverse transpose of the cloud's matrix, for row vectors.
KtVector ToWorldNormal(const KtMatrix inv, const KtVector& n) {
  return {n.x * inv[0][0] + n.y * inv[0][1] + n.z * inv[0][2],
          n.x * inv[1][0] + n.y * inv[1][1] + n.z * inv[1][2],
          n.x * inv[2][0] + n.y * inv[2][1] + n.z * inv[2][2]};
}

KtPoint Blend(const KtPoint p[3], float u, float v) { return (1 - u - v) * p[0] + u * p[1] + v * p[2]; }

// Smooth normals, brought into world space, when the mesh has them and smoothing is not
// ignored; else the face normal of the world positions.
KtVector SampleNormal(const PointCloud& cloud, const MeshTriangle& tri, const KtPoint world[3], float u,
                      float v) {
  const bool smooth = HasPackedNormals(cloud.mesh) && !(g_options && g_options->ignore_smoothing);
  if (!smooth) return Normalize(TriangleFaceNormal(world));
  KtVector n[3];
  TriangleGetVertexNormals(tri, KeyBlendOf(cloud.mesh, kKeyAtTime, cloud.key_time), n);
  return Normalize(ToWorldNormal(cloud.inverse, (1 - u - v) * n[0] + u * n[1] + v * n[2]));
}

KtPointCloudSample ReadSample(const PointCloud& cloud, const PointCloudSample& s) {
  KtPointCloudSample out{};
  out.primitive = s.primitive;
  out.u = s.u;
  out.v = s.v;
  out.area = s.area;
  MeshTriangle tri;
  if (!LoadMeshTriangle(cloud.mesh, s.primitive, &tri)) return out;
  KtPoint p[3];
  WorldCorners(cloud, tri, p);
  out.position = Blend(p, s.u, s.v);
  out.normal = SampleNormal(cloud, tri, p, s.u, s.v);
  if (cloud.pref) {
    PrefCorners(cloud, tri, p);
    out.pref = Blend(p, s.u, s.v);
  }
  return out;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KtPointCloudIterator* KiPointCloudIteratorCreate(const KtShaderGlobals* sg, int distribution, float spacing) {
  PointCloud* cloud = PointCloudCreate(sg, distribution, spacing);
  if (!cloud) return nullptr;
  auto* iter = static_cast<KtPointCloudIterator*>(KiMalloc(sizeof(KtPointCloudIterator)));
  if (iter) *iter = {0, cloud};
  return iter;
}

void KiPointCloudIteratorDestroy(KtPointCloudIterator* iter) { KiFree(iter); }

uint32_t KiPointCloudGetSampleCount(const KtPointCloudIterator* iter) {
  return iter && iter->cloud ? iter->cloud->count : 0;
}

bool KiPointCloudIteratorFinished(const KtPointCloudIterator* iter) {
  return !iter || !iter->cloud || iter->index >= iter->cloud->count;
}

KtPointCloudSample KiPointCloudIteratorGetNext(KtPointCloudIterator* iter) {
  if (KiPointCloudIteratorFinished(iter)) return KtPointCloudSample{};
  return ReadSample(*iter->cloud, iter->cloud->samples[iter->index++]);
}
