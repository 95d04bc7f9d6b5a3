// Render setup through KiRender: the results of the checks, the phases a first and a later
// render run, stop requests and signals during setup, and the settings it resolves.
#include "render/render_setup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "context/render_context.h"
#include "core/crash.h"
#include "core/runtime.h"
#include "core/sysinfo.h"
#include "ki/version.h"
#include "render/image_patterns.h"
#include "sampling/dither.h"
#include "sampling/sampling_manager.h"
#include "scene/log_capture.h"
#include "scene/node.h"
#include "scene/node_jobs.h"
#include "scene/node_types.h"
#include "scene/universe.h"
#include "trace/light_record.h"
#include "trace/light_tree.h"
#include "trace/messages.h"

namespace kivrel::testing {
namespace {

// What the probe node does when render setup initialises or updates it.
std::function<void()> g_on_initialize, g_on_update;
// Node methods are plain function pointers, so this forwards to a std::function that a test can
// set to a lambda with captures. While none is set, a probe node does nothing.
void ProbeInitialize(KtNode*, void*) {
  if (g_on_initialize) g_on_initialize();
}
// Updates run in later renders too, where initialisation does not, so this is the hook for
// reaching into a second render.
void ProbeUpdate(KtNode*, void*) {
  if (g_on_update) g_on_update();
}
const KtCommonMethods kProbeCommon = {NoParams, ProbeInitialize, ProbeUpdate, nullptr};
const KtNodeMethods kProbeMethods = {&kProbeCommon, nullptr};

// A light type of the light head and the box its update puts in place, after the common
// update that every such type gets has made the box unbounded.
struct BoxLightValues {
  // Comes first because BoxLightParams declares the head as the base part of the values block.
  LightData head;
  KtBBox box;
};
// Declares sizes and no parameter. The block must be as large as BoxLightValues, because
// BoxLightUpdate and BoxLights cast the node's values to it; the box, having no parameter, is
// written straight into that block.
void BoxLightParams(KtList*, KtMetaDataStore* mds) {
  SetEntryInt(mds, "_struct_size", int(sizeof(BoxLightValues)));
  SetEntryInt(mds, "_base_struct_size", kLightHeadSize);
}
void BoxLightUpdate(KtNode*, void* values) {
  auto* v = static_cast<BoxLightValues*>(values);
  // The wanted box is held apart from the head because the common update overwrites influence_box
  // first. Copying it on each update puts it back in later renders as well.
  v->head.influence_box = v->box;
}
const KtCommonMethods kBoxLightCommon = {BoxLightParams, nullptr, BoxLightUpdate, nullptr};
const KtNodeMethods kBoxLightMethods = {&kBoxLightCommon, nullptr};

// Lights of that type with the given boxes, destroyed with the set.
struct BoxLights {
  std::vector<KtNode*> nodes;
  explicit BoxLights(const std::vector<KtBBox>& boxes) {
    // One session may build several sets, as the four cases of the light tree test do, so the type
    // is installed by the first set and found by the rest.
    if (!KiNodeEntryLookUp("box_light"))
      InstallNodeEntry(KI_NODE_LIGHT, KI_TYPE_NONE, "box_light", nullptr, &kBoxLightMethods, KI_VERSION);
    for (const KtBBox& box : boxes) {
      nodes.push_back(KiNode("box_light"));
      // Takes effect at the next render, whose update copies it into the light head.
      static_cast<BoxLightValues*>(nodes.back()->values)->box = box;
    }
  }
  // Without this, the lights of one case would be counted with those of the next. A set has to be
  // gone before its session ends, so it is kept local to a test body.
  ~BoxLights() {
    for (KtNode* light : nodes) KiNodeDestroy(light);
  }
};

class RenderSetupTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    Prepare();
  }
  void TearDown() override {
    // The hooks may hold references to locals of the test body, which no longer exist at this
    // point, so they go before the base class does its part.
    g_on_initialize = g_on_update = nullptr;
    LoggedTest::TearDown();
  }
  // A fresh session with the two test types; the log is kept from here on.
  void Restart() {
    // Ending the session takes its nodes and installed types along, so node pointers from before a
    // restart must not be used afterwards. Prepare fetches the options again for the same reason.
    KiEnd();
    LoggedTest::SetUp();
    Prepare();
  }
  void Prepare() {
    g_on_initialize = g_on_update = nullptr;
    ASSERT_TRUE(InstallNodeEntry(KI_NODE_CAMERA, KI_TYPE_NONE, "probe_camera", nullptr, MethodsOf<NoParams>(),
                                 KI_VERSION));
    ASSERT_TRUE(InstallNodeEntry(KI_NODE_SHADER, KI_TYPE_RGB, "probe", nullptr, &kProbeMethods, KI_VERSION));
    options = KiUniverseGetOptions();
    // A fixed count keeps the tests independent of the number of processors; ThreadCounts sets its
    // own.
    KiNodeSetInt(options, "threads", 2);
    // Drops what was logged so far, so that a test which counts lines counts its own.
    Forget();
  }
  static RenderContext& Context() { return *TheRenderContext(); }
  static int Infos(const std::string& text) { return Logged(KI_SEVERITY_INFO, text); }
  static int InfosStartingWith(const std::string& prefix) {
    int n = 0;
    // Searching back from position 0 can match nowhere but at the start of the line. It serves
    // lines whose tail varies, such as a measured time.
    for (const LoggedLine& l : CapturedLines())
      n += l.severity == KI_SEVERITY_INFO && l.text.rfind(prefix, 0) == 0;
    return n;
  }
  // Both corners are inclusive: 0 to 319 is a region 320 pixels wide.
  void SetRegion(int x0, int y0, int x1, int y1) {
    KiNodeSetInt(options, "region_min_x", x0);
    KiNodeSetInt(options, "region_min_y", y0);
    KiNodeSetInt(options, "region_max_x", x1);
    KiNodeSetInt(options, "region_max_y", y1);
  }

  KtNode* options = nullptr;
};

TEST_F(RenderSetupTest, FreeRenderPreparesTheSceneWithoutCameraOrOutputs) {
  KiNode("probe");
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_FALSE(KiRendering());
  EXPECT_EQ(Context().render_count, 1u);
  // The test made one node, the probe; the other three belong to the session itself.
  EXPECT_EQ(Infos("initializing 4 nodes ..."), 1);
  EXPECT_EQ(Infos("creating root object list ..."), 1);
  EXPECT_EQ(InfosStartingWith("node initialization done in "), 1);
  EXPECT_EQ(Infos("updating 4 nodes ..."), 1);
  // One object although there is no shape; two spheres in SceneBoundsCoverEveryShape give three,
  // so the count is one above the number of shapes.
  EXPECT_EQ(InfosStartingWith("there are 0 lights and 1 object:"), 1);
  EXPECT_EQ(Infos("     1 probe"), 1) << "the summary lists each type that has nodes";
  EXPECT_EQ(Infos("     1 options"), 0) << "but never the options";
  EXPECT_EQ(NodeStateOf(TheUniverse()->root), uint8_t(NodeState::kUpdated));
}

// The root is initialised after every shape has joined its list, in either order of work.
TEST_F(RenderSetupTest, SceneBoundsCoverEveryShape) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    // Nodes are initialised by the first render of a session, so each order of work needs a
    // session of its own.
    Restart();
    KiNodeSetBool(options, "parallel_node_init", parallel);
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    EXPECT_EQ(Infos("no objects"), 1) << "an empty root list";
    // The render of the empty scene was this session's first, so the spheres need another one for
    // their bounds to be worked out during node initialisation.
    Restart();
    KiNodeSetBool(options, "parallel_node_init", parallel);
    KiNodeSetPnt(KiNode("sphere"), "center", -1, -1, -1);
    KiNodeSetPnt(KiNode("sphere"), "center", 1, 1, 1);
    const KtBBox before = KiUniverseGetSceneBounds();  // the zero box until a render
    EXPECT_EQ(before.min.x, 0.0f);
    EXPECT_EQ(before.max.x, 0.0f);
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    // A sphere has a radius of 0.5 unless told otherwise, so centres at -1 and 1 reach from -1.5
    // to 1.5. Bounds taken before both spheres had joined the list would come out smaller.
    EXPECT_EQ(Infos("scene bounds: (-1.5 -1.5 -1.5) -> (1.5 1.5 1.5)"), 1);
    EXPECT_EQ(InfosStartingWith("there are 0 lights and 3 objects:"), 1);
    const KtBBox after = KiUniverseGetSceneBounds();
    EXPECT_EQ(after.min.x, -1.5f);
    EXPECT_EQ(after.max.z, 1.5f);
  }
}

// The light tree is for scenes of many lights that each reach only part of it.
TEST_F(RenderSetupTest, LightTreeNeedsFiftyLightsOfFiniteReach) {
  // The threshold counts lights of finite reach, not all lights: 60 with 10 everywhere leaves 50
  // and gets a tree, 60 with 11 leaves 49 and gets none. Ignoring the lights rules the tree out
  // however many there are.
  const struct {
    int lights, everywhere;
    bool ignored, tree;
  } kCases[] = {{49, 0, false, false}, {60, 10, false, true}, {60, 11, false, false}, {60, 0, true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.lights << " lights, " << c.everywhere << " everywhere");
    std::vector<KtBBox> boxes;
    // The first c.everywhere boxes stretch to 1e12 along x; being that long on one axis is enough
    // to count as reaching everywhere.
    for (int i = 0; i < c.lights; ++i)
      boxes.push_back({{-1, -1, -1}, {i < c.everywhere ? 1e12f : 1.0f, 1, 1}});
    BoxLights lights(boxes);
    KiNodeSetBool(options, "ignore_lights", c.ignored);
    Forget();
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    char line[64];
    snprintf(line, sizeof line, "Using light lookup acceleration for %d lights", c.lights);
    EXPECT_EQ(Infos(line), c.tree ? 1 : 0);
    const LightTree* tree = LightTreeOf(TheUniverse());
    ASSERT_EQ(tree != nullptr, c.tree) << "a free render keeps its tree for the calls that follow";
    // Once built, the tree holds the unbounded lights too: the second case expects 60, not 50.
    EXPECT_EQ(tree ? tree->light_count : 0, c.tree ? c.lights : 0);
  }
}

// The tree lasts until the next render, which in image mode drops it at its end, whatever ends it.
TEST_F(RenderSetupTest, ImageRendersDropTheLightTree) {
  std::vector<KtBBox> boxes;
  // Each box is 0.5 wide with a gap of 0.5 before the next, so no two of them touch.
  for (int i = 0; i < 50; ++i) boxes.push_back({{float(i), 0, 0}, {float(i) + 0.5f, 1, 1}});
  BoxLights lights(boxes);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  const LightTree* tree = LightTreeOf(TheUniverse());
  ASSERT_NE(tree, nullptr);
  EXPECT_GE(tree->root, 0) << "fifty separate boxes split";
  // With no camera the render fails at an early check, and the tree has to go even so. The local
  // pointer is stale from here on, which is why the universe's own field is read next.
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_RENDER_NO_CAMERA);
  EXPECT_EQ(TheUniverse()->light_tree, nullptr);
}

// A quad light learns its reach before the tree is built, from a job of its own; so many quad
// lights of limited reach get a tree.
TEST_F(RenderSetupTest, QuadLightsGetTheirBoxesBeforeTheTree) {
  std::vector<KtNode*> quads;
  for (int i = 0; i < 50; ++i) {
    quads.push_back(KiNode("quad_light"));
    // Unit squares 100 apart along x.
    KiNodeSetArray(
        quads.back(), "vertices",
        KiArray(4, 1, KI_TYPE_POINT, KtPoint{100.0f * float(i), 0, 2}, KtPoint{100.0f * float(i), 1, 2},
                KtPoint{100.0f * float(i) + 1, 1, 2}, KtPoint{100.0f * float(i) + 1, 0, 2}));
  }
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  for (KtNode* quad : quads) {
    const KtBBox box = LightDataOf(quad)->influence_box;
    // A quad whose box had not been worked out would still be unbounded and fail here.
    ASSERT_LT(box.max.x, kInfiniteReach);
    EXPECT_LT(box.max.x - box.min.x, 100.0f);
  }
  // Fifty is the smallest number that gets a tree, so a single quad still unbounded when the
  // lights were counted would leave 49 and no such line.
  EXPECT_EQ(Infos("Using light lookup acceleration for 50 lights"), 1);
}

TEST_F(RenderSetupTest, LaterRendersOnlyUpdate) {
  KtNode* probe = KiNode("probe");
  int initialised = 0;
  g_on_initialize = [&] { ++initialised; };
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  const RenderContext& c = Context();
  std::vector<MemPool*> pools;
  // Covers the records of all possible workers, not just the two threads that this fixture asks
  // for.
  for (const ThreadShadingRecord& r : c.records) {
    ASSERT_TRUE(r.shading_pool && r.sample_pool && r.pixel_pool);
    pools.push_back(r.shading_pool);
  }
  // The first render logged its own initialisation; without this the zero counts below would fail.
  Forget();
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(initialised, 1);
  EXPECT_EQ(InfosStartingWith("initializing "), 0);
  EXPECT_EQ(InfosStartingWith("there are "), 0);
  // All four nodes are updated again, even though nothing in the scene changed.
  EXPECT_EQ(Infos("updating 4 nodes ..."), 1);
  EXPECT_EQ(NodeStateOf(probe), uint8_t(NodeState::kUpdated));
  EXPECT_EQ(c.render_count, 2u);
  for (int t = 0; t < kMaxWorkers; ++t) {
    EXPECT_EQ(c.records[t].shading_pool, pools[t]) << "the first render's pools last the session";
    EXPECT_EQ(c.records[t].stats, TheRuntime().thread_stats[t]);
  }
}

// The checks of an image render, in their order: scene data, camera, region.
TEST_F(RenderSetupTest, ImageChecksGiveTheirResults) {
  // The value of a region option that was not set; each such side falls back to the edge of the
  // image.
  constexpr int kUnset = INT32_MIN;
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_RENDER_NO_CAMERA);
  EXPECT_EQ(Errors("there is no camera!"), 1);

  KtNode* probe = KiNode("probe");
  // The option accepts a node of another kind, so the mistake comes to light when the render
  // checks its camera.
  KiNodeSetPtr(options, "camera", probe);
  EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), KI_RENDER_NOT_A_CAMERA);
  EXPECT_EQ(Errors("unexpected camera node: found shader (probe)"), 1);

  KiNodeSetPtr(options, "camera", KiNode("probe_camera"));
  KiNodeSetInt(options, "xres", 320);
  KiNodeSetInt(options, "yres", 240);
  // Four times -1 means no region, while other negative bounds are kept: -20 to 400 and -10 to 300
  // give 421 x 311 pixels, more than the image has. A minimum beyond its maximum is refused, also
  // when one side of the pair comes from an option and the other is unset, and so is an image
  // without width, even for a region that is fine in itself.
  const struct {
    int x0, y0, x1, y1, xres;
    bool valid;
    int rx0, ry0, rx1, ry1;
  } kRegions[] = {
      {kUnset, kUnset, kUnset, kUnset, 320, true, 0, 0, 319, 239},
      {-1, -1, -1, -1, 320, true, 0, 0, 319, 239},
      {10, kUnset, kUnset, kUnset, 320, true, 10, 0, 319, 239},
      {-20, -10, 400, 300, 320, true, -20, -10, 400, 300},
      {10, 0, 5, kUnset, 320, false, 0, 0, 0, 0},
      {kUnset, 5, kUnset, 4, 320, false, 0, 0, 0, 0},
      {0, 0, 9, 9, 0, false, 0, 0, 0, 0},
  };
  for (const auto& r : kRegions) {
    SCOPED_TRACE(::testing::Message()
                 << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1 << " xres " << r.xres);
    SetRegion(r.x0, r.y0, r.x1, r.y1);
    KiNodeSetInt(options, "xres", r.xres);
    Forget();
    const int result = KiRender(KI_RENDER_MODE_IMAGE);
    if (!r.valid) {
      EXPECT_EQ(result, KI_RENDER_BAD_REGION);
      char text[128];
      snprintf(text, sizeof text, "invalid render region (%d,%d)-->(%d,%d)", r.x0, r.y0, r.x1, r.y1);
      EXPECT_EQ(Errors(text), 1) << "the message shows the options as they were set";
      continue;
    }
    // What the render returns after the region check does not matter to this test, so any other
    // result passes.
    EXPECT_NE(result, KI_RENDER_BAD_REGION);
    const RenderContext& c = Context();
    EXPECT_EQ(c.region_min_x, r.rx0);
    EXPECT_EQ(c.region_min_y, r.ry0);
    EXPECT_EQ(c.region_max_x, r.rx1);
    EXPECT_EQ(c.region_max_y, r.ry1);
    EXPECT_EQ(c.region_width, r.rx1 - r.rx0 + 1);
    EXPECT_EQ(c.region_height, r.ry1 - r.ry0 + 1);
    // Follows from the resolution of the whole image, 240 / 320 = 0.75, whichever region is
    // rendered.
    EXPECT_FLOAT_EQ(c.pixel_aspect, 240.0f / 320.0f);
    const int width = r.rx1 - r.rx0 + 1, height = r.ry1 - r.ry0 + 1;
    char line[128];
    // A region of the image's own size is left out of the line.
    if (width == 320 && height == 240)
      snprintf(line, sizeof line, "rendering image at 320 x 240, 1 AA sample");
    else
      snprintf(line, sizeof line, "rendering image at 320 x 240 (%d x %d region), 1 AA sample", width,
               height);
    EXPECT_EQ(Infos(line), 1);
  }
  EXPECT_FALSE(KiRendering());

  // Free mode makes this check as well, though it skips those for camera and region. The flag is
  // put back so that the session ends in its usual state.
  TheUniverse()->scene_data_preserved = false;
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_RENDER_SCENE_DISCARDED);
  TheUniverse()->scene_data_preserved = true;
}

// Requests made while the nodes initialise: the first one wins, and none outlives the render.
TEST_F(RenderSetupTest, StopRequestsDuringSetup) {
  const struct {
    std::vector<StopRequest> requests;
    int result;
  } kCases[] = {
      {{StopRequest::kAbort}, KI_RENDER_ABORTED},
      {{StopRequest::kInterrupt}, KI_RENDER_INTERRUPTED},
      {{StopRequest::kInterrupt, StopRequest::kAbort}, KI_RENDER_INTERRUPTED},
      {{StopRequest::kAbort, StopRequest::kInterrupt}, KI_RENDER_ABORTED},
  };
  int abort_messages = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.result));
    // The hook fires while a node is initialised, which a session does for a given probe just
    // once, so each case needs a new session and a new probe.
    Restart();
    KiNode("probe");
    bool rendering = false;
    g_on_initialize = [&] {
      rendering = KiRendering();
      // The requests are made in the listed order within one callback, so the second always
      // arrives while the first is pending.
      for (StopRequest r : c.requests) r == StopRequest::kAbort ? KiRenderAbort() : KiRenderInterrupt();
    };
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), c.result);
    EXPECT_TRUE(rendering);
    EXPECT_FALSE(KiRendering());
    // Summed over the cases instead of expected in one of them: a test that ran earlier in the
    // same process may have used up the message, which leaves zero here.
    abort_messages += Warnings("aborting render setup:  received abort signal");
    EXPECT_EQ(Context().render_count, 0u) << "a render stopped early does not count";
    EXPECT_EQ(InfosStartingWith("updating "), 0) << "setup stops after node initialisation";

    // The next render repeats the first render's steps, with the flag clear again.
    Forget();
    // The hook is still set and would stop this render as well. Success therefore also shows that
    // the probe, initialised in the stopped render, is not initialised again, although the phase
    // itself runs and logs its line.
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    EXPECT_EQ(InfosStartingWith("initializing "), 1);
    EXPECT_EQ(Context().render_count, 1u);
  }
  EXPECT_LE(abort_messages, 1) << "the abort message is printed once in the life of the process";
  // Whichever test caused the first abort of the process, one has happened by now, so the turn
  // must be gone.
  EXPECT_FALSE(TakeAbortMessage()) << "an abort took the message's turn";
}

// An error logged while the first render initialises its nodes stops it as an abort, unless
// the options say otherwise.
TEST_F(RenderSetupTest, ErrorsWhileNodesInitialiseFollowAbortOnError) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort);
    // The error has to come from a first render, the one that initialises nodes.
    Restart();
    KiNodeSetBool(options, "abort_on_error", abort);
    KiNode("probe");
    g_on_initialize = [] { KiMsgError("a node could not be initialised"); };
    EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), abort ? KI_RENDER_ABORTED : KI_SUCCESS);
  }
}

TEST_F(RenderSetupTest, RequestsOutsideARenderChangeNothing) {
  // Made while nothing renders; a request that was remembered would stop the render below.
  KiRenderAbort();
  KiRenderInterrupt();
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
}

// A keyboard interrupt during setup stops the render as an abort, and is cleared with it; in a
// later render, which initialises nothing, the update is where it arrives.
TEST_F(RenderSetupTest, StopSignalDuringSetup) {
  KiNode("probe");
  // The handler runs inside this call, on the thread that initialises the node, so the flag is up
  // before setup goes on.
  g_on_initialize = [] { raise(SIGINT); };
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_RENDER_ABORTED);
  EXPECT_EQ(Warnings("signal caught: SIGINT -- Interrupt from keyboard"), 1);
  EXPECT_FALSE(CrashFlagSet()) << "the render that the signal stopped clears it";
  // The hook still raises SIGINT, but the probe is already initialised and the hook is not called
  // again.
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);

  g_on_update = [] { raise(SIGTERM); };
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_RENDER_ABORTED);
  EXPECT_FALSE(CrashFlagSet());
  // Unlike initialisation, the update runs in each render, so a hook left in place would stop the
  // next one too.
  g_on_update = nullptr;
  EXPECT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
}

// Never needs to do anything: the tests compare its address and do not wait for a call.
void HostCallback(int, int, int, const int*, int*) {}

TEST_F(RenderSetupTest, RenderCallbackLastsUntilTheSessionEnds) {
  KiRenderSetCallback(HostCallback);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(CurrentRenderCallback(&Context()), &HostCallback) << "renders keep it";
  KiRenderSetCallback(nullptr);
  EXPECT_EQ(CurrentRenderCallback(&Context()), nullptr);
  KiRenderSetCallback(HostCallback);
  Restart();
  EXPECT_EQ(CurrentRenderCallback(&Context()), nullptr) << "it goes with its session";
  KiEnd();
  KiRenderSetCallback(HostCallback);  // ignored without a session
  // Leaves a session open for teardown to end. It is a bare one, without the probe types, and the
  // fixture's options pointer belongs to the session before it.
  KiBegin();
  EXPECT_EQ(CurrentRenderCallback(&Context()), nullptr);
}

TEST_F(RenderSetupTest, ThreadCounts) {
  // Zero or less takes the processors there are, so -3 on 6 gives 6. A positive request may exceed
  // them, as 128 on 6 does; the limit of 128 applies last, to either source, and it alone warns.
  const struct {
    int requested, cpus, expected;
    bool warned;
  } kCases[] = {
      {0, 256, 128, true}, {-3, 6, 6, false}, {4, 6, 4, false}, {300, 6, 128, true}, {128, 6, 128, false},
  };
  for (const auto& c : kCases) {
    Forget();
    EXPECT_EQ(ResolveThreadCount(c.requested, c.cpus), c.expected) << c.requested << " on " << c.cpus;
    EXPECT_EQ(Warnings("too many threads, max allowed is 128"), c.warned ? 1 : 0);
  }
  KiNodeSetInt(options, "threads", 0);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // The option held 0 and now holds the number of threads in use.
  EXPECT_EQ(KiNodeGetInt(options, "threads"), std::min(GetLogicalCPUCount(), 128)) << "written back";
}

TEST_F(RenderSetupTest, AASamples) {
  // Zero becomes one sample, and the sign of a negative count survives the clamp: -31 becomes -15,
  // 300 becomes 255.
  const struct {
    int option, expected;
  } kCases[] = {{0, 1}, {1, 1}, {4, 4}, {-3, -3}, {-31, -15}, {128, 128}, {300, 255}};
  for (const auto& c : kCases) EXPECT_EQ(ResolveAASamples(c.option), c.expected) << c.option;

  KiNodeSetInt(options, "AA_samples", 0);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(Context().aa_samples, 1);
  EXPECT_EQ(Context().aa_per_axis, 1);
  // Free mode accepts an image of 0 x 0, which an image render would refuse as a bad region. The
  // count shown is the 0 that was asked for, while one sample is used.
  EXPECT_EQ(Infos("rendering image at 0 x 0, 0 AA samples"), 1) << "the summary shows the option";
  KiNodeSetInt(options, "AA_samples", -4);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(Context().aa_samples, -4);
  // A negative count means progressive passes, which take one sample at a time, so each axis has
  // one.
  EXPECT_EQ(Context().aa_per_axis, 1);
}

// A count out of range is clamped aloud, and the summary shows the count that renders.
TEST_F(RenderSetupTest, AASamplesOutOfRangeWarnAndTheSummaryShowsTheCountUsed) {
  const struct {
    int asked;
    const char* warning;  // null: none
    const char* summary;
  } kCases[] = {
      {100000000, "AA_samples is too high (100000000), changing to 255", "255 AA samples"},
      {256, "AA_samples is too high (256), changing to 255", "255 AA samples"},
      {255, nullptr, "255 AA samples"},
      {-40, "AA_samples is too low (-40), changing to -15", "-15 AA samples"},
      {-15, nullptr, "-15 AA samples"},
      {1, nullptr, "1 AA sample"},
  };
  for (const auto& c : kCases) {
    Forget();
    KiNodeSetInt(options, "AA_samples", c.asked);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    int warnings = 0;
    // Matching the start of the text finds the high and the low warning alike, so a case with a
    // null warning proves that neither was printed.
    for (const LoggedLine& l : CapturedLines())
      warnings += l.severity == KI_SEVERITY_WARNING && l.text.rfind("AA_samples", 0) == 0;
    EXPECT_EQ(warnings, c.warning ? 1 : 0) << c.asked;
    if (c.warning) {
      EXPECT_EQ(Warnings(c.warning), 1) << c.asked;
    }
    EXPECT_EQ(Infos(std::string("rendering image at 0 x 0, ") + c.summary), 1) << c.asked;
    // In contrast to threads and GI_total_depth, the clamped value is not written back.
    EXPECT_EQ(KiNodeGetInt(options, "AA_samples"), c.asked) << "the option keeps what was asked";
  }
}

TEST(TextureOpenFiles, OptionOrAShareOfTheSoftLimit) {
  // The results fit the larger of half the soft limit and the limit less 512: 4096 gives 3584, 600
  // gives 300 (88 would be left otherwise), and at 1024 both give 512. A limit of 1 halves to 0,
  // and an option that is set wins over the limit.
  const struct {
    int option;
    int64_t soft;
    int expected;
  } kCases[] = {{0, 1024, 512}, {0, 4096, 3584}, {0, 600, 300}, {0, 1, 0}, {100, 4096, 100}};
  for (const auto& c : kCases) EXPECT_EQ(TextureOpenFiles(c.option, c.soft), c.expected) << c.soft;
}

// What setup writes back into the options and the scene, and what free mode leaves alone.
TEST_F(RenderSetupTest, SettingsWrittenBack) {
  KiNodeSetInt(options, "GI_total_depth", 150);
  KiNodeSetBool(options, "ignore_atmosphere", true);
  // Set on purpose, so that the null read after the render shows that ignoring the atmosphere
  // cleared it.
  KiNodeSetPtr(options, "atmosphere", KiNode("probe"));
  KiNodeSetRGB(options, "error_color_bad_shader", 0, 1, 0);
  KiNodeSetInt(options, "bucket_size", 8);
  // The shader whose color must take on error_color_bad_shader; green stands out from red, blue
  // and black.
  KtNode* bad = GetDefaultShader(TheUniverse());
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  EXPECT_EQ(Warnings("GI_total_depth is too high (150), changing to 100 to avoid stack-overflow"), 1);
  EXPECT_EQ(KiNodeGetInt(options, "GI_total_depth"), 100);
  EXPECT_EQ(Infos("total                          depth 100"), 1);
  EXPECT_EQ(KiNodeGetPtr(options, "atmosphere"), nullptr);
  const KtRGB color = KiNodeGetRGB(bad, "color");
  EXPECT_EQ(color.r, 0);
  EXPECT_EQ(color.g, 1);
  EXPECT_EQ(color.b, 0);
  // The option says 8, yet the context still holds the size it had before.
  EXPECT_EQ(Context().bucket_size, 64) << "free mode leaves the bucket size";

  KiNode("probe_camera");
  KiNodeSetInt(options, "xres", 32);
  KiNodeSetInt(options, "yres", 32);
  // The result is not looked at, since the bucket size is settled during setup, whatever comes of
  // the render.
  KiRender(KI_RENDER_MODE_IMAGE);
  EXPECT_EQ(Context().bucket_size, 16) << "buckets are at least 16 pixels";
}

// A free render leaves its sampling state to the calls made after it; an image render takes
// its own with it, and a call that samples afterwards gets its thread a cache for the settings
// of that render.
TEST_F(RenderSetupTest, SamplingStateOutlivesAFreeRenderOnly) {
  KiNodeSetInt(options, "AA_samples", 3);
  KiNodeSetInt(options, "AA_seed", 7);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  const RenderContext& c = Context();
  for (const ThreadShadingRecord& r : c.records) {
    ASSERT_NE(r.sampling_manager, nullptr);
    EXPECT_EQ(r.sampling_manager->settings().aa_count, 3);
    EXPECT_EQ(r.sampling_manager->settings().aa_seed, 7u);
  }
  ASSERT_TRUE(c.image_pattern && c.lens_pattern);
  // Three samples per axis make 3 * 3 = 9 points in each pattern.
  EXPECT_EQ(c.image_pattern->points.size(), 9u);
  EXPECT_EQ(c.lens_pattern->points.size(), 9u);
  EXPECT_NE(TheStratumTables().variant(3, 0), nullptr);

  KiNodeSetPtr(options, "camera", KiNode("probe_camera"));
  KiNodeSetInt(options, "xres", 8);
  KiNodeSetInt(options, "yres", 8);
  KiNodeSetInt(options, "AA_samples", -2);
  KiRender(KI_RENDER_MODE_IMAGE);
  // The managers are gone for all workers, and so are the stratum tables checked next.
  for (const ThreadShadingRecord& r : c.records) EXPECT_EQ(r.sampling_manager, nullptr);
  EXPECT_EQ(TheStratumTables().variant(3, 0), nullptr);
  EXPECT_EQ(c.image_pattern->points.size(), 1u) << "the patterns stay until the next render replaces them";

  // Three per axis in two dimensions: nine samples, independent of the AA count of the render.
  KtSampler* sampler = KiSampler(3, 2);
  // A zeroed context names thread 0, so asking for an iterator gives record 0 a new manager and
  // leaves record 1 without one.
  KtShaderGlobals sg{};
  KtSamplerIterator* it = KiSamplerIterator(sampler, &sg);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(KiSamplerGetSampleCount(it), 9);
  ASSERT_NE(c.records[0].sampling_manager, nullptr);
  EXPECT_EQ(c.records[0].sampling_manager->settings().aa_count, 1)
      << "a progressive render counts as one sample";
  EXPECT_EQ(c.records[0].sampling_manager->settings().aa_seed, 7u);
  EXPECT_EQ(c.records[1].sampling_manager, nullptr);
  KiSamplerDestroy(sampler);
}

// A host's sample loop between renders runs on the records that the free render prepared.
TEST_F(RenderSetupTest, FreeCallsFindTheRecordsOfTheRender) {
  KtSampler* sampler = KiSampler(3, 2);
  KtShaderGlobals sg{};
  // Creating the sampler needs no render; iterating does, because the state lies in the thread's
  // record.
  EXPECT_EQ(KiSamplerIterator(sampler, &sg), nullptr) << "no render has prepared the records";
  KiNodeSetInt(options, "AA_samples", 2);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // The sampler made before the render is still good and needs no rebuilding.
  KtSamplerIterator* it = KiSamplerIterator(sampler, &sg);
  ASSERT_NE(it, nullptr);
  int n = 0;
  // Each call fills two floats, one per dimension, and returns false once the samples run out. The
  // nine come from the sampler's 3 * 3, not from the two AA samples.
  for (float sample[2]; KiSamplerGetSample(it, sample);) ++n;
  EXPECT_EQ(n, 9);
  KiSamplerDestroy(sampler);
}

// The first render gives every thread an empty bank; later renders keep it, so a host's
// context of thread 0 passes messages between renders.
TEST_F(RenderSetupTest, MessageBanksOfTheFirstRender) {
  // Zeroed, so it stands for thread 0, whose bank the calls below write and read.
  KtShaderGlobals sg{};
  EXPECT_FALSE(KiMessageSetFltFunc(&sg, "foo", 30)) << "no render has made the banks";
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  std::vector<MessageBank*> banks;
  for (const ThreadShadingRecord& r : Context().records) {
    ASSERT_NE(r.message_bank, nullptr);
    EXPECT_EQ(r.message_bank->capacity, 64u);
    EXPECT_EQ(r.message_bank->count, 0u);
    banks.push_back(r.message_bank);
  }
  // The same call that failed before the first render now finds a bank.
  EXPECT_TRUE(KiMessageSetFltFunc(&sg, "foo", 30));
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  float value = 0;
  // The message was set before the second render and is read after it, so that render must neither
  // empty nor replace the bank.
  EXPECT_TRUE(KiMessageGetFltFunc(&sg, "foo", &value));
  EXPECT_EQ(value, 30);
  for (int t = 0; t < kMaxWorkers; ++t) EXPECT_EQ(Context().records[t].message_bank, banks[t]);
}

TEST_F(RenderSetupTest, SettingsSummary) {
  // Each row says why it is off: no samples for glossy, no depth for volume indirect. Reflection,
  // which has no samples to name, is simply disabled. Values that are not set here, such as the
  // two diffuse samples, are the defaults of the options.
  KiNodeSetInt(options, "GI_diffuse_depth", 1);
  KiNodeSetInt(options, "GI_glossy_samples", 0);
  KiNodeSetInt(options, "GI_reflection_depth", 0);
  KiNodeSetFlt(options, "AA_sample_clamp", 10);
  ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  // Compared as whole lines, so the spacing of the columns is part of what is expected.
  for (const char* line : {
           "AA sample clamp   10",
           "diffuse           samples  2 / depth  1",
           "glossy            <disabled by samples>",
           "reflection        <disabled>",
           "refraction        samples  2 / depth  2",
           "volume indirect   <disabled by depth>",
           "total                          depth 10",
           "transparency      depth 10 / threshold 0.99 / fast opacity off",
       })
    EXPECT_EQ(Infos(line), 1) << line;
}

}  // namespace
}  // namespace kivrel::testing
