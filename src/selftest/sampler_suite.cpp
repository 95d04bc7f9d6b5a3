// The public samplers with missing objects, the mapping of a sample onto a range of integers
// at the very top of [0, 1), and the sampling manager's keys, of which the independence of a
// pattern is one part.
#define KI_TEST_FUNCTION ki_function

#include <cstdint>
#include <cstring>
#include <new>

#include "ki/node.h"
#include "ki/sampler.h"
#include "ki/universe.h"
#include "sampling/sampling_manager.h"
#include "selftest/suites.h"

namespace kivrel::selftest {
namespace {

// The float n steps from f in the order of all floats, through an unsigned image in which that
// order is the order of the integers: positive patterns with the sign bit set, negative ones
// inverted.
float add_ulp(float f, int n) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  const uint32_t sign = 0x80000000u;
  uint32_t image = (bits & sign) ? ~bits : bits ^ sign;
  image += uint32_t(n);
  bits = (image & sign) ? image ^ sign : ~image;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// The integer of [low, high] that a sample u of [0, 1) selects, in single precision.
int RandLowHigh(float u, int low, int high) { return low + int(u * float(high - low + 1)); }

// The small and the large end of [0, 9999]: the stretch after 11 jumps straight to 9970.
int NextBound(int v) { return v == 11 ? 9970 : v + 1; }

KI_SELFTEST(SamplerTest) {
  KtSampler* nullsampler = KiSampler(0, 2);
  KI_ASSERT_NULL(nullsampler);
  KtSamplerIterator* nullit = KiSamplerIterator(nullsampler, nullptr);
  KI_ASSERT_NULL(nullit);
  KI_ASSERT_FALSE(KiSamplerGetSample(nullit, NULL));
  KtSampler* sampler;
  KI_ASSERT_NOT_NULL(sampler = KiSampler(4, 2));
  KiSamplerDestroy(sampler);

  // Inputs up to 19 units in the last place below 1 reach the top of the range and never pass it.
  for (int low = 0; low <= 9999; low = NextBound(low))
    for (int high = low; high <= 9999; high = NextBound(high))
      for (int x = 1; x < 20; ++x) KI_ASSERT_INT_EQUALS(RandLowHigh(add_ulp(1, -x), low, high), high);
}

// The pattern of two points per axis under the light seed, or null without a manager.
const SamplePattern* LightPattern(SamplingManager* manager, bool independent) {
  return manager ? manager->getSampler2D(2, KI_SAMPLING_LIGHT_SEED, KI_DEFAULT_GI_PATTERN, independent)
                 : nullptr;
}

KI_SELFTEST(SamplingManagerTest) {
  SamplingManager* sampling_manager = new (std::nothrow) SamplingManager();
  KI_ASSERT_NOT_NULL(sampling_manager);
  KI_ASSERT_NOT_NULL_AS(
      "sampling_manager->getSampler2D(2, KI_SAMPLING_LIGHT_SEED, KI_DEFAULT_GI_PATTERN, false)",
      LightPattern(sampling_manager, false));

  KtNode* options = KiUniverseGetOptions();
  const int aa_samples = KiNodeGetInt(options, "AA_samples");
  KiNodeSetInt(options, "AA_samples", 2);
  KI_ASSERT_INT_EQUALS(2, KiNodeGetInt(KiUniverseGetOptions(), "AA_samples"));

  const SamplePattern* dependent_sampler = LightPattern(sampling_manager, false);
  KI_ASSERT_NOT_NULL_AS(
      "dependent_sampler = sampling_manager->getSampler2D(2, KI_SAMPLING_LIGHT_SEED, KI_DEFAULT_GI_PATTERN, "
      "false)",
      dependent_sampler);
  const SamplePattern* independent_sampler = LightPattern(sampling_manager, true);
  KI_ASSERT_NOT_NULL_AS(
      "independent_sampler = sampling_manager->getSampler2D(2, KI_SAMPLING_LIGHT_SEED, "
      "KI_DEFAULT_GI_PATTERN, true )",
      independent_sampler);
  // The independence flag is part of the key.
  KI_ASSERT_TRUE(dependent_sampler != independent_sampler);

  KiNodeSetInt(options, "AA_samples", aa_samples);
  delete sampling_manager;
}

}  // namespace

void AddSamplerTests(TestSuite* suite) {
  AddTest(suite, SamplerTest);
  AddTest(suite, SamplingManagerTest);
}

}  // namespace kivrel::selftest
