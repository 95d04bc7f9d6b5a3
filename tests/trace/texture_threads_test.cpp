#include <atomic>
#include <barrier>
#include <cmath>
#include <thread>
#include <vector>

#include "texture_fixture.h"
#include "trace/texture_system.h"

namespace kivrel::testing {
namespace {

// Threads that share one handle (and one tid, as host threads do) each read every texel; the
// handle resolves once whatever the race, and each OS thread keeps its own record.
TEST_F(TextureTest, ThreadsShareAHandleAndKeepTheirOwnRecords) {
  const std::string path = WriteImage("shared.tif", OIIO::TypeUInt8);
  KtTextureHandle* handle = KiTextureHandleCreate(path.c_str());
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<OIIO::TextureSystem::Perthread*> records(kThreads);
  // Every thread stays until all have their records: a thread that has ended hands its record
  // on to a later one.
  std::barrier all_fetched(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      KtShaderGlobals* sg = KiShaderGlobals();
      for (int round = 0; round < 50; ++round)
        for (int k = 0; k < kTexWidth * kTexHeight; ++k) {
          const int i = k % kTexWidth, j = k / kTexWidth;
          sg->u = (i + 0.5f) / kTexWidth;
          sg->v = 1 - (j + 0.5f) / kTexHeight;
          bool ok = false;
          const KtRGBA c = KiTextureHandleAccess(sg, handle, &params_, &ok);
          wrong += !ok || std::fabs(c.r - Texel(i, j).r) > 1e-6f || std::fabs(c.b - Texel(i, j).b) > 1e-6f;
        }
      records[n] = TexturePerthreadInfo();
      if (n == 0) ForgetTexturePerthreadInfo();
      wrong += TexturePerthreadInfo() != records[n];  // a forgotten record is fetched again
      KiShaderGlobalsDestroy(sg);
      all_fetched.arrive_and_wait();
    });
  for (std::thread& t : threads) t.join();
  KiTextureHandleDestroy(handle);
  EXPECT_EQ(wrong.load(), 0);
  for (int a = 0; a < kThreads; ++a)
    for (int b = a + 1; b < kThreads; ++b) EXPECT_NE(records[a], records[b]) << a << " and " << b;
  EXPECT_EQ(TextureErrors(), 0);
}

}  // namespace
}  // namespace kivrel::testing
