// Node suite: typed parameter values and the conversions that setters and getters accept or
// refuse, enumerations, the float limit, reads and writes on a NULL node, a matrix that
// survives initialisation, ARRAY parameters and their single-value reads and writes, and many
// parameters set at once from a text in the scene file syntax.
#define KI_TEST_FUNCTION ki_function

#include <cstring>

#include "ki/math.h"
#include "ki/node.h"
#include "ki/params.h"
#include "selftest/node_suite.h"

#undef KiArrayGetPnt
// Writes parameters through the typed setters and reads them back, through getters of the same
// type and of others. Many steps share one pattern: store a known value, attempt a write that must
// be refused, and check that the known value is still there, so the order of the lines is part of
// the test. The array tests also look at the raw data through DataAt, to compare what is stored
// with what the getters say. The last test sets many parameters from one text and then repeats its
// whole check after empty input.
#define KiArrayGetPnt(a, i) KiArrayGetPntFunc((a), (i), "?", 0)

namespace kivrel::selftest {
namespace {

// Slack for the float checks that name it. Checks written with == ask for the exact value instead.
constexpr float kTolerance = 0.0001f;

}  // namespace

// Goes through one node type after another: floats on a shader, bytes, booleans and pointers on a
// sphere, and enumerations on a light and the options.
KI_SELFTEST(NodeTestSetGetParams) {
  KtNode* node = KiNode("lambert");
  KiNodeSetFlt(node, "Kd", 0);
  KI_ASSERT_TRUE(KiNodeGetFlt(node, "Kd") == 0.0f);
  // "Kd" is not held to a range: 999 and -1 come back as they went in.
  KiNodeSetFlt(node, "Kd", 999);
  KI_ASSERT_TRUE(KiNodeGetFlt(node, "Kd") == 999.0f);
  KiNodeSetFlt(node, "Kd", -1);
  KI_ASSERT_TRUE(KiNodeGetFlt(node, "Kd") == -1.0f);
  KiNodeSetFlt(node, "Kd", 999);
  // A FLOAT parameter refuses an integer write, so 999 stays.
  KiNodeSetInt(node, "Kd", 0);
  KI_ASSERT_TRUE(KiNodeGetFlt(node, "Kd") == 999.0f);
  // Reading the FLOAT as an integer does not convert it either: the result is 0, not 999.
  KI_ASSERT_TRUE(KiNodeGetInt(node, "Kd") == 0);
  KI_ASSERT_NULL(KiNodeGetPtr(node, "Kd"));
  KiNodeSetFlt(node, "Kd", 0);
  KiNodeSetFlt(node, "Kd", KI_INFINITE);
  KI_ASSERT_FLT_EQUALS_AS("KI_INFINITE", "KiNodeGetFlt(node,\"Kd\")", KI_INFINITE, KiNodeGetFlt(node, "Kd"),
                          kTolerance);
  // Back to 0 first, so that a refused write can be told from the KI_INFINITE stored before.
  KiNodeSetFlt(node, "Kd", 0);
  // A float can hold 2e30, whose type reaches about 3.4e38, but the write is refused all the same
  // and the 0 stays.
  KiNodeSetFlt(node, "Kd", 2e30f);
  KI_ASSERT_FLT_EQUALS_AS("0.0f", "KiNodeGetFlt(node,\"Kd\")", 0.0f, KiNodeGetFlt(node, "Kd"), kTolerance);

  node = KiNode("sphere");
  KiNodeSetByte(node, "visibility", 0);
  KI_ASSERT_INT_EQUALS(0, KiNodeGetByte(node, "visibility"));
  KiNodeSetByte(node, "visibility", 127);
  KI_ASSERT_INT_EQUALS(127, KiNodeGetByte(node, "visibility"));
  KiNodeSetByte(node, "visibility", 127);
  // A BYTE parameter refuses a float, so the read gives 127 and not 2.
  KiNodeSetFlt(node, "visibility", 2.5f);
  KI_ASSERT_INT_EQUALS(127, KiNodeGetByte(node, "visibility"));
  // An integer is accepted here and cut to its low byte: 65534 is 0xFFFE, which leaves 0xFE, or
  // 254.
  KiNodeSetInt(node, "visibility", 65534);
  KI_ASSERT_INT_EQUALS(255 - 1, KiNodeGetByte(node, "visibility"));
  KiNodeSetByte(node, "visibility", 254);
  // Read as an integer, the byte widens without a sign: 254, not -2.
  KI_ASSERT_INT_EQUALS(255 - 1, KiNodeGetInt(node, "visibility"));

  KiNodeSetBool(node, "receive_shadows", true);
  KI_ASSERT_TRUE(KiNodeGetBool(node, "receive_shadows") == true);
  KiNodeSetBool(node, "receive_shadows", false);
  KI_ASSERT_TRUE(KiNodeGetBool(node, "receive_shadows") == false);
  KiNodeSetBool(node, "receive_shadows", false);
  // The integer 1 does not count as true: the write is refused and false stays.
  KiNodeSetInt(node, "receive_shadows", 1);
  KI_ASSERT_TRUE(KiNodeGetBool(node, "receive_shadows") == false);

  KiNodeSetPtr(node, "shader", NULL);
  KI_ASSERT_NULL(KiNodeGetPtr(node, "shader"));
  KtNode* shader = KiNode("lambert");
  KiNodeSetPtr(node, "shader", shader);
  KI_ASSERT_PTR_EQUALS(shader, KiNodeGetPtr(node, "shader"));
  KiNodeSetPtr(node, "shader", shader);
  // A pointer parameter refuses an integer, so the shader set just before is still there.
  KiNodeSetInt(node, "shader", 127);
  KI_ASSERT_PTR_EQUALS(shader, KiNodeGetPtr(node, "shader"));

  node = KiNode("point_light");
  KiNodeSetInt(node, "decay_type", 0);
  KI_ASSERT_INT_EQUALS(0, KiNodeGetInt(node, "decay_type"));
  KiNodeSetInt(node, "decay_type", 1);
  KI_ASSERT_INT_EQUALS(1, KiNodeGetInt(node, "decay_type"));
  // An enumeration takes an integer only if it is one of its indices. Both -1 and 99 are refused,
  // and the 1 stored before stays.
  KiNodeSetInt(node, "decay_type", -1);
  KI_ASSERT_INT_EQUALS(1, KiNodeGetInt(node, "decay_type"));
  KiNodeSetInt(node, "decay_type", 99);
  KI_ASSERT_INT_EQUALS(1, KiNodeGetInt(node, "decay_type"));
  KiNodeSetInt(node, "decay_type", 1);
  // A float is refused, not truncated; truncation would have turned 0.9 into 0.
  KiNodeSetFlt(node, "decay_type", 0.9f);
  KI_ASSERT_INT_EQUALS(1, KiNodeGetInt(node, "decay_type"));
  KiNodeSetStr(node, "decay_type", "constant");
  KI_ASSERT_STR_EQUALS("constant", KiNodeGetStr(node, "decay_type"));
  // A name the enumeration does not have is refused, and "constant" stays.
  KiNodeSetStr(node, "decay_type", "something_that_surely_wont_work");
  KI_ASSERT_STR_EQUALS("constant", KiNodeGetStr(node, "decay_type"));
  KiNodeSetStr(node, "decay_type", "quadratic");
  KI_ASSERT_STR_EQUALS("quadratic", KiNodeGetStr(node, "decay_type"));
  // The name and the index are two views of one value: after "quadratic" was set by name, the
  // integer read gives 1.
  KI_ASSERT_INT_EQUALS(1, KiNodeGetInt(node, "decay_type"));

  node = KiNode("options");
  KiNodeSetInt(node, "bucket_scanning", 0);
  // The lower bound holds for this enumeration too: -1 is refused and 0 stays.
  KiNodeSetInt(node, "bucket_scanning", -1);
  KI_ASSERT_INT_EQUALS(0, KiNodeGetInt(node, "bucket_scanning"));

  // Every setter ignores a NULL node, and every getter reads the zero value from it.
  const KtMatrix identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // The names need not belong to any type, since there is no node to look them up on.
  KiNodeSetByte(NULL, "byte_param", 1);
  KiNodeSetInt(NULL, "AA_samples", 1);
  KiNodeSetUInt(NULL, "Uint_param", 1);
  KiNodeSetBool(NULL, "ignore_textures", true);
  KiNodeSetFlt(NULL, "Kd", 1);
  KiNodeSetRGB(NULL, "Kd_color", 1, 1, 1);
  KiNodeSetRGBA(NULL, "rgba_param", 1, 1, 1, 1);
  KiNodeSetVec(NULL, "vec_param", 1, 1, 1);
  KiNodeSetPnt(NULL, "pnt_param", 1, 1, 1);
  KiNodeSetPnt2(NULL, "pnt2_param", 1, 1);
  KiNodeSetStr(NULL, "aov_sss", "my_sss_aov");
  KiNodeSetPtr(NULL, "ptr_param", node);
  KiNodeSetArray(NULL, "array_param", NULL);
  KiNodeSetMatrix(NULL, "matrix_param", identity);
  // clang-format off
  KI_ASSERT_INT_EQUALS_AS("KiNodeGetByte (NULL, \"byte_param\")", "0", KiNodeGetByte(NULL, "byte_param"), 0);
  KI_ASSERT_INT_EQUALS_AS("KiNodeGetInt (NULL, \"AA_samples\")", "0", KiNodeGetInt(NULL, "AA_samples"), 0);
  KI_ASSERT_INT_EQUALS_AS("KiNodeGetUInt (NULL, \"Uint_param\")", "0", int(KiNodeGetUInt(NULL, "Uint_param")), 0);
  KI_ASSERT_INT_EQUALS_AS("KiNodeGetBool (NULL, \"ignore_textures\")", "false", KiNodeGetBool(NULL, "ignore_textures"), false);
  KI_ASSERT_FLT_EQUALS_AS("KiNodeGetFlt (NULL, \"Kd\")", "0", KiNodeGetFlt(NULL, "Kd"), KI_RGB_BLACK.r, 0);
  KI_ASSERT_FLT_EQUALS_AS("KiNodeGetRGB (NULL, \"Kd_color\").r", "0", KiNodeGetRGB(NULL, "Kd_color").r, KI_RGB_BLACK.r, 0);
  KI_ASSERT_FLT_EQUALS_AS("KiNodeGetRGBA (NULL, \"rgba_param\").r", "0", KiNodeGetRGBA(NULL, "rgba_param").r, KI_RGBA_BLACK.r, 0);
  KI_ASSERT_FLT_EQUALS_AS("KiNodeGetVec (NULL, \"vec_param\").x", "0", KiNodeGetVec(NULL, "vec_param").x, KI_V3_ZERO.x, 0);
  KI_ASSERT_FLT_EQUALS_AS("KiNodeGetPnt (NULL, \"pnt_param\").x", "0", KiNodeGetPnt(NULL, "pnt_param").x, KI_P3_ZERO.x, 0);
  KI_ASSERT_FLT_EQUALS_AS("KiNodeGetPnt2 (NULL, \"pnt2_param\").x", "0", KiNodeGetPnt2(NULL, "pnt2_param").x, KI_P2_ZERO.x, 0);
  // For strings, pointers and arrays the zero value is NULL, so a caller has to test the result
  // before using it.
  KI_ASSERT_NULL_AS("KiNodeGetStr (NULL, \"aov_sss\")", KiNodeGetStr(NULL, "aov_sss"));
  KI_ASSERT_NULL_AS("KiNodeGetPtr (NULL, \"ptr_param\")", KiNodeGetPtr(NULL, "ptr_param"));
  KI_ASSERT_PTR_EQUALS_AS("KiNodeGetArray (NULL, \"array_param\")", "NULL", KiNodeGetArray(NULL, "array_param"), NULL);
  // clang-format on
  KtMatrix matrix;
  // The matrix comes back through an argument. Its values are not looked at here, and the read
  // from the instance below writes it again.
  KiNodeGetMatrix(NULL, "matrix_param", matrix);

  KiNodeSetBool(KiNode("options"), "preserve_scene_data", true);
  KtNode* sphere = KiNode("sphere");
  KtNode* inst = KiNode("ginstance");
  KiNodeSetPtr(inst, "node", sphere);
  // An identity with 1, 2, 3 in the last row, which is where this layout keeps the translation.
  // The checks below read just that row.
  KtMatrix moved = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}};
  KiNodeSetMatrix(inst, "matrix", moved);
  // Initialises this one instance without a render. The matrix read afterwards must still be the
  // one that was set.
  InitializeNodeIfAny(inst);
  KiNodeGetMatrix(inst, "matrix", matrix);
  KI_ASSERT_FLT_EQUALS(matrix[3][0], 1.0f, kTolerance);
  KI_ASSERT_FLT_EQUALS(matrix[3][1], 2.0f, kTolerance);
  KI_ASSERT_FLT_EQUALS(matrix[3][2], 3.0f, kTolerance);
}

namespace {

// The index i counts straight through the data, over elements and keys alike. If the array is
// missing or too short, DataAt gives a zero point, which fails against the expected values. The ==
// is exact because small whole numbers have exact floats.
void CheckPoint(const char* ki_function, const KtArray* array, uint32_t i, const float expected[3],
                const char* const texts[3]) {
  const KtPoint p = DataAt<KtPoint>(array, i);
  KI_ASSERT_TRUE_AS(texts[0], p.x == expected[0]);
  KI_ASSERT_TRUE_AS(texts[1], p.y == expected[1]);
  KI_ASSERT_TRUE_AS(texts[2], p.z == expected[2]);
}

constexpr const char* kPoint0Texts[3] = {"((KtPoint*)(array->data))[0].x == 1.0",
                                         "((KtPoint*)(array->data))[0].y == 2.0",
                                         "((KtPoint*)(array->data))[0].z == 3.0"};
constexpr float kOneTwoThree[3] = {1, 2, 3};
constexpr float kFourFiveSix[3] = {4, 5, 6};

// Both arrays checked here have two keys, so only the number of elements is passed in. A null
// array gives -1 for each figure and fails each check.
void CheckPointArrayShape(const char* ki_function, const KtArray* array, int nelements, const char* text) {
  KI_ASSERT_INT_EQUALS_AS(text, "array->nelements", nelements, ElementCount(array));
  KI_ASSERT_INT_EQUALS_AS("2", "array->nkeys", 2, KeyCount(array));
  KI_ASSERT_TRUE_AS("array->type == KI_TYPE_POINT", ElementType(array) == KI_TYPE_POINT);
}

}  // namespace

KI_SELFTEST(NodeTestSetGetArray) {
  KtNode* node = KiNode("sphere");
  // The result is not used; the call only has to work on a node whose array was never set.
  KiNodeGetArray(node, "center");
  KiNodeSetArray(node, "center", NULL);
  KI_ASSERT_PTR_EQUALS(NULL, KiNodeGetArray(node, "center"));
  // An array of no elements and no keys is accepted as a value too.
  KiNodeSetArray(node, "center", KiArray(0, 0, KI_TYPE_POINT));

  const KtPoint a = {1, 2, 3}, b = {4, 5, 6};
  // One element with two keys: a is its value at the first key and b at the second.
  KiNodeSetArray(node, "center", KiArray(1, 2, KI_TYPE_POINT, a, b));
  KtArray* array = KiNodeGetArray(node, "center");
  CheckPointArrayShape(ki_function, array, 1, "1");
  CheckPoint(ki_function, array, 0, kOneTwoThree, kPoint0Texts);
  constexpr const char* kPoint1Texts[3] = {"((KtPoint*)(array->data))[1].x == 4.0",
                                           "((KtPoint*)(array->data))[1].y == 5.0",
                                           "((KtPoint*)(array->data))[1].z == 6.0"};
  CheckPoint(ki_function, array, 1, kFourFiveSix, kPoint1Texts);

  // Two elements with two keys take four values. They lie in the data in the order given, a, b, b,
  // a, so index 2 holds b, which is 4, 5, 6.
  KiNodeSetArray(node, "center", KiArray(2, 2, KI_TYPE_POINT, a, b, b, a));
  array = KiNodeGetArray(node, "center");
  CheckPointArrayShape(ki_function, array, 2, "2");
  CheckPoint(ki_function, array, 0, kOneTwoThree, kPoint0Texts);
  constexpr const char* kPoint2Texts[3] = {"((KtPoint*)(array->data))[2].x == 4.0",
                                           "((KtPoint*)(array->data))[2].y == 5.0",
                                           "((KtPoint*)(array->data))[2].z == 6.0"};
  CheckPoint(ki_function, array, 2, kFourFiveSix, kPoint2Texts);
  // An integer does not fit an array of points. The unchanged pointer shows that the held array
  // was neither altered in place of a refusal nor replaced.
  KiNodeSetInt(node, "center", 999);
  KI_ASSERT_PTR_EQUALS(array, KiNodeGetArray(node, "center"));

  // The test keeps its own pointer to the array it hands over and reads through that pointer, not
  // through the node.
  array = KiArray(2, 1, KI_TYPE_POINT, a, b);
  KiNodeSetArray(node, "center", array);
  const KtPoint c2 = KiArrayGetPnt(array, 1);
  KI_ASSERT_FLT_EQUALS(4.0, c2.x, kTolerance);
  KI_ASSERT_FLT_EQUALS(5.0, c2.y, kTolerance);
  KI_ASSERT_FLT_EQUALS(6.0, c2.z, kTolerance);
  // Setting the array that the parameter holds already keeps it alive.
  KiNodeSetArray(node, "center", array);
  // If the setter released the held array before storing the new one, this read would go to
  // released memory, since both are the same array.
  const KtPoint c2_again = KiArrayGetPnt(array, 1);
  KI_ASSERT_FLT_EQUALS(4.0, c2_again.x, kTolerance);
  KI_ASSERT_FLT_EQUALS(5.0, c2_again.y, kTolerance);
  KI_ASSERT_FLT_EQUALS(6.0, c2_again.z, kTolerance);
}

namespace {

// One element and one key of the type after a single-value write into an ARRAY parameter.
void CheckOneElement(const char* ki_function, const KtArray* array, int type, const char* type_text) {
  // The arrays held three or four elements before the write, so a count of 1 shows that the write
  // replaced the whole array and did not just change its first value.
  KI_ASSERT_INT_EQUALS_AS("1", "array->nelements", 1, ElementCount(array));
  KI_ASSERT_INT_EQUALS_AS("1", "array->nkeys", 1, KeyCount(array));
  KI_ASSERT_INT_EQUALS_AS(type_text, "array->type", type, ElementType(array));
}

// Checks both directions of the shortcut. A single-value read gives element 0, or 0 if the array
// is empty or NULL; a single-value write leaves an array of one element, whatever was there
// before.
void CheckUIntShortcut(const char* ki_function, KtNode* node, const char* name, const char* getter_text,
                       uint32_t v, const char* v_text) {
  KiNodeSetArray(node, name, KiArray(4, 1, KI_TYPE_UINT, 1, 2, 3, 4));
  KI_ASSERT_INT_EQUALS_AS("1", getter_text, 1, int(KiNodeGetUInt(node, name)));
  KiNodeSetArray(node, name, KiArray(0, 1, KI_TYPE_UINT));
  KI_ASSERT_INT_EQUALS_AS("0", getter_text, 0, int(KiNodeGetUInt(node, name)));
  KiNodeSetArray(node, name, NULL);
  KI_ASSERT_INT_EQUALS_AS("0", getter_text, 0, int(KiNodeGetUInt(node, name)));
  // Starts from three elements, so the shrinking to one can be seen.
  KiNodeSetArray(node, name, KiArray(3, 1, KI_TYPE_UINT, 1, 2, 3));
  KiNodeSetUInt(node, name, v);
  const KtArray* array = KiNodeGetArray(node, name);
  CheckOneElement(ki_function, array, KI_TYPE_UINT, "KI_TYPE_UINT");
  KI_ASSERT_INT_EQUALS_AS(v_text, getter_text, int(v), int(KiNodeGetUInt(node, name)));
  // Reads the data directly as well, so the getter and the stored array have to agree.
  KI_ASSERT_INT_EQUALS_AS(v_text, "((KtUInt32*)(array->data))[0]", int(v), int(DataAt<uint32_t>(array, 0)));
  KiNodeSetArray(node, name, KiArray(0, 1, KI_TYPE_UINT));
  // The write must also work when there is no element to overwrite. The values 11 and 12 differ,
  // so a leftover of this case cannot pass for the result of the next.
  KiNodeSetUInt(node, name, 11);
  KI_ASSERT_INT_EQUALS_AS("11", getter_text, 11, int(KiNodeGetUInt(node, name)));
  KiNodeSetArray(node, name, NULL);
  // With NULL there is no old array to take a type or a size from, and the write still has to make
  // one.
  KiNodeSetUInt(node, name, 12);
  KI_ASSERT_INT_EQUALS_AS("12", getter_text, 12, int(KiNodeGetUInt(node, name)));
}

// The same steps as CheckUIntShortcut for an array of floats, compared with a tolerance.
void CheckFloatShortcut(const char* ki_function, KtNode* node) {
  const double tol = kTolerance;
  KiNodeSetArray(node, "radius", KiArray(3, 1, KI_TYPE_FLOAT, 7.0, 8.0, 9.0));
  KI_ASSERT_DBL_EQUALS(7.0f, KiNodeGetFlt(node, "radius"), tol);
  KiNodeSetArray(node, "radius", KiArray(0, 1, KI_TYPE_FLOAT));
  KI_ASSERT_DBL_EQUALS(0.0f, KiNodeGetFlt(node, "radius"), tol);
  KiNodeSetArray(node, "radius", NULL);
  KI_ASSERT_DBL_EQUALS(0.0f, KiNodeGetFlt(node, "radius"), tol);
  KiNodeSetArray(node, "radius", KiArray(4, 1, KI_TYPE_FLOAT, 1.0, 2.0, 3.0, 4.0));
  KiNodeSetFlt(node, "radius", 200);
  const KtArray* array = KiNodeGetArray(node, "radius");
  CheckOneElement(ki_function, array, KI_TYPE_FLOAT, "KI_TYPE_FLOAT");
  KI_ASSERT_DBL_EQUALS(200.0f, KiNodeGetFlt(node, "radius"), tol);
  KI_ASSERT_DBL_EQUALS_AS("200.0f", "((float*)(array->data))[0]", 200.0f, DataAt<float>(array, 0), tol);
  KiNodeSetArray(node, "radius", KiArray(0, 1, KI_TYPE_FLOAT));
  KiNodeSetFlt(node, "radius", 300);
  KI_ASSERT_DBL_EQUALS(300.0f, KiNodeGetFlt(node, "radius"), tol);
  KiNodeSetArray(node, "radius", NULL);
  KiNodeSetFlt(node, "radius", 400);
  KI_ASSERT_DBL_EQUALS(400.0f, KiNodeGetFlt(node, "radius"), tol);
}

// Fetches the point anew for each coordinate and compares it with the expected value, whose source
// text comes from texts at the same index.
void CheckCenter(const char* ki_function, KtNode* node, const float expected[3], const char* const texts[3]) {
  const double tol = kTolerance;
  KI_ASSERT_DBL_EQUALS_AS(texts[0], "KiNodeGetPnt(node, \"center\").x", expected[0],
                          KiNodeGetPnt(node, "center").x, tol);
  KI_ASSERT_DBL_EQUALS_AS(texts[1], "KiNodeGetPnt(node, \"center\").y", expected[1],
                          KiNodeGetPnt(node, "center").y, tol);
  KI_ASSERT_DBL_EQUALS_AS(texts[2], "KiNodeGetPnt(node, \"center\").z", expected[2],
                          KiNodeGetPnt(node, "center").z, tol);
}

// The same steps for points. A single read of an empty or NULL array gives the zero point.
void CheckPointShortcut(const char* ki_function, KtNode* node) {
  const double tol = kTolerance;
  constexpr const char* kZeroTexts[3] = {"0.0f", "0.0f", "0.0f"};
  constexpr const char* kTenTexts[3] = {"10.0", "11.0", "12.0"};
  constexpr float kZero[3] = {0, 0, 0}, kTen[3] = {10, 11, 12};
  const KtPoint a = {1, 2, 3}, b = {4, 5, 6};
  KiNodeSetArray(node, "center", KiArray(2, 1, KI_TYPE_POINT, a, b));
  constexpr const char* kOneTexts[3] = {"1.0f", "2.0f", "3.0f"};
  CheckCenter(ki_function, node, kOneTwoThree, kOneTexts);
  KiNodeSetArray(node, "center", KiArray(0, 1, KI_TYPE_POINT));
  CheckCenter(ki_function, node, kZero, kZeroTexts);
  KiNodeSetArray(node, "center", NULL);
  CheckCenter(ki_function, node, kZero, kZeroTexts);

  KiNodeSetArray(node, "center", KiArray(2, 1, KI_TYPE_POINT, a, b));
  // None of 15, 16 and 17 occurs in a or b, so a value left over from the old array cannot pass.
  KiNodeSetPnt(node, "center", 15, 16, 17);
  const KtArray* array = KiNodeGetArray(node, "center");
  CheckOneElement(ki_function, array, KI_TYPE_POINT, "KI_TYPE_POINT");
  constexpr const char* kFifteenTexts[3] = {"15.0", "16.0", "17.0"};
  constexpr float kFifteen[3] = {15, 16, 17};
  CheckCenter(ki_function, node, kFifteen, kFifteenTexts);
  const KtPoint p = DataAt<KtPoint>(array, 0);
  KI_ASSERT_DBL_EQUALS_AS("15.0", "((KtPoint*)(array->data))[0].x", 15.0, p.x, tol);
  KI_ASSERT_DBL_EQUALS_AS("16.0", "((KtPoint*)(array->data))[0].y", 16.0, p.y, tol);
  KI_ASSERT_DBL_EQUALS_AS("17.0", "((KtPoint*)(array->data))[0].z", 17.0, p.z, tol);
  KiNodeSetArray(node, "center", KiArray(0, 1, KI_TYPE_POINT));
  KiNodeSetPnt(node, "center", 10, 11, 12);
  CheckCenter(ki_function, node, kTen, kTenTexts);
  // Setting NULL clears the 10, 11, 12 of the step before, so the same numbers can be used again
  // and still prove the new write.
  KiNodeSetArray(node, "center", NULL);
  KiNodeSetPnt(node, "center", 10, 11, 12);
  CheckCenter(ki_function, node, kTen, kTenTexts);
}

// The same steps for an array of nodes, where the zero value of a single read is NULL.
void CheckNodeShortcut(const char* ki_function, KtNode* node) {
  KtNode* lights[4] = {KiNode("point_light"), KiNode("spot_light"), KiNode("quad_light"),
                       KiNode("distant_light")};
  KiNodeSetArray(node, "light_group", KiArray(3, 1, KI_TYPE_NODE, lights[0], lights[1], lights[2]));
  KI_ASSERT_PTR_EQUALS(lights[0], KiNodeGetPtr(node, "light_group"));
  KiNodeSetArray(node, "light_group", KiArray(0, 1, KI_TYPE_NODE));
  KI_ASSERT_NULL(KiNodeGetPtr(node, "light_group"));
  KiNodeSetArray(node, "light_group", NULL);
  KI_ASSERT_NULL(KiNodeGetPtr(node, "light_group"));
  KiNodeSetArray(node, "light_group", KiArray(3, 1, KI_TYPE_NODE, lights[0], lights[1], lights[2]));
  // lights[3] was not in the array, so finding it at index 0 can only be the result of this write.
  KiNodeSetPtr(node, "light_group", lights[3]);
  const KtArray* array = KiNodeGetArray(node, "light_group");
  CheckOneElement(ki_function, array, KI_TYPE_NODE, "KI_TYPE_NODE");
  KI_ASSERT_PTR_EQUALS(lights[3], KiNodeGetPtr(node, "light_group"));
  // The elements are the node pointers themselves, so the raw data can be read as void*.
  KI_ASSERT_PTR_EQUALS_AS("lights[3]", "((void**)(array->data))[0]", lights[3], DataAt<void*>(array, 0));
  KiNodeSetArray(node, "light_group", KiArray(0, 1, KI_TYPE_NODE));
  KiNodeSetPtr(node, "light_group", lights[0]);
  KI_ASSERT_PTR_EQUALS(lights[0], KiNodeGetPtr(node, "light_group"));
  KiNodeSetArray(node, "light_group", NULL);
  KiNodeSetPtr(node, "light_group", lights[1]);
  KI_ASSERT_PTR_EQUALS_AS("lights[1]", "KiNodeGetPtr(node,\"light_group\")", lights[1],
                          KiNodeGetPtr(node, "light_group"));
}

}  // namespace

// The helpers share a node, but each begins by setting the array it tests, so none depends on what
// the one before left behind.
KI_SELFTEST(NodeTestSetGetArrayShortcut) {
  KtNode* node = KiNode("polymesh");
  CheckUIntShortcut(ki_function, node, "nsides", "KiNodeGetUInt(node, \"nsides\")", 99, "99");
  // 99999 does not fit in 16 bits, where it would come back as 34463, so this run shows that the
  // values keep more than 16 bits on the way in and out.
  CheckUIntShortcut(ki_function, node, "nsides", "KiNodeGetUInt(node, \"nsides\")", 99999, "99999");
  CheckUIntShortcut(ki_function, node, "vidxs", "KiNodeGetUInt(node, \"vidxs\")", 99, "99");
  CheckUIntShortcut(ki_function, node, "vidxs", "KiNodeGetUInt(node, \"vidxs\")", 99999, "99999");
  // The sphere supplies the other element types: floats in "radius", points in "center" and nodes
  // in "light_group".
  node = KiNode("sphere");
  CheckFloatShortcut(ki_function, node);
  CheckPointShortcut(ki_function, node);
  CheckNodeShortcut(ki_function, node);
}

namespace {

// Names and values are separated by any mix of spaces, line breaks and a tab, and several pairs
// may share a line. "center" gives its elements, keys and type before the values, while "radius"
// gives a single value and no such header. Booleans appear as true, false, on, off, yes and no.
// The unknown parameter stands in the middle, so the pairs after it show whether reading goes on.
constexpr char kSphereAttributes[] =
    "name              my_sphere\n"
    "center            1 2 POINT 1.0 2.0 3.0 1.1 2.1 3.1 radius            4\n"
    "receive_shadows   true\n"
    "self_shadows      false invert_normals on\n"
    "matrix            \n"
    "1 2 3 4\n"
    "5 6 7 8\n"
    "9 10 11 12\n"
    "13 14 15 16 non_existent_parameter 6969.69 shader            my_shader\n"
    "opaque            off use_light_group   yes\n"
    "use_shadow_group\tno";

// Compares with == because a text such as 1.1 has to give the same float as the literal 1.1f. It
// runs three times on the same node, so it only reads and changes nothing.
void CheckAttributes(const char* ki_function, KtNode* node, KtNode* shader) {
  KI_ASSERT_STR_EQUALS(KiNodeGetName(node), "my_sphere");
  KtPoint pnt = KiArrayGetPnt(KiNodeGetArray(node, "center"), 0);
  KI_ASSERT_TRUE(pnt.x == 1.0f);
  KI_ASSERT_TRUE(pnt.y == 2.0f);
  KI_ASSERT_TRUE(pnt.z == 3.0f);
  // The text gave one element with two keys, so index 1 is that element at its second key.
  pnt = KiArrayGetPnt(KiNodeGetArray(node, "center"), 1);
  KI_ASSERT_TRUE(pnt.x == 1.1f);
  KI_ASSERT_TRUE(pnt.y == 2.1f);
  KI_ASSERT_TRUE(pnt.z == 3.1f);
  KI_ASSERT_TRUE(KiNodeGetFlt(node, "radius") == 4.0f);
  KI_ASSERT_TRUE(KiNodeGetBool(node, "receive_shadows"));
  KI_ASSERT_FALSE(KiNodeGetBool(node, "self_shadows"));
  KI_ASSERT_TRUE(KiNodeGetBool(node, "invert_normals"));
  KI_ASSERT_FALSE(KiNodeGetBool(node, "opaque"));
  KI_ASSERT_TRUE(KiNodeGetBool(node, "use_light_group"));
  KI_ASSERT_FALSE(KiNodeGetBool(node, "use_shadow_group"));
  // The text held only the name my_shader; the parameter must hold the node of that name. "shader"
  // also follows the unknown parameter, so this fails if reading stopped there.
  KI_ASSERT_PTR_EQUALS(shader, KiNodeGetPtr(node, "shader"));
  KtMatrix matrix;
  KiNodeGetMatrix(node, "matrix", matrix);
  // The first and the last of the sixteen values, 1 and 16, show that the matrix was read to its
  // end across the line breaks.
  KI_ASSERT_TRUE(matrix[0][0] == 1.0f);
  KI_ASSERT_TRUE(matrix[3][3] == 16.0f);
}

}  // namespace

KI_SELFTEST(NodeTestSetAttributes) {
  KtNode* shader = KiNode("lambert");
  // The shader must have its name before the sphere's text is read, because that text refers to it
  // by name.
  KiNodeSetAttributes(shader, "name my_shader");
  KtNode* node = KiNode("sphere");
  // sizeof counts the closing null character, so the copy is a complete string.
  char buffer[sizeof(kSphereAttributes)];
  std::memcpy(buffer, kSphereAttributes, sizeof(buffer));
  KiNodeSetAttributes(node, buffer);
  CheckAttributes(ki_function, node, shader);
  // A NULL text must change nothing, which the full check proves by finding each value again.
  KiNodeSetAttributes(node, NULL);
  CheckAttributes(ki_function, node, shader);
  // An empty text must change nothing either, and must not reset what was set.
  KiNodeSetAttributes(node, "");
  CheckAttributes(ki_function, node, shader);
}

}  // namespace kivrel::selftest
