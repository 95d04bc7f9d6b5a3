// The sections of the statistics report on geometry, tessellation, accelerators, the cache of
// referenced scene files and the texture system.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "context/render_context.h"
#include "core/strings.h"
#include "ki/node.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "session/stats_report.h"
#include "session/stats_report_lines.h"
#include "shapes/list_aggregate.h"
#include "trace/shape_record.h"
#include "trace/texture_system.h"

namespace kivrel {
namespace {

// Turns the merged counters of a render into printed tables on geometry, elements, triangles,
// acceleration structures, the .ksf cache and textures. Most sections first test a total and
// return without a line when it is zero; the rest then print under an indent that lasts as long as
// its scope. The triangle section does more than print: it walks the scene from the universe's
// root, so the scene must still be alive, and stores the visible count in the shared merged block.
// The cache section reads the render context's counters instead, and the texture section splits a
// finished text into log lines.
unsigned long long Ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// Indexed by geometry kind, so the order has to follow the enumeration in GeometryRecord. A kind
// added there without a name here would leave a null pointer to be printed with %s.
constexpr const char* kGeometryNames[GeometryRecord::kKinds] = {
    "lists", "procs", "polymeshes", "subdivs", "nurbs", "curves", "points", "simple", "volume"};

}  // namespace

// The heading prints even when no kind has objects; the sections below it in this file test for
// emptiness first.
void ReportGeometry(const ReportFigures& f) {
  StatsSeparator();
  StatsLine("%-32s (%% hit ) (instances) (  init mem,  final mem)", "geometry:");
  StatsIndent indent;
  for (int k = 0; k < GeometryRecord::kKinds; ++k) {
    const GeometryRecord& g = f.total.geometry[k];
    // Besides hiding empty rows, this keeps the hit share from dividing by zero. With 200 objects
    // of which 50 were hit, the row shows 25.0%.
    if (!g.objects) continue;
    StatsLine("%-18s %12u (%5.1f%%) (%9u) (%10.2f, %10.2f)", kGeometryNames[k], g.objects,
              float(g.hit) * 100.0f / float(g.objects), g.instances, Mib(g.init_memory),
              Mib(g.memoryAfterPreparation()));
    if (g.pixel_width_optimized)
      StatsLine("%-18s %12u had pixel-width optimization", kGeometryNames[k], g.pixel_width_optimized);
  }
}

void ReportElements(const ReportFigures& f) {
  const ThreadStats& t = f.total;
  uint64_t all = 0;
  // Simple shapes and volumes have no row in the table below, so they must not count here: a scene
  // made of nothing else would print a heading without rows.
  for (int k = 0; k < GeometryRecord::kKinds; ++k)
    if (k != GeometryRecord::kSimple && k != GeometryRecord::kVolumes) all += t.geometry[k].elements;
  if (!all) return;
  StatsSeparator();
  StatsLine("%-32s (      min) (       avg.) (      max)", "geometric elements:");
  StatsIndent indent;
  // The rows refer to records in the merged block and copy nothing. Curves appear twice: whole
  // curves come from a record of their own, their segments from the geometry record of the curves
  // kind.
  const struct {
    const char* name;
    const GeometryRecord& record;
  } rows[] = {
      {"objects (top level)", t.geometry[GeometryRecord::kLists]},
      {"objects (procs)", t.geometry[GeometryRecord::kProcs]},
      {"polygons", t.geometry[GeometryRecord::kPolymeshes]},
      {"subdiv patches", t.geometry[GeometryRecord::kSubdivs]},
      {"nurbs patches", t.geometry[GeometryRecord::kNurbs]},
      {"curves", t.curves_objects},
      {"curve segments", t.geometry[GeometryRecord::kCurves]},
      {"points", t.geometry[GeometryRecord::kPoints]},
  };
  for (const auto& row : rows) {
    const GeometryRecord& g = row.record;
    if (!g.elements) continue;
    // The average is elements per object, so 300 polygons in 4 meshes print 75.0.
    StatsLine("%-20s %10llu (%9u) (%11.1f) (%9u)", row.name, Ull(g.elements), g.min_elements,
              PerUnit(double(g.elements), double(g.objects)), g.max_elements);
  }
}

namespace {

// Counts each object below the root once; a later reference adds the count it got.
class VisibleTriangles {
 public:
  // Visibility is tested on the object as it is referenced, before the reference is followed. A
  // hidden instance therefore adds nothing, while a visible instance of a hidden mesh adds that
  // mesh's triangles.
  uint64_t count(const KtNode* object) {
    if (!object || ShapeHead(object)->visibility == 0) return 0;
    const KtNode* key = Referred(object);
    // An instance is stored under the object it stands for, so all instances of one object share
    // one computed count. A visible mesh of 100 triangles with three visible instances gives 100 +
    // 3 * 100 = 400.
    if (key != object) return memoized(key);
    const KtShapeData* data = ShapeDataOf(object);
    if (!data) return 0;
    // Lists and procedurals go through the memo because their count needs a walk over their
    // contents. Another shape answers with one method call and is asked directly.
    switch (data->kind) {
      case KI_SHAPE_LIST_AGGREGATE:
      case KI_SHAPE_PROCEDURAL:
        return memoized(object);
      default:
        return OwnTriangles(object);
    }
  }

 private:
  static const KtShapeValueHead* ShapeHead(const KtNode* node) {
    return static_cast<const KtShapeValueHead*>(node->values);
  }

  // The object an instance stands for; any other object stands for itself.
  static const KtNode* Referred(const KtNode* object) {
    // Follows a single step of the chain; gathered() goes on from there. An instance node without
    // a target stands for itself, so the result is never null for a non-null object.
    const KtNodeEntry* entry = object->getNodeEntry();
    if (entry && entry->name == ks::ginstance) {
      const auto* target = static_cast<const KtNode*>(KiNodeGetPtrKtString(object, ks::node));
      return target ? target : object;
    }
    const KtNode* source = NodeInstanceSource(object);
    return source ? source : object;
  }

  // A shape that offers no triangle count adds 0.
  static uint64_t OwnTriangles(const KtNode* object) {
    const KtShapeMethods* methods = ShapeMethodsOf(object);
    return methods && methods->triangleCount ? methods->triangleCount(object) : 0;
  }

  // Both branches of the recursion meet here: count() comes in with a referred object or a
  // container, and gathered() comes back with the next object of an instance chain.
  uint64_t memoized(const KtNode* key) {
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    memo_[key] = 0;  // a reference back to an object being counted adds nothing
    const uint64_t n = gathered(key);
    // The recursion in between may have added entries and rehashed the map, which invalidates
    // iterators, so the entry is looked up by key again.
    memo_[key] = n;
    return n;
  }

  // A list's members or a procedural's contents, summed; any other object its own.
  uint64_t gathered(const KtNode* object) {
    // An instance of an instance stands for the last object of the chain.
    if (const KtNode* further = Referred(object); further != object) return memoized(further);
    const KtShapeData* data = ShapeDataOf(object);
    if (!data) return 0;
    if (data->kind == KI_SHAPE_LIST_AGGREGATE) {
      const ListAggregate* list = ListAggregateOf(object);
      uint64_t sum = 0;
      // Members go through count(), not memoized(), so that a hidden member adds nothing. A list
      // node without list data sums to 0.
      for (uint32_t i = 0; list && i < list->nobjects; ++i) sum += count(list->members[i]);
      return sum;
    }
    const KtShapeMethods* methods = ShapeMethodsOf(object);
    if (data->kind == KI_SHAPE_PROCEDURAL) {
      KtNode* const* objects = nullptr;
      // The method returns the number of objects and sets the pointer to them; without such a
      // method n is 0 and the null pointer is not read.
      const uint32_t n = methods && methods->contents ? methods->contents(object, &objects) : 0;
      uint64_t sum = 0;
      for (uint32_t i = 0; i < n; ++i) sum += count(objects[i]);
      return sum;
    }
    // A referred object counts as the instance sees it, even when it is hidden itself.
    return OwnTriangles(object);
  }

  std::unordered_map<const KtNode*, uint64_t> memo_;
};

}  // namespace

uint64_t CountVisibleTriangles(const KtNode* object) {
  // The memo lives for this one call, so a later call sees the scene as it is then.
  VisibleTriangles counter;
  return counter.count(object);
}

namespace {

// A row of the triangle table. It holds the record by value because the subdivs row is a sum built
// on the spot, with no record in the merged block to refer to.
struct TessRow {
  const char* name;
  TessRecord record;
  bool suffix;  // with its share of the unique triangles
};

// Adds up the subdivision records by running through the enumeration, so every kind from kSubdiv0
// to kAdaptive must be a subdivision kind, and a new one has to go between them.
TessRecord SubdivisionSum(const TessRecords& t) {
  TessRecord sum;
  sum.reset();
  for (int k = TessRecord::kSubdiv0; k <= TessRecord::kAdaptive; ++k) TessRecord::merge(sum, t[k]);
  return sum;
}

// Prints the triangles of a row per object, per element and, if asked, as a share of the unique
// ones. With 1200 triangles from 3 objects and 600 elements, out of 4800 unique triangles, it
// shows 400.0, 2.00 and 25.00%.
void TessLine(const TessRow& row, uint64_t unique) {
  const TessRecord& r = row.record;
  char suffix[32] = "";
  if (row.suffix) snprintf(suffix, sizeof suffix, " (%6.2f%%)", Percent(double(r.triangles), double(unique)));
  StatsLine("%-18s %12llu (%9u) (%11.1f) (%9u) (%9.2f)%s", row.name, Ull(r.triangles), r.min_triangles,
            PerUnit(double(r.triangles), double(r.objects)), r.max_triangles,
            PerUnit(double(r.triangles), double(r.elements)), suffix);
}

void ReportMeshMemory(const ThreadStats& t) {
  if (!t.polymesh_memory) return;
  StatsLine("memory use (in MB)     %8.2f", Mib(t.polymesh_memory));
  StatsLine(" vertices              %8.2f", Mib(t.polymesh_vertex_memory));
  StatsLine(" vertex indices        %8.2f", Mib(t.polymesh_vertex_index_memory));
  // Parts that take no memory are left out, unlike the three lines above. Each format must take
  // exactly one floating-point value, since it reaches the printing call through a pointer.
  const struct {
    const char* format;
    uint64_t bytes;
  } parts[] = {
      {" polygon base offsets  %8.2f", t.polymesh_polygon_offset_memory},
      {" polygon IDs           %8.2f", t.polymesh_polygon_id_memory},
      {" triangulation         %8.2f", t.polymesh_triangulation_memory},
      {" normals               %8.2f", t.polymesh_normal_memory},
      {" packed normals        %8.2f", t.polymesh_packed_normal_memory},
      {" normal indices        %8.2f", t.polymesh_normal_index_memory},
      {" shader indices        %8.2f", t.polymesh_shader_index_memory},
      {" uv coords             %8.2f", t.polymesh_uv_memory},
      {" uv coords idxs        %8.2f", t.polymesh_uv_index_memory},
      {" P reference (autobump) %7.2f", t.polymesh_pref_memory},
      {" N reference (autobump) %7.2f", t.polymesh_nref_memory},
      {" crease data           %8.2f", t.polymesh_crease_memory},
      {" uniform indices       %8.2f", t.polymesh_uniform_index_memory},
      {" userdata              %8.2f", t.polymesh_user_data_memory},
  };
  for (const auto& p : parts)
    if (p.bytes) StatsLine(p.format, Mib(p.bytes));
}

void ReportLargestMeshes(const LargestMeshes& largest) {
  // The first entry decides for the whole list, which therefore has to be filled from the front.
  if (!largest.entries[0].triangles) return;
  StatsLine("largest polymeshes by triangle count:");
  for (const LargestMeshes::Entry& e : largest.entries)
    if (e.triangles) StatsLine(" %9u tris -- %s%s", e.triangles, e.name.c_str(), e.nurbs ? " (nurbs)" : "");
}

}  // namespace

void ReportTessellation(ReportFigures& f) {
  ThreadStats& t = f.total;
  if (!t.unique_triangles) return;
  const Universe* universe = TheUniverse();
  // The walk over the scene happens after the test above, so a render without triangles does not
  // pay for it. Without a universe the count is 0.
  t.visible_triangles = universe ? CountVisibleTriangles(universe->root) : 0;
  StatsSeparator();
  StatsLine("%-32s (      min) (       avg.) (      max) (/ element) (%% total)", "triangle tessellation:");
  StatsIndent indent;
  const TessRecords& r = t.tessellation;
  // The subdivs row carries no share because the indented rows under it split the same triangles
  // and show their own.
  const TessRow rows[] = {
      {"polymeshes", r[TessRecord::kPolymeshes], true}, {"subdivs", SubdivisionSum(r), false},
      {" iterations 0", r[TessRecord::kSubdiv0], true}, {" iterations 1", r[TessRecord::kSubdiv1], true},
      {" iterations 2", r[TessRecord::kSubdiv2], true}, {" iterations 3+", r[TessRecord::kSubdiv3Plus], true},
      {" adaptive", r[TessRecord::kAdaptive], true},    {"nurbs", r[TessRecord::kNurbs], true},
  };
  for (const TessRow& row : rows)
    if (row.record.objects) TessLine(row, t.unique_triangles);
  StatsLine("unique triangles  %13llu", Ull(t.unique_triangles));
  // The second line appears when the two counts differ: 1000 unique and 3000 visible triangles
  // print both, equal counts print one.
  if (t.visible_triangles != t.unique_triangles)
    StatsLine("visible triangles  %12llu", Ull(t.visible_triangles));
  ReportMeshMemory(t);
  ReportLargestMeshes(t.largest_meshes);
}

void ReportAccelerators(const ReportFigures& f) {
  const ThreadStats& t = f.total;
  const struct {
    const char* name;
    uint32_t count;
  } rows[] = {
      {"null", t.accel_null},
      {"list", t.accel_list},
      {"bvh", t.accel_bvh},
      {"bvh motion (2 keys)", t.accel_bvh_motion2},
      {"bvh motion (3+ keys)", t.accel_bvh_motion},
  };
  uint64_t all = 0;
  for (const auto& row : rows) all += row.count;
  // Also protects the shares below, which divide by this sum.
  if (!all) return;
  // The table is for those who debug the accelerators as well.
  constexpr uint32_t kTableMask = KI_LOG_STATS | KI_LOG_DEBUG;
  // The separator is written out here so that it goes to the log under the same wider mask as the
  // table.
  MsgInfoMask(kTableMask, "%s",
              "-----------------------------------------------------------------------------------");
  MsgInfoMask(kTableMask, "%-32s (%% total)", "acceleration structures:");
  StatsIndent indent;
  for (const auto& row : rows)
    if (row.count)
      MsgInfoMask(kTableMask, "%-20s %10u (%6.2f%%)", row.name, row.count,
                  float(row.count) * 100.0f / float(all));
  MsgInfoMask(kTableMask, "%-20s %10u (%6.2f%%)", "total", unsigned(all), 100.0);
  // Guards the divisions below. From here on the lines use StatsLine and so the plain statistics
  // mask.
  if (!t.bvh_visits) return;
  // The total is cut to whole millions: 2,500,000 traversals show as 2M.
  StatsLine("BVH traversals per visited ray:         %12lf \t (total %lldM)",
            double(t.bvh_traversals) / double(t.bvh_visits), (long long)(t.bvh_traversals / 1000000));
  StatsLine("BVH intersection tests per visited ray: %12lf \t (total %lldM)",
            double(t.bvh_tests) / double(t.bvh_visits), (long long)(t.bvh_tests / 1000000));
  StatsLine("BVH visits:                             %12llu", Ull(t.bvh_visits));
}

void ReportKsfCache() {
  const RenderContext* context = TheRenderContext();
  if (!context) return;
  // The counters are atomic and read one by one with relaxed order, so together they are no
  // snapshot of a single moment if something still counts.
  auto counted = [context](KsfReference kind) {
    return uint64_t(context->ksf_references[int(kind)].load(std::memory_order_relaxed));
  };
  const uint64_t unique = counted(KsfReference::kLoaded), reused = counted(KsfReference::kReused);
  // Both kinds of invalid reference share one row. With 6 files loaded, 3 reused and 1 invalid,
  // the rows show 60%, 30% and 10% of 10 references.
  const uint64_t invalid = counted(KsfReference::kInvalid) + counted(KsfReference::kInvalidCached);
  const uint64_t all = unique + reused + invalid;
  if (!all) return;
  StatsSeparator();
  StatsLine(".ksf file cache:");
  StatsIndent indent;
  const double whole = double(all);
  StatsLine("unique (loaded from disk)      %5u (%6.2f%%)", unsigned(unique), double(unique) * 100 / whole);
  StatsLine("reused (found in cache)        %5u (%6.2f%%)", unsigned(reused), double(reused) * 100 / whole);
  if (invalid)
    StatsLine("invalid                        %5u (%6.2f%%)", unsigned(invalid),
              double(invalid) * 100 / whole);
  StatsLine("total referenced .ksf files    %5u (%6.2f%%)", unsigned(all), 100.0);
}

void ReportTextures(const ReportFigures& f) {
  if (!f.texture_memory) return;
  StatsSeparator();
  // Without options the shorter form of the text is used.
  const bool per_file = g_options && g_options->texture_per_file_stats;
  const std::string text = TextureStatisticsText(per_file ? 2 : 1);
  // A view into the string above, which has to outlive the loop.
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // Copied because a piece of a view has no terminating null for %s. When no newline is left,
    // end is npos and the piece is all that remains.
    const std::string line(rest.substr(0, end));
    // Printed through "%s" so that a percent sign in the text is not taken for a conversion.
    StatsLine("%s", line.c_str());
    if (end == std::string_view::npos) break;
    // A newline at the very end leaves the view empty and ends the loop, so it adds no blank line;
    // an empty line inside the text is printed.
    rest.remove_prefix(end + 1);
  }
}

}  // namespace kivrel
