// Render setup: one pass through the phases, each a named step below, and the teardown that
// every call ends with. The render state moves 0 -> 1 (settings and records) -> 2, 3 (node
// initialisation, first render only) -> 4 (update) -> 5 (scene prepared); the render run
// takes it to 6. Between phases setup looks at the abort flag, which other threads set.
#include "render/render_setup.h"

#include <OpenImageIO/imageio.h>
#include <OpenImageIO/thread.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "context/render_context.h"
#include "core/crash.h"
#include "core/mem_pool.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/scheduler.h"
#include "core/simple_hash.h"
#include "core/stats.h"
#include "core/strings.h"
#include "core/sysinfo.h"
#include "core/time_string.h"
#include "core/work_scheduler.h"
#include "ki/msg.h"
#include "ki/node_entry.h"
#include "render/setup_services.h"
#include "scene/destroyed_nodes.h"
#include "scene/node_jobs.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "scene/universe_queries.h"
#include "trace/shape_record.h"
#include "trace/texture_system.h"

namespace kivrel {
namespace {

constexpr int32_t kMaxTotalDepth = 100;
constexpr int32_t kMinBucketSize = 16;
constexpr int32_t kMinAASamples = -15;  // the finest progressive stride
constexpr int32_t kMaxAASamples = 255;  // sample indices and strata are 16 bits
constexpr uint32_t kLightTreeMinLights = 50;
constexpr uint64_t kScratchChunk = 512 * 1024;
constexpr uint64_t kPixelChunk = 4 * 1024;

std::atomic<bool> g_abort_message_taken{false};
std::atomic<bool> g_unknown_flag_reported{false};

uint64_t Since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// One call of RenderSetup.
struct Setup {
  RenderContext* context;
  Universe* universe;
  OptionsData* options;
  uint32_t mode;
  uint64_t start_time = 0;
  uint64_t start_cpu_time = 0;
  bool summary_open = false;  // the settings summary's indentation step is still open

  RenderState& run() const { return *context->run; }
  int32_t abortFlag() const { return run().abort_flag.load(std::memory_order_acquire); }
  void setState(int32_t state) const { run().state.store(state, std::memory_order_release); }
  bool firstRender() const { return context->render_count == 0; }
};

// A stop signal caught since the last look becomes the render's abort request; only while the
// render state is above 0 can it be taken.
bool Stopping(const Setup& s) {
  HandlePendingStopSignal();
  return s.abortFlag() != 0;
}

int32_t AbortPath(const Setup& s) {
  const int32_t flag = s.abortFlag();
  if (s.run().failed.load(std::memory_order_acquire)) return KI_ERROR;
  if (flag == 2) return KI_RENDER_INTERRUPTED;
  if (TakeAbortMessage()) {
    if (flag == 1)
      WarnStopped("aborting render setup");
    else
      KiMsgWarning("%s:  unknown reason", "aborting render setup");
  }
  return KI_RENDER_ABORTED;
}

void NoteSceneBuildingTime(Setup& s) {
  s.start_time = WallClockMicros();
  s.start_cpu_time = ProcessCpuMicros();
  if (ThreadStats* stats = GetThreadStats()) {
    StatAdd(stats, stats->scene_time, Since(s.start_time, s.context->last_render_end_time));
    StatAdd(stats, stats->scene_cpu_time, Since(s.start_cpu_time, s.context->last_render_end_cpu_time));
  }
}

int32_t CheckCamera(const OptionsData& o) {
  if (!o.camera) {
    KiMsgError("there is no camera!");
    return KI_RENDER_NO_CAMERA;
  }
  const KtNodeEntry* e = o.camera->getNodeEntry();
  if (!e || e->type != KI_NODE_CAMERA) {
    KiMsgError("unexpected camera node: found %s (%s)", KiNodeEntryGetTypeName(e), e ? e->name.c_str() : "");
    return KI_RENDER_NOT_A_CAMERA;
  }
  return 0;
}

// The pixel coordinates a render can address: buckets, filter margins and the drivers' windows
// reach past the region's edges, and all of them must stay within 32 bits.
constexpr int64_t kPixelRange = int64_t(1) << 30;

bool InPixelRange(int64_t v) { return v >= -kPixelRange && v <= kPixelRange; }

// Unset region bounds (the smallest int) take the image's; all four at -1 mean the whole
// image. A region of no pixels, an image without pixels, or a region beyond the pixel range
// cannot be rendered.
int32_t CheckRegion(RenderContext* c, const OptionsData& o) {
  const bool whole =
      o.region_min_x == -1 && o.region_min_y == -1 && o.region_max_x == -1 && o.region_max_y == -1;
  auto pick = [whole](int32_t option, int64_t fallback) {
    return whole || option == INT32_MIN ? fallback : int64_t(option);
  };
  const int64_t x0 = pick(o.region_min_x, 0), y0 = pick(o.region_min_y, 0);
  const int64_t x1 = pick(o.region_max_x, int64_t(o.xres) - 1),
                y1 = pick(o.region_max_y, int64_t(o.yres) - 1);
  const int64_t width = x1 - x0 + 1, height = y1 - y0 + 1;
  const bool in_range = InPixelRange(x0) && InPixelRange(y0) && InPixelRange(x1) && InPixelRange(y1);
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX || !in_range || o.xres < 1 ||
      o.yres < 1) {
    KiMsgError("invalid render region (%d,%d)-->(%d,%d)", o.region_min_x, o.region_min_y, o.region_max_x,
               o.region_max_y);
    return KI_RENDER_BAD_REGION;
  }
  c->region_min_x = int32_t(x0), c->region_min_y = int32_t(y0);
  c->region_max_x = int32_t(x1), c->region_max_y = int32_t(y1);
  c->region_width = int32_t(width), c->region_height = int32_t(height);
  c->xres = o.xres, c->yres = o.yres;
  c->inv_xres = 1.0f / float(o.xres), c->inv_yres = 1.0f / float(o.yres);
  c->pixel_aspect = c->inv_xres * float(o.yres);
  return 0;
}

void ResolveAA(RenderContext* c, const OptionsData& o) {
  c->aa_samples = ResolveAASamples(o.AA_samples);
  if (o.AA_samples != 0 && c->aa_samples != o.AA_samples)
    KiMsgWarning("AA_samples is too %s (%d), changing to %d", o.AA_samples > 0 ? "high" : "low", o.AA_samples,
                 c->aa_samples);
  c->aa_per_axis = std::max(c->aa_samples, 1);
  MakeImagePatterns(c);
}

void ClampTotalDepth(OptionsData& o) {
  if (o.GI_total_depth <= kMaxTotalDepth) return;
  KiMsgWarning("GI_total_depth is too high (%d), changing to %d to avoid stack-overflow", o.GI_total_depth,
               kMaxTotalDepth);
  o.GI_total_depth = kMaxTotalDepth;
}

void ColorBadShader(Universe* u, const OptionsData& o) {
  KtNode* shader = u->name_map ? static_cast<KtNode*>(u->name_map->lookup(ks::ki_bad_shader)) : nullptr;
  if (!shader) return;
  const KtRGB& c = o.error_color_bad_shader;
  NodeSetRGBChecked(shader, ks::color, c.r, c.g, c.b);
}

// Threads that the system refuses are left out; the render goes on with those it has, and
// without any it cannot start.
bool StartWorkers(OptionsData& o) {
  WorkScheduler& scheduler = TheScheduler();
  scheduler.setThreadCount(uint32_t(o.threads), PinMode(o.pin_threads));
  const uint32_t made = scheduler.threadCount();
  if (made == 0) {
    KiMsgError("[render] no render thread could be started");
    return false;
  }
  if (made < uint32_t(o.threads)) o.threads = int32_t(made);
  if (ThreadStats* stats = GetThreadStats()) stats->render_threads = uint32_t(o.threads);
  return true;
}

// The texture cache keeps many files open, so the soft limit of open files is raised to the
// hard one; only once in the life of the process, so that a limit the host lowers afterwards
// stays as the host set it.
void RaiseOpenFileLimit() {
  static const bool raised = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }();
  (void)raised;
}

constexpr const char* kOpenFilesWarning =
    "[texturesys] texture_max_open_files (%d) may be too high compared to process open files limits "
    "(%d soft, %d hard); suggest setting no higher than %d to avoid potential max-open-files crashes";

// The image library's variable for the size of its pool, and how long the pool's new thread is
// given to start, in milliseconds.
constexpr const char* kPoolSizeVariable = "OPENIMAGEIO_THREADS";
constexpr int kPoolStartMs = 2000;

int32_t ClampToInt(rlim_t value) { return value >= rlim_t(INT32_MAX) ? INT32_MAX : int32_t(value); }

// The image library ends the process when one of its pool's threads cannot be made, and the
// pool would have a thread per processor by default. So before it is made, the room for the
// stacks of twice that many is tried. (The OpenEXR reader and writer make no pool of their own:
// see the texture system.)
bool ImageLibraryThreadsFit() {
  pthread_attr_t attr;
  size_t stack = size_t(8) << 20;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  const size_t threads = 2 * std::max(std::thread::hardware_concurrency(), 2u);
  // Each thread's stack with its guard page and thread-local blocks, and room for the
  // allocations that the pool and its threads make.
  const size_t bytes = threads * (stack + (size_t(64) << 10)) + (size_t(16) << 20);
  void* room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) {
    KiMsgError(
        "[texturesys] can't start the image library's threads: out of memory (virtual memory : %llu Mb)",
        (unsigned long long)(GetVirtualMemory() >> 20));
    return false;
  }
  munmap(room, bytes);
  return true;
}

// The image library makes its thread pool the first time its thread count is set, with as
// many threads as its environment variable says, else one less than the processors. A thread
// that it cannot make, or a failed allocation while its threads start, ends the process or
// leaves it waiting for ever, once another thread of the pool is running. So the pool is made
// with one thread, whose failure is an error, while every thread may take the reserve of such
// calls; the variable is put back at once, and the count is set once the thread waits for
// work. The library renders on its own threads, so the image library keeps to the caller's.
// The pool's size variable set to one while it lives, and put back as it was when it ends,
// whether or not the pool could be made.
class OneThreadPoolSize {
 public:
  OneThreadPoolSize() {
    const char* set = std::getenv(kPoolSizeVariable);
    had_ = set != nullptr;
    if (had_) before_ = set;
    changed_ = setenv(kPoolSizeVariable, "1", 1) == 0;
  }
  ~OneThreadPoolSize() {
    if (changed_ && had_) setenv(kPoolSizeVariable, before_.c_str(), 1);
    if (changed_ && !had_) unsetenv(kPoolSizeVariable);
  }
  OneThreadPoolSize(const OneThreadPoolSize&) = delete;
  OneThreadPoolSize& operator=(const OneThreadPoolSize&) = delete;

 private:
  std::string before_;
  bool had_ = false, changed_ = false;
};

bool StartImageLibraryThreads() {
  const ImageLibraryCall inside;
  const ImageLibraryPoolStart starting;
  try {
    const OIIO::thread_pool* pool = [] {
      const OneThreadPoolSize one;
      return OIIO::default_thread_pool();
    }();
    const timespec step{0, 1000000};
    for (int waited = 0; pool->idle() < pool->size() && waited < kPoolStartMs; ++waited)
      nanosleep(&step, nullptr);
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", kExrOnCallingThread);
  } catch (const std::exception& e) {
    KiMsgError("[texturesys] can't start the image library's threads: %s", e.what());
    return false;
  }
  return true;
}

bool SetupTextures(const OptionsData& o) {
  static std::atomic<bool> pool_made{false};
  if (!pool_made.load(std::memory_order_acquire)) {
    if (!ImageLibraryThreadsFit() || !StartImageLibraryThreads()) return false;
    pool_made.store(true, std::memory_order_release);
  } else {
    const ImageLibraryCall inside;
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", kExrOnCallingThread);
  }
  RaiseOpenFileLimit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int32_t soft = ClampToInt(limit.rlim_cur), hard = ClampToInt(limit.rlim_max);
  const int32_t m = TextureOpenFiles(o.texture_max_open_files, soft);
  if (soft >= 512 && m > soft - 400) KiMsgWarning(kOpenFilesWarning, m, soft, hard, soft - 400);
  ApplyTextureSettings(o, m);
  return true;
}

// Every render starts each thread with an empty pattern cache for its own settings.
void ResetSampling(RenderContext* c, const OptionsData& o) {
  BuildStratumTables(c->aa_samples);
  Runtime& rt = TheRuntime();
  for (int t = 0; t < kMaxWorkers; ++t) {
    ThreadShadingRecord& r = c->records[t];
    DestroySamplingManager(r.sampling_manager);
    r.sampling_manager = CreateSamplingManager(o, c->aa_samples);
    r.stats = rt.thread_stats[t];
  }
}

// The pools of a record made by a render that did not complete are kept and used again.
void MakeScratch(RenderContext* c) {
  for (ThreadShadingRecord& r : c->records) {
    if (!r.shading_pool) r.shading_pool = MemPoolCreate(kScratchChunk);
    if (!r.sample_pool) r.sample_pool = MemPoolCreate(kScratchChunk);
    if (!r.pixel_pool) r.pixel_pool = MemPoolCreate(kPixelChunk);
    r.permutation_length = 0;
    if (!r.message_bank && r.shading_pool) r.message_bank = CreateMessageBank(r.shading_pool);
  }
}

// Threads, AA, atmosphere, depth, the error colour, workers and textures, in the order that
// the settings depend on each other. False when the threads of the render cannot be made.
bool ApplySettings(Setup& s) {
  OptionsData& o = *s.options;
  // The options are written back only where a value changes: a host may read them meanwhile.
  if (const int32_t threads = ResolveThreadCount(o.threads, GetUsableProcessorCount()); threads != o.threads)
    o.threads = threads;
  ResolveAA(s.context, o);
  if (o.ignore_atmosphere && o.atmosphere) o.atmosphere = nullptr;
  ClampTotalDepth(o);
  ColorBadShader(s.universe, o);
  if (!StartWorkers(o) || !SetupTextures(o)) return false;
  if (s.mode == KI_RENDER_MODE_IMAGE) s.context->bucket_size = std::max(o.bucket_size, kMinBucketSize);
  return true;
}

void PrintSceneBounds(const KtNode* root) {
  const KtShapeData* data = ShapeDataOf(root);
  const KtBBox b = data ? data->parent_bounds : KtBBox{{1, 1, 1}, {-1, -1, -1}};
  if (b.max.x < b.min.x || b.max.y < b.min.y || b.max.z < b.min.z) {
    KiMsgInfo("no objects");
    return;
  }
  KiMsgInfo("scene bounds: (%.9g %.9g %.9g) -> (%.9g %.9g %.9g)", double(b.min.x), double(b.min.y),
            double(b.min.z), double(b.max.x), double(b.max.y), double(b.max.z));
}

const char* ThreadingText(const OptionsData& o) {
  return o.parallel_node_init ? " (multithreaded)" : " (single-threaded)";
}

void NoteNodeTime(uint64_t start) {
  const uint64_t elapsed = Since(WallClockMicros(), start);
  ThreadStats* shared = TheRuntime().thread_stats[kSharedStatsBlock];
  if (shared) StatAdd(shared, shared->node_init_time, elapsed);
}

void PrintNodePhaseDone(const char* format, uint64_t start, const OptionsData& o) {
  TimeString text;
  KiMsgInfo(format, text.format(Since(WallClockMicros(), start), TimeString::kPadNone, 2), ThreadingText(o));
}

// The options and the camera first, since other nodes read them while they initialise; the
// root last in either order of work, once every shape has joined its object list.
void InitializeScene(Setup& s) {
  Universe* u = s.universe;
  const OptionsData& o = *s.options;
  s.setState(2);
  KiMsgInfo("initializing %lu nodes ...", static_cast<unsigned long>(u->getNumNodes()));
  KiMsgTab(1);
  const uint64_t start = WallClockMicros();
  InitializeNode(u->options);
  if (o.camera) InitializeNode(o.camera);
  if (o.parallel_node_init) {
    InitializeAllNodes(u, u->root);
  } else {
    for (KtNode* node : UniverseNodeSnapshot(u))
      if (node != u->root) InitializeNode(node);
  }
  KiMsgInfo("creating root object list ...");
  InitializeNode(u->root);
  PrintSceneBounds(u->root);
  NoteNodeTime(start);
  KiMsgTab(-1);
  PrintNodePhaseDone("node initialization done in %s%s", start, o);
  s.setState(3);
}

// Nodes updated by the last render are updated again: they may have changed since.
void RewindUpdatedNodes(const std::vector<KtNode*>& nodes) {
  for (KtNode* node : nodes) {
    uint8_t updated = uint8_t(NodeState::kUpdated);
    node->state.compare_exchange_strong(updated, uint8_t(NodeState::kInitialized), std::memory_order_acq_rel);
  }
}

void UpdateScene(Setup& s) {
  Universe* u = s.universe;
  const OptionsData& o = *s.options;
  s.setState(4);
  KiMsgInfo("updating %lu nodes ...", static_cast<unsigned long>(u->getNumNodes()));
  KiMsgTab(1);
  const uint64_t start = WallClockMicros();
  const std::vector<KtNode*> nodes = UniverseNodeSnapshot(u);
  RewindUpdatedNodes(nodes);
  if (o.parallel_node_init) {
    UpdateAllNodes(u, u->root);
  } else {
    // A procedural is updated before the nodes it made, as in the parallel job.
    for (KtNode* node : nodes) {
      if (node == u->root) continue;
      if (node->proc_owner) UpdateNode(node->proc_owner);
      UpdateNode(node);
    }
  }
  UpdateNode(u->root);
  NoteNodeTime(start);
  KiMsgTab(-1);
  PrintNodePhaseDone("node update done in %s%s", start, o);
}

uint32_t CountFiniteLights(Universe* u) {
  std::lock_guard<SpinLock> hold(u->lights_lock);
  return uint32_t(std::count_if(u->lights.begin(), u->lights.end(), LightHasFiniteReach));
}

void PrepareLights(Setup& s) {
  Universe* u = s.universe;
  const bool ignore = s.options->ignore_lights;
  if (!ignore) SubmitLightInfluenceTasks(u);
  TheScheduler().waitAll();
  FreeLightTree(u);
  uint32_t n = 0;
  if (!ignore) {
    std::lock_guard<SpinLock> hold(u->lights_lock);
    n = uint32_t(u->lights.size());
  }
  if (n < kLightTreeMinLights || CountFiniteLights(u) < kLightTreeMinLights) return;
  KiMsgInfo("Using light lookup acceleration for %d lights", int(n));
  BuildLightTree(u, n);
}

void NoteRenderTime(Setup& s) {
  const uint64_t now = WallClockMicros(), cpu = ProcessCpuMicros();
  if (ThreadStats* stats = GetThreadStats()) {
    StatAdd(stats, stats->render_time, Since(now, s.start_time));
    StatAdd(stats, stats->render_cpu_time, Since(cpu, s.start_cpu_time));
  }
  s.context->last_render_end_time = now;
  s.context->last_render_end_cpu_time = cpu;
}

int32_t ResultOfFlag(int32_t flag) {
  switch (flag) {
    case 0:
      return KI_SUCCESS;
    case 1:
      return KI_RENDER_ABORTED;
    case 2:
      return KI_RENDER_INTERRUPTED;
    default:
      if (!g_unknown_flag_reported.exchange(true)) KiMsgWarning("unknown render abort flag: %d", flag);
      return KI_ERROR;
  }
}

// From the checks to the end of the render run; the result of the first step that stops.
int32_t RunPhases(Setup& s) {
  NoteSceneBuildingTime(s);
  s.context->render_mode = s.mode;
  s.run().mode.store(int32_t(s.mode), std::memory_order_relaxed);
  // Errors logged while the nodes initialise already stop the render; the options' update,
  // which keeps the message calls' copy of the switch, runs only after them.
  s.run().abort_on_error.store(s.options->abort_on_error, std::memory_order_relaxed);
  s.run().failed.store(false, std::memory_order_release);
  s.setState(0);
  s.run().output_failed.store(false, std::memory_order_relaxed);
  if (!s.universe->scene_data_preserved) {
    KiMsgError(
        "scenegraph is unrenderable:  cannot call KiRender() after a call to KiKSFWrite() - try enabling "
        "preserve_scene_data");
    return KI_RENDER_SCENE_DISCARDED;
  }
  DropDestroyedReferences(s.universe);
  if (s.mode == KI_RENDER_MODE_IMAGE) {
    if (const int32_t r = CheckCamera(*s.options)) return r;
    if (const int32_t r = CheckRegion(s.context, *s.options)) return r;
  }
  if (s.abortFlag() != 0) return AbortPath(s);
  {
    std::lock_guard<std::mutex> hold(RenderStartLock());
    s.setState(1);
  }
  if (!HoldMemoryReserve()) {
    KiMsgError("[render] out of memory (virtual memory : %llu Mb)",
               (unsigned long long)(GetVirtualMemory() >> 20));
    return KI_ERROR;
  }
  if (!ApplySettings(s)) return KI_ERROR;
  if (s.firstRender()) {
    MakeScratch(s.context);
    if (s.abortFlag() == 0) PrintSceneSummary(s.universe, *s.options);
  }
  PrintSettingsSummary(*s.context, *s.options);
  s.summary_open = true;
  if (s.firstRender()) {
    InitializeScene(s);
    if (Stopping(s)) return AbortPath(s);
  }
  // The options' pattern selector is set by their initialize, which the first render runs
  // only now; the pattern caches start from it.
  ResetSampling(s.context, *s.options);
  RegisterBuiltinAOVs(s.context);
  UpdateScene(s);
  PrepareLights(s);
  s.setState(5);
  if (s.mode == KI_RENDER_MODE_IMAGE) {
    s.summary_open = false;
    if (const int32_t r = RenderRun(s.context)) return r;
    NoteRenderTime(s);
    PrintStatisticsReport();
  }
  StopIfMemoryRanOut();
  if (s.run().failed.load(std::memory_order_acquire)) return KI_ERROR;
  ++s.context->render_count;
  HandlePendingStopSignal();
  const int32_t result = ResultOfFlag(s.abortFlag());
  // An output that could not be written says so, also when its error stopped the render: a plain
  // success would tell the host that its image is on disk.
  const bool output_failed = s.run().output_failed.load(std::memory_order_relaxed);
  const bool stopped_by_error = result == KI_RENDER_ABORTED && RenderStopCause() == StopCause::kError;
  return (result == KI_SUCCESS || stopped_by_error) && output_failed ? KI_RENDER_OUTPUT_FAILED : result;
}

// Every path ends here: no render runs once it returns, and no stop request outlives it.
void Teardown(Setup& s) {
  s.setState(0);
  if (s.mode != KI_RENDER_MODE_FREE) {
    // A free render leaves these to the host's calls until the next render or the session's
    // end; an image render takes them with it.
    FreeLightTree(s.universe);
    ReleaseSamplingState(s.context);
    FlushPendingTextures();
  }
  if (s.summary_open) KiMsgTab(-1);
  s.run().abort_flag.store(0, std::memory_order_release);
  s.run().stop_cause.store(int32_t(StopCause::kNone), std::memory_order_relaxed);
  s.run().failed.store(false, std::memory_order_release);
  // A stop signal that cut this render short is this render's to clear.
  if (CrashFlagSet()) ClearCrashFlag();
}

}  // namespace

bool TakeAbortMessage() { return !g_abort_message_taken.exchange(true, std::memory_order_acq_rel); }

// Every stop says "received abort signal" first, so that a search of the log for those words
// finds it whatever stopped the render; the cause, when it was not a call or a signal, follows.
void WarnStopped(const char* what) {
  switch (RenderStopCause()) {
    case StopCause::kError:
      KiMsgWarning("%s:  received abort signal: an error (the options' abort_on_error is on)", what);
      break;
    case StopCause::kFailure:
      KiMsgWarning("%s:  received abort signal: an error", what);
      break;
    default:
      KiMsgWarning("%s:  received abort signal", what);
  }
}

int32_t ResolveThreadCount(int32_t requested, int32_t logical_cpus) {
  int32_t n = requested < 1 ? std::max(logical_cpus, 1) : requested;
  if (n > kMaxWorkers) {
    KiMsgWarning("too many threads, max allowed is %d", kMaxWorkers);
    n = kMaxWorkers;
  }
  return n;
}

int32_t ResolveAASamples(int32_t option) {
  return std::clamp(option == 0 ? 1 : option, kMinAASamples, kMaxAASamples);
}

int32_t TextureOpenFiles(int32_t option, int64_t soft) {
  if (option != 0) return option;
  return int32_t(std::max(soft - 512, soft / 2));
}

int32_t RenderSetup(RenderContext* context, uint32_t mode) {
  if (!context || !context->run || !context->universe || !g_options) return KI_ERROR;
  Setup s{context, context->universe, g_options, mode};
  int32_t result = KI_ERROR;
  try {
    result = RunPhases(s);
  } catch (...) {
    LogEscapedException("[render] render setup");
  }
  NoThrow("[render] render teardown", [&] { Teardown(s); });
  return result;
}

}  // namespace kivrel
