// The SIMD suite: construction, lanes, arithmetic, comparisons, broadcasts, selection, masks,
// unaligned memory and the four-wide sine and cosine at four fixed angles. Every value is
// checked exactly unless a tolerance is given. The assertion texts are the source text of the
// checks, so formatting is kept off where it would change them.
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "math/fast_math.h"
#include "math/simd.h"
#include "selftest/suites.h"

using namespace kivrel;

namespace {

// Reinterprets the bits unchanged, so a constant can be given as an exact float without decimal
// rounding. Being constexpr, it can also initialise the tolerance below.
constexpr float Bits(uint32_t b) { return std::bit_cast<float>(b); }

// The correctly rounded sines and cosines of 0, pi/2, pi and 3pi/4 in single precision.
constexpr float kSines[4] = {0.0f, 1.0f, -8.74227766e-08f, 0.707106769f};
// These belong to the float angles, not the true ones: the float nearest pi/2 lies slightly above
// it, so its cosine is about -4.4e-8 and not 0. The sine at pi is non-zero for the same reason.
constexpr float kCosines[4] = {1.0f, -4.37113883e-08f, -1.0f, -0.707106769f};
constexpr float kFastTolerance = Bits(0x3A8F2171);  // 0.001092

// Expands the index pack into one check per I. The indices must be template arguments, since the
// static_assert inside the macro accepts only constant expressions.
template <int... I>
void SettleLaneCounts(std::integer_sequence<int, I...>) {
  // K is deduced from the type of the argument; the argument's value is never used.
  auto one = []<int K>(std::integral_constant<int, K>) {
    // For K = 6, binary 0110, two bits are set, so the table entry must be 2.
    KI_ASSERT_SETTLED(kLaneCounts[K] == std::popcount(unsigned(K)));
  };
  (one(std::integral_constant<int, I>{}), ...);
}

}  // namespace

// f0 and f1 carry their values from one block to the next, so the blocks depend on their order. A
// tolerance of 0 asks for the exact float.
static void SIMDTestFloat() {
  FloatSIMD f0(1.3f);
  KI_ASSERT_FLT_EQUALS(1.3f, f0[0], 0);
  KI_ASSERT_FLT_EQUALS(1.3f, f0[1], 0);
  KI_ASSERT_FLT_EQUALS(1.3f, f0[2], 0);
  KI_ASSERT_FLT_EQUALS(1.3f, f0[3], 0);
  FloatSIMD f1(1, 2, 4, 6);
  KI_ASSERT_FLT_EQUALS(1.0f, f1[0], 0);
  KI_ASSERT_FLT_EQUALS(2.0f, f1[1], 0);
  KI_ASSERT_FLT_EQUALS(4.0f, f1[2], 0);
  KI_ASSERT_FLT_EQUALS(6.0f, f1[3], 0);

  // The binary operators, then the same steps again through the compound assignments.
  for (bool compound : {false, true}) {
    // The division at the end of a pass leaves reciprocals in f0, so each pass must start again
    // from 1.3.
    f0 = FloatSIMD(1.3f);
    // The result of the compound operator is stored back into f0, so the checks below cover the
    // value it returns.
    f0 = compound ? (f0 += f1) : f0 + f1;
    KI_ASSERT_FLT_EQUALS(2.3f, f0[0], 0);
    KI_ASSERT_FLT_EQUALS(3.3f, f0[1], 0);
    KI_ASSERT_FLT_EQUALS(5.3f, f0[2], 0);
    KI_ASSERT_FLT_EQUALS(7.3f, f0[3], 0);
    // Exact equality survives the rounding here. In lane 2, 4 + 1.3f lies halfway between two
    // floats and rounds to 5.3f; subtracting 1.3f gives another tie, which rounds back to exactly
    // 4.
    f0 = compound ? (f0 -= FloatSIMD(1.3f)) : f0 - FloatSIMD(1.3f);
    KI_ASSERT_FLT_EQUALS(1.0f, f0[0], 0);
    KI_ASSERT_FLT_EQUALS(2.0f, f0[1], 0);
    KI_ASSERT_FLT_EQUALS(4.0f, f0[2], 0);
    KI_ASSERT_FLT_EQUALS(6.0f, f0[3], 0);
    // f0 equals f1 again at this point, so the products are the squares of 1, 2, 4 and 6.
    f0 = compound ? (f0 *= f1) : f0 * f1;
    KI_ASSERT_FLT_EQUALS(1.0f, f0[0], 0);
    KI_ASSERT_FLT_EQUALS(4.0f, f0[1], 0);
    KI_ASSERT_FLT_EQUALS(16.0f, f0[2], 0);
    KI_ASSERT_FLT_EQUALS(36.0f, f0[3], 0);
    if (compound) {
      f0 = FloatSIMD(1.0f);  // both forms divide 1 by f1
      f0 /= f1;
    } else {
      f0 = FloatSIMD(1.0f) / f1;
    }
    KI_ASSERT_FLT_EQUALS(1.00f, f0[0], 0);
    KI_ASSERT_FLT_EQUALS(0.50f, f0[1], 0);
    KI_ASSERT_FLT_EQUALS(0.25f, f0[2], 0);
    // 1/6 has no exact float, so this lane needs the same rounding as scalar division; an
    // approximate reciprocal could miss it.
    KI_ASSERT_FLT_EQUALS(1 / 6.0f, f0[3], 0);
  }

  // f0 still holds 1, 1/2, 1/4 and 1/6 from the last pass, and bit i of BitVector stands for lane
  // i. Lane 0 is equal and lanes 1 to 3 are greater in f1, so > gives binary 1110, 0xE, and <=
  // gives 0x1.
  KI_ASSERT_INT_EQUALS(0xF, (f1 == f1).BitVector());
  KI_ASSERT_INT_EQUALS(0x1, (f1 == FloatSIMD(1.0f)).BitVector());
  KI_ASSERT_INT_EQUALS(0x0, (f1 < f0).BitVector());
  KI_ASSERT_INT_EQUALS(0x1, (f1 <= f0).BitVector());
  KI_ASSERT_INT_EQUALS(0xE, (f1 > f0).BitVector());
  KI_ASSERT_INT_EQUALS(0xF, (f1 >= f0).BitVector());

  KI_ASSERT_TRUE(All(FloatSIMD(1.0f) == f1.splat(0)));
  KI_ASSERT_TRUE(All(FloatSIMD(2.0f) == f1.splat(1)));
  KI_ASSERT_TRUE(All(FloatSIMD(4.0f) == f1.splat(2)));
  KI_ASSERT_TRUE(All(FloatSIMD(6.0f) == f1.splat(3)));
  KI_ASSERT_TRUE(All(FloatSIMD(2.0f) == sqrt(f1.splat(2))));

  FloatSIMD l(1.0f);
  FloatSIMD r = f1 + f0;
  // r is 2, 2.5, 4.25 and about 6.17, above l in every lane. The mask l > r is therefore empty and
  // select must yield its second argument, while l < r below is full and yields the first.
  KI_ASSERT_TRUE(All(max(l, r) == select(l, r, l > r)));
  KI_ASSERT_TRUE(All(min(l, r) == select(l, r, l < r)));

  // Small integers keep both steps exact, 6 * 6 + 6 = 42 for instance, so a fused multiply-add
  // would give the same result.
  f0 = f1 * f1 + f1;
  KI_ASSERT_FLT_EQUALS(2.0f, f0[0], 0);
  KI_ASSERT_FLT_EQUALS(6.0f, f0[1], 0);
  KI_ASSERT_FLT_EQUALS(20.0f, f0[2], 0);
  KI_ASSERT_FLT_EQUALS(42.0f, f0[3], 0);

  const float ramp[4] = {0, 1, 2, 3};
  FloatSIMD v0(0, 1, 2, 3);
  FloatSIMD v1 = FloatSIMD::load(ramp);
  KI_ASSERT_FLT_EQUALS(0.0f, v0[0], 0);
  KI_ASSERT_FLT_EQUALS(1.0f, v0[1], 0);
  KI_ASSERT_FLT_EQUALS(2.0f, v0[2], 0);
  KI_ASSERT_FLT_EQUALS(3.0f, v0[3], 0);
  KI_ASSERT_FLT_EQUALS(0.0f, v1[0], 0);
  KI_ASSERT_FLT_EQUALS(1.0f, v1[1], 0);
  KI_ASSERT_FLT_EQUALS(2.0f, v1[2], 0);
  KI_ASSERT_FLT_EQUALS(3.0f, v1[3], 0);

  // The lane order of the angles must match that of kSines and kCosines.
  const FloatSIMD x(0.0f, Bits(0x3FC90FDB), Bits(0x40490FDB), Bits(0x4016CBE4));
  const float* s = kSines;
  const float* c = kCosines;
  FloatSIMD s4 = sin(x), c4 = cos(x);
  KI_ASSERT_FLT_EQUALS(s[0], s4[0], 0);
  KI_ASSERT_FLT_EQUALS(s[1], s4[1], 0);
  KI_ASSERT_FLT_EQUALS(s[2], s4[2], 0);
  KI_ASSERT_FLT_EQUALS(s[3], s4[3], 0);
  KI_ASSERT_FLT_EQUALS(c[0], c4[0], 0);
  KI_ASSERT_FLT_EQUALS(c[1], c4[1], 0);
  KI_ASSERT_FLT_EQUALS(c[2], c4[2], 0);
  KI_ASSERT_FLT_EQUALS(c[3], c4[3], 0);
  sincos(x, s4, c4);
  KI_ASSERT_FLT_EQUALS(s[0], s4[0], 0);
  KI_ASSERT_FLT_EQUALS(c[0], c4[0], 0);
  KI_ASSERT_FLT_EQUALS(s[1], s4[1], 0);
  KI_ASSERT_FLT_EQUALS(c[1], c4[1], 0);
  KI_ASSERT_FLT_EQUALS(s[2], s4[2], 0);
  KI_ASSERT_FLT_EQUALS(c[2], c4[2], 0);
  KI_ASSERT_FLT_EQUALS(s[3], s4[3], 0);
  KI_ASSERT_FLT_EQUALS(c[3], c4[3], 0);

  // The fast forms are close to the true values, and the scalar and four-wide forms agree.
  s4 = fast_sinf(x);
  KI_ASSERT_FLT_EQUALS(s[0], s4[0], kFastTolerance);
  KI_ASSERT_FLT_EQUALS(s[1], s4[1], kFastTolerance);
  KI_ASSERT_FLT_EQUALS(s[2], s4[2], kFastTolerance);
  KI_ASSERT_FLT_EQUALS(s[3], s4[3], kFastTolerance);
  float fs[4], fc[4];
  for (int i = 0; i < 4; ++i) fs[i] = fast_sinf(x[i]);
  // With tolerance 0, a change to the scalar form that alters a result here must be matched in the
  // four-wide form, and the reverse.
  KI_ASSERT_FLT_EQUALS(fs[0], s4[0], 0);
  KI_ASSERT_FLT_EQUALS(fs[1], s4[1], 0);
  KI_ASSERT_FLT_EQUALS(fs[2], s4[2], 0);
  KI_ASSERT_FLT_EQUALS(fs[3], s4[3], 0);
  c4 = fast_cosf(x);
  KI_ASSERT_FLT_EQUALS(c[0], c4[0], kFastTolerance);
  KI_ASSERT_FLT_EQUALS(c[1], c4[1], kFastTolerance);
  KI_ASSERT_FLT_EQUALS(c[2], c4[2], kFastTolerance);
  KI_ASSERT_FLT_EQUALS(c[3], c4[3], kFastTolerance);
  for (int i = 0; i < 4; ++i) fc[i] = fast_cosf(x[i]);
  KI_ASSERT_FLT_EQUALS(fc[0], c4[0], 0);
  KI_ASSERT_FLT_EQUALS(fc[1], c4[1], 0);
  KI_ASSERT_FLT_EQUALS(fc[2], c4[2], 0);
  KI_ASSERT_FLT_EQUALS(fc[3], c4[3], 0);
}

static void SIMDTestMask() {
  MaskSIMD m0 = MaskSIMD::True();
  // Only 1 and 2 exceed 0.5, so lanes 1 and 2 are set: binary 0110, the 0x6 expected below. Being
  // neither empty nor full, this mask tells Any, All and None apart.
  MaskSIMD result = FloatSIMD(0, 1, 2, 0) > FloatSIMD(0.5f);
  KI_ASSERT_TRUE(m0.get(0));
  KI_ASSERT_TRUE(m0.get(1));
  KI_ASSERT_TRUE(m0.get(2));
  KI_ASSERT_TRUE(m0.get(3));
  // The lane count table, and the layout that lets masks and values live in registers.
  SettleLaneCounts(std::make_integer_sequence<int, 16>{});
  KI_ASSERT_SETTLED(sizeof(FloatSIMD) == 16);
  KI_ASSERT_SETTLED(sizeof(MaskSIMD) == 16);
  KI_ASSERT_SETTLED(sizeof(IntSIMD) == 16);
  KI_ASSERT_SETTLED(alignof(FloatSIMD) == 16);
  KI_ASSERT_SETTLED(alignof(MaskSIMD) == 16);
  KI_ASSERT_SETTLED(alignof(IntSIMD) == 16);
  KI_ASSERT_SETTLED(std::is_trivially_copyable_v<FloatSIMD>);
  KI_ASSERT_SETTLED(std::is_trivially_copyable_v<MaskSIMD>);
  KI_ASSERT_SETTLED(std::is_trivially_copyable_v<IntSIMD>);
  KI_ASSERT_SETTLED(std::is_standard_layout_v<FloatSIMD>);
  KI_ASSERT_SETTLED(std::is_standard_layout_v<MaskSIMD>);
  KI_ASSERT_SETTLED(std::is_trivially_destructible_v<FloatSIMD>);
  KI_ASSERT_INT_EQUALS(0x6, result.BitVector());
  KI_ASSERT_INT_EQUALS(0x0, MaskSIMD::False().BitVector());
  KI_ASSERT_INT_EQUALS(0xF, MaskSIMD::True().BitVector());
  KI_ASSERT_TRUE(All(MaskSIMD::True()));
  KI_ASSERT_FALSE(All(result));
  KI_ASSERT_TRUE(Any(result));
  KI_ASSERT_FALSE(Any(MaskSIMD::False()));
  KI_ASSERT_TRUE(None(MaskSIMD::False()));
  KI_ASSERT_FALSE(None(result));
  KI_ASSERT_INT_EQUALS(2, NumActive(result));
  KI_ASSERT_INT_EQUALS(4, NumActive(m0));
  KI_ASSERT_INT_EQUALS(0, NumActive(MaskSIMD::False()));
}

// clang-format off
static void SIMDTestMemory() {
  // Both buffers start 4 bytes past a 16-byte boundary.
  alignas(16) float values[13] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Thirteen floats leave room for the one skipped at the front and three blocks of four.
  alignas(16) float buffer[13];
  float* fvalues = values + 1;
  float* bufferA = buffer + 1;
  KI_ASSERT_SETTLED(sizeof(FloatSIMD) == 4 * sizeof(float));
  KI_ASSERT_SETTLED(alignof(float) == 4);
  // Confirms the misalignment first; without it the loop would exercise only aligned addresses.
  KI_ASSERT_FALSE(KIVREL_IS_ALIGNED(fvalues, 16));
  KI_ASSERT_FALSE(KIVREL_IS_ALIGNED(bufferA, 16));
  std::memset(bufferA, 0, sizeof(float) * 12);
  for (int k = 0; k < 3; ++k) {
    // Each step moves 16 bytes, so every block keeps the same offset from the boundary. For k = 1
    // the lanes read 4, 5, 6 and 7.
    FloatSIMD ftmp = FloatSIMD::load(fvalues + 4 * k);
    FloatSIMD fref(4.0f * k, 4.0f * k + 1, 4.0f * k + 2, 4.0f * k + 3);
    KI_ASSERT_TRUE(All(ftmp == fref));
    ftmp.store(bufferA + 4 * k);
  }
  // Compares bytes, which is stricter than ==: a zero stored with the wrong sign would fail.
  KI_ASSERT_TRUE(memcmp(fvalues, bufferA, sizeof(float)*12) == 0);
}
// clang-format on

static void SIMDTestMinMaxFloat() {
  // The larger value is in b for lanes 0 and 1 and in a for lanes 2 and 3, so returning either
  // operand whole would fail.
  FloatSIMD a(1, 2, 4, 7), b(6, 5, 3, 0);
  FloatSIMD result = max(a, b);
  KI_ASSERT_FLT_EQUALS(6.0f, result[0], 0);
  KI_ASSERT_FLT_EQUALS(5.0f, result[1], 0);
  KI_ASSERT_FLT_EQUALS(4.0f, result[2], 0);
  KI_ASSERT_FLT_EQUALS(7.0f, result[3], 0);
  result = min(a, b);
  KI_ASSERT_FLT_EQUALS(1.0f, result[0], 0);
  KI_ASSERT_FLT_EQUALS(2.0f, result[1], 0);
  KI_ASSERT_FLT_EQUALS(3.0f, result[2], 0);
  KI_ASSERT_FLT_EQUALS(0.0f, result[3], 0);
}

namespace kivrel::selftest {

// The tests above have internal linkage, so this registration is how the runner reaches them. The
// hooks are set on the suite and not on single tests.
void AddSIMDTests(TestSuite* suite) {
  suite->setup = DefaultSetUp;
  suite->teardown = DefaultTearDown;
  AddTest(suite, SIMDTestFloat);
  AddTest(suite, SIMDTestMask);
  AddTest(suite, SIMDTestMemory);
  AddTest(suite, SIMDTestMinMaxFloat);
}

}  // namespace kivrel::selftest
