// libFuzzer drivers for the readers of outside files: scene files (each followed by a render of
// a few pixels), metadata files, and the OBJ meshes, PLY meshes and IES profiles that a tiny
// scene names. One binary a reader, chosen when it is built (KI_FUZZ_READER).
//
// Build (clang with libFuzzer, the address and undefined-behaviour sanitizers):
//   cmake --preset fuzz && cmake --build --preset fuzz -j3
// Run one reader, for example scene files, from the seeds in fuzz/seeds/ and the examples:
//   mkdir -p /tmp/corpus/ksf && cd /tmp/corpus
//   ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=0 \
//   <tree>/build/fuzz/bin/fuzz_ksf -jobs=1 -max_total_time=600 -rss_limit_mb=2560 -timeout=30 \
//       ksf <tree>/fuzz/seeds/ksf <tree>/examples/scenes < /dev/null
// The readers are ksf, mtd, obj, ply and ies. Each input has a session of its own. A render
// runs on one thread, at most 8 by 8 pixels, with every count of samples, depth and
// subdivision steps at most 2 and without abort on error, and writes its image into a scratch
// folder of the process whatever the scene's drivers name. Scene files that would load code (a
// shader search path, a library named by a procedural) are not run. KI_FUZZ_LOG=1 prints the
// warnings and errors of each input, for a look at one. The library takes SIGTERM and SIGINT
// as a request to stop rendering, so end a run with -max_total_time or SIGKILL. The smallest
// input of each fault found becomes a row of a table-driven test under tests/fuzz/, fed
// through the same entry.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "ki.h"

namespace {

std::string g_dir;        // this process's scratch folder
int g_console_flags = 0;  // KI_FUZZ_LOG=1 shows the warnings and errors, for a look at one input

std::string ScratchPath(const char* name) { return g_dir + "/" + name; }

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Every count of samples, depth or subdivision steps at most 2, on every node: a render of a
// few pixels stays quick whatever the file asks for.
void CapCounts(KtNode* node) {
  const KtNodeEntry* entry = KiNodeGetNodeEntry(node);
  KtParamIterator* it = KiNodeEntryGetParamIterator(entry);
  while (!KiParamIteratorFinished(it)) {
    const KtParamEntry* p = KiParamIteratorGetNext(it);
    const std::string_view name = KiParamGetName(p);
    if (!EndsWith(name, "samples") && !EndsWith(name, "depth") && !EndsWith(name, "iterations")) continue;
    const int type = KiParamGetType(p);
    if (type == KI_TYPE_INT && KiNodeGetInt(node, name.data()) > 2) KiNodeSetInt(node, name.data(), 2);
    if (type == KI_TYPE_UINT && KiNodeGetUInt(node, name.data()) > 2) KiNodeSetUInt(node, name.data(), 2);
    if (type == KI_TYPE_BYTE && KiNodeGetByte(node, name.data()) > 2) KiNodeSetByte(node, name.data(), 2);
  }
  KiParamIteratorDestroy(it);
}

// One thread, at most 8 by 8 pixels, small counts, and every image written to scratch.
void Tame() {
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetInt(options, "threads", 1);
  KiNodeSetBool(options, "abort_on_error", false);
  KiNodeSetInt(options, "xres", std::min(KiNodeGetInt(options, "xres"), 8));
  KiNodeSetInt(options, "yres", std::min(KiNodeGetInt(options, "yres"), 8));
  const std::string image = ScratchPath("out.img");
  KtNodeIterator* it = KiUniverseGetNodeIterator(KI_NODE_ALL);
  while (!KiNodeIteratorFinished(it)) {
    KtNode* node = KiNodeIteratorGetNext(it);
    if (!node) continue;
    CapCounts(node);
    if (KiNodeEntryGetType(KiNodeGetNodeEntry(node)) == KI_NODE_DRIVER &&
        KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(node), "filename"))
      KiNodeSetStr(node, "filename", image.c_str());
  }
  KiNodeIteratorDestroy(it);
}

void BeginSession() {
  KiBegin();
  KiMsgSetConsoleFlags(g_console_flags);
}

void LoadAndRender(const std::string& scene) {
  BeginSession();
  if (KiKSFLoad(scene.c_str(), KI_NODE_ALL) == 0) {
    Tame();
    KiRender(KI_RENDER_MODE_IMAGE);
  }
  KiEnd();
}

// A scene of four pixels that reads the input through the node that names it.
std::string WrapperScene(const char* subject) {
  return "options\n{\n xres 4\n yres 4\n AA_samples 1\n threads 1\n camera cam\n"
         " outputs \"RGBA RGBA filter out\"\n}\n"
         "persp_camera\n{\n name cam\n position 0 0.5 6\n look_at 0 0 0\n}\n"
         "gaussian_filter\n{\n name filter\n}\n"
         "driver_png\n{\n name out\n filename \"" +
         ScratchPath("out.png") + "\"\n}\n" + subject;
}

std::string InputScene(const char* input_name) {
  const std::string input = ScratchPath(input_name);
  if (EndsWith(input_name, ".ies"))
    return WrapperScene("sphere\n{\n radius 1\n}\nphotometric_light\n{\n name lamp\n filename \"") + input +
           "\"\n matrix 1 0 0 0 0 1 0 0 0 0 1 0 0 3 0 1\n intensity 4\n}\n";
  return WrapperScene(
             "point_light\n{\n position 0 4 4\n intensity 40\n}\nprocedural\n{\n name mesh\n dso \"") +
         input + "\"\n load_at_init on\n}\n";
}

// Files that name code to load are not fuzzed: loading it is the job of those parameters.
bool LoadsCode(std::string_view text) {
  return text.find("shader_searchpath") != std::string_view::npos ||
         text.find(".so") != std::string_view::npos;
}

void RunScene(std::string_view bytes) {
  if (LoadsCode(bytes)) return;
  const std::string path = ScratchPath("in.ksf");
  if (WriteFile(path, bytes)) LoadAndRender(path);
}

void RunMetadata(std::string_view bytes) {
  const std::string path = ScratchPath("in.mtd");
  if (!WriteFile(path, bytes)) return;
  BeginSession();
  KiMetaDataLoadFile(path.c_str());
  KiEnd();
}

// The input as the file that a scene, written once, names.
void RunNamedFile(std::string_view bytes, const std::string& input_name) {
  static const std::string scene = [&] {
    const std::string path = ScratchPath("scene.ksf");
    if (!WriteFile(path, InputScene(input_name.c_str()))) std::abort();
    return path;
  }();
  if (WriteFile(ScratchPath(input_name.c_str()), bytes)) LoadAndRender(scene);
}

constexpr std::string_view kReader = KI_FUZZ_READER;  // ksf, mtd, obj, ply or ies

void Run(std::string_view bytes) {
  if (kReader == "ksf") return RunScene(bytes);
  if (kReader == "mtd") return RunMetadata(bytes);
  RunNamedFile(bytes, "in." + std::string(kReader));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/ki-fuzz-XXXXXX";
  if (!mkdtemp(name)) std::abort();
  g_dir = name;
  if (const char* log = std::getenv("KI_FUZZ_LOG"); log && *log == '1')
    g_console_flags = KI_LOG_WARNINGS | KI_LOG_ERRORS;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
