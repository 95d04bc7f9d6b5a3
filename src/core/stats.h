// Per-thread statistics blocks: every counter of the statistics report is added to the
// calling thread's own block without locks, and the report merges the blocks.
//
// Each record below lists its fields once, with the rule by which blocks combine; reset and
// merge are generated from that list, so a new counter is one line. The rules:
//   Sum      added; 0 after a reset
//   Min      smallest; all ones after a reset, so that "nothing seen" survives a merge
//   Max      largest; 0 after a reset
//   Record   a record of its own rules (or an array of them), reset and merged by them
//   Kept     neither reset nor merged: the thread count of the last render setup
//   Unknown  all ones ("not known") after a reset, not merged; read from the shared block
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "core/runtime.h"
#include "ki/types.h"

namespace kivrel {

// Ray depths with a record of their own; deeper rays count at the deepest.
constexpr int kStatsDepths = 100;

// The record index of a ray depth.
constexpr int StatsDepthIndex(int depth) {
  return depth < 0 ? 0 : depth < kStatsDepths ? depth : kStatsDepths - 1;
}

namespace stats_rule {

// clang-format off
struct Sum {
  template <class T> static void reset(T& f) { f = 0; }
  template <class T> static void merge(T& into, const T& from) { into += from; }
};
struct Min {
  template <class T> static void reset(T& f) { f = T(~T(0)); }
  template <class T> static void merge(T& into, const T& from) { into = from < into ? from : into; }
};
struct Max {
  template <class T> static void reset(T& f) { f = 0; }
  template <class T> static void merge(T& into, const T& from) { into = from > into ? from : into; }
};
struct Record {
  template <class T> static void reset(T& f) { f.reset(); }
  template <class T> static void merge(T& into, const T& from) { T::merge(into, from); }
};
struct Kept {
  template <class T> static void reset(T&) {}
  template <class T> static void merge(T&, const T&) {}
};
struct Unknown {
  template <class T> static void reset(T& f) { f = T(~T(0)); }
  template <class T> static void merge(T&, const T&) {}
};
// clang-format on

// A rule applies to each element of an array of records.
template <class Rule, class T>
void Reset(T& f) {
  Rule::reset(f);
}
template <class Rule, class T, size_t N>
void Reset(std::array<T, N>& a) {
  for (T& f : a) Rule::reset(f);
}
template <class Rule, class T>
void Merge(T& into, const T& from) {
  Rule::merge(into, from);
}
template <class Rule, class T, size_t N>
void Merge(std::array<T, N>& into, const std::array<T, N>& from) {
  for (size_t i = 0; i < N; ++i) Rule::merge(into[i], from[i]);
}

}  // namespace stats_rule

#define KI_STATS_DECLARE(type, name, rule) type name{};
#define KI_STATS_RESET(type, name, rule) stats_rule::Reset<stats_rule::rule>(name);
#define KI_STATS_MERGE(type, name, rule) stats_rule::Merge<stats_rule::rule>(into.name, from.name);

// Generates the fields of a record from its list, with reset() and merge(into, from).
#define KI_STATS_RECORD(Type, FIELDS)     \
  FIELDS(KI_STATS_DECLARE)                \
  void reset() { FIELDS(KI_STATS_RESET) } \
  static void merge(Type& into, const Type& from) { FIELDS(KI_STATS_MERGE) }

// The rays of one type.
#define KI_RAY_TYPE_COUNTS_FIELDS(X)                                \
  X(uint64_t, rays, Sum)                                            \
  X(uint64_t, hits, Sum)                                            \
  X(uint32_t, max_hits, Max)                                        \
  X(uint64_t, marched_rays, Sum) /* rays marched through volumes */ \
  X(uint64_t, march_samples, Sum)                                   \
  X(uint64_t, march_segments, Sum)

struct RayTypeCounts {
  KI_STATS_RECORD(RayTypeCounts, KI_RAY_TYPE_COUNTS_FIELDS)
};

// The rays of one depth, by type; the report prints them in this order, total last.
struct RayCountRecord {
  enum Type {
    kTotal,
    kCamera,
    kShadow,
    kVolumeShadow,
    kReflection,
    kRefraction,
    kDiffuse,
    kGlossy,
    kSingleScatter,
    kBssrdf,
    kUser,
    kTypes
  };
  using ByType = std::array<RayTypeCounts, kTypes>;
#define KI_RAY_COUNT_RECORD_FIELDS(X) X(ByType, types, Record)
  KI_STATS_RECORD(RayCountRecord, KI_RAY_COUNT_RECORD_FIELDS)
#undef KI_RAY_COUNT_RECORD_FIELDS
};

// Shader evaluations of one depth, by kind. The total is settled from the kinds when the
// report merges the blocks.
struct ShaderCallRecord {
  enum Kind { kPrimary, kBefore, kTransparentShadow, kBackground, kVolume, kLightFilter, kAutobump, kKinds };
  using ByKind = std::array<uint64_t, kKinds>;
  ByKind kinds{};
  uint64_t total = 0;

  void reset() { *this = {}; }
  void settleTotal() {
    total = 0;
    for (uint64_t n : kinds) total += n;
  }
  static void merge(ShaderCallRecord& into, const ShaderCallRecord& from) {
    for (int k = 0; k < kKinds; ++k) into.kinds[k] += from.kinds[k];
    into.total += from.total;
  }
};

// Objects of one kind of geometry and their elements (polygons, patches, curves, points).
#define KI_GEOMETRY_RECORD_FIELDS(X)                \
  X(uint32_t, objects, Sum)                         \
  X(uint32_t, hit, Sum) /* objects that rays hit */ \
  X(uint32_t, instances, Sum)                       \
  X(uint32_t, pixel_width_optimized, Sum)           \
  X(uint32_t, min_elements, Min)                    \
  X(uint32_t, max_elements, Max)                    \
  X(uint64_t, elements, Sum)                        \
  X(uint64_t, init_memory, Sum)                     \
  X(uint64_t, memory_freed, Sum)                    \
  X(uint64_t, memory_added, Sum)

struct GeometryRecord {
  enum Kind { kLists, kProcs, kPolymeshes, kSubdivs, kNurbs, kCurves, kPoints, kSimple, kVolumes, kKinds };
  KI_STATS_RECORD(GeometryRecord, KI_GEOMETRY_RECORD_FIELDS)
  uint64_t memoryAfterPreparation() const { return init_memory - memory_freed + memory_added; }
};

// Triangles made from one kind of surface.
#define KI_TESS_RECORD_FIELDS(X)  \
  X(uint32_t, objects, Sum)       \
  X(uint32_t, min_triangles, Min) \
  X(uint32_t, max_triangles, Max) \
  X(uint64_t, triangles, Sum)     \
  X(uint64_t, elements, Sum) /* source polygons or patches */

struct TessRecord {
  enum Kind { kPolymeshes, kSubdiv0, kSubdiv1, kSubdiv2, kSubdiv3Plus, kAdaptive, kNurbs, kKinds };
  KI_STATS_RECORD(TessRecord, KI_TESS_RECORD_FIELDS)
};

// The meshes with the most triangles, largest first. A mesh is kept by its interned name,
// which outlives the node, so a report after the node's end still reads a valid name.
struct LargestMeshes {
  static constexpr int kCount = 5;
  struct Entry {
    KtString name;
    uint32_t triangles = 0;
    bool nurbs = false;  // tessellated from a NURBS surface
  };
  std::array<Entry, kCount> entries{};

  // Takes a mesh into the list in its place by count; a mesh already listed with at least
  // as many triangles is not taken again, and one listed with fewer moves up.
  void note(KtString name, uint32_t triangles, bool nurbs);
  void reset() { entries = {}; }
  static void merge(LargestMeshes& into, const LargestMeshes& from);
};

// Bytes that hosts and plug-ins account under names of their own (KiAddMemUsage). Counts
// may fall below zero. The shared block's map is guarded by MemUsageLock(); a worker's map
// is written by that worker alone.
struct MemCategories {
  struct Hash {
    size_t operator()(const char* s) const { return size_t(KtString::fromHandle(s).hash()); }
  };
  using Map = std::unordered_map<const char*, std::atomic<int64_t>, Hash>;
  Map map;

  MemCategories();
  // Adds to a category of the owning thread; no lock.
  void add(KtString category, int64_t bytes);
  int64_t get(KtString category) const;
  void reset() { map.clear(); }
  static void merge(MemCategories& into, const MemCategories& from);
};

using DepthRays = std::array<RayCountRecord, kStatsDepths>;
using DepthShaderCalls = std::array<ShaderCallRecord, kStatsDepths>;
using GeometryRecords = std::array<GeometryRecord, GeometryRecord::kKinds>;
using TessRecords = std::array<TessRecord, TessRecord::kKinds>;

// Times in microseconds, memory in bytes.
#define KI_THREAD_STATS_FIELDS(X)                                                     \
  X(DepthRays, rays_by_depth, Record)                                                 \
  X(RayCountRecord, hair_cache_rays, Record) /* rays traced for hair cache points */  \
  X(uint64_t, render_time, Sum)                                                       \
  X(uint64_t, render_cpu_time, Sum)                                                   \
  X(uint64_t, node_init_time, Sum)                                                    \
  X(uint64_t, bucket_time, Sum)                                                       \
  X(uint64_t, subdivision_time, Sum)                                                  \
  X(uint64_t, displacement_time, Sum)                                                 \
  X(uint64_t, mesh_processing_time, Sum)                                              \
  X(uint64_t, accel_build_time, Sum)                                                  \
  X(uint64_t, procedural_time, Sum)                                                   \
  X(uint64_t, importance_map_time, Sum)                                               \
  X(uint64_t, point_cloud_time, Sum)                                                  \
  X(uint64_t, hair_cache_time, Sum)                                                   \
  X(uint64_t, sanity_check_time, Sum)                                                 \
  X(uint64_t, driver_time, Sum)                                                       \
  X(uint64_t, driver_init_close_time, Sum)                                            \
  X(uint64_t, driver_thread_time, Sum) /* printed divided by the thread count */      \
  X(DepthShaderCalls, shader_calls_by_depth, Record)                                  \
  X(ShaderCallRecord, hair_cache_shader_calls, Record)                                \
  X(uint32_t, pixels, Sum)                                                            \
  X(uint64_t, displacement_shader_calls, Sum)                                         \
  X(uint32_t, displaced_meshes, Sum)                                                  \
  X(uint64_t, sss_lookups, Sum)                                                       \
  X(uint64_t, hair_cache_lookups, Sum)                                                \
  X(uint64_t, hair_points_generated, Sum)                                             \
  X(uint64_t, hair_points_computed, Sum)                                              \
  X(uint32_t, hair_caches, Sum)                                                       \
  X(uint32_t, point_clouds, Sum)                                                      \
  X(uint32_t, point_cloud_min_points, Min)                                            \
  X(uint32_t, point_cloud_max_points, Max)                                            \
  X(uint64_t, point_cloud_points, Sum)                                                \
  X(uint64_t, bvh_traversals, Sum)                                                    \
  X(uint64_t, bvh_tests, Sum)                                                         \
  X(uint64_t, bvh_visits, Sum)                                                        \
  X(uint64_t, scene_time, Sum)                                                        \
  X(uint64_t, scene_cpu_time, Sum)                                                    \
  X(uint64_t, plugin_load_time, Sum)                                                  \
  X(uint64_t, ksf_parse_time, Sum)                                                    \
  X(uint64_t, ksf_deferred_parse_time, Sum)                                           \
  X(uint64_t, aov_sample_memory, Sum)                                                 \
  X(uint64_t, output_buffer_memory, Sum)                                              \
  X(uint64_t, peak_memory, Max)                                                       \
  X(uint64_t, polymesh_memory, Sum)                                                   \
  X(uint64_t, polymesh_vertex_memory, Sum)                                            \
  X(uint64_t, polymesh_vertex_index_memory, Sum)                                      \
  X(uint64_t, polymesh_normal_memory, Sum)                                            \
  X(uint64_t, polymesh_packed_normal_memory, Sum)                                     \
  X(uint64_t, polymesh_normal_index_memory, Sum)                                      \
  X(uint64_t, polymesh_polygon_offset_memory, Sum)                                    \
  X(uint64_t, polymesh_polygon_id_memory, Sum)                                        \
  X(uint64_t, polymesh_crease_memory, Sum)                                            \
  X(uint64_t, polymesh_uv_memory, Sum)                                                \
  X(uint64_t, polymesh_uv_index_memory, Sum)                                          \
  X(uint64_t, polymesh_pref_memory, Sum)                                              \
  X(uint64_t, polymesh_nref_memory, Sum)                                              \
  X(uint64_t, polymesh_user_data_memory, Sum)                                         \
  X(uint64_t, polymesh_triangulation_memory, Sum)                                     \
  X(uint64_t, polymesh_uniform_index_memory, Sum)                                     \
  X(uint64_t, polymesh_shader_index_memory, Sum)                                      \
  X(uint64_t, polymesh_face_size_memory, Sum) /* not printed */                       \
  X(uint64_t, accel_memory, Sum)                                                      \
  X(uint64_t, skydome_map_memory, Sum)                                                \
  X(uint64_t, quad_map_memory, Sum)                                                   \
  X(uint64_t, mesh_map_memory, Sum)                                                   \
  X(uint64_t, plugin_memory, Sum)                                                     \
  X(uint64_t, pointcloud_memory, Sum)                                                 \
  X(uint64_t, hair_cache_memory, Sum)                                                 \
  X(uint64_t, node_memory, Sum)                                                       \
  X(uint64_t, instance_memory, Sum)                                                   \
  X(uint64_t, message_memory, Sum)                                                    \
  X(uint64_t, mempool_memory, Sum)                                                    \
  X(MemCategories, mem_categories, Record)                                            \
  X(GeometryRecords, geometry, Record)                                                \
  X(TessRecords, tessellation, Record)                                                \
  X(GeometryRecord, curves_objects, Record) /* elements: the curves of the objects */ \
  X(uint64_t, unique_triangles, Sum)                                                  \
  X(uint64_t, visible_triangles, Sum)                                                 \
  X(uint32_t, accel_null, Sum)                                                        \
  X(uint32_t, accel_list, Sum)                                                        \
  X(uint32_t, accel_bvh, Sum)                                                         \
  X(uint32_t, accel_bvh_motion2, Sum)                                                 \
  X(uint32_t, accel_bvh_motion, Sum) /* three or more keys */                         \
  X(LargestMeshes, largest_meshes, Record)                                            \
  X(uint32_t, poor_bounds_displaced, Sum)                                             \
  X(uint32_t, poor_bounds_procedurals, Sum)                                           \
  X(uint32_t, nurbs_surfaces, Sum) /* NURBS surfaces past validation */               \
  X(uint32_t, nurbs_min_cvs, Min)  /* control points of the smallest */               \
  X(uint32_t, nurbs_max_cvs, Max)                                                     \
  X(uint64_t, nurbs_cvs, Sum)                                                         \
  X(uint32_t, nurbs_not_converted, Sum) /* surfaces that stayed "nurbs" nodes */      \
  X(uint32_t, static_motion_meshes, Sum)                                              \
  X(uint64_t, degenerate_faces, Sum) /* the mesh counters are not printed */          \
  X(uint64_t, zero_length_normals, Sum)                                               \
  X(uint64_t, free_floating_vertices, Sum)                                            \
  X(uint32_t, static_motion_curves, Sum)                                              \
  /* points: objects, points, pixel width and memory are in geometry[kPoints] */      \
  X(uint32_t, static_motion_points, Sum) /* points with keys reduced to one */        \
  X(uint32_t, motion_radius_curves, Sum)                                              \
  X(uint32_t, render_threads, Kept)                                                   \
  X(uint32_t, available_cores, Unknown) /* processors the process may run on */

// One statistics block. Blocks 0..127 belong to the worker slots, made when a slot's thread is
// first started; block 128 to every other thread. A block sits on cache lines of its own.
struct alignas(64) ThreadStats {
  // Block 128: several threads write it, so its additions must be atomic (StatAdd). Every
  // addition reads it, so it leads the block, on the line of the first counters.
  bool shared = false;
  KI_THREAD_STATS_FIELDS(KI_STATS_DECLARE)

  // A new, reset block from the library's allocator; null (after the allocation message)
  // when it cannot be made.
  static ThreadStats* create(bool shared = false);
  static void destroy(ThreadStats* block);

  void reset() { KI_THREAD_STATS_FIELDS(KI_STATS_RESET) }
  // Adds another block into this one by the rules of the fields; the source's shader-call
  // totals are settled from their kinds first.
  void mergeFrom(ThreadStats& from);

  RayCountRecord& raysAtDepth(int depth) { return rays_by_depth[StatsDepthIndex(depth)]; }
  ShaderCallRecord& shaderCallsAtDepth(int depth) { return shader_calls_by_depth[StatsDepthIndex(depth)]; }
};

// Additions for code that may run on threads that share block 128: an atomic addition
// there, a plain one in a worker's own block.
template <class T>
inline void StatAdd(ThreadStats* block, T& field, T value) {
  if (block->shared)
    std::atomic_ref<T>(field).fetch_add(value, std::memory_order_relaxed);
  else
    field += value;
}
template <class T>
inline void StatMax(ThreadStats* block, T& field, T value) {
  if (!block->shared) {
    if (value > field) field = value;
    return;
  }
  std::atomic_ref<T> f(field);
  for (T seen = f.load(std::memory_order_relaxed); value > seen;)
    if (f.compare_exchange_weak(seen, value, std::memory_order_relaxed)) break;
}
// Lowers a Min-rule statistic.
template <class T>
inline void StatLower(ThreadStats* block, T& field, T value) {
  if (!block->shared) {
    if (value < field) field = value;
    return;
  }
  std::atomic_ref<T> f(field);
  for (T seen = f.load(std::memory_order_relaxed); value < seen;)
    if (f.compare_exchange_weak(seen, value, std::memory_order_relaxed)) break;
}

// The calling thread's block: its worker slot's, or the shared block.
ThreadStats* GetThreadStats();
// Resets all blocks, as session begin does.
void ResetAllThreadStats();
// Frees the blocks, as the session's destruction at process exit does.
void FreeAllThreadStats();
// Creates the shared block, as the load-time initialiser does.
void CreateSharedThreadStats();
// Creates the block of worker slot 0..kMaxWorkers - 1 unless it exists, before the slot's first
// thread starts: only the slots a render uses hold a block. A worker whose block could not be
// made counts in the shared block.
void CreateWorkerThreadStats(int slot);
// A new block holding the merge of every block; the caller destroys it.
ThreadStats* SumAllThreadStats();

}  // namespace kivrel

namespace kivrel {

// Raises the shared block's peak memory, as the memory column of the log does.
void NoteSharedPeakMemory(uint64_t bytes);

// Samples the process's peak memory when its page-fault count has grown since the last sample
// (a fault is the only way the peak can have risen), and raises the calling thread's peak.
void SamplePeakMemory();

}  // namespace kivrel
