// A session with small camera, filter and driver types that record what the render asks of
// them, for the tests of output statements, camera passes and bucket orders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "context/render_context.h"
#include "drivers/driver_record.h"
#include "filters/filter_record.h"
#include "ki.h"
#include "ki/version.h"
#include "scene/log_capture.h"
#include "scene/node_types.h"

namespace kivrel::testing {

// What the drivers were asked, in order; workers call needs_bucket, so it takes a lock.
struct DriverLog {
  // Guards events and not wants_buckets. SetUp clears events without taking it, which relies on no
  // worker running at that point.
  std::mutex lock;
  std::vector<std::string> events;
  // NeedsProbe reads this without the lock, so set it before a render starts and not while one
  // runs.
  bool wants_buckets = false;  // the answer of every needs_bucket

  void note(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(event);
  }
  // Compares whole strings: "open d" does not count an "open d2".
  int count(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    return int(std::count(events.begin(), events.end(), event));
  }
};
// One log for the whole process, shared by the translation units that include this header. Its
// contents outlive a test, which is why SetUp resets them.
inline DriverLog& Drivers() {
  static DriverLog log;
  return log;
}

inline std::string NameOf(const KtNode* node) { return KiNodeGetName(node); }

// Driver methods shared by the probe types; only the extension and the record differ.
inline bool AnyPixels(const KtNode*, uint8_t type) { return type != KI_TYPE_VECTOR; }
inline void OpenProbe(KtNode* node, KtOutputIterator*, KtBBox2, KtBBox2, int) {
  Drivers().note("open " + NameOf(node));
}
// The event is noted before the answer is given, so a bucket that is declined is counted as well.
inline bool NeedsProbe(KtNode* node, int, int, int, int, int) {
  Drivers().note("needs " + NameOf(node));
  return Drivers().wants_buckets;
}
inline void PrepareProbe(KtNode*, int, int, int, int, int) {}
inline void ProcessProbe(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int, int) {}
inline void WriteProbe(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int) {}
inline void CloseProbe(KtNode* node, KtOutputIterator*) { Drivers().note("close " + NameOf(node)); }

inline const char** NoFile() { return nullptr; }
// The array is static because its address is returned, and it ends with a null pointer in place of
// a length.
inline const char** ProbeFile() {
  static const char* kExtensions[] = {"prb", nullptr};
  return kExtensions;
}

// Each Extension gets its own static table, so the pointer returned stays valid and repeated calls
// give the same one. The initializers are positional and must keep the member order of
// KtDriverMethods.
template <const char** (*Extension)()>
const KtDriverMethods* ProbeDriverMethods() {
  static const KtDriverMethods methods = {AnyPixels,    Extension,    OpenProbe,  NeedsProbe,
                                          PrepareProbe, ProcessProbe, WriteProbe, CloseProbe};
  return &methods;
}

inline void AppendParam(KtList* params, KtMetaDataStore*) { KiNodeParamBool(params, -1, "append", false); }
inline void FinishDriver(KtNode* node) { KiDriverDestroy(node); }
inline void DisplayInit(KtNode* node, void*) { KiDriverInitialize(node, false, nullptr); }
inline void FileInit(KtNode* node, void*) { KiDriverInitialize(node, true, nullptr); }
// The type comes before the name here, the reverse of an output statement such as "Z FLOAT f d".
// The null pointer ends the list.
inline const char* kRawAOVs[] = {"FLOAT Z", nullptr};
// A list with nothing but its terminator makes a raw driver that requires no AOV.
inline const char* kNoAOVs[] = {nullptr};
inline void RawInit(KtNode* node, void*) { KiRawDriverInitialize(node, kRawAOVs, false, nullptr); }
inline void EmptyRawInit(KtNode* node, void*) { KiRawDriverInitialize(node, kNoAOVs, false, nullptr); }

// A filter of the declared width; "circle" marks it circular. BOOL inputs are refused.
inline void FilterParams(KtList* params, KtMetaDataStore*) {
  // A test that leaves this alone gets width 2, which the FilterReach table expects to reach 1
  // pixel.
  KiNodeParamFlt(params, -1, "width", 2);
  KiNodeParamBool(params, -1, "circle", false);
}
inline void FilterInit(KtNode* node, void*) { KiFilterInitialize(node, false, nullptr, nullptr); }
// The width goes through KiFilterUpdate, while the circular flag is written straight into the
// record. The flag is written last, so it holds whatever the call did to the record. A test that
// changes either parameter needs this method to run before the record shows it.
inline void FilterUpdate(KtNode* node, void*) {
  KiFilterUpdate(node, KiNodeGetFlt(node, "width"));
  FilterRecordOf(node)->circular = KiNodeGetBool(node, "circle");
}
inline void FilterFinish(KtNode* node) { KiFilterDestroy(node); }
// KI_TYPE_NONE is how the filter refuses an input; the statement "flag BOOL f d" is dropped on
// this answer. Other types come back unchanged, so a driver is asked about the type the statement
// named.
inline uint8_t SameType(const KtNode*, const void*, uint8_t input) {
  return input == KI_TYPE_BOOLEAN ? uint8_t(KI_TYPE_NONE) : input;
}
inline void FilterNothing(const KtNode*, const void*, KtAOVSampleIterator*, void*, uint8_t) {}
inline const KtFilterMethods kProbeFilter = {SameType, FilterNothing};

// Base of the tests that work with probe nodes. SetUp leaves a small scene of options and one
// camera; a derived fixture adds its drivers and filters with Make and names them in SetOutputs.
class OutputTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // Has to come before Make below, which creates a node of the probe_camera type installed here.
    Install();
    options = KiUniverseGetOptions();
    KiNodeSetInt(options, "threads", 2);
    // An image of 40 x 30 in buckets of 16 makes 3 columns and 2 rows, with the last ones cut to 8
    // wide and 14 high. The width is also the limit in the last rows of FilterReach.
    KiNodeSetInt(options, "xres", 40);
    KiNodeSetInt(options, "yres", 30);
    KiNodeSetInt(options, "bucket_size", 16);
    camera = Make("probe_camera", "cam");
    KiNodeSetPtr(options, "camera", camera);
    Drivers().events.clear();
    Drivers().wants_buckets = false;
    Forget();
  }

  // The method tables are static so that the pointers passed to InstallNodeEntry stay valid after
  // this function returns.
  static void Install() {
    static const KtCommonMethods display = {NoParams, DisplayInit, nullptr, FinishDriver};
    static const KtCommonMethods file = {AppendParam, FileInit, nullptr, FinishDriver};
    static const KtCommonMethods raw = {NoParams, RawInit, nullptr, FinishDriver};
    static const KtCommonMethods empty_raw = {NoParams, EmptyRawInit, nullptr, FinishDriver};
    // With no init method, nothing here calls KiDriverInitialize for such a node: it is of driver
    // kind but has no driver record.
    static const KtCommonMethods recordless = {NoParams, nullptr, nullptr, nullptr};
    static const KtCommonMethods filter = {FilterParams, FilterInit, FilterUpdate, FilterFinish};
    // The entries of kTypes below refer to these by index, so a row inserted or moved here must be
    // matched there.
    static const KtNodeMethods types[] = {
        {&display, ProbeDriverMethods<NoFile>()},    {&file, ProbeDriverMethods<ProbeFile>()},
        {&raw, ProbeDriverMethods<NoFile>()},        {&empty_raw, ProbeDriverMethods<NoFile>()},
        {&recordless, ProbeDriverMethods<NoFile>()}, {&filter, &kProbeFilter},
    };
    const struct {
      int kind;
      const char* name;
      const KtNodeMethods* methods;
    } kTypes[] = {
        {KI_NODE_CAMERA, "probe_camera", MethodsOf<NoParams>()},
        {KI_NODE_DRIVER, "probe_display", &types[0]},
        {KI_NODE_DRIVER, "probe_file", &types[1]},
        {KI_NODE_DRIVER, "probe_raw", &types[2]},
        {KI_NODE_DRIVER, "probe_empty_raw", &types[3]},
        {KI_NODE_DRIVER, "probe_recordless", &types[4]},
        {KI_NODE_FILTER, "probe_filter", &types[5]},
        {KI_NODE_SHADER, "probe_shader", MethodsOf<NoParams>()},
    };
    for (const auto& t : kTypes)
      ASSERT_TRUE(InstallNodeEntry(t.kind, t.kind == KI_NODE_SHADER ? KI_TYPE_RGB : KI_TYPE_NONE, t.name,
                                   nullptr, t.methods, KI_VERSION))
          << t.name;
  }

  static KtNode* Make(const char* type, const char* name) {
    KtNode* node = KiNode(type);
    KiNodeSetStr(node, "name", name);
    return node;
  }

  // An empty list is allowed and sets an array of no elements. The order of the statements is
  // kept, and the tests use it as the index of the outputs.
  void SetOutputs(std::initializer_list<const char*> statements) {
    KtArray* array = KiArrayAllocate(uint32_t(statements.size()), 1, KI_TYPE_STRING);
    uint32_t i = 0;
    for (const char* s : statements) KiArraySetStr(array, i++, s);
    KiNodeSetArray(options, "outputs", array);
  }

  static RenderContext& Context() { return *TheRenderContext(); }
  static int Infos(const std::string& text) { return Logged(KI_SEVERITY_INFO, text); }
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test. The severity of a line is not considered.
  static int LinesStartingWith(const std::string& prefix) {
    return int(std::count_if(CapturedLines().begin(), CapturedLines().end(),
                             [&](const LoggedLine& l) { return l.text.rfind(prefix, 0) == 0; }));
  }

  KtNode* options = nullptr;
  KtNode* camera = nullptr;
};

}  // namespace kivrel::testing
