// The suites of the self-test table. Each adds its tests to the record the runner made; the
// runner's table calls them in its fixed order.
#pragma once

#include "selftest/runner.h"

namespace kivrel::selftest {

void AddSessionTests(TestSuite* suite);
void AddStaticCheckTests(TestSuite* suite);
void AddFloatTests(TestSuite* suite);
void AddSIMDTests(TestSuite* suite);
void AddNodeTests(TestSuite* suite);
// The ten array tests, then the encoding round trips: the suite's full 25.
void AddArrayTests(TestSuite* suite);
void AddUniverseTests(TestSuite* suite);
void AddBBoxTests(TestSuite* suite);
void BBoxSetUp();
void BBoxTearDown();
void AddEnumTests(TestSuite* suite);
void AddOptionsTests(TestSuite* suite);
void AddParamEntryTests(TestSuite* suite);
void AddListTests(TestSuite* suite);
void AddSimpleHashTests(TestSuite* suite);
void AddAOVTests(TestSuite* suite);
void AddMatrixTests(TestSuite* suite);
void AddPathsTests(TestSuite* suite);
void AddHashNoDelTests(TestSuite* suite);
void AddSyncTests(TestSuite* suite);
void AddPageSizeTests(TestSuite* suite);
void AddRGBATests(TestSuite* suite);
void AddFormatTimeTests(TestSuite* suite);
// The fifteen encoding round trips that close the Array suite.
void AddArrayEncodingTests(TestSuite* suite);
void AddPackedArrayTests(TestSuite* suite);
void AddUVNormalPackingTests(TestSuite* suite);
void AddShadingTests(TestSuite* suite);
void AddAPITests(TestSuite* suite);
void AddTraceTests(TestSuite* suite);
void AddSamplerTests(TestSuite* suite);

}  // namespace kivrel::selftest
