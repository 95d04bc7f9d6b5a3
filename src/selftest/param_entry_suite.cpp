// Parameter declarations of built-in node types as the public interface reads them: names,
// types, defaults, enumeration strings, the element types of arrays and the printable names
// of the parameter types.
#define KI_TEST_FUNCTION ki_function

#include <iterator>

#include "ki/light.h"
#include "ki/node_entry.h"
#include "ki/params.h"
#include "ki/ray.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// What a check reads of a declaration that was not found: a value that fails it.
const KtParamValue& DefaultOf(const KtParamEntry* entry) {
  static const KtParamValue kMissing = [] {
    KtParamValue v;
    v.RAW[0] = v.RAW[1] = ~uint64_t(0);
    return v;
  }();
  const KtParamValue* value = KiParamGetDefault(entry);
  return value ? *value : kMissing;
}

int ElementType(const KtParamEntry* entry) {
  return entry && entry->type == KI_TYPE_ARRAY ? entry->array_type : -1;
}

KI_SELFTEST(ParamEntryTestAll) {
  const KtNodeEntry* entry = KiNodeEntryLookUp("sphere");
  const KtParamEntry* param_entry = KiNodeEntryLookUpParameter(entry, "visibility");
  KI_ASSERT_STR_EQUALS("visibility", KiParamGetName(param_entry));
  KI_ASSERT_INT_EQUALS(KI_TYPE_BYTE, KiParamGetType(param_entry));
  KI_ASSERT_INT_EQUALS_AS("KI_RAY_ALL", "KiParamGetDefault(param_entry)->BYTE", KI_RAY_ALL,
                          DefaultOf(param_entry).BYTE);

  entry = KiNodeEntryLookUp("point_light");
  param_entry = KiNodeEntryLookUpParameter(entry, "decay_type");
  KI_ASSERT_STR_EQUALS("decay_type", KiParamGetName(param_entry));
  KI_ASSERT_INT_EQUALS(KI_TYPE_ENUM, KiParamGetType(param_entry));
  KI_ASSERT_INT_EQUALS_AS("KI_FALLOFF_QUADRATIC", "KiParamGetDefault(param_entry)->INT", KI_FALLOFF_QUADRATIC,
                          DefaultOf(param_entry).INT);
  // The source text of this check is part of the report, spacing and all.
  // clang-format off
  KI_ASSERT_STR_EQUALS("constant", KiEnumGetString(KiParamGetEnum(param_entry),KI_FALLOFF_CONSTANT));
  // clang-format on
}

// A row names a parameter and the type name expected of its type, or of its element type when
// `element` is set; a row without a parameter asks for the node type's output type.
struct TypeNameRow {
  const char* param;
  bool element;
  const char* expected;
  const char* expected_text;
};

void CheckTypeNames(const char* ki_function, const char* type, const TypeNameRow* rows, size_t count) {
  const KtNodeEntry* nentry = KiNodeEntryLookUp(type);
  for (size_t i = 0; i < count; ++i) {
    const TypeNameRow& row = rows[i];
    if (!row.param) {
      const int output = nentry ? KiNodeEntryGetOutputType(nentry) : -1;
      KI_ASSERT_STR_EQUALS_AS(row.expected_text, "KiParamGetTypeName(nentry->outputType())", row.expected,
                              output < 0 ? "(no node type)" : KiParamGetTypeName(output));
      continue;
    }
    const KtParamEntry* pentry = KiNodeEntryLookUpParameter(nentry, row.param);
    if (row.element) {
      const int element = ElementType(pentry);
      KI_ASSERT_STR_EQUALS_AS(row.expected_text, "KiParamGetTypeName(pentry->array_type)", row.expected,
                              element < 0 ? "(not an array)" : KiParamGetTypeName(element));
    } else {
      KI_ASSERT_STR_EQUALS_AS(row.expected_text, "KiParamGetTypeName(KiParamGetType(pentry))", row.expected,
                              pentry ? KiParamGetTypeName(KiParamGetType(pentry)) : "(no parameter)");
    }
  }
}

constexpr TypeNameRow kSphereRows[] = {
    {"center", false, "ARRAY", "\"ARRAY\""},   {"center", true, "POINT", "\"POINT\""},
    {"radius", false, "ARRAY", "\"ARRAY\""},   {"radius", true, "FLOAT", "\"FLOAT\""},
    {"visibility", false, "BYTE", "\"BYTE\""}, {"receive_shadows", false, "BOOL", "\"BOOL\""},
    {"matrix", false, "ARRAY", "\"ARRAY\""},   {"matrix", true, "MATRIX", "\"MATRIX\""},
    {"name", false, "STRING", "\"STRING\""},   {nullptr, false, nullptr, "NULL"},
};

constexpr TypeNameRow kLambertRows[] = {
    {"Kd", false, "FLOAT", "\"FLOAT\""},
    {"Kd_color", false, "RGB", "\"RGB\""},
    {"opacity", false, "RGB", "\"RGB\""},
    {nullptr, false, "RGB", "\"RGB\""},
};

constexpr TypeNameRow kPolymeshRows[] = {
    {"nsides", false, "ARRAY", "\"ARRAY\""}, {"nsides", true, "UINT", "\"UINT\""},
    {"vidxs", false, "ARRAY", "\"ARRAY\""},  {"vidxs", true, "UINT", "\"UINT\""},
    {"shader", false, "ARRAY", "\"ARRAY\""}, {"shader", true, "NODE", "\"NODE\""},
};

KI_SELFTEST(ParamEntryTestTypeName) {
  CheckTypeNames(ki_function, "sphere", kSphereRows, std::size(kSphereRows));
  CheckTypeNames(ki_function, "lambert", kLambertRows, std::size(kLambertRows));
  CheckTypeNames(ki_function, "polymesh", kPolymeshRows, std::size(kPolymeshRows));
}

}  // namespace

void AddParamEntryTests(TestSuite* suite) {
  AddTest(suite, ParamEntryTestAll);
  AddTest(suite, ParamEntryTestTypeName);
}

}  // namespace kivrel::selftest
