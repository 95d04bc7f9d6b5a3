// A mesh's accelerator, made by the first ray that reaches the mesh's bounds: the preparation
// stages in their fixed order (refinement, triangles, normals, displacement, packing), the
// statistics of the prepared mesh, and the accelerator over its build primitives. Runs under
// the pool mutex of the shape's record, so one thread prepares a mesh while the others wait.
#include <cstring>
#include <new>

#include "accel/bvh.h"
#include "accel/bvh_build.h"
#include "accel/create_accel.h"
#include "accel/list_accel.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/params.h"
#include "mesh/mesh_intersect.h"
#include "mesh/mesh_refine.h"
#include "scene/compressed_arrays.h"
#include "scene/options.h"
#include "shapes/shape_common.h"
#include "shapes/simple_shape.h"

namespace kivrel {

MeshRefiners g_mesh_refiners;

namespace {

// An accelerator of the templates together with the primitive set it reads, which lives as
// long as it does. Inner is a final class, so the call below is direct.
template <class Inner>
class MeshAccel final : public Accel {
 public:
  explicit MeshAccel(PolyMesh* mesh) : prims_(mesh), inner_(&prims_) {}
  const char* name() const override { return inner_.name(); }
  uint64_t memoryUsage() const override { return inner_.memoryUsage() + prims_.slotBytes(); }
  void intersect(ObjectRef* obj, const IsectRay* ray, HitList* hits) override {
    inner_.intersect(obj, ray, hits);
  }
  MeshPrims* prims() { return &prims_; }

 private:
  MeshPrims prims_;
  Inner inner_;
};

// Microseconds since start, added to a timer of the thread's block.
class Timer {
 public:
  Timer(ThreadStats* stats, uint64_t ThreadStats::*field)
      : stats_(stats), field_(field), start_(WallClockMicros()) {}
  ~Timer() {
    if (stats_) StatAdd(stats_, stats_->*field_, WallClockMicros() - start_);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  ThreadStats* stats_;
  uint64_t ThreadStats::*field_;
  uint64_t start_;
};

bool HasDisplacementShaders(const PolymeshNodeData* v) {
  return v->disp_map && v->disp_map->nelements > 0 && v->disp_map->data;
}

// A mesh packed at initialisation has lost the float normals that displacement moves along,
// so it is rendered as it was packed.
bool Displaces(const PolymeshNodeData* v, const PolyMesh* mesh) {
  return HasDisplacementShaders(v) && !(g_options && g_options->ignore_displacement) && !mesh->packed_nlist &&
         !mesh->packed_uvlist.data;
}

// Without subdivision the triangles are prepared here; a subdivided mesh prepares its own.
void PrepareTriangles(KtNode* node, PolyMesh* mesh, ThreadStats* stats, uint8_t tid) {
  const PolymeshNodeData* v = PolymeshNodeDataOf(node);
  const uint64_t est0 = PolyMeshMemoryUsage(node, nullptr);
  const bool nurbs = v->polymesh_flags & polymesh_flags::kFromNurbs;
  if (stats && (mesh->subdivide || !nurbs)) {
    GeometryRecord& row =
        stats->geometry[mesh->subdivide ? GeometryRecord::kSubdivs : GeometryRecord::kPolymeshes];
    StatAdd(stats, row.memory_freed, est0);
  }
  if (mesh->subdivide && mesh->prep_state == kMeshInitialised && g_mesh_refiners.subdivide) {
    g_mesh_refiners.subdivide(node, tid);
    return;
  }
  Timer timer(stats, &ThreadStats::mesh_processing_time);
  PolyMeshPrepareTriangles(node);
}

// The references of autobump: the geometry as it was before displacement.
void KeepAutobumpReferences(KtNode* node, PolyMesh* mesh) {
  const PolymeshNodeData* v = PolymeshNodeDataOf(node);
  if (!(v->polymesh_flags & polymesh_flags::kDispAutobump) || !g_options || g_options->ignore_bump) return;
  const KtNode* shader = static_cast<KtNode* const*>(v->disp_map->data)[0];
  const KtNodeEntry* entry = shader ? shader->getNodeEntry() : nullptr;
  if (!entry) return;
  const int type = entry->outputType();
  if (type != KI_TYPE_FLOAT && type != KI_TYPE_RGB && type != KI_TYPE_RGBA && type != KI_TYPE_VECTOR) {
    KiMsgWarning(
        "[polymesh] %s: automatic bump-mapping does not work with %s-type displacement (from shader %s)",
        NodeName(node), type == KI_TYPE_NONE ? nullptr : KiParamGetTypeName(type), NodeName(shader));
    return;
  }
  const uint64_t nv = uint64_t(mesh->num_keys) * mesh->num_vertices;
  if (mesh->nlist && mesh->num_normals) {
    KiFree(mesh->ref_packed_nlist);
    mesh->ref_packed_nlist =
        CompressNormalArray(uint32_t(uint64_t(mesh->num_keys) * mesh->num_normals), mesh->nlist);
  }
  KiFree(mesh->ref_vlist);
  mesh->ref_vlist = static_cast<KtPoint*>(KiMalloc_func(nv * sizeof(KtPoint), "?", 0, "?"));
  if (mesh->ref_vlist) std::memcpy(mesh->ref_vlist, mesh->vlist, nv * sizeof(KtPoint));
}

// Normals, autobump references and displacement; false when displacement did not complete.
bool RefineGeometry(KtNode* node, PolyMesh* mesh, ThreadStats* stats, uint8_t tid, bool prepared_now) {
  const PolymeshNodeData* v = PolymeshNodeDataOf(node);
  // Without its subsystem a displaced mesh renders as given, normals included.
  const bool displace = Displaces(v, mesh) && g_mesh_refiners.displace;
  if (prepared_now) {
    const bool smooth =
        (v->polymesh_flags & polymesh_flags::kSmoothing) && !(g_options && g_options->ignore_smoothing);
    if (mesh->num_normals == 0 && (displace || smooth)) {
      Timer timer(stats, &ThreadStats::mesh_processing_time);
      PolyMeshComputeNormals(node);
    }
    if (displace) KeepAutobumpReferences(node, mesh);
  }
  if (!displace || mesh->prep_state >= kMeshDisplaced) return true;
  g_mesh_refiners.displace(node, tid, v->disp_height, v->disp_zero_value);
  return mesh->prep_state >= kMeshDisplaced;
}

void CountPreparedMesh(KtNode* node, const PolyMesh* mesh, ThreadStats* stats) {
  const uint64_t est1 = PolyMeshMemoryUsage(node, stats);
  if (!stats) return;
  const bool nurbs = PolymeshNodeDataOf(node)->polymesh_flags & polymesh_flags::kFromNurbs;
  stats->largest_meshes.note(ShapeHead(node)->name, mesh->num_triangles, nurbs);
  if (mesh->subdivide) {
    StatAdd(stats, stats->geometry[GeometryRecord::kSubdivs].memory_added, est1);
  } else {
    TessRecord& tess = stats->tessellation[nurbs ? TessRecord::kNurbs : TessRecord::kPolymeshes];
    StatAdd(stats, tess.objects, 1u);
    StatLower(stats, tess.min_triangles, mesh->num_triangles);
    StatMax(stats, tess.max_triangles, mesh->num_triangles);
    StatAdd(stats, tess.triangles, uint64_t(mesh->num_triangles));
    StatAdd(stats, tess.elements, uint64_t(mesh->num_polygons));
    if (!nurbs) {
      GeometryRecord& row = stats->geometry[GeometryRecord::kPolymeshes];
      StatAdd(stats, row.hit, 1u);
      StatAdd(stats, row.memory_added, est1);
    }
  }
  StatAdd(stats, stats->unique_triangles, uint64_t(mesh->num_triangles));
}

template <class Inner>
Accel* NewMeshAccel(PolyMesh* mesh, bool list) {
  auto* accel = new (std::nothrow) MeshAccel<Inner>(mesh);
  if (!accel) {
    LogFailedAllocation(sizeof(MeshAccel<Inner>));
    return nullptr;
  }
  if (list && !create_accel::CommitListOrder(accel->prims())) {
    delete accel;
    return nullptr;
  }
  return accel;
}

// Rays that reach a leaf read its vertices at random, so a mesh whose positions fill a huge
// page or more keeps them on huge pages, as the hierarchy keeps its nodes and slot records:
// the walk then misses the address cache less. Only a block not yet touched gets them, so the
// positions move to a fresh one, once; they stay where they are when it cannot be had.
void MoveVerticesToHugePages(PolyMesh* mesh) {
  const uint64_t bytes = uint64_t(mesh->num_keys) * mesh->num_vertices * sizeof(KtPoint);
  if (bytes < kHugePage || (reinterpret_cast<uintptr_t>(mesh->vlist) & (kHugePage - 1)) == 0) return;
  void* block = AllocAligned(bytes, kHugePage);
  if (!block) return;
  AdviseHugePages(block, bytes);
  std::memcpy(block, mesh->vlist, bytes);
  KiFree(mesh->vlist);
  ReleaseFreedPages();
  mesh->vlist = static_cast<KtPoint*>(block);
}

// The accelerator by primitive and key count: nothing, a list for a single primitive, else a
// hierarchy, built by the first ray that enters it.
Accel* ChooseAccel(PolyMesh* mesh) {
  const uint32_t prims = mesh->num_triangles - mesh->num_quads, keys = mesh->num_keys;
  if (prims == 0 || keys == 0) return new (std::nothrow) EmptyAccel;
  if (prims == 1)
    return keys == 1 ? NewMeshAccel<ListAccel<MeshPrims>>(mesh, true)
                     : NewMeshAccel<MotionListAccel<MeshPrims>>(mesh, true);
  MoveVerticesToHugePages(mesh);
  return keys == 1 ? NewMeshAccel<BVH<MeshPrims>>(mesh, false)
                   : NewMeshAccel<BVHMotion<MeshPrims>>(mesh, false);
}

}  // namespace

Accel* PolyMeshCreateAccel(KtNode* node, uint8_t tid) {
  KtShapeData* data = ShapeDataOf(node);
  PolyMesh* mesh = PolyMeshOf(node);
  if (!data || !mesh) return nullptr;
  if (data->accel) return data->accel;
  ThreadStats* stats = GetThreadStats();
  bool prepared_now = false;
  if (mesh->prep_state < kMeshTriangulated) {
    // A mesh whose faces were all removed has nothing left to prepare, and is counted once.
    if (!mesh->nsides || mesh->subdiv_failed) return nullptr;
    PrepareTriangles(node, mesh, stats, tid);
    if (mesh->prep_state < kMeshTriangulated) return nullptr;
    prepared_now = true;
  }
  if (mesh->prep_state < kMeshPacked && !RefineGeometry(node, mesh, stats, tid, prepared_now)) return nullptr;
  if (data->accel) return data->accel;
  if (mesh->num_keys >= 2 && HasDisplacementShaders(PolymeshNodeDataOf(node))) RemoveDuplicateKeys(node);
  {
    Timer timer(stats, &ThreadStats::mesh_processing_time);
    CompressMeshArrays(node);
  }
  CountPreparedMesh(node, mesh, stats);
  mesh->prep_state = kMeshPacked;
  Timer timer(stats, &ThreadStats::accel_build_time);
  return ChooseAccel(mesh);
}

uint64_t PolyMeshTriangleCount(const KtNode* node) {
  const PolyMesh* mesh = PolyMeshOf(node);
  return mesh && mesh->prep_state >= kMeshTriangulated ? mesh->num_triangles : 0;
}

}  // namespace kivrel
