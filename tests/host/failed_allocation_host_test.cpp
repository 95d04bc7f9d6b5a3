// A host whose operator new fails on demand, on its own thread, while it makes exported calls of
// several families: each must give its failing result, say on the log that memory ran out, and
// leave the host running (an exception that crossed the call would end it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ki.h"

namespace {

thread_local bool t_fail_new = false;

void* NewOrFail(size_t size) {
  if (t_fail_new) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

// What the log said during one call; the record takes no memory of its own.
char g_logged[8192];

void Record(uint32_t, int, const char* text, int) {
  const size_t used = std::strlen(g_logged);
  std::snprintf(g_logged + used, sizeof g_logged - used, "%s\n", text);
}

KtNode* g_sphere = nullptr;
KtNode* g_source = nullptr;
KtNode* g_target = nullptr;

// Names the cases use, interned before they run: the image library's table of names keeps its
// lock when it fails to grow, and would hang every later name.
const char* const kNames[] = {"fresh_aov", "Kd_color"};

// Each call makes something new, so that it must allocate; the name is for the report.
const struct Case {
  const char* where;
  bool (*failed)();
} kCases[] = {
    {"KiNodeEntryGetParamIterator()",
     [] { return KiNodeEntryGetParamIterator(KiNodeGetNodeEntry(g_sphere)) == nullptr; }},
    {"KiAOVRegister()", [] { return !KiAOVRegister("fresh_aov", KI_TYPE_RGB, KI_AOV_BLEND_NONE); }},
    {"KiKSFWrite()",
     [] { return KiKSFWrite("/tmp/ki_failed_allocation.ksf", KI_NODE_ALL, false, false) == -1; }},
    {"KiNodeLinkOutput()", [] { return !KiNodeLink(g_source, "Kd_color", g_target); }},
};

}  // namespace

void* operator new(size_t size) { return NewOrFail(size); }
void* operator new[](size_t size) { return NewOrFail(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

int main() {
  KiBegin();
  if (!KiUniverseIsActive()) return 1;
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  KiMsgSetCallback(Record);
  for (const char* name : kNames) KiCreateKtStringData_private(name);
  g_sphere = KiNode("sphere");
  g_source = KiNode("lambert");
  g_target = KiNode("lambert");
  int faults = 0;
  for (const Case& c : kCases) {
    g_logged[0] = '\0';
    t_fail_new = true;
    const bool failed = c.failed();
    t_fail_new = false;
    if (!failed || !std::strstr(g_logged, "out of memory")) {
      std::fprintf(stderr, "%s: %s; the log said:\n%s", c.where,
                   failed ? "no message that memory ran out" : "did not fail", g_logged);
      ++faults;
    }
  }
  // The host goes on as before.
  KtParamIterator* params = KiNodeEntryGetParamIterator(KiNodeGetNodeEntry(g_sphere));
  const bool lives = params && KiNode("sphere") && KiAOVRegister("fresh_aov", KI_TYPE_RGB, KI_AOV_BLEND_NONE);
  KiParamIteratorDestroy(params);
  if (!lives) std::fprintf(stderr, "the session did not work after the failed calls\n");
  KiMsgResetCallback();
  KiEnd();
  std::remove("/tmp/ki_failed_allocation.ksf");
  return faults == 0 && lives ? 0 : 1;
}
