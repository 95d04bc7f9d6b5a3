// Sessions that follow one another in one process must give back what each of them took:
// the same textured, lit scene rendered on several threads, session after session, leaves
// the heap as it found it once the first sessions have filled the caches that live for the
// process (interned names, the texture system's files).
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "ki.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes bring their own allocator and report its figures here.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The bytes the allocator has handed out and not had back.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

using BucketCallback = void (*)(int, int, int, int, void*, void*);

void DropBucket(int, int, int, int, void* buffer, void*) { KiFree(buffer); }
// The first bucket that arrives stops the render.
void AbortAtFirstBucket(int, int, int, int, void* buffer, void*) {
  KiFree(buffer);
  KiRenderAbort();
}

// The first bucket that arrives interrupts the render.
void InterruptAtFirstBucket(int, int, int, int, void* buffer, void*) {
  KiFree(buffer);
  KiRenderInterrupt();
}

// How a session's render ends: as it should, refused before it starts, or stopped midway.
enum class Ending { kFinished, kNoCamera, kAborted, kInterrupted };

class RepeatedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/ki_repeated_sessions_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    WriteTexture(dir_ + "/stripes.tif");
    scene_ = dir_ + "/scene.ksf";
    FILE* f = std::fopen(scene_.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, kScene, (dir_ + "/stripes.tif").c_str());
    std::fclose(f);
  }
  void TearDown() override {
    unlink((dir_ + "/stripes.tif").c_str());
    unlink(scene_.c_str());
    rmdir(dir_.c_str());
  }

  static void WriteTexture(const std::string& path) {
    float pixels[8 * 8 * 3];
    for (int i = 0; i < 64; ++i) pixels[3 * i] = pixels[3 * i + 1] = pixels[3 * i + 2] = float(i % 2);
    const OIIO::ImageSpec spec(8, 8, 3, OIIO::TypeFloat);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeFloat, pixels) && out->close());
  }

  // One session: load, render on four threads, end.
  void Session(Ending ending = Ending::kFinished) {
    KiBegin();
    KiMsgSetConsoleFlags(0);
    ASSERT_EQ(KiKSFLoad(scene_.c_str(), KI_NODE_ALL), 0);
    KtNode* display = KiNode("driver_display");
    KiNodeSetStr(display, "name", "display");
    BucketCallback callback = ending == Ending::kAborted       ? &AbortAtFirstBucket
                              : ending == Ending::kInterrupted ? &InterruptAtFirstBucket
                                                               : &DropBucket;
    KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(callback));
    KiNodeSetBool(display, "rgba_packing", false);
    if (ending == Ending::kNoCamera) KiNodeSetPtr(KiUniverseGetOptions(), "camera", nullptr);
    const int expected = ending == Ending::kFinished      ? KI_SUCCESS
                         : ending == Ending::kAborted     ? KI_RENDER_ABORTED
                         : ending == Ending::kInterrupted ? KI_RENDER_INTERRUPTED
                                                          : KI_RENDER_NO_CAMERA;
    EXPECT_EQ(KiRender(KI_RENDER_MODE_IMAGE), expected);
    KiEnd();
  }

  static constexpr const char* kScene = R"(
options { xres 16 yres 16 AA_samples 1 threads 4 bucket_size 4 camera cam
          outputs 1 1 STRING "RGBA RGBA filter display" }
persp_camera { name cam position 0 1 4 look_at 0 0 0 }
box_filter { name filter }
image { name stripes filename "%s" }
standard { name ground Kd_color stripes }
quad_light { name panel vertices 4 1 POINT -1 3 -1  1 3 -1  1 3 1  -1 3 1 intensity 4 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 uvidxs 4 1 UINT 0 1 2 3
           vlist 4 1 POINT -2 0 -2  -2 0 2  2 0 2  2 0 -2 uvlist 4 1 POINT2 0 0  0 1  1 1  1 0
           shader ground }
)";

  std::string dir_, scene_;
};

TEST_F(RepeatedSessions, GiveBackWhatTheyTook) {
  // The first sessions also fill the C library's caches of each thread, which settle after a
  // few more.
  for (int i = 0; i < 6; ++i) Session();
  const size_t settled = HeapInUse();
  constexpr int kMore = 12;
  for (int i = 0; i < kMore; ++i) Session();
  const long grown = long(HeapInUse()) - long(settled);
  // A worker thread's texture record (some 380 bytes) that outlived its thread would show
  // four times a session.
  EXPECT_LT(grown, 512 * kMore) << grown / kMore << " bytes a session stay behind";
}

// A render that is refused or stopped midway leaves no more behind than one that finishes.
TEST_F(RepeatedSessions, GiveBackWhatFailedAndStoppedRendersTook) {
  const Ending kEndings[] = {Ending::kNoCamera, Ending::kAborted, Ending::kInterrupted, Ending::kFinished};
  // As above, the first sessions of the process fill its caches.
  for (int i = 0; i < 6; ++i) Session();
  for (int i = 0; i < 2; ++i)
    for (Ending e : kEndings) Session(e);
  const size_t settled = HeapInUse();
  constexpr int kRounds = 4;
  for (int i = 0; i < kRounds; ++i)
    for (Ending e : kEndings) Session(e);
  const long grown = long(HeapInUse()) - long(settled);
  constexpr int kSessions = kRounds * int(std::size(kEndings));
  EXPECT_LT(grown, 512 * kSessions) << grown / kSessions << " bytes a session stay behind";
}

}  // namespace
