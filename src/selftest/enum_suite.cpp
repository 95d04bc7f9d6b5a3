// Lookups in the value list of an enumerated parameter, by index and by text, numeric texts
// and values outside the list included.
#define KI_TEST_FUNCTION ki_function

#include "ki/light.h"
#include "ki/node.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "scene/param_types.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

KI_SELFTEST(EnumTestDecay) {
  KtNode* node = KiNode("spot_light");
  const char** enum_type = KiParamGetEnum(KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(node), "decay_type"));

  KI_ASSERT_TRUE(EnumValueIsValid(enum_type, 0));
  KI_ASSERT_TRUE(EnumValueIsValid(enum_type, 1));
  KI_ASSERT_FALSE(EnumValueIsValid(enum_type, 5));
  KI_ASSERT_FALSE(EnumValueIsValid(enum_type, 99));
  KI_ASSERT_FALSE(EnumValueIsValid(enum_type, -1));

  KI_ASSERT_INT_EQUALS(KI_FALLOFF_CONSTANT, KiEnumGetValue(enum_type, "constant"));
  KI_ASSERT_INT_EQUALS(KI_FALLOFF_QUADRATIC, KiEnumGetValue(enum_type, "quadratic"));
  KI_ASSERT_INT_EQUALS(KI_FALLOFF_CONSTANT, KiEnumGetValue(enum_type, "0"));
  KI_ASSERT_INT_EQUALS(KI_FALLOFF_QUADRATIC, KiEnumGetValue(enum_type, "1"));
  KI_ASSERT_INT_EQUALS(-1, KiEnumGetValue(enum_type, "this is invalid"));

  // The public constants are the indices of the values in the list.
  KI_ASSERT_SETTLED(KI_FALLOFF_CONSTANT == 0);
  KI_ASSERT_SETTLED(KI_FALLOFF_QUADRATIC == 1);
  KI_ASSERT_NOT_NULL(KiEnumGetString(enum_type, 0));
  KI_ASSERT_SETTLED(KI_FALLOFF_QUADRATIC < 5);
  KI_ASSERT_NULL(KiEnumGetString(enum_type, 5));
  KI_ASSERT_NULL(KiEnumGetString(enum_type, 99));
  KI_ASSERT_SETTLED(KI_FALLOFF_QUADRATIC < 99);
}

}  // namespace

void AddEnumTests(TestSuite* suite) { AddTest(suite, EnumTestDecay); }

}  // namespace kivrel::selftest
