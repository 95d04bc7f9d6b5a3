// Procedurals in whole renders: plug-in libraries and loader functions loaded once for many
// nodes, refused versions, scene files read once through the cache, rebuilds and instances,
// and the writing of a procedural's contents in its place.
#include "procedural/procedural.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "accel/accel.h"
#include "context/render_context.h"
#include "core/finishes_within.h"
#include "core/list.h"
#include "core/runtime.h"
#include "ki/ksf.h"
#include "procedural_scene.h"
#include "scene/library_registry.h"
#include "scene/node_jobs.h"

namespace kivrel::testing {
namespace {

std::vector<std::pair<int, std::string>>& Lines() {
  static std::vector<std::pair<int, std::string>> lines;
  return lines;
}
// Render threads log too.
void Keep(uint32_t, int severity, const char* text, int) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  Lines().emplace_back(severity, text);
}

int Count(int severity, const std::string& part) {
  int n = 0;
  for (const auto& [s, text] : Lines()) n += s == severity && text.find(part) != std::string::npos;
  return n;
}

std::string TempFile(const char* suffix, const std::string& text) {
  std::string path = "/tmp/ki_proc_" + std::to_string(getpid()) + "_" + std::to_string(rand()) + suffix;
  std::ofstream(path) << text;
  return path;
}

class ProceduralTest : public ProceduralRender {
 protected:
  // Writes the scene with its procedurals open and reads it back into a new session.
  void WriteOpenAndReload() {
    const std::string out = File(".ksf", "");
    ASSERT_EQ(KiKSFWrite(out.c_str(), KI_NODE_ALL, true, false), 0);
    KiEnd();
    KiBegin();
    KiMsgSetConsoleFlags(0);
    ASSERT_EQ(KiKSFLoad(out.c_str(), KI_NODE_ALL), 0);
  }

  // The same, then renders what the new session read.
  void WriteOpenAndReadBack() {
    ASSERT_NO_FATAL_FAILURE(WriteOpenAndReload());
    KtNode* capture = KiNodeLookUpByName("capture");
    ASSERT_NE(capture, nullptr);
    KiNodeSetPtr(capture, "callback", reinterpret_cast<void*>(&CaptureBucket));
    KiNodeSetPtr(capture, "callback_data", &frame_);
    ASSERT_EQ(Render(), KI_SUCCESS);
  }

  void SetUp() override {
    ProceduralRender::SetUp();
    Lines().clear();
    KiMsgSetCallback(Keep);
    KiMsgSetConsoleFlags(KI_LOG_ALL);
    KiMsgSetMaxWarnings(1 << 20);
    Scene(2);
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    ProceduralRender::TearDown();
    KiMsgSetCallback(nullptr);
  }
  std::string File(const char* suffix, const std::string& text) {
    files_.push_back(TempFile(suffix, text));
    return files_.back();
  }
  static std::string Library(const char* name) { return std::string(KI_TEST_PLUGIN_DIR) + "/" + name; }

  std::vector<std::string> files_;
};

TEST_F(ProceduralTest, TwoNodesShareOneLoaderCallAndOneLibraryInit) {
  Procedural("left", "-2 0 0 0.5");
  Procedural("right", "2 0 0 0.5");
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Calls().loads, 1);
  EXPECT_EQ(Calls().plugin_inits, 1);
  EXPECT_EQ(Calls().inits, 2);
  EXPECT_EQ(AlphaAt(-2, 0), 1.0f);
  EXPECT_EQ(AlphaAt(2, 0), 1.0f);
  EXPECT_EQ(AlphaAt(0, 2), 0.0f);
}

TEST_F(ProceduralTest, ALibraryIsOpenedForEachNodeButLoadedAndInitialisedOnce) {
  const std::string lib = Library("proc_spheres.so");
  KtNode* p = nullptr;
  for (const char* data : {"-2 1 0 0.5", "2 -1 0 0.5"}) {
    p = KiNode("procedural");
    KiNodeSetStr(p, "dso", lib.c_str());
    KiNodeSetStr(p, "data", data);
    KiNodeSetPnt(p, "min", -4, -4, -4);
    KiNodeSetPnt(p, "max", 4, 4, 4);
  }
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(AlphaAt(-2, 1), 1.0f);
  EXPECT_EQ(AlphaAt(2, -1), 1.0f);
  void* handle = dlopen(lib.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto count = reinterpret_cast<int (*)()>(dlsym(handle, "SpheresInitCount"));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count(), 1);
  EXPECT_NE(KiProceduralGetPluginData(p), nullptr);
  dlclose(handle);
  const ProceduralRegistry* reg = TheLibraries().procedurals;
  EXPECT_EQ(reg->by_path.size(), 1u);
  EXPECT_EQ(ListSize(reg->handles), 2u);
}

TEST_F(ProceduralTest, TwoNodesNamingARefusedVersionBothRenderEmpty) {
  const std::string lib = Library("proc_spheres_newer.so");
  for (const char* name : {"first", "second"}) {
    KtNode* p = KiNode("procedural");
    KiNodeSetStr(p, "name", name);
    KiNodeSetStr(p, "dso", lib.c_str());
    KiNodeSetStr(p, "data", "0 0 0 1");
    KiNodeSetPnt(p, "min", -4, -4, -4);
    KiNodeSetPnt(p, "max", 4, 4, 4);
  }
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Coverage(), 0.0f);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, "was compiled against non-compatible Kivrel 4.2.11"), 1);
  EXPECT_EQ(Count(KI_SEVERITY_WARNING, "failed to load before"), 1);
}

TEST_F(ProceduralTest, TwoProceduralsNamingOneSceneFileReadItOnce) {
  const std::string file = File(".ksf", "sphere { name ball center 0 0 0 radius 0.5 }\n");
  for (float x : {-2.0f, 2.0f}) {
    KtNode* p = KiNode("procedural");
    KiNodeSetStr(p, "dso", file.c_str());
    KiNodeSetPnt(p, "min", -1, -1, -1);
    KiNodeSetPnt(p, "max", 1, 1, 1);
    Translate(p, x, 0, 0);
  }
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(AlphaAt(-2, 0), 1.0f);
  EXPECT_EQ(AlphaAt(2, 0), 1.0f);
  EXPECT_EQ(AlphaAt(0, 0), 0.0f);
  const RenderContext* context = TheRenderContext();
  EXPECT_EQ(context->ksf_references[int(KsfReference::kLoaded)].load(), 1u);
  EXPECT_EQ(context->ksf_references[int(KsfReference::kReused)].load(), 1u);
}

// Whichever procedural reads the shared file, each is told about the sphere that it holds,
// through its own matrix, never about another's given box.
TEST_F(ProceduralTest, ProceduralsSharingAFileAreEachAdvisedOnTheirOwnGeometry) {
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
  const struct {
    const char* name;
    float half;  // of the given box, a cube about the origin
    float x;     // of the procedural's place
  } kCases[] = {{"a", 0.9f, -3}, {"b", 2, 3}, {"c", 1.5f, -1}, {"d", 0.5f, 1}};
  for (size_t n : {2u, 4u}) {
    SCOPED_TRACE(n);
    // A file of each round's own: a later round is not served by an earlier one's reading.
    const std::string file =
        File(".ksf", "sphere { name ball" + std::to_string(n) + " center 0 0 0 radius 1 }\n");
    Lines().clear();
    for (size_t i = 0; i < n; ++i) {
      KtNode* p = KiNode("procedural");
      KiNodeSetStr(p, "name", (std::to_string(n) + kCases[i].name).c_str());
      KiNodeSetStr(p, "dso", file.c_str());
      const float h = kCases[i].half;
      KiNodeSetPnt(p, "min", -h, -h, -h);
      KiNodeSetPnt(p, "max", h, h, h);
      Translate(p, kCases[i].x, n == 2 ? 2.0f : -2.0f, 0);
    }
    ASSERT_EQ(Render(), KI_SUCCESS);
    for (size_t i = 0; i < n; ++i) {
      const std::string name = std::to_string(n) + kCases[i].name;
      const bool small = kCases[i].half < 1;
      const std::string advice = small
                                     ? "[proc] " + name + ": bounds supplied to procedural node are not large"
                                     : "[proc] " + name + ": user bounds could be";
      const std::string actual =
          small ? "with: (-1, -1, -1) X (1, 1, 1)." : "should be: (-1, -1, -1) to (1, 1, 1)";
      int told = 0;
      for (const auto& [severity, text] : Lines())
        if (text.starts_with(advice)) {
          ++told;
          EXPECT_NE(text.find(actual), std::string::npos) << text;
        }
      EXPECT_EQ(told, 1) << name;
    }
  }
}

// The error names the library as the scene gave it, then what else was tried.
TEST_F(ProceduralTest, AMissingLibraryIsNamedAsTheSceneGaveIt) {
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "name", "lost");
  KiNodeSetStr(p, "dso", "x.so");
  KiNodeSetPnt(p, "min", -1, -1, -1);
  KiNodeSetPnt(p, "max", 1, 1, 1);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, "[proc] lost: error reading dynamic library from x.so: x.so: "), 1);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, " (also tried x.sog)"), 1);
}

// A name too long for the mesh readers still ends in ".obj": the reader says so, instead of
// the library loader trying a cut name.
TEST_F(ProceduralTest, AnObjNameTooLongIsRefusedByTheObjReader) {
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
  const std::string name = "/tmp/" + std::string(1015, 'm') + ".obj";
  ASSERT_EQ(name.size(), 1024u);
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "dso", name.c_str());
  KiNodeSetBool(p, "load_at_init", true);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, "[obj] filename too long (size is 1024, max is 1024): " + name), 1);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, "dynamic library"), 0);
}

TEST_F(ProceduralTest, ASceneFileThatNamesItselfFailsInsteadOfRecursing) {
  const std::string file = "/tmp/ki_proc_self_" + std::to_string(getpid()) + ".ksf";
  files_.push_back(file);
  std::ofstream(file) << "sphere { center 0 0 0 radius 0.5 }\nprocedural { name inner dso \"" << file
                      << "\" load_at_init on min -1 -1 -1 max 1 1 1 }\n";
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "name", "outer");
  KiNodeSetStr(p, "dso", file.c_str());
  KiNodeSetBool(p, "load_at_init", true);
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", false);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(AlphaAt(0, 0), 1.0f);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, "[proc] inner: " + file + " is already being expanded"), 1);
}

TEST_F(ProceduralTest, AnAbortedRenderStartsNoExpansion) {
  KtNode* p = Procedural("p", "0 0 0 1");
  InitializeNode(p);
  TheRuntime().render->abort_flag.store(1);
  EXPECT_EQ(ProceduralCreateAccel(p, 0), nullptr);
  TheRuntime().render->abort_flag.store(0);
  EXPECT_EQ(Calls().inits, 0);
  EXPECT_FALSE(ProceduralOf(p)->loaded);
  Accel* accel = ProceduralCreateAccel(p, 0);
  EXPECT_NE(accel, nullptr);
  EXPECT_EQ(Calls().inits, 1);
  EXPECT_EQ(ProceduralOf(p)->num_objects, 1u);
  delete accel;
}

// Loaders whose lists a stop must cut short: two billion entries, all null, and a list without
// end of fresh spheres.
struct HugeLoader {
  static int Init(KtNode*, void**) { return 1; }
  static int Cleanup(void*) { return 1; }
  static int NumNodes(void*) { return 2000000000; }
  static KtNode* GetNode(void*, int) { return nullptr; }
  static int Load(KtProcMethods* m) {
    m->Init = Init;
    m->Cleanup = Cleanup;
    m->NumNodes = NumNodes;
    m->GetNode = GetNode;
    std::strcpy(m->version, KI_PLUGIN_VERSION);
    return 1;
  }
};
struct EndlessLoader : HugeLoader {
  static int NumNodes(void*) { return -1; }
  static KtNode* GetNode(void*, int) { return KiNode("sphere"); }
  static int Load(KtProcMethods* m) {
    HugeLoader::Load(m);
    m->NumNodes = NumNodes;
    m->GetNode = GetNode;
    return 1;
  }
};

TEST_F(ProceduralTest, AStopEndsTheAdoptionOfAHugeOrEndlessList) {
  using Loader = int (*)(KtProcMethods*);
  const struct {
    const char* name;
    Loader load;
  } kCases[] = {{"huge", &HugeLoader::Load}, {"endless", &EndlessLoader::Load}};
  for (const auto& c : kCases) {
    KtNode* p = Procedural(c.name, "");
    KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(c.load));
    std::atomic<int> result{-2};
    std::thread render([&] { result = Render(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(result.load(), -2) << c.name << ": the render ended before the stop";
    KiRenderAbort();
    FinishesWithin(std::chrono::seconds(1), std::string(c.name) + ": the stopped render", [&] {
      while (result.load() == -2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    render.join();
    EXPECT_EQ(result.load(), KI_RENDER_ABORTED) << c.name;
    EXPECT_FALSE(ProceduralOf(p)->loaded) << c.name;
    KiNodeSetDisabled(p, true);
  }
}

// Twenty spheres in a row across the frame, one every 50 ms.
struct SlowLoader : HugeLoader {
  static inline std::atomic<int> inits{0}, taken{0};
  static int Init(KtNode*, void**) {
    ++inits;
    return 1;
  }
  static int NumNodes(void*) { return 20; }
  static KtNode* GetNode(void*, int i) {
    ++taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KtNode* sphere = KiNode("sphere");
    KiNodeSetArray(sphere, "center", KiArray(1, 1, KI_TYPE_POINT, KtPoint{-3.8f + 0.4f * float(i), 0, 0}));
    KiNodeSetArray(sphere, "radius", KiArray(1, 1, KI_TYPE_FLOAT, 0.19));
    return sphere;
  }
  static int Load(KtProcMethods* m) {
    HugeLoader::Load(m);
    m->Init = Init;
    m->NumNodes = NumNodes;
    m->GetNode = GetNode;
    return 1;
  }
};

// A stop pauses the walk at the first ray; the next render goes on from where it stopped, so it
// shows the whole list, each node taken once, after one Init.
TEST_F(ProceduralTest, TheRenderAfterAStopGoesOnWithACutShortExpansion) {
  KtNode* p = Procedural("row", "");
  KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(&SlowLoader::Load));
  SlowLoader::inits = SlowLoader::taken = 0;
  std::atomic<int> result{-2};
  std::thread render([&] { result = Render(); });
  while (SlowLoader::taken < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  KiRenderAbort();
  render.join();
  ASSERT_EQ(result.load(), KI_RENDER_ABORTED);
  ASSERT_FALSE(ProceduralOf(p)->loaded);
  EXPECT_LT(SlowLoader::taken, 20);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(SlowLoader::inits, 1);
  EXPECT_EQ(SlowLoader::taken, 20);
  EXPECT_EQ(ProceduralOf(p)->num_objects, 20u);
  for (int i = 0; i < 20; ++i) EXPECT_GT(AlphaAt(-3.8f + 0.4f * float(i), 0), 0.0f) << "sphere " << i;
}

// The procedural bounds what its objects became, not what they were: a grown child shows whole,
// and a destroyed one leaves nothing behind.
TEST_F(ProceduralTest, ARebuildFollowsChangedAndDestroyedChildren) {
  Procedural("p", "0 0 0 0.5");
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_NEAR(Coverage(), 3.14159f * 0.25f, 0.2f);
  KtNode* child = Calls().last_made;
  ASSERT_NE(child, nullptr);
  KiNodeSetArray(child, "radius", KiArray(1, 1, KI_TYPE_FLOAT, 1.5));
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_NEAR(Coverage(), 3.14159f * 2.25f, 0.5f);
  EXPECT_TRUE(KiNodeDestroy(child));
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Coverage(), 0.0f);
}

TEST_F(ProceduralTest, AnInstanceSharesTheContentsWithoutOwningThem) {
  KtNode* p = Procedural("p", "-1 0 0 0.5");
  KtNode* copy = KiNode("ginstance");
  KiNodeSetPtr(copy, "node", p);
  Translate(copy, 2, 0, 0);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(AlphaAt(-1, 0), 1.0f);
  EXPECT_EQ(AlphaAt(1, 0), 1.0f);
  EXPECT_EQ(Calls().inits, 1);
  EXPECT_TRUE(KiNodeDestroy(copy));
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(AlphaAt(-1, 0), 1.0f);
  EXPECT_EQ(AlphaAt(1, 0), 0.0f);
}

// Hands every procedural the same sphere, counting its nodes by asking until null.
KtNode* g_shared = nullptr;
int SharedLoader(KtProcMethods* m) {
  m->Init = [](KtNode*, void** data) {
    *data = nullptr;
    return 1;
  };
  m->NumNodes = [](void*) { return -1; };
  m->GetNode = [](void*, int i) { return i == 0 ? g_shared : nullptr; };
  std::strcpy(m->version, KI_PLUGIN_VERSION);
  return 1;
}

TEST_F(ProceduralTest, ANodeThatAnotherProceduralOwnsStaysThere) {
  g_shared = KiNode("sphere");
  KiNodeSetStr(g_shared, "name", "shared");
  for (const char* name : {"first", "second"}) {
    KtNode* p = KiNode("procedural");
    KiNodeSetStr(p, "name", name);
    KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(&SharedLoader));
    KiNodeSetBool(p, "load_at_init", true);
  }
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(Count(KI_SEVERITY_WARNING, "node shared is already included in procedural node"), 1);
  EXPECT_EQ(AlphaAt(0, 0), 1.0f);
  g_shared = nullptr;
}

int BallLoader(KtProcMethods* m) {
  m->Init = [](KtNode*, void** data) {
    *data = nullptr;
    return 1;
  };
  m->NumNodes = [](void*) { return 1; };
  m->GetNode = [](void*, int) {
    KtNode* ball = KiNode("sphere");
    KiNodeSetStr(ball, "name", "ball");
    KtMatrix up = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 2, 0, 1}};
    KiNodeSetMatrix(ball, "matrix", up);
    return ball;
  };
  std::strcpy(m->version, KI_PLUGIN_VERSION);
  return 1;
}

TEST_F(ProceduralTest, WritingWithOpenProceduralsFlattensTheirTransforms) {
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "name", "holder");
  KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(&BallLoader));
  KiNodeSetPnt(p, "min", -1, -1, -1);
  KiNodeSetPnt(p, "max", 1, 3, 1);
  Translate(p, 1, 0, 0);
  ASSERT_NO_FATAL_FAILURE(WriteOpenAndReload());
  EXPECT_EQ(KiNodeLookUpByName("holder"), nullptr);
  KtNode* ball = KiNodeLookUpByName("ball");
  ASSERT_NE(ball, nullptr);
  KtMatrix m;
  KiNodeGetMatrix(ball, "matrix", m);
  EXPECT_EQ(m[3][0], 1.0f);
  EXPECT_EQ(m[3][1], 2.0f);
  EXPECT_EQ(m[3][2], 0.0f);
}

}  // namespace
}  // namespace kivrel::testing

namespace kivrel::testing {
namespace {

// A ball made by a turned procedural, and an instance of that ball outside it, which draws
// the ball in the ball's own space: a scene written with its procedurals open must put both
// where they were, although the ball is then written with the procedural's turn applied.
TEST_F(ProceduralTest, AnInstanceOfWhatAProceduralMadeStaysInPlaceWhenWrittenOpen) {
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "name", "holder");
  KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(&BallLoader));
  KiNodeSetBool(p, "load_at_init", true);
  KiNodeSetPnt(p, "min", -1, -1, -1);
  KiNodeSetPnt(p, "max", 1, 3, 1);
  // A quarter turn about z, then one step along x: the ball, lifted by 2, lands at (-1, 0).
  const KtMatrix turn_and_step = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 1}};
  KiNodeSetMatrix(p, "matrix", turn_and_step);
  ASSERT_EQ(Render(), KI_SUCCESS);
  KtNode* ball = KiNodeLookUpByName("ball");
  ASSERT_NE(ball, nullptr);
  KtNode* copy = KiNode("ginstance");
  KiNodeSetStr(copy, "name", "copy");
  KiNodeSetPtr(copy, "node", ball);
  // The ball's own lift, then a quarter turn and (2, 0.5): the copy lands at (0, 0.5).
  const KtMatrix turn_and_shift = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {2, 0.5f, 0, 1}};
  KiNodeSetMatrix(copy, "matrix", turn_and_shift);
  const struct { float x, y, alpha; } kProbes[] = {{-1, 0, 1}, {0, 0.5f, 1}, {2, -0.5f, 0}, {1, 2, 0}};
  ASSERT_EQ(Render(), KI_SUCCESS);
  for (const auto& c : kProbes) EXPECT_EQ(AlphaAt(c.x, c.y), c.alpha) << "before: " << c.x << " " << c.y;

  ASSERT_NO_FATAL_FAILURE(WriteOpenAndReadBack());
  for (const auto& c : kProbes) EXPECT_EQ(AlphaAt(c.x, c.y), c.alpha) << "read back: " << c.x << " " << c.y;
}

// An instance of a procedural places the procedural's contents with the procedural's keys and
// then its own: written open, its copy of the contents carries both.
TEST_F(ProceduralTest, AnInstanceOfAProceduralIsWrittenOpenWithBothPlacements) {
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "name", "holder");
  KiNodeSetPtr(p, "funcptr", reinterpret_cast<void*>(&BallLoader));
  KiNodeSetPnt(p, "min", -1, -1, -1);
  KiNodeSetPnt(p, "max", 1, 3, 1);
  // The ball, lifted by 2, turned a quarter about z and stepped by 1 along x: at (-1, 0).
  const KtMatrix turn_and_step = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 1}};
  KiNodeSetMatrix(p, "matrix", turn_and_step);
  KtNode* copy = KiNode("ginstance");
  KiNodeSetStr(copy, "name", "copy");
  KiNodeSetPtr(copy, "node", p);
  Translate(copy, 3, -2, 0);  // the copy of the ball at (2, -2)
  const struct { float x, y, alpha; } kProbes[] = {{-1, 0, 1}, {2, -2, 1}, {3, 0, 0}, {0, 2, 0}};
  ASSERT_EQ(Render(), KI_SUCCESS);
  for (const auto& c : kProbes) EXPECT_EQ(AlphaAt(c.x, c.y), c.alpha) << "before: " << c.x << " " << c.y;
  ASSERT_NO_FATAL_FAILURE(WriteOpenAndReadBack());
  for (const auto& c : kProbes) EXPECT_EQ(AlphaAt(c.x, c.y), c.alpha) << "read back: " << c.x << " " << c.y;
}

// The second procedural to name a scene file is served an instance of the first: written
// open, each still stands once, where it stood.
TEST_F(ProceduralTest, ProceduralsServedFromTheFileCacheAreWrittenOnceEach) {
  const std::string file = File(".ksf", "sphere { name ball center 1 0 0 radius 0.5 }\n");
  for (float x : {-3.0f, 1.0f}) {
    KtNode* p = KiNode("procedural");
    KiNodeSetStr(p, "dso", file.c_str());
    KiNodeSetPnt(p, "min", 0, -1, -1);
    KiNodeSetPnt(p, "max", 2, 1, 1);
    Translate(p, x, 0, 0);
  }
  const struct { float x, y, alpha; } kProbes[] = {{-2, 0, 1}, {2, 0, 1}, {1, 0, 0}, {0, 0, 0}};
  ASSERT_EQ(Render(), KI_SUCCESS);
  for (const auto& c : kProbes) EXPECT_EQ(AlphaAt(c.x, c.y), c.alpha) << "before: " << c.x;
  const float covered = Coverage();
  ASSERT_NO_FATAL_FAILURE(WriteOpenAndReadBack());
  for (const auto& c : kProbes) EXPECT_EQ(AlphaAt(c.x, c.y), c.alpha) << "read back: " << c.x;
  EXPECT_EQ(Coverage(), covered);
}

// The render may be reading every node outside a procedural while the procedural's file is
// read at the first ray, so the file's overrides reach only the nodes the file made.
TEST_F(ProceduralTest, AnOverrideInAProceduralsFileReachesOnlyItsOwnNodes) {
  ASSERT_TRUE(Load("lambert { name a }\nsphere { name s center -2 0 0 radius 0.5 shader a }\n"));
  const std::string file = File(".ksf",
                                "lambert { name b }\n"
                                "sphere { name t center 2 0 0 radius 0.5 }\n"
                                "override {\n"
                                " s shader b\n"
                                " s matrix 1 0 0 0 0 1 0 0 0 0 1 0 0 2 0 1\n"
                                " t matrix 1 0 0 0 0 1 0 0 0 0 1 0 0 -2 0 1\n"
                                "}\n");
  KtNode* p = KiNode("procedural");
  KiNodeSetStr(p, "name", "p");
  KiNodeSetStr(p, "dso", file.c_str());
  KiNodeSetPnt(p, "min", -4, -4, -4);
  KiNodeSetPnt(p, "max", 4, 4, 4);
  ASSERT_EQ(Render(), KI_SUCCESS);
  EXPECT_EQ(AlphaAt(-2, 0), 1.0f);
  EXPECT_EQ(AlphaAt(-2, 2), 0.0f);
  EXPECT_EQ(AlphaAt(2, -2), 1.0f);
  EXPECT_EQ(AlphaAt(2, 0), 0.0f);
  EXPECT_EQ(KiNodeGetPtr(KiNodeLookUpByName("s"), "shader"), KiNodeLookUpByName("a"));
  for (const char* param : {"s.shader", "s.matrix"})
    EXPECT_EQ(Count(KI_SEVERITY_WARNING, std::string("override of ") + param +
                                             " from procedural p: the node is not one of its contents"),
              1)
        << param;
}

// A procedural whose contents instance the procedural itself, directly or through a procedural
// it makes, is an instance cycle, whether it expands at initialisation or at the first ray.
TEST_F(ProceduralTest, AnInstanceOfAnEnclosingProceduralIsACycle) {
  // Each case has a session of its own, and the files outlive them.
  const std::string self =
      TempFile(".ksf", "sphere { center 0 0 0 radius 0.5 }\nginstance { name gi node p }\n");
  const std::string inner = TempFile(".ksf", "ginstance { name gi node p }\n");
  const std::string outer =
      TempFile(".ksf", "sphere { center 0 0 0 radius 0.5 }\nprocedural { name q dso \"" + inner +
                           "\" min -4 -4 -4 max 4 4 4 load_at_init on }\n");
  for (const std::string& file : {self, outer})
    for (bool at_init : {false, true}) {
      SCOPED_TRACE(file + (at_init ? " at init" : " at the first ray"));
      TearDown();
      SetUp();
      KiNodeSetBool(Options(), "abort_on_error", false);
      KtNode* p = KiNode("procedural");
      KiNodeSetStr(p, "name", "p");
      KiNodeSetStr(p, "dso", file.c_str());
      KiNodeSetBool(p, "load_at_init", at_init);
      KiNodeSetPnt(p, "min", -4, -4, -4);
      KiNodeSetPnt(p, "max", 4, 4, 4);
      FinishesWithin(std::chrono::seconds(20), "the render", [&] { EXPECT_EQ(Render(), KI_SUCCESS); });
      EXPECT_EQ(AlphaAt(0, 0), 1.0f);
      EXPECT_EQ(Count(KI_SEVERITY_ERROR, "[ginstance] gi: detected instance cycle (gi -> p)"), 1);
    }
  for (const std::string& f : {self, inner, outer}) unlink(f.c_str());
}

// Two top-level procedurals whose files instance each other: the cycle exists only once both
// have expanded, whichever a ray reaches first, and the instance that closes it is refused.
TEST_F(ProceduralTest, ProceduralsWhoseContentsInstanceEachOtherAreACycle) {
  const std::string p_file =
      TempFile(".ksf", "sphere { center 0 0 0 radius 0.5 }\nginstance { name gp node q }\n");
  const std::string q_file = TempFile(".ksf", "ginstance { name gq node p }\nginstance { name gs node s }\n");
  for (bool at_init : {false, true}) {
    SCOPED_TRACE(at_init ? "at init" : "at the first ray");
    TearDown();
    SetUp();
    KiNodeSetBool(Options(), "abort_on_error", false);
    for (const auto& [name, file] : {std::pair{"p", p_file}, std::pair{"q", q_file}}) {
      KtNode* n = KiNode("procedural");
      KiNodeSetStr(n, "name", name);
      KiNodeSetStr(n, "dso", file.c_str());
      KiNodeSetBool(n, "load_at_init", at_init);
      KiNodeSetPnt(n, "min", -4, -4, -4);
      KiNodeSetPnt(n, "max", 4, 4, 4);
    }
    // An instance of a procedural that leads nowhere back is no cycle.
    ASSERT_TRUE(Load("procedural { name s dso \"" + File(".ksf", "sphere { center 2 0 0 radius 0.5 }\n") +
                     "\" min -4 -4 -4 max 4 4 4 visibility 0 }\n"));
    FinishesWithin(std::chrono::seconds(20), "the render", [&] { EXPECT_EQ(Render(), KI_SUCCESS); });
    EXPECT_EQ(AlphaAt(0, 0), 1.0f);
    EXPECT_EQ(AlphaAt(2, 0), 1.0f);
    EXPECT_EQ(Count(KI_SEVERITY_ERROR, "detected instance cycle"), 1);
    EXPECT_EQ(Count(KI_SEVERITY_ERROR, "detected instance cycle (gp -> q)") +
                  Count(KI_SEVERITY_ERROR, "detected instance cycle (gq -> p)"),
              1);
  }
  for (const std::string& f : {p_file, q_file}) unlink(f.c_str());
}

// The dynamic loader would read a FIFO until a writer closes it: every place that opens a
// plug-in library refuses one at once.
TEST_F(ProceduralTest, AFifoNamedAsAPluginLibraryIsRefusedAtOnce) {
  const std::string fifo = "/tmp/ki_proc_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  KiNodeSetBool(Options(), "abort_on_error", false);
  FinishesWithin(std::chrono::seconds(20), "the render", [&] {
    EXPECT_TRUE(Load("options { shader_searchpath \"" + fifo + "\" }\n" + "procedural { name p dso \"" +
                     fifo + "\" min -1 -1 -1 max 1 1 1 }\n" + "volume { name v dso \"" + fifo +
                     "\" min -1 -1 -1 max 1 1 1 }\n"));
    EXPECT_EQ(Render(), KI_SUCCESS);
  });
  const std::string why = fifo + ": not a regular file";
  EXPECT_EQ(Count(KI_SEVERITY_WARNING, "skipping shader path " + why), 1);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, "[proc] p: error reading dynamic library from " + fifo + ": " + why), 1);
  EXPECT_EQ(Count(KI_SEVERITY_ERROR, "[volume] error reading dynamic library from " + fifo + ": " + why), 1);
}
}  // namespace
}  // namespace kivrel::testing
