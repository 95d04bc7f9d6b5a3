// What the sections of the statistics report share: the merged block, the figures derived
// from it, and the way lines are written.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/stats.h"
#include "ki/msg.h"

namespace kivrel {

struct ReportFigures {
  ThreadStats& total;   // every block merged
  uint32_t threads;     // of the last render setup; 1 when none was made
  uint32_t cores;       // processors the process may run on; all ones when unknown
  uint64_t pixels;      // rendered
  uint64_t samples;     // camera rays
  int max_depth;        // deepest ray depth that traced any ray
  RayCountRecord rays;  // over every depth
  uint64_t texture_memory;
};

// A figure per unit. A free render has no pixels and no samples; its figures are 0 rather
// than infinite.
inline double PerUnit(double count, double units) { return units != 0 ? count / units : 0; }
inline double Percent(double part, double whole) { return PerUnit(part * 100, whole); }
// What is left of a time when its parts are taken away; never below 0, since the parts are
// measured on other clocks and may add up to more.
inline uint64_t Remainder(uint64_t whole, uint64_t parts) { return whole > parts ? whole - parts : 0; }
inline float Mib(uint64_t bytes) { return float(bytes) * 9.536743e-7f; }
inline float MibSigned(int64_t bytes) { return float(bytes) * 9.536743e-7f; }
// Processor time over wall time and threads, in single precision; 100 for no time at all.
inline float Utilization(uint64_t cpu, uint64_t wall, uint32_t threads) {
  return wall ? float(cpu) * 100.0f / (float(threads) * float(wall)) : 100.0f;
}

// An info line of the statistics mask.
void StatsLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StatsSeparator();
// A duration with blank padding and two fraction digits, into a line of the format.
void StatsTimeLine(const char* format, uint64_t usecs);
// The depth columns of the ray and shader-call tables: the header of depths up to the
// deepest ray, and the share of `all` traced at each depth.
void StatsDepthTable(const ReportFigures& f, uint64_t (*at_depth)(const ThreadStats&, int), uint64_t all);

// One more indent for the lines of a section, for as long as it lives.
class StatsIndent {
 public:
  StatsIndent() { KiMsgTab(1); }
  ~StatsIndent() { KiMsgTab(-1); }
  StatsIndent(const StatsIndent&) = delete;
  StatsIndent& operator=(const StatsIndent&) = delete;
};

// The sections, in the order they print.
void ReportSceneTime(const ReportFigures& f);
void ReportRenderTime(const ReportFigures& f);
void ReportMemory(ReportFigures& f);
void ReportRays(const ReportFigures& f);
void ReportRayMarching(const ReportFigures& f);
void ReportShaderCalls(const ReportFigures& f);
void ReportPointClouds(const ReportFigures& f);
void ReportHairCache(const ReportFigures& f);
void ReportDisplacement(const ReportFigures& f);
void ReportGeometry(const ReportFigures& f);
void ReportElements(const ReportFigures& f);
void ReportTessellation(ReportFigures& f);
void ReportAccelerators(const ReportFigures& f);
void ReportKsfCache();
void ReportTextures(const ReportFigures& f);
void ReportMessageCounts();
void ReportPerformanceWarnings(const ReportFigures& f);

}  // namespace kivrel
