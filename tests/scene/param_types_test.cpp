// Parameter-type names and sizes, and the enumeration lookups.
#include "scene/param_types.h"

#include "log_capture.h"

namespace kivrel {
namespace {

using testing::LoggedTest;

class ParamTypesTest : public LoggedTest {};

TEST_F(ParamTypesTest, NamesAndSizesOfTheTypeCodes) {
  const char* kNames[16] = {"BYTE",  "INT",    "UINT",   "BOOL",    "FLOAT", "RGB",   "RGBA",   "VECTOR",
                            "POINT", "POINT2", "STRING", "POINTER", "NODE",  "ARRAY", "MATRIX", "ENUM"};
  const int kSizes[16] = {1, 4, 4, 1, 4, 12, 16, 12, 12, 8, 8, 8, 8, 8, 64, 4};
  // The loop index is the type code itself, so both tables must stay in the numeric order of the
  // codes.
  for (int type = 0; type < 16; ++type) {
    EXPECT_STREQ(KiParamGetTypeName(type), kNames[type]);
    EXPECT_EQ(KiParamGetTypeSize(type), kSizes[type]);
  }
  EXPECT_EQ(LineCount(), 0u);
  // KI_TYPE_NONE gives null silently, whereas the unknown code 16 gives null and logs a warning.
  EXPECT_EQ(KiParamGetTypeName(KI_TYPE_NONE), nullptr);
  EXPECT_EQ(LineCount(), 0u);
  EXPECT_EQ(KiParamGetTypeName(16), nullptr);
  EXPECT_EQ(Warnings("KiParamGetTypeName: invalid type 16"), 1);
  EXPECT_EQ(KiParamGetTypeSize(16), 0);
  EXPECT_EQ(KiParamGetTypeSize(KI_TYPE_NONE), 0);
  // The two places where the storage forms differ.
  EXPECT_EQ(ParamTypeStructSize(KI_TYPE_ENUM), 1u);
  // A slot holds a matrix through an 8-byte pointer instead of its 64 bytes, just as a structure
  // holds an enumeration in one byte instead of four.
  EXPECT_EQ(ParamTypeSlotSize(KI_TYPE_MATRIX), 8u);
  EXPECT_STREQ(ParamTypeComponents(KI_TYPE_RGBA), "rgba");
}

// The whole name has to match, so a trailing space fails. "LONG" and "ABSRGB" are further names
// for UINT and RGB.
TEST_F(ParamTypesTest, TypeNamesReadBackIgnoringCase) {
  const struct {
    const char* name;
    int type;
  } kCases[] = {{"FLOAT", 4},     {"float", 4},  {"Float", 4},    {"LONG", 2},    {"long", 2},  {"ABSRGB", 5},
                {"absRGB", 5},    {"POINT2", 9}, {"POINT", 8},    {"matrix", 14}, {"node", 12}, {"ENUM", 255},
                {"BOOLEAN", 255}, {"", 255},     {"FLOAT ", 255}, {nullptr, 255}};
  for (const auto& c : kCases) EXPECT_EQ(ParamTypeFromName(c.name), c.type) << (c.name ? c.name : "null");
  // The loop stops before 15 because "ENUM" is a name that does not read back.
  for (int type = 0; type < 15; ++type) EXPECT_EQ(ParamTypeFromName(KiParamGetTypeName(type)), type);
}

TEST_F(ParamTypesTest, EnumerationsByNameAndByNumber) {
  const char* kEnum[] = {"constant", "quadratic", nullptr};
  const struct {
    const char* text;
    int value;
  } kValues[] = {{"constant", 0},
                 {"quadratic", 1},
                 {"0", 0},
                 {"1", 1},
                 {"2", -1},
                 {"Constant", -1},
                 {"this is invalid", -1},
                 {"1abc", 1},
                 {"99999999999", -1},
                 {"-1", -1},
                 {" 1", -1}};
  // Text that is no entry's name is tried as a number, which must start with a digit and lie
  // inside the list. "1abc" gives 1 because what follows the digits is ignored, while " 1" fails,
  // and "99999999999" must not wrap round to a valid index.
  for (const auto& c : kValues) EXPECT_EQ(KiEnumGetValue(kEnum, c.text), c.value) << c.text;
  EXPECT_EQ(KiEnumGetValue(nullptr, "0"), -1);
  EXPECT_EQ(KiEnumGetValue(kEnum, nullptr), -1);
  EXPECT_STREQ(KiEnumGetString(kEnum, 0), "constant");
  // Indexes 5 and 99 lie beyond the array's three elements, so the lookup has to walk from the
  // start and stop at the null instead of indexing directly.
  for (int index : {2, 5, 99, -1}) EXPECT_EQ(KiEnumGetString(kEnum, index), nullptr) << index;
  EXPECT_TRUE(EnumValueIsValid(kEnum, 1));
  EXPECT_FALSE(EnumValueIsValid(kEnum, 2));

  const char* kEmpty[] = {nullptr};
  EXPECT_EQ(KiEnumGetValue(kEmpty, "0"), -1);
  EXPECT_EQ(KiEnumGetValue(kEmpty, "constant"), -1);
  EXPECT_EQ(KiEnumGetString(kEmpty, 0), nullptr);
}

}  // namespace
}  // namespace kivrel
