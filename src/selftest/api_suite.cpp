// Four small families of the public interface: messages between shaders through a bare
// context, the library's allocation calls, the version call, and cellular noise with any of
// its outputs left out.
#define KI_TEST_FUNCTION ki_function

#include <cstdio>
#include <cstring>

#include "ki/memory.h"
#include "ki/messages.h"
#include "ki/noise.h"
#include "ki/session.h"
#include "ki/shader_globals.h"
#include "ki/version.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// A name keeps the type of its first value: a second write of that type replaces the value,
// and a read or write of another type is refused and leaves the message as it was. A context
// whose every byte is zero addresses the bank of thread 0, which the free render made.
KI_SELFTEST(ShaderAPITestMessages) {
  KiBegin();
  KiRender(KI_RENDER_MODE_FREE);
  KtShaderGlobals sg;
  // Every byte zero, the members with constructors included: a C host makes the same record.
  std::memset(static_cast<void*>(&sg), 0, sizeof(sg));

  float stored_foo = 0;
  const char* stored_bar = nullptr;
  bool success = KiMessageSetFltFunc(&sg, "foo", 30.0f);
  KI_ASSERT_TRUE(success);
  success = KiMessageGetFltFunc(&sg, "foo", &stored_foo);
  KI_ASSERT_TRUE(success);
  KI_ASSERT_FLT_EQUALS(30.0f, stored_foo, 0.0001f);
  success = KiMessageSetFltFunc(&sg, "foo", 123.0f);
  KI_ASSERT_TRUE(success);
  success = KiMessageGetFltFunc(&sg, "foo", &stored_foo);
  KI_ASSERT_TRUE(success);
  KI_ASSERT_FLT_EQUALS(123.0f, stored_foo, 0.0001f);

  success = KiMessageSetStrFunc(&sg, "bar", "this is a test");
  KI_ASSERT_TRUE(success);
  success = KiMessageGetStrFunc(&sg, "bar", &stored_bar);
  KI_ASSERT_TRUE(success);
  KI_ASSERT_STR_EQUALS("this is a test", stored_bar);
  success = KiMessageSetStrFunc(&sg, "bar", "this is still a test");
  KI_ASSERT_TRUE(success);
  success = KiMessageGetStrFunc(&sg, "bar", &stored_bar);
  KI_ASSERT_TRUE(success);
  KI_ASSERT_STR_EQUALS("this is still a test", stored_bar);

  int stored_int = 0;
  success = KiMessageGetIntFunc(&sg, "foo", &stored_int);
  KI_ASSERT_FALSE(success);
  success = KiMessageGetIntFunc(&sg, "bar", &stored_int);
  KI_ASSERT_FALSE(success);
  success = KiMessageSetStrFunc(&sg, "foo", "blah");
  KI_ASSERT_FALSE(success);
  success = KiMessageSetFltFunc(&sg, "bar", 1230.321f);
  KI_ASSERT_FALSE(success);
  KiEnd();
}

// What the text checks read of a block that could not be had: a difference, so that they fail
// without touching it.
int CompareText(const char* block, const char* text) { return block ? std::strcmp(block, text) : -1; }

// Growing a block keeps its contents. A block that could not be had fails the checks that
// depend on it and is never written.
KI_SELFTEST(MemoryAPITest) {
  void* ptr = KiMalloc_func(1048576, "?", 0, "?");
  KI_ASSERT_NOT_NULL(ptr);

  const char kText[] = "This is a test!";
  char* dupl_string = static_cast<char*>(KiMalloc_func(sizeof(kText), "?", 0, "?"));
  if (dupl_string) {
    dupl_string[0] = '\0';
    std::strcat(dupl_string, kText);
  }
  KI_ASSERT_INT_EQUALS_AS("0", "strcmp(dupl_string, \"This is a test!\")", 0,
                          CompareText(dupl_string, "This is a test!"));

  char* realloc_string =
      dupl_string ? static_cast<char*>(KiRealloc_func(dupl_string, 3 * std::strlen(dupl_string), "?", 0, "?"))
                  : nullptr;
  KI_ASSERT_NOT_NULL(realloc_string);
  KI_ASSERT_INT_EQUALS_AS("0", "strcmp(realloc_string, \"This is a test!\")", 0,
                          CompareText(realloc_string, "This is a test!"));

  // A reallocation that fails leaves the old block with its owner.
  KiFree_func(realloc_string ? realloc_string : dupl_string);
  KiFree_func(ptr);
}

// The text of the version call, the compile-time text and the dotted join of the four
// components are one and the same.
KI_SELFTEST(VersionAPITest) {
  char arch[32], major[32], minor[32], fix[32];
  const char* version_ref = KiGetVersion(arch, major, minor, fix);
  char version_new[4 * sizeof(arch)];
  std::snprintf(version_new, sizeof(version_new), "%s.%s.%s.%s", arch, major, minor, fix);
  KI_ASSERT_STR_EQUALS(version_ref, version_new);
  KI_ASSERT_STR_EQUALS(KI_VERSION, version_new);
}

// Each output of the cellular noise may be left out, all three included; the test holds when
// every call returns.
KI_SELFTEST(CellularTestFreeCalls) {
  float F[2];
  KtVector delta[2];
  uint32_t ID[2];
  const struct {
    float* F;
    KtVector* delta;
    uint32_t* ID;
  } kOutputs[] = {
      {nullptr, nullptr, nullptr}, {F, nullptr, nullptr}, {nullptr, delta, nullptr},
      {F, delta, nullptr},         {F, nullptr, ID},      {F, delta, ID},
  };
  const KtPoint p = {0, 0, 0};
  for (const auto& out : kOutputs) KiCellular(p, 2, 3, 1.92f, 1.0f, out.F, out.delta, out.ID);
}

}  // namespace

void AddAPITests(TestSuite* suite) {
  AddTest(suite, ShaderAPITestMessages);
  AddTest(suite, MemoryAPITest);
  AddTest(suite, VersionAPITest);
  AddTest(suite, CellularTestFreeCalls);
}

}  // namespace kivrel::selftest
