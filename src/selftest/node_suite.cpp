// The Node suite in its run order.
#include "selftest/node_suite.h"

#include "selftest/suites.h"

namespace kivrel::selftest {

// Adds the Node suite's tests to the suite it is given by walking a constant table from first to
// last, so the table's order is the order of registration. A test declared in the header but left
// out of the table is not added here.
void AddNodeTests(TestSuite* suite) {
  constexpr TestFunction kTests[] = {
      NodeTestCreate,
      NodeTestInstall,
      NodeTestSetGetName,
      NodeTestSetGetParams,
      NodeTestSetGetArray,
      NodeTestSetGetArrayShortcut,
      NodeTestLink,
      NodeTestUnlink,
      NodeTestParamLookUp,
      NodeTestCount,
      NodeTestCountInstances,
      NodeTestIs,
      NodeTestGetGeomType,
      NodeTestUserDefinedParameters,
      NodeTestSynonyms,
      NodeTestGetTypeName,
      NodeTestHasParameter,
      NodeTestMetadata,
      NodeTestClone,
      NodeTestParamIterator,
      NodeTestUserParamIterator,
      NodeTestSetGetUserParams,
      NodeTestSetAttributes,
      NodeTestSetShader,
  };
  for (TestFunction test : kTests) AddTest(suite, test);
}

}  // namespace kivrel::selftest
