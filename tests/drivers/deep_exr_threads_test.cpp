// Deep files made by many workers at once: each merges its own buckets without a lock and
// writes them under the driver's lock, in whatever order they finish. The file is the same,
// bit for bit, as that of one thread.
#include <cstring>
#include <string>

#include "deep_fixture.h"

namespace kivrel::testing {
namespace {

// Overlapping transparent shapes at many depths in perspective, so that pixels hold several
// deep samples, some merged and some not.
const char* const kScene = R"(
options
{
 xres 45
 yres 31
 AA_samples 3
 camera cam
}
persp_camera { name cam position 0 0 6 look_at 0 0 0 fov 40 }
gaussian_filter { name filter width 2 }
flat { name red color 1 0 0 opacity 0.4 0.4 0.4 }
flat { name green color 0 1 0 opacity 0.6 0.6 0.6 }
flat { name white color 1 1 1 }
sphere { name ball center -0.4 0 1 radius 0.9 shader red opaque off }
disk { name d center 0.4 0.3 1.5 normal 0 0 1 radius 0.9 shader green opaque off }
box { name back min -5 -5 -1 max 5 5 -0.5 shader white }
)";

bool SameBits(const DeepImage& a, const DeepImage& b) {
  if (a.data.pixels() != b.data.pixels() || a.data.channels() != b.data.channels()) return false;
  const auto na = a.data.all_samples(), nb = b.data.all_samples();
  if (na.size() != nb.size() || std::memcmp(na.data(), nb.data(), size_t(na.size()) * sizeof(unsigned)) != 0)
    return false;
  const auto da = a.data.all_data(), db = b.data.all_data();
  return da.size() == db.size() && std::memcmp(da.data(), db.data(), size_t(da.size())) == 0;
}

TEST_F(DeepExrRender, TheFileDoesNotDependOnTheThreadsOrTheBucketOrder) {
  ASSERT_TRUE(Load(kScene));
  KtNode* deep = AddDeep("scene.exr", "gaussian_filter", 2);
  KiNodeDestroy(KiNodeLookUpByName("filter"));  // the scene's own
  KtNode* filter = KiNode("gaussian_filter");
  KiNodeSetStr(filter, "name", "filter");
  SetOutputs({"RGBA RGBA filter deep", "N VECTOR filter deep"});
  for (bool tiled : {false, true}) {
    KiNodeSetBool(deep, "tiled", tiled);
    const auto render = [&](int threads, int bucket, const char* order) {
      KiNodeSetInt(Options(), "threads", threads);
      KiNodeSetInt(Options(), "bucket_size", bucket);
      KiNodeSetStr(Options(), "bucket_scanning", order);
      EXPECT_EQ(Render(), KI_SUCCESS);
      return ReadDeep(Path("scene.exr"));
    };
    const DeepImage reference = render(1, 16, "top");
    ASSERT_TRUE(reference.ok);
    size_t samples = 0;
    for (unsigned n : reference.data.all_samples()) samples += n;
    EXPECT_GT(samples, size_t(reference.data.pixels())) << "some pixel holds several samples";
    const DeepImage image = render(6, tiled ? 16 : 17, "random");
    ASSERT_TRUE(image.ok);
    EXPECT_TRUE(SameBits(image, reference)) << (tiled ? "tiled" : "scanline");
  }
}

}  // namespace
}  // namespace kivrel::testing
