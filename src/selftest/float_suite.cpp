// The Float suite: classification of special values, the accuracy of the fast approximations
// against the math library over fixed walks, the exact end points of the interpolations and
// the clamping of the quantisers.
//
// The tests live at file scope so that their pretty names are the plain texts the reports
// show; the walks pass their own function texts. The assertion texts are the source text of
// the checks, so formatting is kept off where it would change them.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ki/math.h"
#include "math/fast_math.h"
#include "math/scalar.h"
#include "selftest/suites.h"

using namespace kivrel;
using kivrel::selftest::AssertFalse;

namespace {

// Building constants from their bit patterns fixes every bit, so the walks and bounds do not
// depend on how a decimal literal is rounded.
constexpr float Bits(uint32_t b) { return std::bit_cast<float>(b); }

// The walks advance single-precision counters, so their point counts follow from rounding.
constexpr float kStep = Bits(0x38D1B717);         // 1e-4
// The bits are those of kStep with the exponent raised by two, which makes this exactly four times
// as large.
constexpr float kStepSIMD = Bits(0x39D1B717);     // 4e-4, for the counter and every lane
// The two-argument walk is a full grid. From -10 to 10 on both axes, this step gives about 200 *
// 200 = 40,000 points, where kStep would give some 40 billion.
constexpr float kStepTwoArgs = Bits(0x3DCCCCCD);  // 0.1
constexpr float kLaneStart[4] = {Bits(0x38D1B717), Bits(0x3951B717), Bits(0x399D4951), Bits(0x39D1B717)};

// The bound n units in the last place away from c; NaN where c is infinite or NaN, so that the
// error check passes there.
float UlpBound(float c, int n) {
  // Adding n to the bit pattern moves n floats away from zero, so the bound scales with c: for c =
  // 1 and n = 15 it is 15 * 2^-23, about 1.8e-6. An exponent field of all ones marks infinity or
  // NaN, and c - c is NaN for both.
  uint32_t b = std::bit_cast<uint32_t>(c);
  if ((b & 0x7F800000u) == 0x7F800000u) return std::fabs(c - c);
  return std::fabs(c - std::bit_cast<float>(b + uint32_t(n)));
}

// One point: the NaN check, then the error check against the bound.
void CheckPoint(const char* function, float result, float correct, float maxError) {
  // Where the reference is NaN the error is NaN too, and a comparison with NaN is false, so both
  // checks pass for any result. This first check catches the opposite case, a NaN where the
  // reference has a number, which the error check alone would let through.
  AssertFalse(IsNan(result) && !IsNan(correct), "?", function, "IsNan(result) && !IsNan(correct)");
  float error = correct - result;
  AssertFalse(fabsf(error) > maxError, "?", function, "fabsf(error) > maxError");
}

// The same two checks as CheckPoint with the same NaN behaviour; only the reported texts differ,
// as they carry the lane index. A change to the logic of one belongs in the other as well.
void CheckLane(const char* function, float result, float correct, float maxError) {
  AssertFalse(IsNan(result) && !IsNan(correct), "?", function, "IsNan(result[i]) && !IsNan(correct[i])");
  float error = correct - result;
  AssertFalse(fabsf(error) > maxError, "?", function, "fabsf(error[i]) > maxError");
}

void compareFuncsFloat(float (*tested)(float), float (*reference)(float), const float lower,
                       const float upper, const float maxError) {
  static const char kText[] =
      "void compareFuncsFloat(float (*)(float), float (*)(float), const float, const float, const float)";
  // The counter is rounded at each step, so the real spacing varies. Near 72 floats lie about
  // 7.6e-6 apart and a step of 1e-4 comes out as 13 of them, about 9.9e-5. The last point may
  // therefore fall short of upper.
  for (float x = lower; upper >= x; x += kStep) CheckPoint(kText, tested(x), reference(x), maxError);
}

void compareFuncsFloat(float (*tested)(float, float), float (*reference)(float, float), const float lower1,
                       const float upper1, const float lower2, const float upper2, const float maxError) {
  static const char kText[] =
      "void compareFuncsFloat(float (*)(float, float), float (*)(float, float), const float, const float, "
      "const float, const float, const float)";
  // The first range belongs to the first argument, y, and the second to x, which starts again at
  // lower2 for every y. That is the argument order of atan2f.
  for (float y = lower1; upper1 >= y; y += kStepTwoArgs)
    for (float x = lower2; upper2 >= x; x += kStepTwoArgs)
      CheckPoint(kText, tested(y, x), reference(y, x), maxError);
}

void compareFuncsFloatUlps(float (*tested)(float), float (*reference)(float), const float lower,
                           const float upper, const int maxUlps) {
  static const char kText[] =
      "void compareFuncsFloatUlps(float (*)(float), float (*)(float), const float, const float, const int)";
  for (float x = lower; upper >= x; x += kStep) {
    // The reference value is kept because it is needed twice, for the error and for the bound
    // derived from it.
    float correct = reference(x);
    CheckPoint(kText, tested(x), correct, UlpBound(correct, maxUlps));
  }
}

// The lanes start one to four steps above the lower bound and advance four steps a point;
// the counter alone ends the walk. maxUlps < 0 compares against the absolute bound.
void WalkSIMD(const char* function, FloatSIMD (*tested)(const FloatSIMD&), float (*reference)(float),
              const float lower, const float upper, const float maxError, const int maxUlps) {
  // Written as a negation so that a NaN bound also returns here, before the lanes are set up.
  if (!(upper >= lower)) return;
  // Because the lanes run ahead of the counter, lower itself is not tested and the last group can
  // reach up to about four steps beyond upper. Tested and reference functions both have to cope
  // with arguments slightly outside the range.
  FloatSIMD lanes(lower + kLaneStart[0], lower + kLaneStart[1], lower + kLaneStart[2], lower + kLaneStart[3]);
  for (float x = lower; upper >= x; x += kStepSIMD) {
    FloatSIMD result = tested(lanes);
    for (int i = 0; i < 4; ++i) {
      // The reference is a scalar function, so it is called once for each lane with the argument
      // that lane really holds.
      float correct = reference(lanes[i]);
      CheckLane(function, result[i], correct, maxUlps < 0 ? maxError : UlpBound(correct, maxUlps));
    }
    // The lanes add the same step as the counter but round on their own, so they may drift
    // slightly from x. This does not affect the comparison, since the reference is given the lane
    // value.
    lanes += FloatSIMD(kStepSIMD);
  }
}

void compareFuncsFloatSIMD(FloatSIMD (*tested)(const FloatSIMD&), float (*reference)(float),
                           const float lower, const float upper, const float maxError) {
  static const char kText[] =
      "void compareFuncsFloatSIMD(FloatSIMD (*)(const FloatSIMD &), float (*)(float), const float, const "
      "float, "
      "const float)";
  // The -1 selects maxError as the bound. The Ulps form below passes a real count instead, and its
  // 0.0f for maxError is then not used.
  WalkSIMD(kText, tested, reference, lower, upper, maxError, -1);
}

void compareFuncsFloatSIMDUlps(FloatSIMD (*tested)(const FloatSIMD&), float (*reference)(float),
                               const float lower, const float upper, const int maxUlps) {
  static const char kText[] =
      "void compareFuncsFloatSIMDUlps(FloatSIMD (*)(const FloatSIMD &), float (*)(float), const float, const "
      "float, const int)";
  WalkSIMD(kText, tested, reference, lower, upper, 0.0f, maxUlps);
}

// Inverse followed by function should give back the argument, so the pair can be tested against
// Identity without a reference for the inverse error function.
float ErfOfInverse(float x) { return fast_erff(fast_ierff(x)); }
float Identity(float x) { return x; }

constexpr float kSinCosBound = Bits(0x3A712C28);   // 0.00092
constexpr float kAtanBound = Bits(0x37444B1E);     // 1.17e-5
// Slightly more than 1, so that the arc walks also cover arguments just outside the domain, as
// rounding can produce them.
constexpr float kArcLimit = Bits(0x3F800347);      // 1.0001
constexpr float kArcBound = Bits(0x39D4DC66);      // 0.000406
// The four-wide arc functions are held to a bound about ten times tighter than the scalar ones.
constexpr float kArcBoundSIMD = Bits(0x382038F0);  // 3.82e-5

}  // namespace

// Settles what the rest of the suite relies on: 32-bit IEC 559 floats, without which Bits and the
// exponent test in UlpBound would not work, and the values of the public constants used as bounds.
static void FloatTestStatic() {
  KI_ASSERT_SETTLED(sizeof(float) == 4 && sizeof(double) == 8);
  KI_ASSERT_SETTLED(std::numeric_limits<float>::is_iec559);
  KI_ASSERT_SETTLED(std::numeric_limits<double>::is_iec559);
  KI_ASSERT_SETTLED(std::bit_cast<uint32_t>(KI_EPSILON) == 0x38D1B717);
  KI_ASSERT_SETTLED(KI_BIG == 999999995904.0f);
  KI_ASSERT_SETTLED(KI_INFINITE == 1e30f);
  KI_ASSERT_SETTLED(IsNan(KI_FLOAT_NAN) && IsNan(KI_DOUBLE_NAN));
  KI_ASSERT_SETTLED(!IsNan(KI_FLOAT_POSITIVE_INFINITY) && !IsNan(KI_DOUBLE_NEGATIVE_INFINITY));
}

static void FloatTestFuncs() {
  constexpr float x = 5;
  KI_ASSERT_TRUE(IsInf(KI_FLOAT_POSITIVE_INFINITY));
  KI_ASSERT_TRUE(IsInf(KI_FLOAT_NEGATIVE_INFINITY));
  KI_ASSERT_SETTLED(IsInf(KI_DOUBLE_POSITIVE_INFINITY));
  KI_ASSERT_SETTLED(IsInf(KI_DOUBLE_NEGATIVE_INFINITY));
  KI_ASSERT_FALSE(IsInf(KI_FLOAT_NAN));
  KI_ASSERT_SETTLED(!IsInf(KI_DOUBLE_NAN));
  // x - 5 is exactly zero, and under IEC 559 a division of 1 by zero gives positive infinity. This
  // covers an infinity that comes from arithmetic and not from a constant.
  KI_ASSERT_TRUE(IsInf(1 / (x - 5)));
  KI_ASSERT_SETTLED(!IsInf(x) && !IsInf(std::numeric_limits<float>::max()));
  KI_ASSERT_FALSE(KiIsFinite(KI_FLOAT_NAN));
  KI_ASSERT_FALSE(KiIsFinite(KI_FLOAT_POSITIVE_INFINITY));
  KI_ASSERT_FALSE(KiIsFinite(KI_FLOAT_NEGATIVE_INFINITY));
  KI_ASSERT_FALSE(KiIsFinite(KI_DOUBLE_NAN));
  KI_ASSERT_FALSE(KiIsFinite(KI_DOUBLE_POSITIVE_INFINITY));
  KI_ASSERT_FALSE(KiIsFinite(KI_DOUBLE_NEGATIVE_INFINITY));
  // One float and one double, so that both argument types are also seen to accept ordinary
  // numbers.
  KI_ASSERT_TRUE(KiIsFinite(33.2f));
  KI_ASSERT_TRUE(KiIsFinite(-3.22));
}

static void FloatTestFastFuncs() {
  // Zero of either sign must give exactly 1: the tolerance is 0.
  KI_ASSERT_FLT_EQUALS(1.0f, fast_expf(-0.0f), 0);
  KI_ASSERT_FLT_EQUALS(1.0f, fast_expf(+0.0f), 0);
  compareFuncsFloat(fast_cosf, cosf, -10, 10, kSinCosBound);
  compareFuncsFloat(fast_sinf, sinf, -10, 10, kSinCosBound);
  // The function names are overloaded, and the parameter type of the compare function picks the
  // scalar or the four-wide form.
  compareFuncsFloatSIMD(fast_cosf, cosf, -10, 10, kSinCosBound);
  compareFuncsFloatSIMD(fast_sinf, sinf, -10, 10, kSinCosBound);
  compareFuncsFloat(fast_atanf, atanf, -20, 20, kAtanBound);
  compareFuncsFloat(fast_atan2f, atan2f, -10, 10, -10, 10, kAtanBound);
  // Results range from about 5e-32 to 2e31 here, so no single absolute bound would suit both ends.
  // A bound in units in the last place grows with the value.
  compareFuncsFloatUlps(fast_expf, expf, -72, 72, 392);
  // The reference is the scalar fast_expf and not expf, and the bound is 0: both forms have to
  // give equal results in every lane.
  compareFuncsFloatSIMD(fast_expf, fast_expf, -72, 72, 0);
  compareFuncsFloat(fast_acosf, clamped_acosf, -kArcLimit, kArcLimit, kArcBound);
  // Beyond 1 in magnitude asinf returns NaN, so those points pass the error check whatever the
  // result is. The acos walks compare with clamped_acosf instead.
  compareFuncsFloat(fast_asinf, asinf, -kArcLimit, kArcLimit, kArcBound);
  compareFuncsFloatSIMD(fast_acosf, clamped_acosf, -kArcLimit, kArcLimit, kArcBoundSIMD);
  compareFuncsFloatSIMD(fast_asinf, asinf, -kArcLimit, kArcLimit, kArcBoundSIMD);
  // Above 72 the four-wide form multiplies the clamped value, the scalar form takes the product.
  KI_ASSERT_SETTLED(fast_detail::kExpHigh * fast_detail::kLog2e == fast_detail::kExpHighLog2);
  KI_ASSERT_SETTLED(fast_detail::kRound == 1.5f * 16777216.0f);
  KI_ASSERT_SETTLED(fast_detail::kHalfPi * 2.0f == fast_detail::kPi);
  compareFuncsFloat(fast_erff, erff, -5, 5, KI_EPSILON);
  // The walk starts at -1, where the true inverse is infinite. The round trip still has to come
  // back to within KI_EPSILON of -1.
  compareFuncsFloat(ErfOfInverse, Identity, -1, 1, KI_EPSILON);
  KI_ASSERT_FLT_EQUALS(0.0f, fast_erff(0.0f), 0);
  KI_ASSERT_FLT_EQUALS(0.0f, fast_ierff(0.0f), 0);
  // Even the largest finite arguments must not push the approximation past the limits of the error
  // function, -1 and 1.
  KI_ASSERT_TRUE(fast_erff(+std::numeric_limits<float>::max()) <= 1.0f);
  KI_ASSERT_TRUE(fast_erff(-std::numeric_limits<float>::max()) >= -1.0f);
  // 4e20 is beyond the range of a 64-bit integer, so rounding by way of an integer conversion
  // would fail here. Floats of this size are whole numbers, so floor and ceil must both return the
  // argument.
  KI_ASSERT_TRUE(fast_floor(4.e20f) == std::floor(4.e20f));
  KI_ASSERT_TRUE(fast_ceil(4.e20f) == std::ceil(4.e20f));
  // Held to units in the last place, so near a zero of the function the permitted error shrinks
  // along with the value.
  compareFuncsFloatSIMDUlps(cos, cosf, -10, 10, 15);
  compareFuncsFloatSIMDUlps(sin, sinf, -10, 10, 15);
}

static void FloatTestLerp() {
  // Chosen so that x + t * (y - x) misses the upper end: in float, yf - xf rounds, and adding it
  // to xf gives 99999.109375 where yf is 99999.1015625. The zero tolerance below therefore demands
  // a form that returns both ends exactly.
  const float xf = -99999.3f, yf = 99999.1f;
  const double xd = -99999.3, yd = 99999.1;
  KI_ASSERT_SETTLED(HERP(0.5f, 0.0f, 1.0f) == 0.5f);
  KI_ASSERT_FLT_EQUALS(xf, LERP(0.0f, xf, yf), 0);
  KI_ASSERT_FLT_EQUALS(yf, LERP(1.0f, xf, yf), 0);
  KI_ASSERT_FLT_EQUALS(xf, HERP(0.0f, xf, yf), 0);
  KI_ASSERT_FLT_EQUALS(yf, HERP(1.0f, xf, yf), 0);
  KI_ASSERT_SETTLED(HERP(0.5, 0.0, 1.0) == 0.5);
  KI_ASSERT_DBL_EQUALS(xd, LERP(0.0, xd, yd), 0);
  KI_ASSERT_DBL_EQUALS(yd, LERP(1.0, xd, yd), 0);
  KI_ASSERT_DBL_EQUALS(xd, HERP(0.0, xd, yd), 0);
  KI_ASSERT_DBL_EQUALS(yd, HERP(1.0, xd, yd), 0);
}

// clang-format off
static void FloatTestQuantize() {
  // A float outside the range of an integer type has no defined conversion to it in C++, so the
  // value has to be clamped first. Anything too large ends at 255 or 65535, anything negative at
  // 0.
  KI_ASSERT_INT_EQUALS(255, KiQuantize8bit (0, 0, 0, std::numeric_limits<float>::max(), true));
  KI_ASSERT_INT_EQUALS(65535, KiQuantize16bit(0, 0, 0, std::numeric_limits<float>::max(), true));
  KI_ASSERT_INT_EQUALS(0, KiQuantize8bit (0, 0, 0, -std::numeric_limits<float>::max(), true));
  KI_ASSERT_INT_EQUALS(0, KiQuantize16bit(0, 0, 0, -std::numeric_limits<float>::max(), true));
  // Infinities must end at the same limits as the largest finite values above.
  KI_ASSERT_INT_EQUALS(255, KiQuantize8bit (0, 0, 0, std::numeric_limits<float>::infinity(), true));
  KI_ASSERT_INT_EQUALS(65535, KiQuantize16bit(0, 0, 0, std::numeric_limits<float>::infinity(), true));
  KI_ASSERT_INT_EQUALS(0, KiQuantize8bit (0, 0, 0, -std::numeric_limits<float>::infinity(), true));
  KI_ASSERT_INT_EQUALS(0, KiQuantize16bit(0, 0, 0, -std::numeric_limits<float>::infinity(), true));
}
// clang-format on

namespace kivrel::selftest {

// Sets both hooks to the defaults; unlike the box suite, these tests share no fixtures that would
// have to be rewritten between them.
void AddFloatTests(TestSuite* suite) {
  suite->setup = DefaultSetUp;
  suite->teardown = DefaultTearDown;
  AddTest(suite, FloatTestStatic);
  AddTest(suite, FloatTestFuncs);
  AddTest(suite, FloatTestFastFuncs);
  AddTest(suite, FloatTestLerp);
  AddTest(suite, FloatTestQuantize);
}

}  // namespace kivrel::selftest
