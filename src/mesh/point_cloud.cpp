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

// A triangle in the sampling space: the reference positions when the cloud has them.
bool SamplingTriangle(const void* context, uint32_t index, SlabTriangle* out) {
  const auto& cloud = *static_cast<const PointCloud*>(context);
  MeshTriangle tri;
  if (!LoadMeshTriangle(cloud.mesh, index, &tri)) return false;
  WorldCorners(cloud, tri, out->p);
  out->area_ratio = 1;
  if (!cloud.pref) return true;
  const double world = TriangleArea(out->p);
  PrefCorners(cloud, tri, out->p);
  const double there = TriangleArea(out->p);
  out->area_ratio = there > 0 ? float(world / there) : 0.0f;
  return true;
}

// The mesh's "Pref" points when they are usable, with a warning for each way they are not.
const KtPoint* ReferencePoints(const KtNode* node, const PolyMesh* mesh) {
  const KtUserParamEntry* e = KiNodeLookUpUserParameter(node, "Pref");
  if (!e) return nullptr;
  const char* problem = nullptr;
  // Every category but constant keeps its values in an array.
  const KtArray* a = e->category == KI_USERDEF_VARYING ? PolyMeshUserValues(mesh, e) : nullptr;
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
  void* block = KiMalloc(sizeof(PointCloud));
  if (!block) return nullptr;
  auto* cloud = new (block) PointCloud;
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

// A generator on its own cache lines, from the library's allocator, which reports a failure.
PointCloudGenerator* AllocateGenerator() {
  constexpr size_t kAlign = alignof(PointCloudGenerator);
  void* block = KiMalloc(sizeof(PointCloudGenerator) + kAlign);
  if (!block) return nullptr;
  const uintptr_t at = (uintptr_t(block) + kAlign) & ~uintptr_t(kAlign - 1);
  auto* g = new (reinterpret_cast<void*>(at)) PointCloudGenerator;
  g->block = block;
  return g;
}

void FreeGenerator(PointCloudGenerator* g) {
  void* block = g->block;
  g->~PointCloudGenerator();
  KiFree(block);
}

PointCloudGenerator* NewGenerator(PointCloud* cloud, int distribution, float spacing) {
  PointCloudGenerator* g = AllocateGenerator();
  if (!g) return nullptr;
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
    FreeGenerator(g);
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

void WorldCorners(const PointCloud& cloud, const MeshTriangle& tri, KtPoint out[3]) {
  TriangleGetVertexPositions(tri, cloud.mesh->vlist, KeyBlendOf(cloud.mesh, kKeyAtTime, cloud.key_time), out);
  for (int i = 0; i < 3; ++i) out[i] = TransformPoint(cloud.matrix, out[i]);
}

void PrefCorners(const PointCloud& cloud, const MeshTriangle& tri, KtPoint out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = cloud.pref[tri.vertices[i]];
}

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
    cloud->~PointCloud();
    KiFree(cloud);
    cloud = next;
  }
}

}  // namespace kivrel
