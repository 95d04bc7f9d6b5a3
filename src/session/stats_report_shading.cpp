// The sections of the statistics report on rays, ray marching, shader calls, point clouds,
// the hair light cache and displacement.
#include <algorithm>
#include <cstdio>
#include <string>

#include "session/stats_report_lines.h"

namespace kivrel {
namespace {

using RayType = RayCountRecord::Type;
using ShaderKind = ShaderCallRecord::Kind;

// Prints what the rays and shaders did: tables by type and by depth, then the point clouds, the
// hair cache and displacement. Constant row tables fix the names and the order, and the reporters
// walk them and skip types that counted nothing. Rays and shader calls share one depth table,
// which gets a function that reads the wanted count at a given depth. A section whose leading
// count is zero prints nothing, and the ratios go through PerUnit and Percent, so a render without
// pixels shows 0 instead of dividing by zero.
struct NamedRayType {
  const char* name;
  RayType type;
};

// The order of the ray rows: every type, then the total.
constexpr NamedRayType kRayRows[] = {
    {"camera", RayCountRecord::kCamera},
    {"shadow", RayCountRecord::kShadow},
    {"volume_shadow", RayCountRecord::kVolumeShadow},
    {"reflection", RayCountRecord::kReflection},
    {"refraction", RayCountRecord::kRefraction},
    {"diffuse", RayCountRecord::kDiffuse},
    {"glossy", RayCountRecord::kGlossy},
    {"single_scatter", RayCountRecord::kSingleScatter},
    {"bssrdf", RayCountRecord::kBssrdf},
    {"user", RayCountRecord::kUser},
    {"total", RayCountRecord::kTotal},
};

struct NamedShaderKind {
  const char* name;
  ShaderKind kind;
};

// There is no total among these rows, unlike the ray rows: the shader record keeps its total in a
// separate field, and the reporters print it after the loop.
constexpr NamedShaderKind kShaderRows[] = {
    {"primary", ShaderCallRecord::kPrimary},
    {"before", ShaderCallRecord::kBefore},
    {"transparent_shadow", ShaderCallRecord::kTransparentShadow},
    {"autobump", ShaderCallRecord::kAutobump},
    {"background", ShaderCallRecord::kBackground},
    {"volume", ShaderCallRecord::kVolume},
    {"light_filter", ShaderCallRecord::kLightFilter},
};

// The hair cache's shader calls: no autobump there.
constexpr NamedShaderKind kHairShaderRows[] = {
    {"primary", ShaderCallRecord::kPrimary},
    {"before", ShaderCallRecord::kBefore},
    {"transparent_shadow", ShaderCallRecord::kTransparentShadow},
    {"background", ShaderCallRecord::kBackground},
    {"volume", ShaderCallRecord::kVolume},
    {"light_filter", ShaderCallRecord::kLightFilter},
};

// Depths 0 to 9 get a column each. The "10+" heading in the depth table is spelled out as text and
// has to change together with this number.
constexpr int kDepthColumns = 10;  // deeper rays share the last column

unsigned long long Ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// Merges the records of all depths; the total of the result is also the whole against which the
// depth table measures its shares.
ShaderCallRecord SumShaderCalls(const ThreadStats& t) {
  ShaderCallRecord sum;
  for (const ShaderCallRecord& r : t.shader_calls_by_depth) ShaderCallRecord::merge(sum, r);
  return sum;
}

// Handed to StatsDepthTable as a function pointer, so its signature must match the parameter
// there. The depth is not checked and must lie within the array.
uint64_t RaysAtDepth(const ThreadStats& t, int depth) {
  return t.rays_by_depth[depth].types[RayCountRecord::kTotal].rays;
}
uint64_t ShaderCallsAtDepth(const ThreadStats& t, int depth) { return t.shader_calls_by_depth[depth].total; }

}  // namespace

// With a deepest ray at depth 12, the table has columns 0 to 9 and a "10+" column that adds up
// depths 10, 11 and 12. With a deepest ray at 3 it stops after column 3.
void StatsDepthTable(const ReportFigures& f, uint64_t (*at_depth)(const ThreadStats&, int), uint64_t all) {
  const int last = std::min(f.max_depth, kDepthColumns - 1);
  const bool deep = f.max_depth >= kDepthColumns;
  char cell[32];
  std::string header = "by ray depth:";
  header.resize(22, ' ');
  for (int d = 0; d <= last; ++d) {
    // Six characters wide, like the share cells below, which keeps the columns in step; a share of
    // 100.0% takes one more.
    snprintf(cell, sizeof cell, "%6u", unsigned(d));
    header += cell;
  }
  if (deep) header += "    10+";
  KiMsgInfo("%s", header.c_str());
  // The heading stands alone when nothing was counted.
  if (!all) return;
  StatsIndent indent;
  std::string row = "total";
  row.resize(24, ' ');
  auto share = [&](uint64_t n) {
    snprintf(cell, sizeof cell, "%4.1f%% ", Percent(double(n), double(all)));
    row += cell;
  };
  for (int d = 0; d <= last; ++d) share(at_depth(f.total, d));
  uint64_t beyond = 0;
  for (int d = kDepthColumns; d <= f.max_depth; ++d) beyond += at_depth(f.total, d);
  // The "10+" heading depends on the deepest ray alone, but its cell is left out when nothing was
  // counted that deep. That happens for shader calls when the deep rays ran no shader.
  if (deep && beyond) share(beyond);
  KiMsgInfo("%s", row.c_str());
}

void ReportRays(const ReportFigures& f) {
  // Samples are camera rays, so a render that traced none has no ray table, whatever other rays it
  // counted.
  if (!f.samples) return;
  const uint64_t all = f.rays.types[RayCountRecord::kTotal].rays;
  StatsSeparator();
  StatsLine("%-32s ( /pixel, /sample) (%% total) (avg. hits) (max hits)", "ray counts:");
  {
    // The inner block ends this indent before the depth table, whose heading then starts at the
    // level of the section.
    StatsIndent indent;
    for (const NamedRayType& row : kRayRows) {
      const RayTypeCounts& c = f.rays.types[row.type];
      if (!c.rays) continue;
      // Rays are set against pixels and samples: 3000 rays over 100 pixels and 400 samples print
      // 30.00 and 7.50. Hits are averaged over the rays of the same type.
      StatsLine("%-18s %12llu (%7.2f, %7.2f) (%6.2f%%) (%9.2f) (%8d)", row.name, Ull(c.rays),
                PerUnit(double(c.rays), double(f.pixels)), PerUnit(double(c.rays), double(f.samples)),
                Percent(double(c.rays), double(all)), PerUnit(double(c.hits), double(c.rays)),
                int(c.max_hits));
    }
  }
  StatsDepthTable(f, RaysAtDepth, all);
}

void ReportRayMarching(const ReportFigures& f) {
  const RayTypeCounts& all = f.rays.types[RayCountRecord::kTotal];
  if (!all.marched_rays) return;
  StatsSeparator();
  StatsLine("%-32s ( /ray  ) (%% total) (segments)", "ray marching samples:");
  StatsIndent indent;
  for (const NamedRayType& row : kRayRows) {
    const RayTypeCounts& c = f.rays.types[row.type];
    if (!c.marched_rays) continue;
    // The unit is the marched ray, not every ray of the type: 50 marched rays with 400 samples and
    // 100 segments print 8.00 and 2.00. The share is taken of the samples of all types.
    StatsLine("%-18s %12llu (%7.2f) (%6.2f%%) (%8.2f)", row.name, Ull(c.march_samples),
              PerUnit(double(c.march_samples), double(c.marched_rays)),
              Percent(double(c.march_samples), double(all.march_samples)),
              PerUnit(double(c.march_segments), double(c.marched_rays)));
  }
}

void ReportShaderCalls(const ReportFigures& f) {
  const ShaderCallRecord sum = SumShaderCalls(f.total);
  // A block rather than an early return, because the subsurface lookups below are printed even
  // when no shader call was counted.
  if (sum.total) {
    StatsSeparator();
    StatsLine("%-32s (  /pixel,  /sample) (%% total)", "shader calls");
    {
      StatsIndent indent;
      auto line = [&](const char* name, uint64_t n) {
        StatsLine("%-18s %12llu (%8.2f, %8.2f) (%6.2f%%)", name, Ull(n), PerUnit(double(n), double(f.pixels)),
                  PerUnit(double(n), double(f.samples)), Percent(double(n), double(sum.total)));
      };
      for (const NamedShaderKind& row : kShaderRows)
        if (sum.kinds[row.kind]) line(row.name, sum.kinds[row.kind]);
      line("total", sum.total);
    }
    StatsDepthTable(f, ShaderCallsAtDepth, sum.total);
  }
  const uint64_t sss = f.total.sss_lookups;
  // This line has no separator or heading of its own and follows whatever was printed before it.
  if (sss)
    StatsLine("%-19s %12llu (%7.2f, %7.2f)", "sss lookups", Ull(sss), PerUnit(double(sss), double(f.pixels)),
              PerUnit(double(sss), double(f.samples)));
}

void ReportPointClouds(const ReportFigures& f) {
  const ThreadStats& t = f.total;
  if (!t.point_clouds) return;
  StatsSeparator();
  StatsLine("%-18s %13u", "point clouds", t.point_clouds);
  // The average is points per cloud: 900 points in 3 clouds print 300.00.
  StatsLine("%-18s %13llu (min: %u, avg: %.2f, max: %u)", "generated points", Ull(t.point_cloud_points),
            t.point_cloud_min_points, PerUnit(double(t.point_cloud_points), double(t.point_clouds)),
            t.point_cloud_max_points);
}

namespace {

// The caller passes the computed points as the unit for the per-point column; with none computed,
// PerUnit turns that column to 0.
void ReportHairRays(const ThreadStats& t, double points) {
  RayCountRecord::ByType rays = t.hair_cache_rays.types;
  const uint64_t all = rays[RayCountRecord::kTotal].rays;
  if (!all) return;
  StatsLine("%-31s ( /point) (%% total) (avg. hits) (max hits)", "ray counts:");
  StatsIndent indent;
  for (const NamedRayType& row : kRayRows) {
    const RayTypeCounts& c = rays[row.type];
    if (!c.rays) continue;
    StatsLine("%-18s %11llu (%7.2f) (%6.2f%%) (%9.2f) (%8d)", row.name, Ull(c.rays),
              PerUnit(double(c.rays), points), Percent(double(c.rays), double(all)),
              PerUnit(double(c.hits), double(c.rays)), int(c.max_hits));
  }
}

void ReportHairShaderCalls(const ThreadStats& t, double points) {
  const ShaderCallRecord& calls = t.hair_cache_shader_calls;
  if (!calls.total) return;
  StatsLine("%-31s ( /point) (%% total)", "shader calls:");
  StatsIndent indent;
  auto line = [&](const char* name, uint64_t n) {
    // The test for zero sits in the lambda, so the loop below can pass it every kind.
    if (n)
      StatsLine("%-18s %11llu (%7.2f) (%6.2f%%)", name, Ull(n), PerUnit(double(n), points),
                Percent(double(n), double(calls.total)));
  };
  for (const NamedShaderKind& row : kHairShaderRows) line(row.name, calls.kinds[row.kind]);
  line("total", calls.total);
}

}  // namespace

void ReportHairCache(const ReportFigures& f) {
  const ThreadStats& t = f.total;
  if (!t.hair_cache_lookups) return;
  StatsSeparator();
  StatsLine("%-32s ( /pixel, /sample)", "hair cache lookups:");
  StatsIndent indent;
  StatsLine("%-18s %12llu (%7.2f, %7.2f)", "lookups", Ull(t.hair_cache_lookups),
            PerUnit(double(t.hair_cache_lookups), double(f.pixels)),
            PerUnit(double(t.hair_cache_lookups), double(f.samples)));
  // Lookups can be counted without a cache having been built; then the lookup row is all that
  // prints.
  if (!t.hair_caches) return;
  StatsLine("%-18s %12u", "hair caches", t.hair_caches);
  StatsLine("%-18s %12llu", "generated points", Ull(t.hair_points_generated));
  StatsLine("%-18s %12llu (%6.2f%%)", "computed points", Ull(t.hair_points_computed),
            Percent(double(t.hair_points_computed), double(t.hair_points_generated)));
  // Rays and shader calls are measured per computed point, not per generated one. With 200 points
  // generated, 50 computed and 5000 rays, the report shows 25.00% computed and 100.00 rays per
  // point.
  const double points = double(t.hair_points_computed);
  ReportHairRays(t, points);
  ReportHairShaderCalls(t, points);
}

void ReportDisplacement(const ReportFigures& f) {
  const ThreadStats& t = f.total;
  if (!t.displaced_meshes) return;
  StatsSeparator();
  StatsLine("displacement:");
  StatsIndent indent;
  StatsLine("%-18s %12u", "meshes", t.displaced_meshes);
  StatsLine("%-18s %12llu", "shader calls", Ull(t.displacement_shader_calls));
}

}  // namespace kivrel
