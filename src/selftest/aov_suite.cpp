// The AOV registry of a session: a free-mode render fills it with the built-in outputs, and a
// name registers again under its own type but not under another.
#define KI_TEST_FUNCTION ki_function

#include "ki/aov.h"
#include "ki/params.h"
#include "ki/session.h"
#include "ki/universe.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

KI_SELFTEST(AOVTestIteration) {
  KI_ASSERT_INT_EQUALS(KI_SUCCESS, KiRender(KI_RENDER_MODE_FREE));
  KtAOVIterator* iter = KiUniverseGetAOVIterator();
  KI_ASSERT_NOT_NULL(iter);
  KI_ASSERT_FALSE(KiAOVIteratorFinished(iter));
  const KtAOVEntry* aov = KiAOVIteratorGetNext(iter);
  KI_ASSERT_NOT_NULL(aov);
  // What the iterator hands out is a registered output of a known type.
  KI_ASSERT_TRUE(aov != NULL && KiParamGetTypeName(aov->type) != NULL);
  KiAOVIteratorDestroy(iter);
}

KI_SELFTEST(AOVTestRegistration) {
  KI_ASSERT_TRUE(KiAOVRegister("test", KI_TYPE_RGB));
  KI_ASSERT_TRUE(KiAOVRegister("test", KI_TYPE_RGB));
  KI_ASSERT_FALSE(KiAOVRegister("test", KI_TYPE_INT));
  KtAOVIterator* iter = KiUniverseGetAOVIterator();
  KI_ASSERT_NOT_NULL(iter);
  KI_ASSERT_FALSE(KiAOVIteratorFinished(iter));
  const KtAOVEntry* aov = KiAOVIteratorGetNext(iter);
  KI_ASSERT_NOT_NULL(aov);
  KI_ASSERT_TRUE(KiAOVIteratorFinished(iter));
  KiAOVIteratorDestroy(iter);
}

}  // namespace

void AddAOVTests(TestSuite* suite) {
  AddTest(suite, AOVTestIteration);
  AddTest(suite, AOVTestRegistration);
}

}  // namespace kivrel::selftest
