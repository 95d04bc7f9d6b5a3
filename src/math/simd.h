// Four-wide single-precision values and their masks. Every processor intrinsic of the library
// lives in this file, inside these value types, so the rest of the code reads as arithmetic.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

// True when the address p is a multiple of n bytes.
#define KIVREL_IS_ALIGNED(p, n) ((reinterpret_cast<uintptr_t>(p) % (n)) == 0)

namespace kivrel {

// The number of set bits of every 4-bit lane pattern.
inline constexpr int kLaneCounts[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Four lanes, each all ones (true) or all zeros (false).
class MaskSIMD {
 public:
  MaskSIMD() = default;
  explicit MaskSIMD(__m128 m) : m_(m) {}

  static MaskSIMD True() { return MaskSIMD(_mm_castsi128_ps(_mm_set1_epi32(-1))); }
  static MaskSIMD False() { return MaskSIMD(_mm_setzero_ps()); }

  bool get(int i) const { return (BitVector() >> i) & 1; }
  // Bit i is set when lane i is true.
  int BitVector() const { return _mm_movemask_ps(m_); }

  MaskSIMD operator&(MaskSIMD o) const { return MaskSIMD(_mm_and_ps(m_, o.m_)); }
  MaskSIMD operator|(MaskSIMD o) const { return MaskSIMD(_mm_or_ps(m_, o.m_)); }
  MaskSIMD operator^(MaskSIMD o) const { return MaskSIMD(_mm_xor_ps(m_, o.m_)); }
  MaskSIMD operator!() const { return *this ^ True(); }

  __m128 native() const { return m_; }

 private:
  __m128 m_;
};

inline bool All(MaskSIMD m) { return m.BitVector() == 0xF; }
inline bool Any(MaskSIMD m) { return m.BitVector() != 0; }
inline bool None(MaskSIMD m) { return m.BitVector() == 0; }
inline int NumActive(MaskSIMD m) { return kLaneCounts[m.BitVector()]; }

class IntSIMD;

// Four IEEE single-precision lanes; every operation works lane by lane and rounds as the
// scalar operation does.
class FloatSIMD {
 public:
  FloatSIMD() = default;
  explicit FloatSIMD(__m128 v) : v_(v) {}
  FloatSIMD(float f) : v_(_mm_set1_ps(f)) {}  // NOLINT: a scalar broadcasts
  FloatSIMD(float a, float b, float c, float d) : v_(_mm_setr_ps(a, b, c, d)) {}

  // Four consecutive floats from any 4-byte aligned address, and back.
  static FloatSIMD load(const float* p) { return FloatSIMD(_mm_loadu_ps(p)); }
  // Three consecutive floats in lanes 0 to 2, lane 3 zero, read without reading past the third.
  static FloatSIMD load3(const float* p) {
    double pair;  // the first two as one 8-byte load, which a float's alignment allows
    std::memcpy(&pair, p, sizeof pair);
    const __m128 xy = _mm_castpd_ps(_mm_set_sd(pair));
    return FloatSIMD(_mm_movelh_ps(xy, _mm_load_ss(p + 2)));
  }
  void store(float* p) const { _mm_storeu_ps(p, v_); }
  // Lanes 0 to 2 into three consecutive floats, writing nothing past the third.
  void store3(float* p) const {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v_);
    _mm_store_ss(p + 2, _mm_movehl_ps(v_, v_));
  }

  float operator[](int i) const {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v_);
    return lanes[i];
  }
  // Lane i in all four lanes.
  FloatSIMD splat(int i) const {
    switch (i & 3) {
      case 0:
        return FloatSIMD(_mm_shuffle_ps(v_, v_, _MM_SHUFFLE(0, 0, 0, 0)));
      case 1:
        return FloatSIMD(_mm_shuffle_ps(v_, v_, _MM_SHUFFLE(1, 1, 1, 1)));
      case 2:
        return FloatSIMD(_mm_shuffle_ps(v_, v_, _MM_SHUFFLE(2, 2, 2, 2)));
      default:
        return FloatSIMD(_mm_shuffle_ps(v_, v_, _MM_SHUFFLE(3, 3, 3, 3)));
    }
  }

  // Lanes A, B, C and D of this value, in that order.
  template <int A, int B, int C, int D>
  FloatSIMD shuffle() const {
    return FloatSIMD(_mm_shuffle_ps(v_, v_, _MM_SHUFFLE(D, C, B, A)));
  }

  friend FloatSIMD operator+(FloatSIMD a, FloatSIMD b) { return FloatSIMD(_mm_add_ps(a.v_, b.v_)); }
  friend FloatSIMD operator-(FloatSIMD a, FloatSIMD b) { return FloatSIMD(_mm_sub_ps(a.v_, b.v_)); }
  friend FloatSIMD operator*(FloatSIMD a, FloatSIMD b) { return FloatSIMD(_mm_mul_ps(a.v_, b.v_)); }
  friend FloatSIMD operator/(FloatSIMD a, FloatSIMD b) { return FloatSIMD(_mm_div_ps(a.v_, b.v_)); }
  FloatSIMD& operator+=(FloatSIMD o) { return *this = *this + o; }
  FloatSIMD& operator-=(FloatSIMD o) { return *this = *this - o; }
  FloatSIMD& operator*=(FloatSIMD o) { return *this = *this * o; }
  FloatSIMD& operator/=(FloatSIMD o) { return *this = *this / o; }
  // The sign turned, as the scalar negation: -0 from 0, a NaN kept.
  friend FloatSIMD operator-(FloatSIMD a) { return FloatSIMD(_mm_xor_ps(a.v_, _mm_set1_ps(-0.0f))); }

  // Ordered comparisons: a NaN lane compares false.
  friend MaskSIMD operator==(FloatSIMD a, FloatSIMD b) { return MaskSIMD(_mm_cmpeq_ps(a.v_, b.v_)); }
  friend MaskSIMD operator<(FloatSIMD a, FloatSIMD b) { return MaskSIMD(_mm_cmplt_ps(a.v_, b.v_)); }
  friend MaskSIMD operator<=(FloatSIMD a, FloatSIMD b) { return MaskSIMD(_mm_cmple_ps(a.v_, b.v_)); }
  friend MaskSIMD operator>(FloatSIMD a, FloatSIMD b) { return MaskSIMD(_mm_cmpgt_ps(a.v_, b.v_)); }
  friend MaskSIMD operator>=(FloatSIMD a, FloatSIMD b) { return MaskSIMD(_mm_cmpge_ps(a.v_, b.v_)); }

  friend FloatSIMD sqrt(FloatSIMD a) { return FloatSIMD(_mm_sqrt_ps(a.v_)); }
  // As the processor's instructions: where either lane is NaN the second operand is returned.
  friend FloatSIMD max(FloatSIMD a, FloatSIMD b) { return FloatSIMD(_mm_max_ps(a.v_, b.v_)); }
  friend FloatSIMD min(FloatSIMD a, FloatSIMD b) { return FloatSIMD(_mm_min_ps(a.v_, b.v_)); }
  // a where the mask is true, b elsewhere.
  friend FloatSIMD select(FloatSIMD a, FloatSIMD b, MaskSIMD mask) {
    return FloatSIMD(_mm_blendv_ps(b.v_, a.v_, mask.native()));
  }
  friend FloatSIMD abs(FloatSIMD a) {
    return FloatSIMD(_mm_and_ps(a.v_, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))));
  }

  __m128 native() const { return v_; }

 private:
  __m128 v_;
};

// Four 32-bit integer lanes, for the bit manipulations of the fast functions.
class IntSIMD {
 public:
  IntSIMD() = default;
  explicit IntSIMD(__m128i v) : v_(v) {}
  IntSIMD(int32_t i) : v_(_mm_set1_epi32(i)) {}  // NOLINT: a scalar broadcasts

  int32_t operator[](int i) const {
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v_);
    return lanes[i];
  }
  void store(int32_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v_); }

  // Truncation toward zero; NaN and out-of-range lanes give -2147483648.
  static IntSIMD truncate(FloatSIMD f) { return IntSIMD(_mm_cvttps_epi32(f.native())); }
  // The lanes' bit patterns, and back.
  static IntSIMD bits(FloatSIMD f) { return IntSIMD(_mm_castps_si128(f.native())); }
  // A mask as lanes of -1 (true) and 0.
  static IntSIMD bits(MaskSIMD m) { return IntSIMD(_mm_castps_si128(m.native())); }
  FloatSIMD asFloat() const { return FloatSIMD(_mm_castsi128_ps(v_)); }
  FloatSIMD toFloat() const { return FloatSIMD(_mm_cvtepi32_ps(v_)); }

  // Wrapping 32-bit arithmetic.
  friend IntSIMD operator+(IntSIMD a, IntSIMD b) { return IntSIMD(_mm_add_epi32(a.v_, b.v_)); }
  friend IntSIMD operator-(IntSIMD a, IntSIMD b) { return IntSIMD(_mm_sub_epi32(a.v_, b.v_)); }
  friend IntSIMD operator&(IntSIMD a, IntSIMD b) { return IntSIMD(_mm_and_si128(a.v_, b.v_)); }
  friend IntSIMD operator|(IntSIMD a, IntSIMD b) { return IntSIMD(_mm_or_si128(a.v_, b.v_)); }
  friend IntSIMD operator^(IntSIMD a, IntSIMD b) { return IntSIMD(_mm_xor_si128(a.v_, b.v_)); }
  IntSIMD operator~() const { return IntSIMD(_mm_xor_si128(v_, _mm_set1_epi32(-1))); }
  IntSIMD operator<<(int n) const { return IntSIMD(_mm_slli_epi32(v_, n)); }

  friend MaskSIMD operator==(IntSIMD a, IntSIMD b) {
    return MaskSIMD(_mm_castsi128_ps(_mm_cmpeq_epi32(a.v_, b.v_)));
  }
  // Signed comparison.
  friend MaskSIMD operator>(IntSIMD a, IntSIMD b) {
    return MaskSIMD(_mm_castsi128_ps(_mm_cmpgt_epi32(a.v_, b.v_)));
  }

 private:
  __m128i v_;
};

// Two IEEE double-precision lanes, for work in double that comes in pairs: each lane rounds as
// the scalar operation does, so a pair gives the bits of two scalar computations.
class DoublePair {
 public:
  DoublePair() = default;
  explicit DoublePair(__m128d v) : v_(v) {}
  DoublePair(double d) : v_(_mm_set1_pd(d)) {}  // NOLINT: a scalar broadcasts
  DoublePair(double first, double second) : v_(_mm_setr_pd(first, second)) {}

  double first() const { return _mm_cvtsd_f64(v_); }
  double second() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v_, v_)); }

  friend DoublePair operator+(DoublePair a, DoublePair b) { return DoublePair(_mm_add_pd(a.v_, b.v_)); }
  friend DoublePair operator-(DoublePair a, DoublePair b) { return DoublePair(_mm_sub_pd(a.v_, b.v_)); }
  friend DoublePair operator*(DoublePair a, DoublePair b) { return DoublePair(_mm_mul_pd(a.v_, b.v_)); }
  friend DoublePair operator/(DoublePair a, DoublePair b) { return DoublePair(_mm_div_pd(a.v_, b.v_)); }
  friend DoublePair operator-(DoublePair a) { return DoublePair(_mm_xor_pd(a.v_, _mm_set1_pd(-0.0))); }
  friend DoublePair sqrt(DoublePair a) { return DoublePair(_mm_sqrt_pd(a.v_)); }

 private:
  __m128d v_;
};

// The processor's truncating conversion of one float, which gives -2147483648 for NaN and for
// values out of range where a C++ conversion would be undefined.
inline int32_t TruncateToInt32(float f) { return _mm_cvtt_ss2si(_mm_set_ss(f)); }

static_assert(sizeof(FloatSIMD) == 16 && alignof(FloatSIMD) == 16);
static_assert(std::is_trivially_copyable_v<FloatSIMD> && std::is_trivially_copyable_v<MaskSIMD>);

}  // namespace kivrel
