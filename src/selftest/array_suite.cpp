// Typed arrays with motion keys: construction from values and from buffers, the limit on
// element and key counts, interpolation between keys, the mapping between relative times and
// time samples, checked element access, the simplification of node arrays and the finiteness
// check. The encoding round trips that complete the suite have a file of their own.
#define KI_TEST_FUNCTION ki_function

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ki/array.h"
#include "ki/memory.h"
#include "ki/node.h"
#include "ki/params.h"
#include "math/time_samples.h"
#include "scene/array.h"
#include "selftest/suites.h"

// Element access reports the source position "?" and line 0, as every self-test does.
#undef KiArrayGetInt
#undef KiArraySetInt
#undef KiArraySetFlt
#undef KiArraySetBool
#undef KiArrayGetPnt
#undef KiArraySetPnt
#undef KiArrayGetVec
#undef KiArraySetVec
// The accessor macros hand the array, index and value on unchanged, so the Func forms do all the
// checking; the macros only fix the position that is reported.
#define KiArrayGetInt(a, i) KiArrayGetIntFunc((a), (i), "?", 0)
#define KiArraySetInt(a, i, v) KiArraySetIntFunc((a), (i), (v), "?", 0)
#define KiArraySetFlt(a, i, v) KiArraySetFltFunc((a), (i), (v), "?", 0)
#define KiArraySetBool(a, i, v) KiArraySetBoolFunc((a), (i), (v), "?", 0)
#define KiArrayGetPnt(a, i) KiArrayGetPntFunc((a), (i), "?", 0)
#define KiArraySetPnt(a, i, v) KiArraySetPntFunc((a), (i), (v), "?", 0)
#define KiArrayGetVec(a, i) KiArrayGetVecFunc((a), (i), "?", 0)
#define KiArraySetVec(a, i, v) KiArraySetVecFunc((a), (i), (v), "?", 0)

namespace kivrel::selftest {
namespace {

// Checks read through these, so that an array that could not be made fails them unread.
template <typename T>
T ElementOf(const KtArray* array, uint32_t i) {
  // Null array, null data and an index past the last value all give T{}, which is 0 for int and a
  // null pointer for strings. The index runs over the values of all keys, so the limit is
  // nelements * nkeys. T must match the element type of the array, as nothing here compares the
  // two.
  return array && array->data && i < array->nelements * array->nkeys ? static_cast<const T*>(array->data)[i]
                                                                     : T{};
}
// No real array has -1 elements, so a missing array fails even a check that expects 0.
int Count(const KtArray* array) { return array ? int(array->nelements) : -1; }

// Floats between 1024 and 2048 lie about 0.000122 apart, more than this tolerance. For the values
// near 1236 and 1999 below, an interpolated result therefore has to be the very float expected.
constexpr float kTolerance = 0.0001f;
// The product 2147483648 * 4 is 2^33, whose low 32 bits are all zero. A limit check that
// multiplied in 32 bits would take the request for an empty array, so this count shows whether the
// wider product is looked at.
constexpr uint32_t kTooMany = 2147483648u;  // with 4 keys, more values than 32 bits count

KI_SELFTEST(ArrayTestConstructor) {
  // The key count passed is 0, while ElementOf reads only below nelements * nkeys. These checks
  // thus also require that the array made from it records at least one key.
  KtArray* array = KiArray(3, 0, KI_TYPE_INT, 27, 28, 29);
  // The _AS checks take the reported texts apart from the values: the report shows a plain read of
  // the data, while the value comes through the guarded ElementOf.
  KI_ASSERT_INT_EQUALS_AS("27", "((int *)(array->data))[0]", 27, ElementOf<int>(array, 0));
  KI_ASSERT_INT_EQUALS_AS("28", "((int *)(array->data))[1]", 28, ElementOf<int>(array, 1));
  KI_ASSERT_INT_EQUALS_AS("29", "((int *)(array->data))[2]", 29, ElementOf<int>(array, 2));
  KiArrayDestroy(array);

  array = KiArray(3, 1, KI_TYPE_STRING, "monday", "tuesday", "wednesday");
  KI_ASSERT_STR_EQUALS_AS("\"monday\"", "((char **)(array->data))[0]", "monday",
                          ElementOf<const char*>(array, 0));
  KI_ASSERT_STR_EQUALS_AS("\"tuesday\"", "((char **)(array->data))[1]", "tuesday",
                          ElementOf<const char*>(array, 1));
  KI_ASSERT_STR_EQUALS_AS("\"wednesday\"", "((char **)(array->data))[2]", "wednesday",
                          ElementOf<const char*>(array, 2));
  KiArrayDestroy(array);

  // Matrices are passed by address, unlike the ints above. The entries are uneven and not
  // symmetric, so swapped rows and columns would show up as differences.
  const KtMatrix m1 = {{1, 0, 3.1f, 0}, {0, 1, 0, 0}, {0.5f, 1, 0, 0}, {0, 1, 0, -7}};
  const KtMatrix m2 = {{0, 0.3f, 3.1f, 0}, {5.1f, 2, 0, 9.1f}, {0, 1, 0, 0}, {0, 0.5f, 1, 0}};
  array = KiArray(2, 1, KI_TYPE_MATRIX, &m1, &m2);
  static const std::array<float, 32> kNoValues = [] {
    std::array<float, 32> v;
    v.fill(NAN);
    return v;
  }();
  const float* val = array && array->data ? static_cast<const float*>(array->data) : kNoValues.data();
  // The source texts of these checks are part of the report, spacing and all.
  // clang-format off
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) KI_ASSERT_DBL_EQUALS(m1[i][j], val[i*4+j], 0.0001);
  // A matrix takes 16 floats, so val[0] is now entry [0][0] of m2. Within each matrix, entry
  // [i][j] is at i*4+j; the outer loop over j only sets the order of the checks.
  val += 16;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) KI_ASSERT_DBL_EQUALS(m2[i][j], val[i*4+j], 0.0001);
  // clang-format on
  KiArrayDestroy(array);

  // No values follow the type, so the counts have to be refused before any argument is read.
  // KiArrayAllocate must refuse the same counts.
  array = KiArray(kTooMany, 4, KI_TYPE_INT);
  KI_ASSERT_NULL(array);
  array = KiArrayAllocate(kTooMany, 4, KI_TYPE_INT);
  KI_ASSERT_NULL(array);
  KiArrayDestroy(array);
}

// Converts a heap table of three strings and then a request over the size limit. A null table
// skips both loops and leaves the array null, which the checks report as failures.
KI_SELFTEST(ArrayTestConvert) {
  auto** strings = static_cast<char**>(KiMalloc_func(3 * sizeof(char*), "?", 0, "?"));
  for (int i = 0; strings && i < 3; ++i) {
    char text[16];
    std::snprintf(text, sizeof(text), "string%d", i);
    // The extra byte is for the terminator: "string0" has seven characters and takes eight bytes,
    // and the memcpy below copies the same length.
    strings[i] = static_cast<char*>(KiMalloc_func(std::strlen(text) + 1, "?", 0, "?"));
    if (strings[i]) std::memcpy(strings[i], text, std::strlen(text) + 1);
  }
  KtArray* array = strings ? KiArrayConvert(3, 0, KI_TYPE_STRING, strings) : nullptr;
  // The strings and their table are released before the array is read. The checks that follow
  // therefore need an array that holds copies of its own and not the caller's pointers.
  for (int i = 0; strings && i < 3; ++i) KiFree_func(strings[i]);
  KiFree_func(strings);
  KI_ASSERT_STR_EQUALS_AS("\"string0\"", "((char **)(array->data))[0]", "string0",
                          ElementOf<const char*>(array, 0));
  KI_ASSERT_STR_EQUALS_AS("\"string1\"", "((char **)(array->data))[1]", "string1",
                          ElementOf<const char*>(array, 1));
  KI_ASSERT_STR_EQUALS_AS("\"string2\"", "((char **)(array->data))[2]", "string2",
                          ElementOf<const char*>(array, 2));
  KiArrayDestroy(array);

  // One int stands in for a buffer of 2^33 values. The conversion has to turn the counts down
  // before it touches the data, or it would read far past this variable.
  const int never_read = 0;
  array = KiArrayConvert(kTooMany, 4, KI_TYPE_INT, &never_read);
  KI_ASSERT_NULL(array);
  KiArrayDestroy(array);
}

KI_SELFTEST(ArrayTestFloats) {
  // Both keys hold the same value, so a weighted blend gives 1236.7 at times inside and outside 0
  // to 1 alike. Clamping to the end keys is told apart from extrapolation in CheckThreeComponents,
  // where the keys differ.
  const float two_keys[] = {1236.7f, 1236.7f};
  // The source texts of these checks are part of the report, spacing and all.
  // clang-format off
  KtArray* array = KiArrayConvert(1, 2, KI_TYPE_FLOAT, two_keys);
  KI_ASSERT_FLT_EQUALS(1236.7f, KiArrayInterpolateFlt(array, 0.0f, 0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1236.7f, KiArrayInterpolateFlt(array, 0.5f, 0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1236.7f, KiArrayInterpolateFlt(array, 1.0f, 0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1236.7f, KiArrayInterpolateFlt(array, -1.0f,0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1236.7f, KiArrayInterpolateFlt(array, 2.0f, 0), kTolerance);
  KiArrayDestroy(array);

  // Five keys divide 0 to 1 into four segments of 0.25. Time 0.125 is halfway through the first,
  // which gives (1999.2 + 1999.3) / 2 = 1999.25; the other times fall exactly on keys.
  const float five_keys[] = {1999.2f, 1999.3f, 1999.4f, 1999.5f, 1999.6f};
  array = KiArrayConvert(1, 5, KI_TYPE_FLOAT, five_keys);
  KI_ASSERT_FLT_EQUALS(1999.2f, KiArrayInterpolateFlt(array, 0.00f, 0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1999.25f, KiArrayInterpolateFlt(array, 0.125f,0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1999.3f, KiArrayInterpolateFlt(array, 0.25f, 0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1999.4f, KiArrayInterpolateFlt(array, 0.50f, 0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1999.5f, KiArrayInterpolateFlt(array, 0.75f, 0), kTolerance);
  KI_ASSERT_FLT_EQUALS(1999.6f, KiArrayInterpolateFlt(array, 1.00f, 0), kTolerance);
  // clang-format on
  KiArrayDestroy(array);
}

// One procedure over the three three-component array types: two keys (1, 2, 3) and (4, 5, 6)
// of one element, interpolated at both ends, halfway and beyond either end.
struct Triple {
  // Common form for the x, y, z and r, g, b results, so that one loop can check them by index.
  float c[3];
};

// The type tag and the interpolate function have to belong together: the tag decides how the six
// floats are stored, the function how they are read back.
struct ThreeComponentCase {
  uint8_t type;
  Triple (*interpolate)(const KtArray* array, float t);
  const char* component_texts[3];
};

// The parameter has to be called ki_function, because KI_TEST_FUNCTION expands to that name.
// Passing it in makes the checks here report under the test that called, not under this helper.
void CheckThreeComponents(const char* ki_function, const ThreeComponentCase& c) {
  const float keys[] = {1, 2, 3, 4, 5, 6};
  KtArray* array = KiArrayConvert(1, 2, c.type, keys);
  // At 0.5 the first component is 1 + 0.5 * (4 - 1) = 2.5. Extrapolation would give 5.5, 6.5, 7.5
  // at time 1.5 and -0.5, 0.5, 1.5 at time -0.5; the table expects the nearest end key instead, so
  // its last two steps test the clamping.
  const struct {
    float t;
    float expected[3];
    const char* texts[3];
  } kSteps[] = {
      {0.0f, {1, 2, 3}, {"1.0", "2.0", "3.0"}},  {0.5f, {2.5f, 3.5f, 4.5f}, {"2.5", "3.5", "4.5"}},
      {1.0f, {4, 5, 6}, {"4.0", "5.0", "6.0"}},  {1.5f, {4, 5, 6}, {"4.0", "5.0", "6.0"}},
      {-0.5f, {1, 2, 3}, {"1.0", "2.0", "3.0"}},
  };
  for (const auto& step : kSteps) {
    const Triple v = c.interpolate(array, step.t);
    for (int k = 0; k < 3; ++k)
      KI_ASSERT_DBL_EQUALS_AS(step.texts[k], c.component_texts[k], step.expected[k], v.c[k],
                              double(kTolerance));
  }
  KiArrayDestroy(array);
}

// Adapters that give the three interpolation functions one signature, so that ThreeComponentCase
// can hold a pointer to any of them. The last argument, 0, picks the only element.
Triple VecAt(const KtArray* a, float t) {
  const KtVector v = KiArrayInterpolateVec(a, t, 0);
  return {{v.x, v.y, v.z}};
}
Triple RGBAt(const KtArray* a, float t) {
  const KtRGB v = KiArrayInterpolateRGB(a, t, 0);
  return {{v.r, v.g, v.b}};
}
Triple PntAt(const KtArray* a, float t) {
  const KtPoint p = KiArrayInterpolatePnt(a, t, 0);
  return {{p.x, p.y, p.z}};
}

KI_SELFTEST(ArrayTestVectors) {
  CheckThreeComponents(ki_function, {KI_TYPE_VECTOR, VecAt, {"v.x", "v.y", "v.z"}});
}
KI_SELFTEST(ArrayTestColors) {
  CheckThreeComponents(ki_function, {KI_TYPE_RGB, RGBAt, {"v.r", "v.g", "v.b"}});
}
KI_SELFTEST(ArrayTestPoints) {
  CheckThreeComponents(ki_function, {KI_TYPE_POINT, PntAt, {"p.x", "p.y", "p.z"}});
}

KI_SELFTEST(ArrayTestTimeSamples) {
  // The lists cover two ordinary samples, equal samples, a falling step, uneven spacing and values
  // outside 0 to 1. Only the equal and the falling list are turned down at full length; list A
  // also fails when just its first sample is counted, since one sample spans no interval.
  const float time_samples_A[] = {0, 1};
  const float time_samples_B[] = {0.1f, 0.1f};
  const float time_samples_C[] = {0, 1, 0};
  const float time_samples_D[] = {0, 0.1f, 0.3f, 0.4f};
  const float time_samples_E[] = {5, 6, 9, 10};
  const float time_samples_F[] = {99, 100};
  KI_ASSERT_FALSE(TimeSamplesCheck(1, time_samples_A));
  KI_ASSERT_TRUE(TimeSamplesCheck(2, time_samples_A));
  KI_ASSERT_FALSE(TimeSamplesCheck(2, time_samples_B));
  KI_ASSERT_FALSE(TimeSamplesCheck(3, time_samples_C));
  KI_ASSERT_TRUE(TimeSamplesCheck(4, time_samples_D));
  KI_ASSERT_TRUE(TimeSamplesCheck(4, time_samples_E));
  KI_ASSERT_TRUE(TimeSamplesCheck(2, time_samples_F));

  const double tol = kTolerance;
  // The source texts of these checks are part of the report, spacing and all.
  // clang-format off
  KI_ASSERT_DBL_EQUALS(0.3f, TimeSamplesUnmap(0.3f, 2, time_samples_A), tol);
  // Sample i of n stands for the relative time i / (n - 1), whatever the spacing of the samples.
  // For list E this puts 5, 6, 9 and 10 at 0, 1/3, 2/3 and 1.
  KI_ASSERT_DBL_EQUALS(0, TimeSamplesUnmap(5 , 4, time_samples_E), tol);
  KI_ASSERT_DBL_EQUALS(0.0f / 3.0f, TimeSamplesUnmap(5 , 4, time_samples_E), tol);
  KI_ASSERT_DBL_EQUALS(1.0f / 3.0f, TimeSamplesUnmap(6 , 4, time_samples_E), tol);
  KI_ASSERT_DBL_EQUALS(2.0f / 3.0f, TimeSamplesUnmap(9 , 4, time_samples_E), tol);
  // Between samples the mapping is linear: 9.7 is 0.7 of the way from 9 to 10, so the result is (2
  // + 0.7) / 3 = 0.9. In the same way 7.5 is halfway from 6 to 9 and gives (1 + 0.5) / 3 = 0.5.
  KI_ASSERT_DBL_EQUALS(0.9f, TimeSamplesUnmap(9.7f, 4, time_samples_E), tol);
  KI_ASSERT_DBL_EQUALS(0.50f, TimeSamplesUnmap(7.5f, 4, time_samples_E), tol);
  // TimeSamplesMap goes the other way, from relative time to sample time, and list E is checked
  // with the same pairs as above.
  KI_ASSERT_DBL_EQUALS(99, TimeSamplesMap(0 , 2, time_samples_F), tol);
  KI_ASSERT_DBL_EQUALS(99.75f, TimeSamplesMap(0.75f , 2, time_samples_F), tol);
  KI_ASSERT_DBL_EQUALS(100, TimeSamplesMap(1 , 2, time_samples_F), tol);
  // 0.5 * 3 = 1.5 selects the second segment at its midpoint, and halfway from 6 to 9 is 7.5.
  KI_ASSERT_DBL_EQUALS(7.5f, TimeSamplesMap(0.5f , 4, time_samples_E), tol);
  KI_ASSERT_DBL_EQUALS(6, TimeSamplesMap(1.0f / 3.0f, 4, time_samples_E), tol);
  KI_ASSERT_DBL_EQUALS(9, TimeSamplesMap(2.0f / 3.0f, 4, time_samples_E), tol);
  KI_ASSERT_DBL_EQUALS(9.7f, TimeSamplesMap(0.9f , 4, time_samples_E), tol);
  // clang-format on
}

// The expected texts of the negated components, in the order of their values.
constexpr const char* kNegatedTexts[24] = {
    "- 1.0", "- 2.0", "- 3.0", "- 4.0", "- 5.0", "- 6.0", "- 7.0", "- 8.0",
    "- 9.0", "-10.0", "-11.0", "-12.0", "-13.0", "-14.0", "-15.0", "-16.0",
    "-17.0", "-18.0", "-19.0", "-20.0", "-21.0", "-22.0", "-23.0", "-24.0",
};

// Element k of either array negated in place, through the point accessors for even k and the
// vector accessors for odd k: both serve arrays of either type.
void CheckNegation(const char* ki_function, KtArray* array, uint32_t k, int first_value) {
  static const char* const kPointTexts[3] = {"p.x", "p.y", "p.z"};
  static const char* const kVectorTexts[3] = {"v.x", "v.y", "v.z"};
  float read[3];
  if (k % 2 == 0) {
    const KtPoint p = KiArrayGetPnt(array, k);
    // The parentheses around the braced value are needed: the preprocessor does not treat braces
    // as grouping, so the commas would otherwise split it into several macro arguments.
    KiArraySetPnt(array, k, (KtPoint{-p.x, -p.y, -p.z}));
    // The element is read again after the write, so the check below covers the setter and the
    // getter together.
    const KtPoint q = KiArrayGetPnt(array, k);
    read[0] = q.x, read[1] = q.y, read[2] = q.z;
  } else {
    const KtVector v = KiArrayGetVec(array, k);
    KiArraySetVec(array, k, (KtVector{-v.x, -v.y, -v.z}));
    const KtVector w = KiArrayGetVec(array, k);
    read[0] = w.x, read[1] = w.y, read[2] = w.z;
  }
  // The label follows k < 2 and not the accessor in use: element 1 goes through the vector
  // accessors but is reported as p.x, p.y and p.z.
  const char* const* texts = k < 2 ? kPointTexts : kVectorTexts;
  for (int c = 0; c < 3; ++c) {
    // The original component, which has to be from 1 to 24 to index kNegatedTexts. With
    // first_value 13, k 3 and c 2 it is 13 + 9 + 2 = 24, whose text is entry 23, "-24.0".
    const int value = first_value + int(k) * 3 + c;
    KI_ASSERT_DBL_EQUALS_AS(kNegatedTexts[value - 1], texts[c], -double(value), read[c], double(kTolerance));
  }
}

KI_SELFTEST(ArrayTestReadWrites) {
  KtArray* array = KiArray(6, 1, KI_TYPE_INT, 0, 1, 2, 10, 11, 12);
  KI_ASSERT_INT_EQUALS(0, KiArrayGetInt(array, 0));
  KI_ASSERT_INT_EQUALS(12, KiArrayGetInt(array, 5));
  KI_ASSERT_INT_EQUALS(10, KiArrayGetInt(array, 3));
  KiArraySetInt(array, 4, 15);
  KI_ASSERT_INT_EQUALS(15, KiArrayGetInt(array, 4));
  // The setter's result says whether the write was accepted, not whether the value changed:
  // element 4 already holds 15 when the next line writes 15 again and expects true.
  KI_ASSERT_TRUE(KiArraySetInt(array, 0, 15));
  KI_ASSERT_TRUE(KiArraySetInt(array, 4, 15));
  KI_ASSERT_TRUE(KiArraySetInt(array, 5, 15));
  // Six elements make 5 the last valid index and 6 the first one refused. 256 has all its low
  // eight bits clear, so an index cut to one byte would pass as 0.
  KI_ASSERT_FALSE(KiArraySetInt(array, 6, 15));
  KI_ASSERT_FALSE(KiArraySetInt(array, 7, 15));
  KI_ASSERT_FALSE(KiArraySetInt(array, 256, 15));
  // Index 0 is valid, so these two writes can only be refused for their type: the array holds ints
  // and takes neither a float nor a bool.
  KI_ASSERT_FALSE(KiArraySetFlt(array, 0, 15.0f));
  KI_ASSERT_FALSE(KiArraySetBool(array, 0, true));
  KI_ASSERT_FALSE(KiArraySetInt(NULL, 0, 15));
  KiArrayDestroy(array);

  const float point_data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const float vector_data[] = {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  KtArray* points = KiArrayConvert(4, 1, KI_TYPE_POINT, point_data);
  KtArray* vectors = KiArrayConvert(4, 1, KI_TYPE_VECTOR, vector_data);
  // Four elements of three floats each use up the twelve values. The last argument is the first
  // value of the array's data, from which CheckNegation works out what to expect.
  for (uint32_t k = 0; k < 4; ++k) CheckNegation(ki_function, points, k, 1);
  for (uint32_t k = 0; k < 4; ++k) CheckNegation(ki_function, vectors, k, 13);
  KiArrayDestroy(points);
  KiArrayDestroy(vectors);
}

KI_SELFTEST(ArrayTestSimplify) {
  KtNode* nodeA = KiNode("sphere");
  KtNode* nodeB = KiNode("sphere");
  // Each row gives the entries passed in, the element count expected after simplification, and
  // both counts as report texts. Null entries are dropped and a repeated node is kept once: A,
  // null, A, B shrinks from 4 to 2.
  const struct {
    uint32_t count;
    KtNode* entries[4];
    int after;
    const char* count_text;
    const char* after_text;
  } kRows[] = {
      {0, {}, 0, "0", "0"},
      {1, {nullptr}, 0, "1", "0"},
      {2, {nullptr, nullptr}, 0, "2", "0"},
      {1, {nodeA}, 1, "1", "1"},
      {3, {nodeA, nodeB, nodeA}, 2, "3", "2"},
      {3, {nullptr, nodeA, nullptr}, 1, "3", "1"},
      {4, {nodeA, nullptr, nodeA, nodeB}, 2, "4", "2"},
      {3, {nullptr, nullptr, nullptr}, 0, "3", "0"},
  };
  for (size_t r = 0; r < std::size(kRows); ++r) {
    // All four entries are passed for every row, and row.count tells KiArray how many of them
    // belong to the array. Slots a row leaves out are null by aggregate initialisation.
    const auto& row = kRows[r];
    KtArray* array =
        KiArray(row.count, 1, KI_TYPE_NODE, row.entries[0], row.entries[1], row.entries[2], row.entries[3]);
    // The count is checked before simplification too, so an array made with the wrong size is not
    // mistaken for a fault of ArraySimplify.
    KI_ASSERT_INT_EQUALS_AS(row.count_text, "array->nelements", int(row.count), Count(array));
    if (array) ArraySimplify(array);
    KI_ASSERT_INT_EQUALS_AS(row.after_text, "array->nelements", row.after, Count(array));
    // Only the last row, three nulls, also checks that no data pointer is left once nothing
    // remains. For a missing array the address of nodeA stands in, which is not null and so fails
    // the check.
    if (r + 1 == std::size(kRows)) KI_ASSERT_NULL_AS("array->data", array ? array->data : &nodeA);
    KiArrayDestroy(array);
  }
}

KI_SELFTEST(ArrayTestSanity) {
  KtMatrix m = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // A single NaN in an otherwise finite identity matrix has to be enough for ArrayCheckSanity to
  // return false.
  m[3][0] = NAN;
  KtArray* array = KiArray(1, 1, KI_TYPE_MATRIX, &m);
  KI_ASSERT_FALSE(ArrayCheckSanity(array));
  KiArrayDestroy(array);
}

}  // namespace

// The encoding tests are added to the same suite after the ones listed here. No hooks are set,
// unlike in the box and float suites.
void AddArrayTests(TestSuite* suite) {
  AddTest(suite, ArrayTestConstructor);
  AddTest(suite, ArrayTestConvert);
  AddTest(suite, ArrayTestFloats);
  AddTest(suite, ArrayTestVectors);
  AddTest(suite, ArrayTestColors);
  AddTest(suite, ArrayTestPoints);
  AddTest(suite, ArrayTestTimeSamples);
  AddTest(suite, ArrayTestReadWrites);
  AddTest(suite, ArrayTestSimplify);
  AddTest(suite, ArrayTestSanity);
  AddArrayEncodingTests(suite);
}

}  // namespace kivrel::selftest
