// The statistics report as a host reads it: a session with a free-mode render, whose report
// session end prints, captured through the log callback.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/stats.h"
#include "core/time_string.h"
#include "ki.h"
#include "trace/texture_system.h"

namespace kivrel::testing {
namespace {

struct Line {
  uint32_t mask;
  int severity;
  std::string text;
};

std::vector<Line>& Captured() {
  static std::vector<Line> lines;
  return lines;
}

void Capture(uint32_t mask, int severity, const char* text, int) {
  Captured().push_back({mask, severity, text});
}

std::string Format(const char* format, auto... args) {
  char text[512];
  snprintf(text, sizeof text, format, args...);
  return text;
}

std::string Time(uint64_t usecs) {
  TimeString t;
  return t.format(usecs, TimeString::kPadSpaces, 2);
}

// The shared block is where the host thread counts; the tests put there the figures that
// later subsystems will feed.
ThreadStats& HostBlock() { return *TheRuntime().thread_stats[kSharedStatsBlock]; }

class StatsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    KiMsgSetCallback(Capture);
    KiMsgSetConsoleFlags(KI_LOG_INFO | KI_LOG_WARNINGS | KI_LOG_ERRORS | KI_LOG_STATS);
    KiMsgInfo("test begins");  // delivers the session header
    KiNodeSetInt(KiUniverseGetOptions(), "threads", 1);
  }
  void TearDown() override {
    if (KiUniverseIsActive()) KiEnd();
  }

  // Renders in the free mode, lets the test adjust the counters, then ends the session, whose
  // report is what the test reads.
  void Report(const std::function<void()>& adjust = [] {}) {
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    adjust();
    Captured().clear();
    texture_cached_ = TextureCacheMemoryUsed() > 0;
    KiEnd();
  }

  // The texture cache belongs to the process: what earlier sessions cached adds its section.
  bool texture_cached_ = false;

  static bool Has(const std::string& text) { return Count(text) > 0; }
  static int Count(const std::string& text) {
    return int(
        std::count_if(Captured().begin(), Captured().end(), [&](const Line& l) { return l.text == text; }));
  }
  static bool HasPrefix(const std::string& prefix) {
    return std::any_of(Captured().begin(), Captured().end(),
                       [&](const Line& l) { return l.text.compare(0, prefix.size(), prefix) == 0; });
  }
  static int WarningsStartingWith(const std::string& prefix) {
    return int(std::count_if(Captured().begin(), Captured().end(), [&](const Line& l) {
      return l.severity == KI_SEVERITY_WARNING && l.text.compare(0, prefix.size(), prefix) == 0;
    }));
  }

  static bool Probe(KtPoint origin, KtVector dir) {
    KtShaderGlobals* sg = KiShaderGlobals();
    KtRay ray;
    KiMakeRay(&ray, KI_RAY_CAMERA, &origin, &dir, 1e30, sg);
    const bool hit = KiTraceProbe(&ray, sg);
    KiShaderGlobalsDestroy(sg);
    return hit;
  }
};

KtNode* ShapeAt(const char* type, float y) {
  KtNode* node = KiNode(type);
  KtMatrix m;
  const KtVector at = {0, y, 0};
  KiM4Translation(m, &at);
  KiNodeSetMatrix(node, "matrix", m);
  return node;
}

// Four shapes and an instance, three of the shapes hit by host rays after the free render.
// The host's rays are camera rays made from a shading context, so one deeper than it: all
// at depth 1, one per sample and, with no pixels rendered, 0 per pixel.
TEST_F(StatsReportTest, FreeRenderReportsItsShapesAndTheHostsRays) {
  ShapeAt("box", 0);
  KtNode* sphere = ShapeAt("sphere", 3);
  ShapeAt("cylinder", 6);
  ShapeAt("cone", 30);
  KtNode* instance = ShapeAt("ginstance", 50);
  KiNodeSetPtr(instance, "node", sphere);
  Report([this] {
    const float heights[] = {0, 3, 6, 0, 3, 6};
    for (float y : heights) EXPECT_TRUE(Probe({-5, y, 0}, {1, 0, 0}));
  });

  EXPECT_TRUE(HasPrefix("camera                        6 (   0.00,    1.00) (100.00%)"));
  EXPECT_TRUE(HasPrefix("total                         6 (   0.00,    1.00) (100.00%)"));
  EXPECT_TRUE(Has(Format("%-22s%6u%6u", "by ray depth:", 0u, 1u)));
  EXPECT_TRUE(Has(Format("%-24s%4.1f%% %4.1f%% ", "total", 0.0, 100.0)));
  EXPECT_TRUE(HasPrefix(Format("%-18s %12u (%5.1f%%) (%9u)", "simple", 4u, 75.0, 1u)));
  EXPECT_TRUE(HasPrefix("objects (top level)"));
  EXPECT_FALSE(HasPrefix("render time:"));
  EXPECT_FALSE(HasPrefix("shader calls"));
  EXPECT_TRUE(Has(Format("texture cache          %8.2f", 0.0)));
  EXPECT_EQ(WarningsStartingWith("You are tracing"), 0);
  EXPECT_EQ(Count("-----------------------------------------------------------------------------------"),
            texture_cached_ ? 7 : 6);
}

// The memory lines account for the peak: what they print and the unaccounted rest add up to
// the total peak, and the categories that hosts name are listed under their sum.
TEST_F(StatsReportTest, MemoryLinesAddUpToThePeak) {
  KiNode("sphere");
  KiAddMemUsage(3 << 20, "host cache");
  KiAddMemUsage(-(1 << 20), "host returns");
  Report();
  EXPECT_TRUE(Has(Format("externally allocated   %8.2f", 2.0)));
  EXPECT_TRUE(Has(Format(" %-26s %8.2f", "host cache", 3.0)));
  EXPECT_TRUE(Has(Format(" %-26s %8.2f", "host returns", -1.0)));
  auto at = std::find_if(Captured().begin(), Captured().end(),
                         [](const Line& l) { return l.text == "memory consumed in MB:"; });
  ASSERT_NE(at, Captured().end());
  double sum = 0, peak = -1;
  int terms = 0;
  for (++at; at != Captured().end() && at->text[0] != '-'; ++at) {
    const std::string& t = at->text;
    const double value = std::stod(t.substr(t.find_last_of(' ') + 1));
    if (t.rfind("total peak", 0) == 0)
      peak = value;
    else if (t[0] != ' ') {  // indented lines are parts of the line above them
      sum += value;
      ++terms;
    }
  }
  ASSERT_GT(peak, 0);
  EXPECT_NEAR(sum, peak, 0.005 * (terms + 1));
}

// The parts of scene creation are timed on other clocks than its whole: what is left of the
// whole shows from 10 ms on, and is never a wrapped difference.
TEST_F(StatsReportTest, SceneCreationShowsWhatItsPartsLeaveOver) {
  const struct {
    uint64_t scene, ksf, plugins;
    bool unaccounted;
  } cases[] = {
      {30000, 20000, 0, true}, {29999, 20000, 0, false}, {35000, 15000, 10000, true},
      {8, 20000, 0, false},    {0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene);
    if (!KiUniverseIsActive()) SetUp();
    Report([&] {
      ThreadStats& s = HostBlock();
      s.scene_time = c.scene;
      s.scene_cpu_time = c.scene / 4;
      s.ksf_parse_time = c.ksf;
      s.plugin_load_time = c.plugins;
    });
    EXPECT_EQ(Has("unaccounted              " + Time(c.scene - c.ksf - c.plugins)), c.unaccounted);
    EXPECT_EQ(Has(".ksf parsing             " + Time(c.ksf)), c.ksf != 0);
    EXPECT_EQ(Has("plugin loading           " + Time(c.plugins)), c.plugins != 0);
    const double utilization = c.scene ? 25.0 : 100.0;
    EXPECT_TRUE(Has(Format("total                    %s  (%5.2f%% machine utilization)",
                           Time(c.scene).c_str(), utilization)));
  }
}

// Each performance warning comes from its own condition, and only from it.
TEST_F(StatsReportTest, PerformanceWarningsHaveTheirThresholds) {
  const struct {
    const char* name;
    std::function<void(ThreadStats&)> set;
    const char* warning;  // null: no performance warning at all
  } cases[] = {
      {"quiet", [](ThreadStats&) {}, nullptr},
      {"rays per pixel",
       [](ThreadStats& s) {
         s.pixels = 2;
         s.rays_by_depth[0].types[RayCountRecord::kTotal].rays = 4002;
       },
       "You are tracing 2001 rays per pixel."},
      {"2000 rays per pixel",
       [](ThreadStats& s) {
         s.pixels = 2;
         s.rays_by_depth[0].types[RayCountRecord::kTotal].rays = 4000;
       },
       nullptr},
      {"one displaced", [](ThreadStats& s) { s.poor_bounds_displaced = 1; },
       "1 displaced object has very poor bounds."},
      {"two displaced", [](ThreadStats& s) { s.poor_bounds_displaced = 2; },
       "2 displaced objects have very poor"},
      {"slow utilization",
       [](ThreadStats& s) {
         s.render_time = 1300000;
         s.render_cpu_time = 130000;
       },
       "Rendering utilization was only 10%."},
      {"short utilization",
       [](ThreadStats& s) {
         s.render_time = 1100000;
         s.render_cpu_time = 110000;
       },
       nullptr},
      {"slow scene",
       [](ThreadStats& s) {
         s.scene_time = 600001;
         s.render_time = 600001;
         s.render_cpu_time = 600001;
       },
       "Scene creation was a significant amount of total time (50%)."},
      {"scene of 600 ms", [](ThreadStats& s) { s.scene_time = 600000; }, nullptr},
      {"restricted cores",
       [](ThreadStats& s) {
         s.available_cores = 1;
         s.render_threads = 4;
       },
       "Number of available cores was restricted to 1 (requested 4 threads)."},
      {"static motion", [](ThreadStats& s) { s.static_motion_meshes = 3; },
       "Scene creation time could be reduced slightly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!KiUniverseIsActive()) SetUp();
    Report([&] { c.set(HostBlock()); });
    EXPECT_EQ(Has("performance warnings:"), c.warning != nullptr);
    if (c.warning) {
      EXPECT_EQ(WarningsStartingWith(c.warning), 1);
    }
  }
  EXPECT_TRUE(Has("3 meshes were motion blurred even though they were static."));
}

// Pinned workers record how many processors the process may run on, which the report weighs
// against the threads it asked for.
TEST_F(StatsReportTest, PinnedWorkersRecordTheAvailableCores) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof mask, &mask), 0);
  KiNodeSetStr(KiUniverseGetOptions(), "pin_threads", "on");
  KiNodeSetInt(KiUniverseGetOptions(), "threads", 2);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(HostBlock().available_cores, uint32_t(CPU_COUNT(&mask)));
  Report();
  EXPECT_EQ(WarningsStartingWith("Number of available cores"), CPU_COUNT(&mask) < 2 ? 1 : 0);
}

// The warnings and errors of the session, counted by their kind, in the order of their text.
TEST_F(StatsReportTest, MessagesAreCountedByKind) {
  for (int i = 0; i < 3; ++i) KiMsgWarning("odd value %d", i);
  KiMsgWarning("another %s", "kind");
  KiMsgError("broken %d", 7);
  Report();
  const std::vector<std::string> expected = {"number of errors, error type:", "    1:  broken %d",
                                             "number of warnings, warning type:", "    1:  another %s",
                                             "    3:  odd value %d"};
  auto first = std::find_if(Captured().begin(), Captured().end(),
                            [&](const Line& l) { return l.text == expected.front(); });
  ASSERT_NE(first, Captured().end());
  for (const std::string& text : expected) {
    ASSERT_NE(first, Captured().end());
    EXPECT_EQ(first->text, text);
    ++first;
  }
}

// Without the statistics bit in any flag word there is no report; with it but without the
// info bit, the lines that go as plain info are left out.
TEST_F(StatsReportTest, TheFlagsDecideWhatPrints) {
  KiMsgSetConsoleFlags(KI_LOG_INFO | KI_LOG_WARNINGS);
  Report();
  EXPECT_FALSE(Has("scene creation time:"));

  SetUp();
  KiMsgWarning("odd value %d", 1);
  KiMsgSetConsoleFlags(KI_LOG_STATS);
  KiNode("box");
  Report([] { EXPECT_TRUE(Probe({-5, 0, 0}, {1, 0, 0})); });
  EXPECT_TRUE(Has("scene creation time:"));
  EXPECT_TRUE(Has("    1:  odd value %d"));
  EXPECT_FALSE(Has("number of warnings, warning type:"));
  EXPECT_FALSE(HasPrefix("by ray depth:"));
  EXPECT_TRUE(
      std::all_of(Captured().begin(), Captured().end(), [](const Line& l) { return l.mask & KI_LOG_STATS; }));
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

// A 16 x 16 grid of quads at height 0: far too many triangles for one leaf, so the mesh gets a
// hierarchy, and every probe from above enters it once.
KtNode* Grid() {
  constexpr uint32_t kN = 16;
  std::vector<float> points;
  std::vector<uint32_t> sides(kN * kN, 4), indices;
  for (uint32_t j = 0; j <= kN; ++j)
    for (uint32_t i = 0; i <= kN; ++i)
      points.insert(points.end(), {float(i) / kN - 0.5f, 0, float(j) / kN - 0.5f});
  for (uint32_t j = 0; j < kN; ++j)
    for (uint32_t i = 0; i < kN; ++i) {
      const uint32_t v = j * (kN + 1) + i;
      indices.insert(indices.end(), {v, v + kN + 1, v + kN + 2, v + 1});
    }
  KtNode* mesh = KiNode("polymesh");
  KiNodeSetArray(mesh, "vlist", KiArrayConvert(uint32_t(points.size() / 3), 1, KI_TYPE_POINT, points.data()));
  KiNodeSetArray(mesh, "nsides", KiArrayConvert(uint32_t(sides.size()), 1, KI_TYPE_UINT, sides.data()));
  KiNodeSetArray(mesh, "vidxs", KiArrayConvert(uint32_t(indices.size()), 1, KI_TYPE_UINT, indices.data()));
  return mesh;
}

// The hierarchy counts the rays that walk it, the nodes they open and the primitives they
// test; the accelerator table beside those lines is for debugging only.
TEST_F(StatsReportTest, HierarchiesCountTheirWalks) {
  Grid();
  KiMsgSetConsoleFlags(KI_LOG_INFO | KI_LOG_STATS | KI_LOG_DEBUG);
  constexpr int kProbes = 5;
  Report([] {
    for (int k = 0; k < kProbes; ++k) EXPECT_TRUE(Probe({0.1f * k - 0.2f, 1, 0.05f}, {0, -1, 0}));
  });
  EXPECT_TRUE(HasPrefix("acceleration structures:"));
  EXPECT_TRUE(HasPrefix(Format("%-20s %10u", "bvh", 1u)));
  EXPECT_TRUE(Has(Format("BVH visits:                             %12llu", (unsigned long long)kProbes)));
  auto per_ray = [](const char* label) {
    const std::string prefix = label;
    for (const Line& l : Captured())
      if (l.text.compare(0, prefix.size(), prefix) == 0) return std::stod(l.text.substr(prefix.size()));
    return -1.0;
  };
  // Every walk opens the root and tests at least the leaf that holds its hit.
  EXPECT_GE(per_ray("BVH traversals per visited ray:"), 1.0);
  EXPECT_GE(per_ray("BVH intersection tests per visited ray:"), 1.0);
  EXPECT_LT(per_ray("BVH intersection tests per visited ray:"), 512.0)
      << "no better than testing every triangle";
}

// The figures go on over the session's renders: the report after a second render of 8 x 8
// pixels at one sample gives the camera rays and pixels of both.
TEST_F(StatsReportTest, ASecondRenderReportsTheSumsOfBoth) {
  KtNode* options = KiUniverseGetOptions();
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetPtr(options, "camera", camera);
  KiNodeSetStr(KiNode("box_filter"), "name", "f");
  KiNodeSetStr(KiNode("driver_display"), "name", "d");
  KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA f d"));
  KiNodeSetInt(options, "xres", 8);
  KiNodeSetInt(options, "yres", 8);
  KiNodeSetInt(options, "AA_samples", 1);
  auto camera_rays = [] {
    const std::string prefix = "camera ";
    unsigned long long rays = 0;
    for (const Line& l : Captured())
      if (l.text.compare(0, prefix.size(), prefix) == 0) rays = std::stoull(l.text.substr(prefix.size()));
    return rays;
  };
  for (unsigned long long expected : {64ull, 128ull}) {
    Captured().clear();
    ASSERT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_SUCCESS);
    EXPECT_EQ(camera_rays(), expected);
  }
}

}  // namespace
}  // namespace kivrel::testing
