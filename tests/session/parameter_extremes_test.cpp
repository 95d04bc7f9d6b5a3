// Every installed node type, found through the public iterators, rendered in the smallest scene
// where it takes part with one numeric parameter at a time at 0, -1 and a huge value, and with
// each array parameter empty: the render returns an image, or fails with a logged error. A
// crash, a hang or a sanitizer report is the fault this looks for, so a type installed later is
// covered without a change here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ki.h"
#include "shaders/sky_model.h"

namespace kivrel::testing {
namespace {

// Huge values that only ask the machine for time or memory, left out on purpose; 0 and -1 are
// still tried. A null type stands for every type that declares the parameter.
const struct {
  const char* type;
  const char* param;
  const char* reason;
} kCostOnly[] = {
    {"options", "AA_samples", "camera rays per pixel grow with its square"},
    {"options", "xres", "the image grows with it"},
    {"options", "yres", "the image grows with it"},
    {"options", "auto_transparency_depth", "each camera ray reserves a hit slot per layer"},
    {"polymesh", "subdiv_iterations", "each iteration quadruples the faces"},
    {"volume_scattering", "samples", "light samples at each volume step grow with it"},
    {"implicit", "samples", "solver steps along each ray grow with it"},
    {nullptr, "width", "a pixel filter's border of samples around each bucket grows with it"},
};

// Types that need more than their defaults or take part through other nodes, with the scene
// that gives them their part. The node under test is the scene's first node of its type, named
// "subject" where others refer to it; $DIR is the test's folder. Every other type takes the
// default part of its kind (see Wire).
const struct {
  const char* type;
  const char* scene;
} kParts[] = {
    {"polymesh",
     "polymesh { name subject nsides 2 1 UINT 4 3 vidxs 7 1 UINT 0 1 2 3 0 2 4 nidxs 7 1 UINT 0 0 0 0 0 0 0"
     " uvidxs 7 1 UINT 0 1 2 3 0 2 1 vlist 5 1 POINT -1 -1 0 1 -1 0 1 1 0 -1 1 0 0 0 1"
     " nlist 1 1 VECTOR 0 0 1 uvlist 4 1 POINT2 0 0 1 0 1 1 0 1 crease_idxs 2 1 UINT 0 1"
     " crease_sharpness 1 1 FLOAT 2 shidxs 2 1 BYTE 0 0 subdiv_type catclark subdiv_iterations 1"
     " disp_map 1 1 NODE bumps disp_height 0.1 }"
     " noise { name bumps }"},
    {"curves",
     "curves { name subject num_points 1 1 UINT 4 points 4 1 POINT -1 -1 0 -0.3 0 0 0.3 0.5 0 1 1 0"
     " radius 4 1 FLOAT 0.1 0.1 0.1 0.1 orientations 4 1 VECTOR 0 0 1 0 0 1 0 0 1 0 0 1 shidxs 1 1 BYTE 0 }"},
    {"points",
     "points { name subject points 2 1 POINT -0.5 0 0 0.5 0 0 radius 2 1 FLOAT 0.3 0.3"
     " aspect 2 1 FLOAT 1 2 rotation 2 1 FLOAT 0 1 mode quad }"},
    {"nurbs",
     "nurbs { name subject degree_u 1 degree_v 1 knots_u 4 1 FLOAT 0 0 1 1 knots_v 4 1 FLOAT 0 0 1 1"
     " cvs 16 1 FLOAT -1 -1 0 1 1 -1 0 1 -1 1 0 1 1 1 0 1 }"},
    {"implicit", "implicit { name subject field distance min -1 -1 -1 max 1 1 1 } noise { name distance }"},
    {"volume",
     "volume { name subject dso \"$PLUGINS/constant_volume.so\" data \"float density 2\" step_size 0.1"
     " shader medium } density { name medium scatter_channel density }"},
    {"ginstance", "ginstance { name subject node target } sphere { name target visibility 0 }"},
    {"procedural", "procedural { name subject dso \"$DIR/tri.obj\" min -1 -1 -1 max 1 1 1 }"},
    {"mesh_light",
     "mesh_light { name subject mesh panel } polymesh { name panel nsides 1 1 UINT 3"
     " vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT -1 2 2 1 2 2 0 2 3 }"},
    {"photometric_light",
     "photometric_light { name subject filename \"$DIR/lamp.ies\" matrix 1 0 0 0 0 1 0 0 0 0 1 0 0 0 5 1 }"},
    {"gobo", "spot_light { name spot position 0 0 5 look_at 0 0 0 filters subject } gobo { name subject }"},
    {"barndoor",
     "spot_light { name spot position 0 0 5 look_at 0 0 0 filters subject } barndoor { name subject }"},
    {"light_blocker",
     "point_light { name bulb position 0 0 5 filters subject } light_blocker { name subject }"},
    {"light_decay",
     "point_light { name bulb position 0 0 5 filters subject } light_decay { name subject use_near_atten on"
     " use_far_atten on }"},
    {"image", "image { name subject filename \"$DIR/tex.ppm\" } options { background subject }"},
    {"sky", "sky { name subject } options { background subject }"},
    {"physical_sky", "physical_sky { name subject } options { background subject }"},
    {"fog", "fog { name subject } options { atmosphere subject }"},
    {"volume_scattering", "volume_scattering { name subject } options { atmosphere subject }"},
    {"density",
     "box { name cloud min -1 -1 -1 max 1 1 1 step_size 0.2 shader subject } density { name subject }"},
    {"override", "override { ball radius 0.5 center 0 0 0 }"},
};

// The scene around the subject: eight by eight pixels, one sample, seen by "cam" through
// "filt" into "out"; a lit ball unless the subject is the shape or the light.
constexpr const char* kFrame =
    "options { xres 8 yres 8 AA_samples 1 GI_diffuse_depth 1 threads 2 camera cam"
    " outputs \"RGBA RGBA filt out\" }\n"
    "persp_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
    "gaussian_filter { name filt }\n"
    "driver_display { name out }\n";
constexpr const char* kLamp = "point_light { name lamp position 2 2 5 intensity 40 }\n";
constexpr const char* kBall = "sphere { name ball shader surface }\nlambert { name surface }\n";

constexpr const char* kTriangleObj =
    "v -1 -1 0\nv 1 -1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0.5 1\nf 1/1 2/2 3/3\n";
constexpr const char* kLampIes =
    "IESNA:LM-63-2002\n[TEST] lamp\nTILT=NONE\n1 1000 1 2 1 1 2 0 0 0\n1 1 0\n0 180\n0\n1000 1000\n";
constexpr const char* kTexturePpm = "P3\n2 2\n255\n255 0 0  0 255 0\n0 0 255  255 255 255\n";

std::atomic<int> g_errors{0};
std::string g_first_error;  // written by the first error only

void CountErrors(uint32_t, int severity, const char* text, int) {
  if (severity < KI_SEVERITY_ERROR) return;
  if (g_errors.fetch_add(1) == 0) g_first_error = text;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void WriteFile(const std::string& path, const char* text) { std::ofstream(path) << text; }

const KtNodeEntry* Entry(const std::string& type) { return KiNodeEntryLookUp(type.c_str()); }

bool Declares(const std::string& type, const char* param) {
  return KiNodeEntryLookUpParameter(Entry(type), param) != nullptr;
}

const char* PartOf(const std::string& type) {
  for (const auto& p : kParts)
    if (type == p.type) return p.scene;
  return nullptr;
}

// The node of that type that the scene made first: a built-in node ("options", "root") or one
// of the frame's nodes when the type is theirs.
KtNode* FirstOfType(const std::string& type) {
  KtNode* found = nullptr;
  KtNodeIterator* it = KiUniverseGetNodeIterator(KI_NODE_ALL);
  while (!found && !KiNodeIteratorFinished(it))
    if (KtNode* node = KiNodeIteratorGetNext(it); node && KiNodeGetNodeEntry(node) == Entry(type))
      found = node;
  KiNodeIteratorDestroy(it);
  return found;
}

bool CostOnly(const std::string& type, const char* param) {
  for (const auto& c : kCostOnly)
    if ((!c.type || type == c.type) && std::strcmp(param, c.param) == 0) return true;
  return false;
}

// The node types and their parameters, as the library lists them.
std::vector<std::string> InstalledTypes() {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_NONE);
  std::vector<std::string> names;
  KtNodeEntryIterator* it = KiUniverseGetNodeEntryIterator(KI_NODE_ALL);
  while (!KiNodeEntryIteratorFinished(it))
    if (const KtNodeEntry* entry = KiNodeEntryIteratorGetNext(it))
      names.emplace_back(KiNodeEntryGetName(entry));
  KiNodeEntryIteratorDestroy(it);
  KiEnd();
  return names;
}

// A parameter declaration, copied out so that it outlives the session that listed it.
struct Param {
  std::string name;
  int type;
  int element;  // of an array, from its default
};

std::vector<Param> Parameters(const std::string& type) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_NONE);
  std::vector<Param> params;
  KtParamIterator* it = KiNodeEntryGetParamIterator(Entry(type));
  while (!KiParamIteratorFinished(it))
    if (const KtParamEntry* p = KiParamIteratorGetNext(it)) {
      const KtArray* def = KiParamGetType(p) == KI_TYPE_ARRAY ? KiParamGetDefault(p)->ARRAY : nullptr;
      params.push_back({KiParamGetName(p), KiParamGetType(p), def ? def->type : KI_TYPE_NONE});
    }
  KiParamIteratorDestroy(it);
  KiEnd();
  return params;
}

enum class Extreme { kZero, kMinusOne, kHuge };

const char* ExtremeName(Extreme e) {
  return e == Extreme::kZero ? "0" : e == Extreme::kMinusOne ? "-1" : "huge";
}

bool IsNumeric(int type) {
  constexpr int kNumeric[] = {KI_TYPE_BYTE,   KI_TYPE_INT,    KI_TYPE_UINT,   KI_TYPE_FLOAT,
                              KI_TYPE_RGB,    KI_TYPE_RGBA,   KI_TYPE_VECTOR, KI_TYPE_POINT,
                              KI_TYPE_POINT2, KI_TYPE_MATRIX, KI_TYPE_ENUM};
  return std::find(std::begin(kNumeric), std::end(kNumeric), type) != std::end(kNumeric);
}

// -1 of an unsigned type is its largest value, which "huge" already tries.
bool Distinct(int type, Extreme e) {
  return !(e == Extreme::kMinusOne && (type == KI_TYPE_BYTE || type == KI_TYPE_UINT));
}

// The extreme as an integer; unsigned types take -1 as their largest value.
int32_t IntValue(int type, Extreme e) {
  if (e == Extreme::kZero) return 0;
  if (e == Extreme::kMinusOne || type == KI_TYPE_UINT || type == KI_TYPE_BYTE) return -1;
  return std::numeric_limits<int32_t>::max();
}

// 1e30 is the largest value that an array parameter accepts.
float FloatValue(Extreme e) { return e == Extreme::kZero ? 0.0f : e == Extreme::kMinusOne ? -1.0f : 1e30f; }

// One element of the type at the extreme, as the bytes an array holds.
std::vector<unsigned char> Element(int type, Extreme e) {
  std::vector<unsigned char> bytes(size_t(KiParamGetTypeSize(type)));
  const int32_t i = IntValue(type, e);
  const float f = FloatValue(e);
  if (type == KI_TYPE_BYTE)
    bytes[0] = uint8_t(i);
  else if (type == KI_TYPE_INT || type == KI_TYPE_UINT || type == KI_TYPE_ENUM)
    std::memcpy(bytes.data(), &i, 4);
  else
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) std::memcpy(&bytes[at], &f, 4);
  return bytes;
}

void SetScalar(KtNode* node, const char* name, int type, Extreme e) {
  const int32_t i = IntValue(type, e);
  const float f = FloatValue(e);
  switch (type) {
    case KI_TYPE_BYTE:
      KiNodeSetByte(node, name, uint8_t(i));
      break;
    case KI_TYPE_INT:
    case KI_TYPE_ENUM:
      KiNodeSetInt(node, name, i);
      break;
    case KI_TYPE_UINT:
      KiNodeSetUInt(node, name, uint32_t(i));
      break;
    case KI_TYPE_FLOAT:
      KiNodeSetFlt(node, name, f);
      break;
    case KI_TYPE_RGB:
      KiNodeSetRGB(node, name, f, f, f);
      break;
    case KI_TYPE_RGBA:
      KiNodeSetRGBA(node, name, f, f, f, f);
      break;
    case KI_TYPE_VECTOR:
      KiNodeSetVec(node, name, f, f, f);
      break;
    case KI_TYPE_POINT:
      KiNodeSetPnt(node, name, f, f, f);
      break;
    case KI_TYPE_POINT2:
      KiNodeSetPnt2(node, name, f, f);
      break;
    case KI_TYPE_MATRIX: {
      KtMatrix m;
      for (auto& row : m)
        for (float& x : row) x = f;
      KiNodeSetMatrix(node, name, m);
      break;
    }
    default:
      break;
  }
}

// A node refuses an array with a warning (values beyond 1e30, say) and leaves it to the caller.
void SetArray(KtNode* node, const char* name, KtArray* array) {
  KiNodeSetArray(node, name, array);
  if (KiNodeGetArray(node, name) != array) KiArrayDestroy(array);
}

// The node's array of the same shape with every element at the extreme.
void SetArrayElements(KtNode* node, const char* name, Extreme e) {
  const KtArray* now = KiNodeGetArray(node, name);
  if (!now || now->nelements == 0 || !IsNumeric(now->type)) return;
  const std::vector<unsigned char> one = Element(now->type, e);
  const size_t count = size_t(now->nelements) * now->nkeys;
  std::vector<unsigned char> all(count * one.size());
  for (size_t i = 0; i < count; ++i) std::memcpy(&all[i * one.size()], one.data(), one.size());
  SetArray(node, name, KiArrayConvert(now->nelements, now->nkeys, now->type, all.data()));
}

void SetEmptyArray(KtNode* node, const Param& p) {
  SetArray(node, p.name.c_str(), KiArrayAllocate(0, 1, uint8_t(p.element)));
}

class ParameterExtremes : public ::testing::TestWithParam<std::string> {
 protected:
  // A render without outputs fails with an error that a process prints once, perhaps in an
  // earlier test; its code stands explained whether or not this render prints it.
  static void SetUpTestSuite() {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_NONE);
    KtNode* options = KiUniverseGetOptions();
    KiNodeSetAttributes(options, "xres 8 yres 8 AA_samples 1");
    KiNodeSetPtr(options, "camera", KiNode("persp_camera"));
    const int result = KiRender(KI_RENDER_MODE_IMAGE);
    if (result != KI_SUCCESS) explained_.insert(result);
    KiEnd();
  }

  void SetUp() override {
    char dir[] = "/tmp/ki_extremes_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    WriteFile(dir_ + "/tri.obj", kTriangleObj);
    WriteFile(dir_ + "/lamp.ies", kLampIes);
    WriteFile(dir_ + "/tex.ppm", kTexturePpm);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  const std::string& type() const { return GetParam(); }

  std::string Scene() const {
    const int kind = KiNodeEntryGetType(Entry(type()));
    std::string text = kFrame;
    if (kind != KI_NODE_LIGHT) text += kLamp;
    if (kind != KI_NODE_SHAPE) text += kBall;
    const char* own = PartOf(type());
    std::string part = own ? own : kind == KI_NODE_OPTIONS ? "" : type() + " { name subject }";
    Replace(part, "$DIR", dir_);
    Replace(part, "$PLUGINS", KI_TEST_PLUGIN_DIR);
    return text + part + "\n";
  }

  // Gives a type without a part of its own the default part of its kind.
  void Wire(KtNode* subject) const {
    KtNode* options = KiUniverseGetOptions();
    const auto outputs = [&](const char* filter, const char* driver) {
      const std::string line = std::string("RGBA RGBA ") + filter + " " + driver;
      KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, line.c_str()));
    };
    switch (KiNodeEntryGetType(Entry(type()))) {
      case KI_NODE_CAMERA:
        KiNodeSetPtr(options, "camera", subject);
        if (Declares(type(), "position")) KiNodeSetAttributes(subject, "position 0 0 5 look_at 0 0 0");
        break;
      case KI_NODE_LIGHT:
        if (Declares(type(), "position")) KiNodeSetAttributes(subject, "position 2 2 5");
        break;
      case KI_NODE_SHADER:
        KiNodeSetArray(KiNodeLookUpByName("ball"), "shader", KiArray(1, 1, KI_TYPE_NODE, subject));
        break;
      case KI_NODE_FILTER:
        outputs(KiNodeGetName(subject), "out");
        break;
      case KI_NODE_DRIVER:
        outputs("filt", KiNodeGetName(subject));
        if (Declares(type(), "filename")) KiNodeSetStr(subject, "filename", (dir_ + "/subject").c_str());
        break;
      default:
        break;
    }
  }

  struct Outcome {
    bool loaded = false;
    int result = KI_ERROR;
    int errors = 0;
    std::string first_error;
  };

  // Loads the scene and renders it after the change, in a session of its own.
  Outcome Render(const std::function<void(KtNode*)>& change) {
    KiBegin();
    KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
    KiMsgSetCallback(CountErrors);
    g_errors = 0;
    g_first_error.clear();
    const std::string path = dir_ + "/scene.ksf";
    WriteFile(path, Scene().c_str());
    Outcome out;
    KtNode* subject = KiKSFLoad(path.c_str(), KI_NODE_ALL) == 0 ? FirstOfType(type()) : nullptr;
    if (subject) {
      out.loaded = true;
      if (!PartOf(type())) Wire(subject);
      change(subject);
      out.result = KiRender(KI_RENDER_MODE_IMAGE);
    }
    out.errors = g_errors;
    out.first_error = g_first_error;
    KiEnd();
    return out;
  }

  // The render returned an image, or failed with an error in the log.
  void Expect(const std::string& what, const std::function<void(KtNode*)>& change) {
    const Outcome out = Render(change);
    if (out.errors > 0) explained_.insert(out.result);
    EXPECT_TRUE(out.loaded) << type() << ": " << what << ": the scene did not load: " << out.first_error;
    EXPECT_TRUE(out.result == KI_SUCCESS || explained_.count(out.result))
        << type() << ": " << what << ": render returned " << out.result << " without an error";
  }

  // The scene as made renders cleanly, or the extremes would test nothing. A build without
  // the sky tables says so for the physical sky, which then renders black.
  void ExpectClean() {
    const Outcome out = Render([](KtNode*) {});
    if (type() == "physical_sky" && !SkyModelTables()) {
      EXPECT_TRUE(out.loaded && out.errors == 1) << "physical_sky without its tables: " << out.first_error;
      return;
    }
    EXPECT_TRUE(out.loaded && out.result == KI_SUCCESS && out.errors == 0)
        << type() << ": as made: render returned " << out.result << ", first error: " << out.first_error;
  }

  std::string dir_;
  // Failure codes that came with an error: some errors print only once per process.
  static inline std::set<int> explained_;
};

TEST_P(ParameterExtremes, RendersOrSaysWhy) {
  ExpectClean();
  const std::vector<Param> params = Parameters(type());
  ASSERT_FALSE(params.empty());
  for (const Param& p : params) {
    const char* name = p.name.c_str();
    for (Extreme e : {Extreme::kZero, Extreme::kMinusOne, Extreme::kHuge}) {
      if (e == Extreme::kHuge && CostOnly(type(), name)) continue;
      const std::string what = p.name + " = " + ExtremeName(e);
      if (IsNumeric(p.type) && Distinct(p.type, e))
        Expect(what, [&](KtNode* n) { SetScalar(n, name, p.type, e); });
      if (p.type == KI_TYPE_ARRAY && IsNumeric(p.element) && Distinct(p.element, e))
        Expect(what + " in every element", [&](KtNode* n) { SetArrayElements(n, name, e); });
    }
    if (p.type == KI_TYPE_ARRAY) Expect(p.name + " empty", [&](KtNode* n) { SetEmptyArray(n, p); });
  }
  Expect("every array empty", [&](KtNode* n) {
    for (const Param& p : params)
      if (p.type == KI_TYPE_ARRAY) SetEmptyArray(n, p);
  });
}

INSTANTIATE_TEST_SUITE_P(EveryType, ParameterExtremes, ::testing::ValuesIn(InstalledTypes()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kivrel::testing
