// The options and override node types as installation sees them: their parameters, defaults,
// value positions and metadata; the options' methods; the bounded lines of an override.
#include "scene/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/runtime.h"
#include "core/strings.h"
#include "ki.h"
#include "scene/builtin_methods.h"
#include "scene/log_capture.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/override.h"
#include "scene/param_types.h"

namespace kivrel {
namespace {

// The session installs both types; a build without the table of built-in types installs them here.
const KtNodeEntry* Installed(const char* name, int type, const KtNodeMethods* methods) {
  // The type is installed only when the lookup finds none under this name, so an entry the session
  // already holds is kept. The lookup in the return runs afresh because the installation may just
  // have given the name its index.
  if (FindNodeEntryIndex(KtString(name)) == kNoNodeEntry)
    KiNodeEntryInstall(type, KI_TYPE_NONE, name, nullptr, methods, KI_VERSION);
  return NodeEntryAt(FindNodeEntryIndex(KtString(name)));
}

const KtParamEntry* Param(const KtNodeEntry* entry, const char* name) {
  return NodeEntryFindParam(entry, KtString(name));
}

using OptionsTypeTest = testing::LoggedTest;

TEST_F(OptionsTypeTest, HasNinetyFiveParametersWithTheirDefaults) {
  const KtNodeEntry* options = Installed("options", KI_NODE_OPTIONS, &kOptionsMethods);
  // A null entry has to end the test here, since the lines below dereference it.
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->nparams, 95u);
  // The type's own parameters take indexes 0 to 93 and "name" follows at 94, which makes 95 in
  // all. Adding an option moves all three numbers together.
  EXPECT_EQ(options->m_poffset2, 94u);
  EXPECT_STREQ(options->params[94].name.c_str(), "name");
  EXPECT_EQ(options->struct_size, sizeof(OptionsData));

  EXPECT_EQ(Param(options, "xres")->default_value.INT, 320);
  EXPECT_EQ(Param(options, "yres")->default_value.INT, 240);
  EXPECT_EQ(Param(options, "threads")->default_value.INT, 0);
  for (const char* region : {"region_min_x", "region_min_y", "region_max_x", "region_max_y"})
    EXPECT_EQ(Param(options, region)->default_value.INT, INT_MIN) << region;
  const KtParamEntry* scanning = Param(options, "bucket_scanning");
  ASSERT_EQ(scanning->type, KI_TYPE_ENUM);
  // An enumeration's default is an index into its list, so 6 has to stay below the nine entries
  // and must move with "spiral" if the list is reordered.
  EXPECT_EQ(scanning->default_value.INT, 6);
  EXPECT_STREQ(scanning->enum_list[6], "spiral");
  EXPECT_EQ(EnumLength(scanning->enum_list), 9);
  // The default index is turned back into its word, so this check still holds if the list is
  // reordered together with the default.
  EXPECT_STREQ(Param(options, "pin_threads")->enum_list[Param(options, "pin_threads")->default_value.INT],
               "auto");
  EXPECT_STREQ(Param(options, "bump_space")->enum_list[Param(options, "bump_space")->default_value.INT],
               "object");
  // Exact equality needs the f suffix: a plain 1e30 is a double, and the stored float, widened to
  // double, would differ from it.
  EXPECT_EQ(Param(options, "AA_sample_clamp")->default_value.FLT, 1e30f);
  EXPECT_EQ(Param(options, "luminaire_bias")->default_value.FLT, 1e-6f);
  EXPECT_TRUE(Param(options, "abort_on_error")->default_value.BOOL);
  const KtRGB bad_shader = Param(options, "error_color_bad_shader")->default_value.RGB;
  EXPECT_EQ(bad_shader.r, 1);
  EXPECT_EQ(bad_shader.g, 0);
  EXPECT_EQ(bad_shader.b, 1);
  const KtParamEntry* outputs = Param(options, "outputs");
  ASSERT_EQ(outputs->type, KI_TYPE_ARRAY);
  EXPECT_EQ(outputs->array_type, KI_TYPE_STRING);
  // An empty array default is still an array object, because its element count is read through the
  // pointer.
  EXPECT_EQ(outputs->default_value.ARRAY->nelements, 0u);
  EXPECT_EQ(Param(options, "buckets")->array_type, KI_TYPE_POINT2);
  EXPECT_STREQ(Param(options, "shader_searchpath")->default_value.STR.c_str(), "");
  EXPECT_EQ(Param(options, "camera")->default_value.NODE, nullptr);
}

// Each declaration names the field of OptionsData that holds it: positions follow the order
// of declaration and every value lies inside the structure.
TEST_F(OptionsTypeTest, ValuesLieInOrderInsideOptionsData) {
  const KtNodeEntry* options = Installed("options", KI_NODE_OPTIONS, &kOptionsMethods);
  ASSERT_NE(options, nullptr);
  const struct {
    const char* name;
    size_t offset;
  } kFields[] = {
      {"AA_samples", offsetof(OptionsData, AA_samples)},
      {"pin_threads", offsetof(OptionsData, pin_threads)},
      {"region_max_x", offsetof(OptionsData, region_max_x)},
      {"AA_sample_clamp", offsetof(OptionsData, AA_sample_clamp)},
      {"CCW_points", offsetof(OptionsData, CCW_points)},
      {"error_color_bad_texture", offsetof(OptionsData, error_color_bad_texture)},
      {"camera", offsetof(OptionsData, camera)},
      {"parallel_node_init", offsetof(OptionsData, parallel_node_init)},
  };
  for (const auto& f : kFields) EXPECT_EQ(size_t(Param(options, f.name)->offset), f.offset) << f.name;
  // The loop ends at m_poffset2, which is 94, so "name" is left out and only the type's own
  // parameters have to follow the order of declaration.
  for (uint32_t i = 0; i < options->m_poffset2; ++i) {
    const KtParamEntry& p = options->params[i];
    EXPECT_EQ(p.index, i);
    // The size added is the one a value has inside a structure: an enumeration counts one byte
    // there, not the four that KiParamGetTypeSize gives.
    EXPECT_LE(p.offset + ParamTypeStructSize(p.type), sizeof(OptionsData)) << p.name.c_str();
    // The first parameter has no predecessor, and i - 1 would wrap round at an unsigned zero. The
    // comparison is strict, so two parameters declared on the same field fail.
    if (i) {
      EXPECT_GT(p.offset, options->params[i - 1].offset) << p.name.c_str();
    }
  }
}

TEST_F(OptionsTypeTest, OldNamesFindTheirParameters) {
  const KtNodeEntry* options = Installed("options", KI_NODE_OPTIONS, &kOptionsMethods);
  ASSERT_NE(options, nullptr);
  int size = 0;
  // An empty parameter name addresses the metadata of the type itself; the synonyms below are
  // stored under a parameter's name.
  ASSERT_TRUE(MetaDataGetInt(options->metadata, KtString(), ks::_base_struct_size, &size));
  EXPECT_EQ(size_t(size), sizeof(OptionsData));
  const struct {
    const char* param;
    const char* synonym;
  } kCases[] = {{"shader_gamma", "TM_sgamma"},
                {"luminaire_bias", "fixture_threshold"},
                {"auto_transparency_threshold", "GI_opacity_threshold"}};
  for (const auto& c : kCases) {
    KtString synonym;
    ASSERT_TRUE(MetaDataGetStr(options->metadata, KtString(c.param), ks::_synonym, &synonym)) << c.param;
    EXPECT_STREQ(synonym.c_str(), c.synonym);
  }
}

TEST_F(OptionsTypeTest, InitializeSetsThePrivateBytesAndUpdateMirrorsAbortOnError) {
  const KtCommonMethods* methods = kOptionsMethods.cmethods;
  OptionsData data;
  // With every byte at 0xff, a zero in threads_private can only come from initialize; on zeroed
  // memory the check could pass by chance.
  memset(static_cast<void*>(&data), 0xff, sizeof data);
  // The node is null here and in the update calls below, so both methods have to work from the
  // data alone.
  methods->initialize(nullptr, &data);
  EXPECT_EQ(data.threads_private, 0);
  EXPECT_EQ(data.sample_pattern, 13);

  // The first true could match a flag that was already set. False and then true again prove that
  // update copies the value both ways, and the flag is left at true, the parameter's default.
  for (bool abort : {true, false, true}) {
    data.abort_on_error = abort;
    methods->update(nullptr, &data);
    EXPECT_EQ(TheRuntime().render->abort_on_error.load(), abort);
  }
}

TEST_F(OptionsTypeTest, OverrideRecordsLinesInSlots) {
  const KtNodeEntry* override_type = Installed("override", KI_NODE_OVERRIDE, &kOverrideMethods);
  ASSERT_NE(override_type, nullptr);
  ASSERT_EQ(override_type->nparams, 5u);
  // No structure holds an override's values: they live in slots indexed by parameter number, as
  // the next test builds them by hand.
  EXPECT_EQ(override_type->struct_size, 0u);
  const KtParamEntry* names = &override_type->params[kOverrideParamName];
  const KtParamEntry* values = &override_type->params[kOverrideParamValue];
  EXPECT_STREQ(names->name.c_str(), "param_name");
  EXPECT_EQ(names->array_type, KI_TYPE_STRING);
  EXPECT_EQ(names->default_value.ARRAY->nelements, kOverrideInitialLines);
  // Reading element 1023 relies on kOverrideInitialLines being at least 1024; a smaller constant
  // would put this read outside the array.
  EXPECT_STREQ(static_cast<const KtString*>(names->default_value.ARRAY->data)[1023].c_str(), "");
  EXPECT_EQ(values->array_type, KI_TYPE_ARRAY);
  // The elements are pointers to arrays, one value text per line, and they start out null.
  EXPECT_EQ(static_cast<KtArray* const*>(values->default_value.ARRAY->data)[0], nullptr);
  EXPECT_EQ(override_type->params[kOverrideParamCount].default_value.INT, 0);
}

// A count beyond the arrays it describes reads only the lines that exist.
TEST(OverrideLines, AreBoundedByTheirArraysAndEndInTheirValueText) {
  // The extra byte keeps the terminating zero in the array: "0.5\n" has four characters and is
  // stored as five bytes.
  auto text = [](const char* s) { return KiArrayConvert(uint32_t(strlen(s) + 1), 1, KI_TYPE_BYTE, s); };
  KtParamValue slots[5];
  slots[kOverrideParamName].ARRAY = KiArray(2, 1, KI_TYPE_STRING, "Kd", "matrix");
  slots[kOverrideParamValue].ARRAY = KiArray(2, 1, KI_TYPE_ARRAY, text("0.5\n"), text("1 0 0 0 0 1 0 0\n"));
  // Seven lines are claimed but both arrays hold two, so the count has to come out as 2.
  slots[kOverrideParamCount].INT = 7;
  // Only the values of this zeroed node are filled in, so the line functions may rely on nothing
  // else in it, such as a node entry.
  KtNode node{};
  node.values = slots;

  EXPECT_EQ(OverrideLineCount(&node), 2u);
  // A line is the name, one space and the value text. The line break comes from the value text and
  // is not added.
  EXPECT_EQ(OverrideLineText(&node, 0), "Kd 0.5\n");
  EXPECT_EQ(OverrideLineText(&node, 1), "matrix 1 0 0 0 0 1 0 0\n");
  EXPECT_EQ(OverrideLineText(&node, 2), "");
  // A negative count has to be caught before any unsigned conversion: -1 would become 4294967295,
  // and the array bound would then cut it to 2 instead of 0.
  slots[kOverrideParamCount].INT = -1;
  EXPECT_EQ(OverrideLineCount(&node), 0u);

  KiArrayDestroy(slots[kOverrideParamName].ARRAY);
  KiArrayDestroy(slots[kOverrideParamValue].ARRAY);
}

}  // namespace
}  // namespace kivrel
