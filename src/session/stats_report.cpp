// The frame of the statistics report, and its sections on time and memory.
#include "session/stats_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "context/render_context.h"
#include "core/c_locale.h"
#include "core/runtime.h"
#include "core/strings.h"
#include "core/time_string.h"
#include "scene/options.h"
#include "session/stats_report_lines.h"
#include "trace/texture_system.h"

namespace kivrel {

void StatsLine(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0 || size_t(n) < sizeof small) {
    va_end(again);
    MsgInfoMask(KI_LOG_STATS, "%s", n < 0 ? "" : small);
    return;
  }
  std::string text(size_t(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  MsgInfoMask(KI_LOG_STATS, "%s", text.c_str());
}

void StatsSeparator() {
  StatsLine("-----------------------------------------------------------------------------------");
}

void StatsTimeLine(const char* format, uint64_t usecs) {
  TimeString t;
  StatsLine(format, t.format(usecs, TimeString::kPadSpaces, 2));
}

namespace {

ReportFigures Derive(ThreadStats& total, const ThreadStats* shared) {
  ReportFigures f{total, 1, ~0u, total.pixels, 0, 0, {}, TextureCacheMemoryUsed()};
  if (shared) {
    f.threads = std::max<uint32_t>(shared->render_threads, 1);
    f.cores = shared->available_cores;
  }
  f.rays.reset();
  for (int d = 0; d < kStatsDepths; ++d) {
    RayCountRecord::merge(f.rays, total.rays_by_depth[d]);
    if (total.rays_by_depth[d].types[RayCountRecord::kTotal].rays) f.max_depth = d;
  }
  f.samples = f.rays.types[RayCountRecord::kCamera].rays;
  return f;
}

void ReportSections(ReportFigures& f) {
  ReportSceneTime(f);
  ReportRenderTime(f);
  ReportMemory(f);
  ReportRays(f);
  ReportRayMarching(f);
  ReportShaderCalls(f);
  ReportPointClouds(f);
  ReportHairCache(f);
  ReportDisplacement(f);
  ReportGeometry(f);
  ReportElements(f);
  ReportTessellation(f);
  ReportAccelerators(f);
  ReportKsfCache();
  ReportTextures(f);
  ReportMessageCounts();
  ReportPerformanceWarnings(f);
}

}  // namespace

void PrintStatistics() {
  if (!LogPasses(KI_LOG_STATS)) return;
  const ThreadStats* shared = TheRuntime().thread_stats[kSharedStatsBlock];
  ThreadStats* total = SumAllThreadStats();
  if (!total) return;
  ReportFigures f = Derive(*total, shared);
  // The sections format their figures before they reach the log.
  const CLocaleScope c_locale;
  StatsLine(" ");
  StatsSeparator();
  ReportSections(f);
  StatsSeparator();
  ThreadStats::destroy(total);
}

void ReportSceneTime(const ReportFigures& f) {
  const ThreadStats& t = f.total;
  StatsLine("scene creation time:");
  StatsIndent indent;
  if (t.plugin_load_time) StatsTimeLine("plugin loading           %s", t.plugin_load_time);
  if (t.ksf_parse_time) StatsTimeLine(".ksf parsing             %s", t.ksf_parse_time);
  const uint64_t unaccounted = Remainder(t.scene_time, t.ksf_parse_time + t.plugin_load_time);
  if (unaccounted >= 10000) StatsTimeLine("unaccounted              %s", unaccounted);
  TimeString time;
  StatsLine("total                    %s  (%5.2f%% machine utilization)",
            time.format(t.scene_time, TimeString::kPadSpaces, 2),
            Utilization(t.scene_cpu_time, t.scene_time, f.threads));
}

namespace {

// The output driver's share of bucket rendering: the drivers' work on the workers, per
// thread, and their work on the calling thread.
uint64_t OutputDriverTime(const ReportFigures& f) {
  return f.total.driver_thread_time / f.threads + f.total.driver_time;
}

struct TimedStep {
  const char* format;
  uint64_t ThreadStats::*time;
};

// The parts of bucket rendering that have lines of their own, printed when not 0.
constexpr TimedStep kBucketSteps[] = {
    {" subdivision             %s", &ThreadStats::subdivision_time},
    {" displacement            %s", &ThreadStats::displacement_time},
    {" mesh processing         %s", &ThreadStats::mesh_processing_time},
    {" accel. building         %s", &ThreadStats::accel_build_time},
    {" .ksf parsing (deferred) %s", &ThreadStats::ksf_deferred_parse_time},
    {" procedural expansion    %s", &ThreadStats::procedural_time},
    {" importance maps         %s", &ThreadStats::importance_map_time},
    {" point cloud building    %s", &ThreadStats::point_cloud_time},
    {" hair light caching      %s", &ThreadStats::hair_cache_time},
};

void ReportBucketSteps(const ReportFigures& f) {
  const ThreadStats& t = f.total;
  uint64_t steps = 0;
  for (const TimedStep& step : kBucketSteps) {
    const uint64_t time = t.*step.time;
    steps += time;
    // The accelerators are built in every render that traces, so their line always shows.
    if (time || step.time == &ThreadStats::accel_build_time) StatsTimeLine(step.format, time);
  }
  const uint64_t driver = OutputDriverTime(f);
  if (driver >= 10000) StatsTimeLine(" output driver           %s", driver);
  StatsTimeLine(" pixel rendering         %s", Remainder(t.bucket_time, driver + steps));
}

}  // namespace

void ReportRenderTime(const ReportFigures& f) {
  const RenderContext* context = TheRenderContext();
  if (!context || context->render_mode != KI_RENDER_MODE_IMAGE) return;
  const ThreadStats& t = f.total;
  StatsSeparator();
  const bool threaded = g_options && g_options->threads >= 2;
  StatsLine("render time:              %s",
            threaded ? "    (multi-threaded render, values may not be reliable)" : "");
  StatsIndent indent;
  if (t.node_init_time) StatsTimeLine("node init                %s", t.node_init_time);
  if (t.sanity_check_time >= 21) StatsTimeLine(" sanity checks           %s", t.sanity_check_time);
  if (t.driver_init_close_time >= 10000)
    StatsTimeLine("driver init/close        %s", t.driver_init_close_time);
  StatsTimeLine("bucket rendering         %s", t.bucket_time);
  ReportBucketSteps(f);
  const uint64_t unaccounted =
      Remainder(t.render_time, t.node_init_time + t.driver_init_close_time + t.bucket_time);
  if (unaccounted >= 10000) StatsTimeLine("unaccounted              %s", unaccounted);
  TimeString time;
  StatsLine("total                    %s  (%5.2f%% machine utilization)",
            time.format(t.render_time, TimeString::kPadSpaces, 2),
            Utilization(t.render_cpu_time, t.render_time, f.threads));
}

namespace {

// Memory lines add up what they print, so that what no line names is the rest of the peak.
class MemoryLines {
 public:
  void always(const char* format, uint64_t bytes) {
    StatsLine(format, Mib(bytes));
    accounted_ += int64_t(bytes);
  }
  void nonZero(const char* format, uint64_t bytes) {
    if (bytes) always(format, bytes);
  }
  void account(int64_t bytes) { accounted_ += bytes; }
  int64_t accounted() const { return accounted_; }

 private:
  int64_t accounted_ = 0;
};

uint64_t GeometryMemory(const ThreadStats& t, GeometryRecord::Kind kind) {
  return t.geometry[kind].memoryAfterPreparation();
}

void ReportGeometryMemory(const ThreadStats& t, MemoryLines& lines) {
  uint64_t all = 0;
  for (const GeometryRecord& g : t.geometry) all += g.memoryAfterPreparation();
  if (!all) return;
  lines.always("geometry               %8.2f", all);
  const struct {
    const char* format;
    GeometryRecord::Kind kind;
  } kinds[] = {
      {"  polymesh             %8.2f", GeometryRecord::kPolymeshes},
      {"  subdivs              %8.2f", GeometryRecord::kSubdivs},
      {"  nurbs                %8.2f", GeometryRecord::kNurbs},
      {"  points               %8.2f", GeometryRecord::kPoints},
      {"  curves               %8.2f", GeometryRecord::kCurves},
  };
  for (const auto& k : kinds)
    if (const uint64_t bytes = GeometryMemory(t, k.kind)) StatsLine(k.format, Mib(bytes));
}

// Bytes that hosts and plug-ins named themselves, one line a category that holds any.
void ReportCategories(const ThreadStats& t, MemoryLines& lines) {
  const MemCategories::Map& map = t.mem_categories.map;
  if (map.empty()) return;
  int64_t all = 0;
  for (const auto& [name, bytes] : map) all += bytes.load(std::memory_order_relaxed);
  StatsLine("externally allocated   %8.2f", MibSigned(all));
  lines.account(all);
  for (const auto& [name, bytes] : map)
    if (const int64_t n = bytes.load(std::memory_order_relaxed))
      StatsLine(" %-26s %8.2f", KtString::fromHandle(name).c_str(), MibSigned(n));
}

// The peak as the process saw it, which no block may have heard of yet.
void RaisePeak(ThreadStats& total) {
  SamplePeakMemory();
  if (const ThreadStats* mine = GetThreadStats())
    total.peak_memory = std::max(total.peak_memory, mine->peak_memory);
}

void ReportUnaccounted(int64_t bytes) {
  if (!bytes) return;
  if (g_options && g_options->preserve_scene_data)
    MsgWarningMask(KI_LOG_STATS, "unaccounted            %8.2f preserve_scene_data enabled!",
                   MibSigned(bytes));
  else
    StatsLine("unaccounted            %8.2f", MibSigned(bytes));
}

}  // namespace

void ReportMemory(ReportFigures& f) {
  ThreadStats& t = f.total;
  RaisePeak(t);
  StatsSeparator();
  StatsLine("memory consumed in MB:");
  StatsIndent indent;
  MemoryLines lines;
  lines.always("at startup             %8.2f", TheRuntime().start_memory);
  lines.nonZero("plugins                %8.2f", t.plugin_memory);
  lines.always("AOV samples            %8.2f", t.aov_sample_memory);
  lines.always("output buffers         %8.2f", t.output_buffer_memory);
  lines.always("node overhead          %8.2f", t.node_memory);
  lines.nonZero("instance overhead      %8.2f", t.instance_memory);
  lines.nonZero("message passing        %8.2f", t.message_memory);
  lines.nonZero("memory pools           %8.2f", t.mempool_memory);
  ReportGeometryMemory(t, lines);
  lines.nonZero("accel. structs         %8.2f", t.accel_memory);
  lines.nonZero("skydome importance map %8.2f", t.skydome_map_memory);
  lines.nonZero("quad importance map    %8.2f", t.quad_map_memory);
  lines.nonZero("mesh importance map    %8.2f", t.mesh_map_memory);
  lines.nonZero("pointcloud             %8.2f", t.pointcloud_memory);
  lines.nonZero("hair light cache       %8.2f", t.hair_cache_memory);
  lines.nonZero("strings                %8.2f", InternedStringMemory());
  lines.always("texture cache          %8.2f", f.texture_memory);
  ReportCategories(t, lines);
  ReportUnaccounted(int64_t(t.peak_memory) - lines.accounted());
  StatsLine("total peak             %8.2f", Mib(t.peak_memory));
}

}  // namespace kivrel
