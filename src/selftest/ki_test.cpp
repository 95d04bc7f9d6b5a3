// KiTest: the table of suites in their run order, and the summary line.
#include <cstdio>

#include "core/call_gate.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "ki/memory.h"
#include "ki/test.h"
#include "ki/version.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// One suite as plain function pointers, which lets the table below be a compile-time constant.
struct SuiteRow {
  void (*add_tests)(TestSuite* suite);
  HookFunction setup;
  HookFunction teardown;
};

// The run order is part of the report: failures are numbered across suites in this order.
// One row a suite.
// clang-format off
constexpr SuiteRow kSuites[] = {
    {AddSessionTests, EmptySetUp, EmptyTearDown},
    {AddStaticCheckTests, DefaultSetUp, DefaultTearDown},
    {AddFloatTests, DefaultSetUp, DefaultTearDown},
    {AddSIMDTests, DefaultSetUp, DefaultTearDown},
    {AddNodeTests, DefaultSetUp, DefaultTearDown},
    {AddArrayTests, DefaultSetUp, DefaultTearDown},
    {AddUniverseTests, DefaultSetUp, DefaultTearDown},
    {AddBBoxTests, BBoxSetUp, BBoxTearDown},
    {AddEnumTests, DefaultSetUp, DefaultTearDown},
    {AddOptionsTests, DefaultSetUp, DefaultTearDown},
    {AddParamEntryTests, DefaultSetUp, DefaultTearDown},
    {AddListTests, DefaultSetUp, DefaultTearDown},
    {AddSimpleHashTests, DefaultSetUp, DefaultTearDown},
    {AddPackedArrayTests, DefaultSetUp, DefaultTearDown},
    {AddUVNormalPackingTests, DefaultSetUp, DefaultTearDown},
    {AddShadingTests, DefaultSetUp, DefaultTearDown},
    {AddAPITests, DefaultSetUp, DefaultTearDown},
    {AddAOVTests, DefaultSetUp, DefaultTearDown},
    {AddMatrixTests, DefaultSetUp, DefaultTearDown},
    {AddPathsTests, DefaultSetUp, DefaultTearDown},
    {AddHashNoDelTests, DefaultSetUp, DefaultTearDown},
    {AddSyncTests, DefaultSetUp, DefaultTearDown},
    {AddPageSizeTests, DefaultSetUp, DefaultTearDown},
    {AddRGBATests, DefaultSetUp, DefaultTearDown},
    {AddTraceTests, DefaultSetUp, DefaultTearDown},
    {AddSamplerTests, DefaultSetUp, DefaultTearDown},
    {AddFormatTimeTests, DefaultSetUp, DefaultTearDown},
};
// clang-format on

void RunSuite(const SuiteRow& row) {
  // A suite that could not be created skips only the filling; the run and the release are still
  // called with the null pointer.
  TestSuite* suite = CreateTestSuite();
  if (suite) {
    // The hooks are stored before add_tests runs, so an add function finds them in place and could
    // replace them.
    suite->setup = row.setup;
    suite->teardown = row.teardown;
    row.add_tests(suite);
  }
  RunTestSuite(suite);
  KiFree_func(suite);
}

}  // namespace

// Derived from the table, so a new row is counted without a second edit.
int SuiteCount() { return int(sizeof(kSuites) / sizeof(kSuites[0])); }

}  // namespace kivrel::selftest

// Returns false both when the call is refused, before anything is printed, and when failures were
// counted.
bool KiTest(void) {
  using namespace kivrel::selftest;
  // The suites open and close sessions of their own.
  if (kivrel::RefusedWhileGateHeld("KiTest()")) return false;
  // No newline ends this text, so the next output continues on the same line.
  std::printf("Running unit tests on Kivrel %s ", KiGetVersion(nullptr, nullptr, nullptr, nullptr));
  const uint64_t start = kivrel::WallClockMicros();
  // A suite for which NoThrow returns false adds one failure, and the loop still goes on to the
  // next row.
  for (const SuiteRow& row : kSuites)
    if (!kivrel::NoThrow("KiTest()", [&] { RunSuite(row); })) ++FailureCount;
  // Read before the summary is printed, so that printing is not part of the reported time.
  const uint64_t end = kivrel::WallClockMicros();
  PrintSummary(end - start);
  // Standard output may be buffered, so the report is pushed out before control returns to the
  // caller.
  std::fflush(stdout);
  return FailureCount == 0;
}
