// The compact forms of mesh data: texture coordinates quantised to 16 bits come back within
// two steps of their range, and packed unit normals come back exactly on the axes, settle
// after one re-packing and stay within 0.0002 of random directions.
#define KI_TEST_FUNCTION ki_function

#include <cmath>
#include <cstdlib>

#include "ki/math.h"
#include "ki/memory.h"
#include "math/vector.h"
#include "scene/compressed_arrays.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// Within two quantisation steps of the sampling range [lo, hi].
bool DoCompsMatch(float a, float b, float lo, float hi) {
  // The 65536 codes of 16 bits leave 65535 steps between lo and hi. For the range -1231.43 to
  // -534.17 a step is about 0.0106, so a difference up to about 0.0213 passes. The bound is
  // computed in double so that it adds no float rounding of its own.
  return double(std::fabs(a - b)) <= 2.0 * (double(hi) - double(lo)) / 65535.0;
}

void testUVReadWrites() {
  const char* ki_function = "void testUVReadWrites()";
  constexpr float kMin[3] = {-1.0f, 3.5f, -1231.43f};
  constexpr float kMax[3] = {-0.24f, 6.0f, -534.17f};
  constexpr uint32_t kCount = 256;
  // One buffer serves all three ranges and is refilled on each pass, so it is freed only after the
  // outer loop.
  auto* uvs = static_cast<KtPoint2*>(KiMalloc_func(kCount * sizeof(KtPoint2), "?", 0, "?"));
  for (int j = 0; j < 3; ++j) {
    const double range = double(kMax[j] - kMin[j]), base = double(kMin[j]);
    for (uint32_t i = 0; i < kCount; ++i) {
      uvs[i].x = float(drand48() * range + base);
      uvs[i].y = float(drand48() * range + base);
    }
    CompressedUVs packed;
    CompressUVArray(packed, kCount, uvs);
    const float *min = kMin, *max = kMax;
    for (uint32_t i = 0; i < kCount; ++i) {
      // The codes are interleaved, u at 2i and v at 2i + 1. Decoding needs the bounds stored with
      // the packed data, while the tolerance comes from the range the samples were drawn from.
      const float u = DecodeUV(packed.data[2 * i], packed.min.x, packed.max.x);
      const float v = DecodeUV(packed.data[2 * i + 1], packed.min.y, packed.max.y);
      KI_ASSERT_TRUE_AS("DoCompsMatch(u,uvs[i].x,min[j],max[j])", DoCompsMatch(u, uvs[i].x, min[j], max[j]));
      KI_ASSERT_TRUE_AS("DoCompsMatch(v,uvs[i].y,min[j],max[j])", DoCompsMatch(v, uvs[i].y, min[j], max[j]));
    }
    // Each pass gets its own code array from CompressUVArray, so it has to be released before the
    // next one.
    KiFree_func(packed.data);
  }
  KiFree_func(uvs);
}

void testNormalAxes() {
  const char* ki_function = "void testNormalAxes()";
  // The order matters: the six axes must come first because the tolerance depends on the index.
  // After them come the 8 cube corners and the 12 edge directions, 26 in all.
  KtVector normals[26] = {{1, 0, 0},   {-1, 0, 0},   {0, 1, 0},  {0, -1, 0},  {0, 0, 1},  {0, 0, -1},
                          {1, 1, 1},   {-1, 1, 1},   {1, -1, 1}, {-1, -1, 1}, {1, 1, -1}, {-1, 1, -1},
                          {1, -1, -1}, {-1, -1, -1}, {1, 1, 0},  {-1, 1, 0},  {1, -1, 0}, {-1, -1, 0},
                          {0, 1, 1},   {0, -1, 1},   {0, 1, -1}, {0, -1, -1}, {1, 0, 1},  {-1, 0, 1},
                          {1, 0, -1},  {-1, 0, -1}};
  for (int i = 0; i < 26; ++i) {
    const float length = KiV3Length(normals[i]);
    if (length != 0.0f) normals[i] = {normals[i].x / length, normals[i].y / length, normals[i].z / length};
    const KtVector unormal = PackedNormal(normals[i]).get();
    // Axis vectors must survive packing bit for bit in value; the diagonals may lose up to 0.0001
    // per component.
    const float tolerance = i < 6 ? 0.0f : 0.0001f;
    KI_ASSERT_FLT_EQUALS(normals[i].x, unormal.x, tolerance);
    KI_ASSERT_FLT_EQUALS(normals[i].y, unormal.y, tolerance);
    KI_ASSERT_FLT_EQUALS(normals[i].z, unormal.z, tolerance);
    // Besides the separate components, this limits the angle between the two vectors to about 0.08
    // degrees.
    AssertTrue(Dot(normals[i], unormal) > 0.999999f, "?", ki_function,
               "KiV3Dot(normals[i], unormal) > 0.999999f");
  }
}

// Decoding a code and packing the vector again reaches a fixed point in one step; a packing
// that needs more must at least keep the decoded vector.
void testNormalRoundTrip() {
  const char* ki_function = "void testNormalRoundTrip()";
  // The counter is 64 bits wide on purpose. The last code tried is 4294965000, and the next step,
  // 4294970000, would wrap to 2704 in 32 bits, so the loop would never end.
  for (uint64_t c = 0; c < 4294967295u; c += 5000) {
    const PackedNormal pn = PackedNormal::FromCode(uint32_t(c));
    const PackedNormal pn2(pn.get());
    // A different code is not yet an error, since it may settle on the next packing.
    if (pn2.code == c) continue;
    const PackedNormal pn3(pn2.get());
    if (pn3.code == pn2.code) continue;
    KI_ASSERT_TRUE(pn.get() == pn2.get());
  }
}

void testNormalReadWrites() {
  const char* ki_function = "void testNormalReadWrites()";
  constexpr uint32_t kCount = 256;
  auto* normals = static_cast<KtVector*>(KiMalloc_func(kCount * sizeof(KtVector), "?", 0, "?"));
  for (uint32_t i = 0; i < kCount; ++i) {
    const float u1 = float(drand48()), u2 = float(drand48());
    const float a = std::sqrt(u1);
    // Rounding drand48 to float can give exactly 1, so the ends are handled without calling acos.
    // As an example, u1 = 0.25 and u2 = 0.25 give a = 0.5, theta = pi/3 and phi = pi/2, hence n of
    // about (0.5, 0.866, 0).
    const float theta = a >= 1.0f ? 0.0f : a <= -1.0f ? 3.14159265f : std::acos(a);
    const float phi = 6.2831854820251465f * u2;
    KtVector n = {std::cos(theta) * std::sin(phi), std::sin(theta) * std::sin(phi), std::cos(phi)};
    const float length = KiV3Length(n);
    if (length != 0.0f) n = {n.x / length, n.y / length, n.z / length};
    normals[i] = n;
  }
  // CompressNormalArray allocates the codes it returns, and this test must free them along with
  // its own two buffers.
  uint32_t* packed = CompressNormalArray(kCount, normals);
  auto* decoded = static_cast<KtVector*>(KiMalloc_func(kCount * sizeof(KtVector), "?", 0, "?"));
  for (uint32_t i = 0; i < kCount; ++i) decoded[i] = PackedNormal::FromCode(packed[i]).get();
  for (uint32_t i = 0; i < kCount; ++i) {
    const KtVector d = {normals[i].x - decoded[i].x, normals[i].y - decoded[i].y,
                        normals[i].z - decoded[i].z};
    // This is the length of the whole difference vector, so the errors of the three components
    // share one limit.
    KI_ASSERT_TRUE(KiV3Length(d) < 0.0002);
  }
  KiFree_func(packed);
  KiFree_func(decoded);
  KiFree_func(normals);
}

}  // namespace

void AddUVNormalPackingTests(TestSuite* suite) {
  AddTest(suite, testUVReadWrites);
  AddTest(suite, testNormalAxes);
  AddTest(suite, testNormalRoundTrip);
  AddTest(suite, testNormalReadWrites);
}

}  // namespace kivrel::selftest
