// The end of the statistics report: the counts of warnings and errors by kind, and the
// warnings about how the render was set up.
#include <algorithm>

#include "core/sysinfo.h"
#include "session/stats_report_lines.h"

namespace kivrel {
namespace {

using MessageCounts = std::vector<std::pair<std::string, uint64_t>>;

// Closes the report with the message counts and with advice on how the render was set up. The
// advice takes two steps: the figures are first judged into a set of concerns, and the heading and
// texts print when at least one of them holds. Messages play a part in both sections, listed by
// kind in one and summed as a possible cost in the other.
void ListMessages(const MessageCounts& counts) {
  for (const auto& [key, count] : counts) StatsLine("%5ld:  %s", long(count), key.c_str());
}

uint64_t Sum(const MessageCounts& counts) {
  uint64_t n = 0;
  for (const auto& entry : counts) n += entry.second;
  return n;
}

// What the render did that is worth a warning; thresholds in rays, percent and microseconds.
struct Concerns {
  double rays_per_pixel = 0;
  bool poor_bounds = false;
  float utilization = 100;
  bool low_utilization = false;
  double scene_share = 0;
  bool slow_scene = false;
  bool restricted_cores = false;
  uint64_t messages = 0;
  bool scene_issues = false;

  // Decides whether the section gets its heading. The limits of 2000 rays and 1000000 messages are
  // repeated in ReportConcerns() and must change in both places, or a heading could appear with
  // nothing under it.
  bool any() const {
    return rays_per_pixel > 2000 || poor_bounds || low_utilization || slow_scene || restricted_cores ||
           messages > 1000000 || scene_issues;
  }
};

Concerns Assess(const ReportFigures& f, uint64_t messages) {
  const ThreadStats& t = f.total;
  Concerns c;
  // Without pixels this is 0, so a free render does not trigger the warning.
  c.rays_per_pixel = PerUnit(double(f.rays.types[RayCountRecord::kTotal].rays), double(f.pixels));
  c.poor_bounds = t.poor_bounds_displaced || t.poor_bounds_procedurals;
  c.utilization = Utilization(t.render_cpu_time, t.render_time, f.threads);
  // Both conditions are needed, so renders of up to 1.2 seconds are not judged. With 8 threads, 10
  // s of wall time and 24 s of processor time, the utilization is 24 / 80 = 30% and the warning
  // prints.
  c.low_utilization = c.utilization < 50 && t.render_time > 1200000;
  c.scene_share = Percent(double(t.scene_time), double(t.render_time + t.scene_time));
  // Needs a share above 20% and more than 0.6 seconds: 3 s of scene time beside 9 s of rendering
  // is 25% and qualifies.
  c.slow_scene = c.scene_share > 20 && t.scene_time >= 600001;
  // Threads beyond the machine's processors do not count as wanted. With 16 processors and 32
  // threads, a process held to 8 cores is reported, and one that may use all 16 is not.
  const uint32_t wanted = std::min<uint32_t>(uint32_t(GetLogicalCPUCount()), f.threads);
  c.restricted_cores = f.cores != ~0u && f.cores < wanted;
  c.messages = messages;
  c.scene_issues =
      t.static_motion_meshes || t.static_motion_curves || t.static_motion_points || t.motion_radius_curves;
  return c;
}

// Supplies the plural ending along with the verb: "1 displaced object has", "3 displaced objects
// have".
const char* HaveSuffix(uint32_t n) { return n == 1 ? " has" : "s have"; }

// The heading goes out as a warning, the items below it as indented info lines of the statistics
// mask.
void ReportSceneIssues(const ThreadStats& t) {
  MsgWarningMask(KI_LOG_STATS,
                 "Scene creation time could be reduced slightly by fixing the following issues:");
  StatsIndent indent;
  if (t.static_motion_meshes)
    StatsLine("%d meshes were motion blurred even though they were static.", int(t.static_motion_meshes));
  if (t.static_motion_curves)
    StatsLine("%d curves objects were motion blurred even though they were static.",
              int(t.static_motion_curves));
  if (t.static_motion_points)
    StatsLine("%d points objects were motion blurred even though they were static.",
              int(t.static_motion_points));
  if (t.motion_radius_curves)
    StatsLine("%d curves objects had motion blurred radius information which is not supported and ignored.",
              int(t.motion_radius_curves));
}

void ReportConcerns(const ReportFigures& f, const Concerns& c) {
  const ThreadStats& t = f.total;
  if (c.rays_per_pixel > 2000)
    MsgWarningMask(KI_LOG_STATS,
                   "You are tracing %.00f rays per pixel. You may want to double check and reduce your "
                   "sampling settings.",
                   c.rays_per_pixel);
  if (t.poor_bounds_displaced)
    MsgWarningMask(KI_LOG_STATS,
                   "%d displaced object%s very poor bounds. This can severely affect ray tracing "
                   "performance. You should "
                   "check the \"disp_padding\" parameter on your displaced objects.",
                   int(t.poor_bounds_displaced), HaveSuffix(t.poor_bounds_displaced));
  if (t.poor_bounds_procedurals)
    MsgWarningMask(
        KI_LOG_STATS,
        "%d on-demand procedural%s very poor bounds. This can severely affect ray tracing performance. You "
        "should check the bounds being passed from the host application.",
        int(t.poor_bounds_procedurals), HaveSuffix(t.poor_bounds_procedurals));
  if (c.low_utilization)
    MsgWarningMask(KI_LOG_STATS,
                   "Rendering utilization was only %.00f%%. Your render may be bound by a single threaded "
                   "process or I/O.",
                   double(c.utilization));
  if (c.slow_scene)
    MsgWarningMask(KI_LOG_STATS,
                   "Scene creation was a significant amount of total time (%.00f%%). Consider optimizing "
                   "this process first.",
                   c.scene_share);
  if (c.restricted_cores)
    MsgWarningMask(KI_LOG_STATS, "Number of available cores was restricted to %d (requested %d threads).",
                   int(f.cores), int(f.threads));
  // The estimate charges half a microsecond per message, so 2,000,000 messages print 1.00s.
  if (c.messages > 1000000)
    MsgWarningMask(KI_LOG_STATS,
                   "There were %lld warnings and errors. This could be adding around %.2fs of overhead.",
                   (long long)c.messages, double(float(c.messages) / 2e9f * 1000.0f));
  if (c.scene_issues) ReportSceneIssues(t);
}

}  // namespace

void ReportMessageCounts() {
  const MessageCounts errors = LogMessageCounts(CountedMessages::kErrors);
  const MessageCounts warnings = LogMessageCounts(CountedMessages::kWarnings);
  if (!errors.empty()) {
    StatsSeparator();
    KiMsgInfo("number of errors, error type:");
    ListMessages(errors);
  }
  if (!warnings.empty()) {
    // The two lists form one section: the separator comes before whichever prints first, so the
    // warnings add one only when no errors were listed.
    if (errors.empty()) StatsSeparator();
    KiMsgInfo("number of warnings, warning type:");
    ListMessages(warnings);
  }
}

void ReportPerformanceWarnings(const ReportFigures& f) {
  // The messages are summed before anything is printed here, so this section's own warnings are
  // not in the figure.
  const uint64_t messages =
      Sum(LogMessageCounts(CountedMessages::kErrors)) + Sum(LogMessageCounts(CountedMessages::kWarnings));
  const Concerns c = Assess(f, messages);
  if (!c.any()) return;
  StatsSeparator();
  StatsLine("performance warnings:");
  StatsIndent indent;
  ReportConcerns(f, c);
}

}  // namespace kivrel
