// The displacement of one mesh, shared by every thread that reaches it meanwhile: the first
// entrant makes the job, all participants claim chunks of (key, vertex) items without the lock,
// one thread finishes the mesh and the last one out frees the job.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/mutex_pool.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/sysinfo.h"
#include "core/time_string.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/params.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "mesh/displace/displace.h"
#include "mesh/displace/displace_geometry.h"
#include "mesh/displace/displacement_job.h"
#include "mesh/mesh_buffer.h"
#include "mesh/mesh_refine.h"
#include "mesh/polymesh.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "shapes/shape_common.h"
#include "shapes/shape_services.h"
#include "shapes/transform_keys.h"
#include "trace/shader_globals.h"
#include "trace/shape_record.h"

namespace kivrel {

namespace {

// Depth of displacement evaluation on this thread. While it is above zero DisplaceMesh returns at
// once, so a shader whose evaluation leads back to a mesh can't start or join a displacement from
// inside one.
thread_local int t_displacing = 0;

bool DisplaceableType(int type) {
  return type == KI_TYPE_FLOAT || type == KI_TYPE_RGB || type == KI_TYPE_RGBA || type == KI_TYPE_VECTOR;
}

// fmin and fmax return the other operand when one is NaN, so a NaN coordinate leaves the box
// unchanged.
void Grow(KtBBox& b, const KtPoint& p) {
  b.min = {std::fmin(b.min.x, p.x), std::fmin(b.min.y, p.y), std::fmin(b.min.z, p.z)};
  b.max = {std::fmax(b.max.x, p.x), std::fmax(b.max.y, p.y), std::fmax(b.max.z, p.z)};
}

void Merge(KtBBox& into, const KtBBox& b) {
  if (IsEmpty(b)) return;
  Grow(into, b.min);
  Grow(into, b.max);
}

// Whether the mesh has anything to displace; marks it done when it has not.
bool NeedsDisplacement(KtNode* node, PolyMesh* mesh, float height, float zero_value) {
  const KtArray* map = PolymeshNodeDataOf(node)->disp_map;
  if (!map || map->nelements == 0 || !map->data || (g_options && g_options->ignore_displacement)) {
    mesh->prep_state = kMeshDisplaced;
    return false;
  }
  // A map with one shader can be judged here for the whole mesh. With several, the shader depends
  // on the triangle, so DisplaceVertex makes the same tests wedge by wedge.
  if (map->nelements == 1) {
    const KtNode* shader = static_cast<KtNode* const*>(map->data)[0];
    const KtNodeEntry* entry = shader ? shader->getNodeEntry() : nullptr;
    const int type = entry ? entry->outputType() : KI_TYPE_NONE;
    if (!shader) {
      mesh->prep_state = kMeshDisplaced;
      return false;
    }
    if (!DisplaceableType(type)) {
      KiMsgError("[disp] %s: can't displace, unsupported return type: %s", NodeName(node),
                 KiParamGetTypeName(type));
      mesh->prep_state = kMeshDisplaced;
      return false;
    }
    // A vector output is used without height or zero value, so it can still move vertices when
    // both are zero.
    if (height == 0 && zero_value == 0 && type != KI_TYPE_VECTOR) {
      mesh->prep_state = kMeshDisplaced;
      return false;
    }
  }
  // DisplaceVertex reads a normal for each wedge without checking nlist, so a mesh without normals
  // must stop here.
  if (!mesh->nlist || mesh->num_normals == 0) {
    KiMsgWarning("[disp] %s: can't displace, mesh has no vertex normals", NodeName(node));
    mesh->prep_state = kMeshDisplaced;
    return false;
  }
  return true;
}

// The time of key k of K over the shape's deformation samples.
float KeyTime(const KtArray* samples, uint32_t k, uint32_t keys) {
  const float f = keys > 1 ? float(k) / float(keys - 1) : 0.0f;
  const uint32_t n = samples && samples->data ? samples->nelements : 0;
  const float* t = n ? static_cast<const float*>(samples->data) : nullptr;
  if (!t) return f;
  if (f <= 0 || n == 1) return t[0];
  if (f > 0.999999f) return t[n - 1];
  const float x = float(n - 1) * f;
  // Capped at n - 2 so that t[i + 1] stays inside the array; n is at least 2 here.
  const uint32_t i = std::min(uint32_t(x), n - 2);
  const float w = x - float(i);
  return t[i] * (1 - w) + t[i + 1] * w;
}

// The job of the first entrant, or null (after the allocation message) when memory runs out.
DisplacementJob* CreateJob(KtNode* node, const PolyMesh* mesh, uint8_t tid) {
  auto* job = new (std::nothrow) DisplacementJob;
  if (!job) return nullptr;
  const uint32_t keys = mesh->num_keys;
  job->thread = tid;
  job->start_time = WallClockMicros();
  job->items = uint64_t(keys) * mesh->num_vertices;
  // One point more than needed, so that a mesh without vertices does not ask for zero bytes, whose
  // null result could pass for a failure.
  job->positions = static_cast<KtPoint*>(KiMalloc((job->items + 1) * sizeof(KtPoint)));
  if (job->positions) std::memset(static_cast<void*>(job->positions), 0, (job->items + 1) * sizeof(KtPoint));
  job->displaced_bounds = new (std::nothrow) KtBBox[keys];
  job->reference_bounds = new (std::nothrow) KtBBox[keys];
  job->matrices = new (std::nothrow) KtMatrix[2 * size_t(keys)];
  if (!job->positions || !job->displaced_bounds || !job->reference_bounds || !job->matrices ||
      !job->wedges.build(mesh)) {
    // The destructor releases whatever was allocated, since the pointers that were not reached are
    // still null.
    delete job;
    return nullptr;
  }
  const KtArray* samples = ShapeHead(node)->deform_time_samples;
  for (uint32_t k = 0; k < keys; ++k) {
    job->displaced_bounds[k] = job->reference_bounds[k] = kEmptyBBox;
    WorldMatrixAtTime(node, nullptr, job->matrices[2 * k], job->matrices[2 * k + 1],
                      KeyTime(samples, k, keys));
  }
  const uint64_t cores = uint64_t(std::max(1, GetPhysicalCoreCount()));
  // Rounds up, so there are never more chunks than cores. 1000 items on 16 cores give (999 / 16) +
  // 1 = 63 items a chunk and 1062 / 63 = 16 chunks, the last holding 55. With no items the size is
  // 1 and the count 0, so nothing is claimed and nothing waited for.
  job->chunk_size = job->items ? (job->items - 1) / cores + 1 : 1;
  job->chunks = uint32_t((job->items + job->chunk_size - 1) / job->chunk_size);
  return job;
}

// One participant's share: its context and its bounds, merged under the lock at the end.
class Participant {
 public:
  // Built while the caller holds the lock. The context and the bounds belong to this thread, so
  // run can write them freely; of the job it writes the chunk counters, the non-finite flag and
  // the positions of the items it claimed.
  Participant(KtNode* node, PolyMesh* mesh, DisplacementJob* job, uint8_t tid, float height, float zero_value)
      : job_(job),
        index_(mesh),
        displaced_(mesh->num_keys, kEmptyBBox),
        reference_(mesh->num_keys, kEmptyBBox) {
    params_.node = node;
    params_.mesh = mesh;
    params_.shaders = PolymeshNodeDataOf(node)->disp_map;
    params_.height = height;
    params_.zero_value = zero_value;
    // The amount taken off scaled scalar and colour outputs, so that an output equal to the zero
    // value leaves the vertex in place. Height 2 and zero value 0.5 give an offset of 1: output
    // 0.5 moves by 0, output 1 by +1 and output 0 by -1.
    params_.zero_offset = std::clamp(zero_value, 0.0f, 1.0f) * height;
    params_.derivatives = g_options && g_options->enable_displacement_derivs;
    params_.non_finite = &job->non_finite;
    params_.stats = GetThreadStats();
    ShaderGlobalsReset(&sg_);
    sg_.tid = tid;
    sg_.object = node;
    sg_.context_kind = KI_CTX_AUTOBUMP;
  }

  void run() {
    for (;;) {
      // Relaxed order is enough because the counter just hands out distinct numbers. It ends above
      // chunks, as each participant takes one number too many before it leaves.
      const uint32_t c = job_->next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (c >= job_->chunks) return;
      const uint64_t begin = c * job_->chunk_size;
      const uint64_t end = std::min(begin + job_->chunk_size, job_->items);
      for (uint64_t i = begin; i < end; ++i) {
        // An abort leaves the chunk early, yet the chunk is still counted as done below. Otherwise
        // the other participants would wait for it forever in WaitForChunks.
        if (i % 4096 == 0 && RenderAborted()) break;
        processItem(i);
      }
      // Release order publishes the positions written for this chunk; it pairs with the acquire
      // load in WaitForChunks.
      job_->done_chunks.fetch_add(1, std::memory_order_release);
    }
  }

  // Must be called with the lock held, as all participants merge into the same boxes of the job.
  void mergeBounds() const {
    for (size_t k = 0; k < displaced_.size(); ++k) {
      Merge(job_->displaced_bounds[k], displaced_[k]);
      Merge(job_->reference_bounds[k], reference_[k]);
    }
  }

 private:
  // Sets the parts of the context that depend on the key alone. They stay valid from item to item,
  // so processItem calls this only when the key changes; key_ starts at a value no real key has,
  // which forces the first call.
  void enterKey(uint32_t k) {
    key_ = k;
    sg_.time = KeyTime(ShapeHead(params_.node)->deform_time_samples, k, params_.mesh->num_keys);
    std::copy(&job_->matrices[2 * k][0][0], &job_->matrices[2 * k][0][0] + 16, &sg_.object_to_world[0][0]);
    std::copy(&job_->matrices[2 * k + 1][0][0], &job_->matrices[2 * k + 1][0][0] + 16,
              &sg_.world_to_object[0][0]);
  }

  void processItem(uint64_t item) {
    const PolyMesh* mesh = params_.mesh;
    const uint32_t nv = mesh->num_vertices;
    // Items are ordered by key, then vertex: with 100 vertices, item 250 is key 2, vertex 50. The
    // same number indexes vlist and positions.
    const uint32_t k = uint32_t(item / nv), v = uint32_t(item % nv);
    if (k != key_) enterKey(k);
    const KtPoint P = mesh->vlist[item];
    const auto entries = job_->wedges.entries(v);
    KtVector sum = {0, 0, 0};
    uint32_t wedges = 0;
    WedgeMeasures m;
    for (size_t e = 0; e < entries.size(); ++e) {
      WedgeSite site;
      site.key = k;
      TriangleLoadIndices(index_, entries[e].triangle, &site.triangle);
      m.add(index_, site.triangle, v, k, sg_.object_to_world, params_.derivatives);
      // Entries are sorted by uv index, so a wedge is a run of equal ones and ends where the next
      // entry differs. For uv indices 3, 3, 7 the shader runs after the second entry and after the
      // third. Its site is the triangle of the run's last entry, while the measures cover the
      // whole run.
      if (e + 1 < entries.size() && entries[e + 1].uv == entries[e].uv) continue;
      site.corner = CornerOf(site.triangle, v);
      site.uv = entries[e].uv;
      m.finish(&sg_, site.footprint);
      const KtVector d = DisplaceVertex(params_, site, &sg_);
      const KtPoint moved = P + d;
      sum = sum + KtVector{moved.x, moved.y, moved.z};
      // The box takes in the position of each wedge and not just their average, so it can be
      // larger than the final vertices need.
      Grow(displaced_[k], moved);
      Grow(reference_[k], P);
      ++wedges;
      m = WedgeMeasures();
    }
    // A vertex with several wedges moves to the mean of their results, which keeps the surface
    // closed across uv seams. A vertex that belongs to no polygon stays where it was and enters no
    // bounds.
    job_->positions[item] =
        wedges ? KtPoint{sum.x / float(wedges), sum.y / float(wedges), sum.z / float(wedges)} : P;
  }

  static uint32_t CornerOf(const MeshTriangle& t, uint32_t v) {
    return t.vertices[0] == v ? 0 : t.vertices[1] == v ? 1 : 2;
  }

  DisplacementJob* job_;
  MeshIndex index_;
  DisplaceParams params_;
  KtShaderGlobals sg_;
  uint32_t key_ = 0xFFFFFFFFu;
  std::vector<KtBBox> displaced_, reference_;
};

// Sleeps 0, 1, 2, ... milliseconds between looks, at most 10 s a sleep.
void WaitForChunks(const DisplacementJob* job) {
  // The acquire load makes all positions visible once the count is complete, so whichever thread
  // goes on to finish the mesh reads finished data.
  for (uint32_t i = 0; job->done_chunks.load(std::memory_order_acquire) < job->chunks;
       i = std::min(i + 1, 10000u))
    std::this_thread::sleep_for(std::chrono::milliseconds(i));
}

// True when the existing normals are to be turned with the surface; otherwise FinishMesh
// recomputes or drops them.
bool CarriesNormals(const KtNode* node, const PolyMesh* mesh) {
  const uint16_t flags = PolymeshNodeDataOf(node)->polymesh_flags;
  const uint32_t subdiv_type = (flags & polymesh_flags::kSubdivTypeMask) >> polymesh_flags::kSubdivTypeShift;
  return !(g_options && g_options->ignore_smoothing) && (flags & polymesh_flags::kSmoothing) && mesh->nlist &&
         mesh->num_normals && subdiv_type != 1;
}

// The displaced positions become the mesh's vertices, and its normals follow them.
void FinishMesh(KtNode* node, PolyMesh* mesh, DisplacementJob* job) {
  const uint16_t flags = PolymeshNodeDataOf(node)->polymesh_flags;
  const bool smooth = !(g_options && g_options->ignore_smoothing) && (flags & polymesh_flags::kSmoothing);
  if (CarriesNormals(node, mesh)) {
    // Has to come before the old vertices are freed, because the rotation of each triangle is
    // taken from its old and new shape.
    CarryNormals(mesh, job->positions);
    FreeBlock(mesh->vlist);
    mesh->vlist = job->positions;
  } else {
    FreeBlock(mesh->vlist);
    mesh->vlist = job->positions;
    if (smooth || (flags & polymesh_flags::kDispAutobump)) {
      // Called after the new vertices are in place, so that the normals are computed from the
      // displaced shape.
      PolyMeshComputeNormals(node);
    } else {
      FreeBlock(mesh->nlist);
      DeletePacked(mesh->nidxs);
      mesh->num_normals = 0;
    }
  }
  // The mesh owns the array now; without this the job's destructor would free the mesh's vertices.
  job->positions = nullptr;
  mesh->prep_state = kMeshDisplaced;
  if (ThreadStats* stats = GetThreadStats()) StatAdd(stats, stats->displaced_meshes, 1u);
}

void ReportTime(KtNode* node, const PolyMesh* mesh, DisplacementJob* job) {
  // The first participant through prints the message and clears start_time, so the others return
  // here.
  if (!job->start_time) return;
  const uint64_t elapsed = WallClockMicros() - job->start_time;
  if (ThreadStats* stats = GetThreadStats()) StatAdd(stats, stats->displacement_time, elapsed);
  TimeString text;
  KiMsgDebug("[disp] %s: displacement done - %u vertices - %s (wall time)", NodeName(node),
             mesh->num_vertices, text.format(elapsed, TimeString::kPadNone, 2));
  job->start_time = 0;
}

// The bounds the renderer was given against the displaced geometry.
void CheckBounds(KtNode* node, const PolyMesh* mesh, DisplacementJob* job) {
  const float pad = PolymeshNodeDataOf(node)->disp_padding;
  const KtString tag("disp");
  const KtShapeData* data = ShapeDataOf(node);
  // A mesh with one key is compared with the shape's local bounds. With several keys, each
  // displaced box is compared with the undisplaced box of the same key, grown by the padding.
  if (mesh->num_keys <= 1) {
    if (data && !IsEmpty(job->displaced_bounds[0]))
      CheckBoundsEfficiency(tag, NodeName(node), &data->local_bounds, &job->displaced_bounds[0], false, pad);
    return;
  }
  uint32_t worst = 0;
  float largest = -1;
  for (uint32_t k = 0; k < mesh->num_keys; ++k) {
    KtBBox& r = job->reference_bounds[k];
    if (IsEmpty(r) || IsEmpty(job->displaced_bounds[k])) continue;
    r.min = {r.min.x - pad, r.min.y - pad, r.min.z - pad};
    r.max = {r.max.x + pad, r.max.y + pad, r.max.z + pad};
    // The first pass passes true and keeps the key with the largest result; that key alone is then
    // checked again with false. The reference boxes were padded in place, so the second call sees
    // the padded box too.
    const float p = CheckBoundsEfficiency(tag, NodeName(node), &r, &job->displaced_bounds[k], true, pad);
    if (p > largest) largest = p, worst = k;
  }
  if (largest >= 0)
    CheckBoundsEfficiency(tag, NodeName(node), &job->reference_bounds[worst], &job->displaced_bounds[worst],
                          false, pad);
}

// Runs under the lock when no participant is left, which is also when all bounds have been merged.
// After an abort the mesh is not marked as displaced, and its partial bounds are not checked.
void LastOut(KtNode* node, PolyMesh* mesh, DisplacementJob* job) {
  if (job->non_finite) KiMsgWarning("[disp] %s: found NaN/inf when displacing object", NodeName(node));
  if (mesh->prep_state >= kMeshDisplaced) CheckBounds(node, mesh, job);
  // Cleared before the job is deleted, so that a later caller on an unfinished mesh makes a new
  // job instead of joining a freed one.
  mesh->disp_work = nullptr;
  delete job;
}

// Marks the thread as evaluating displacement shaders for its lifetime.
class DisplacingScope {
 public:
  DisplacingScope() { ++t_displacing; }
  ~DisplacingScope() { --t_displacing; }
  DisplacingScope(const DisplacingScope&) = delete;
  DisplacingScope& operator=(const DisplacingScope&) = delete;
};

// The parallel part, without the lock.
void Participate(KtNode* node, PolyMesh* mesh, DisplacementJob* job, uint8_t tid, float height,
                 float zero_value, const void* lock) {
  Participant share(node, mesh, job, tid, height, zero_value);
  MutexPool::unlock(lock);
  {
    DisplacingScope displacing;
    share.run();
  }
  MutexPool::lock(lock);
  share.mergeBounds();
  MutexPool::unlock(lock);
  WaitForChunks(job);
  MutexPool::lock(lock);
}

}  // namespace

DisplacementJob::~DisplacementJob() {
  KiFree(positions);
  delete[] displaced_bounds;
  delete[] reference_bounds;
  delete[] matrices;
}

bool ThreadIsDisplacing() { return t_displacing > 0; }

// The caller must hold the lock of the node's shape data, and holds it again on return, though it
// was released in between. State read before Participate may therefore have changed afterwards,
// which is why prep_state is tested anew.
void DisplaceMesh(KtNode* node, uint8_t tid, float height, float zero_value) {
  PolyMesh* mesh = PolyMeshOf(node);
  const KtShapeData* data = ShapeDataOf(node);
  if (!mesh || !data || ThreadIsDisplacing() || mesh->prep_state >= kMeshDisplaced) return;
  if (!mesh->disp_work && !NeedsDisplacement(node, mesh, height, zero_value)) return;
  if (RenderAborted()) return;
  auto* job = static_cast<DisplacementJob*>(mesh->disp_work);
  if (!job) {
    job = CreateJob(node, mesh, tid);
    if (!job) {
      // Without the memory to displace it, the mesh is dropped rather than shown undisplaced.
      PolyMeshRelease(mesh);
      return;
    }
    mesh->disp_work = job;
  }
  // Counted under the lock before Participate releases it; a job with a participant is never
  // freed, so the pointer stays valid until the count goes down.
  ++job->participants;
  Participate(node, mesh, job, tid, height, zero_value, data);
  --job->participants;
  // The first participant back under the lock finishes the mesh, and the others find it marked as
  // displaced. After an abort some positions may never have been computed, so the mesh keeps its
  // old vertices.
  if (mesh->prep_state < kMeshDisplaced && !RenderAborted()) FinishMesh(node, mesh, job);
  ReportTime(node, mesh, job);
  if (job->participants == 0) LastOut(node, mesh, job);
}

namespace {
void DisplaceThroughRefiner(KtNode* node, uint8_t tid, float height, float zero_value) {
  DisplaceMesh(node, tid, height, zero_value);
}
}  // namespace

void InstallDisplacement() { g_mesh_refiners.displace = DisplaceThroughRefiner; }

}  // namespace kivrel
