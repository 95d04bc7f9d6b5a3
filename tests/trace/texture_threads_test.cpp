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

// Threads that look an untiled file up where its coarser levels are read, by name and through
// one handle, while one of them makes those levels whole, get what one thread got before.
TEST_F(TextureTest, ThreadsReadTheCoarserLevelsOfAnUntiledFileAsOneThreadDoes) {
  constexpr int kSide = 1024, kPoints = 512, kThreads = 8;
  const std::string path = Path("levels.tif");
  std::vector<uint8_t> pixels;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      for (const int c : {x / 4, y / 4, (x ^ y) & 255}) pixels.push_back(uint8_t(c));
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, OIIO::ImageSpec(kSide, kSide, 3, OIIO::TypeUInt8)) &&
              out->write_image(OIIO::TypeUInt8, pixels.data()) && out->close());
  // A footprint of 6 texels at points spread over the whole file.
  const auto look = [&](KtShaderGlobals* sg, KtTextureHandle* handle, int k, bool* ok) {
    sg->u = (k * 37 % kPoints + 0.5f) / kPoints;
    sg->v = (k * 91 % kPoints + 0.5f) / kPoints;
    sg->du_dx = sg->dv_dy = 6.0f / kSide;
    sg->du_dy = sg->dv_dx = 0;
    return handle ? KiTextureHandleAccess(sg, handle, &params_, ok)
                  : KiTextureAccess(sg, path.c_str(), &params_, ok);
  };
  std::vector<KtRGBA> want(kPoints);
  KtShaderGlobals* sg = KiShaderGlobals();
  for (int k = 0; k < kPoints; ++k) {
    bool ok = false;
    want[k] = look(sg, nullptr, k, &ok);
    ASSERT_TRUE(ok) << k;
  }
  KiShaderGlobalsDestroy(sg);
  InvalidateAllTextures();
  KtTextureHandle* handle = KiTextureHandleCreate(path.c_str());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      KtShaderGlobals* own = KiShaderGlobals();
      for (int k = 0; k < kPoints; ++k) {
        bool ok = false;
        const KtRGBA c = look(own, n % 2 ? handle : nullptr, (k + n * 61) % kPoints, &ok);
        const KtRGBA& w = want[(k + n * 61) % kPoints];
        wrong += !ok || c.r != w.r || c.g != w.g || c.b != w.b || c.a != w.a;
      }
      KiShaderGlobalsDestroy(own);
    });
  for (std::thread& t : threads) t.join();
  KiTextureHandleDestroy(handle);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(TextureErrors(), 0);
}

}  // namespace
}  // namespace kivrel::testing
