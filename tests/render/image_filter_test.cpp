// Whole renders through every weighted filter at once: across an edge, each filtered pixel is
// the weighted mean of the very samples that a raw driver is handed.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "ki/math.h"
#include "ki/node_entry.h"
#include "ki/sample_iterator.h"

namespace kivrel::testing {
namespace {

// ---- the kernels, as the filters define them ----------------------------------------------

// Floats near 1.5 x 2^24 are spaced by 2, so the sum rounds x to its nearest even integer.
float FastSinPi(float x) {
  const float even = (x + 25165824.0f) - 25165824.0f;
  // The sine of pi x has period 2, so dropping an even integer leaves it unchanged and brings t
  // into -1 to 1.
  const float t = x - even;
  // The parabola peaks at 1/4 where t is 1/2, and the next line bends it towards the sine: 0.25 *
  // (3.10397 + 3.58414 * 0.25) is 1.
  const float y = t - t * std::fabs(t);
  return y * (3.1039653f + 3.5841384f * std::fabs(y));
}

// t is a distance, so not negative: both pieces are 0 at t = 1, and the outer one again at 2.
// Nothing clips it beyond that (t = 3 would give -2), so callers must stay within 2. The peak is
// 2, not 1, but the weighted mean divides a constant factor out.
float CatRom(float t) { return t < 1 ? 3 * t * t * t - 5 * t * t + 2 : -t * t * t + 5 * t * t - 8 * t + 4; }

float Lanczos(float d, float h) {
  const float u = std::fabs(d) / h;
  // At the centre the quotient below would be 0 / 0; its limit is 1.
  if (u < 1e-5f) return 1;
  return FastSinPi(h * u) * FastSinPi(u) / (9.869605f * (h * u) * u);
}

// Each cosine of the window is a sine shifted by half: cos(2 pi t) is FastSinPi(2t + 0.5). At d =
// 0, t is 0.5 and the four terms add up to 1; at the rim they nearly cancel, leaving 0.00006.
float BlackmanHarris(float d, float h) {
  const float x = d / h;
  if (x < -1 || x > 1) return 0;
  const float t = (x + 1) / 2;
  return 0.35875f * FastSinPi(0.5f) - 0.48829f * FastSinPi(2 * t + 0.5f) +
         0.14128f * FastSinPi(4 * t + 0.5f) - 0.01168f * FastSinPi(6 * t + 0.5f);
}

// Unnormalised weight of a sample at offset dx, dy from the pixel's centre. Box, triangle and
// catrom2d have no cut-off of their own and rely on the caller to drop offsets beyond half the
// width; past a corner the triangle's two negative factors would give a positive weight. Cubic,
// catrom, mitnet and video ignore width and end at radius 2.
float Weight(const std::string& type, float dx, float dy, float width) {
  const float r2 = dx * dx + dy * dy, r = std::sqrt(r2), h = width / 2;
  // q is (r / h) squared, so it reaches 1 on the circle of radius h; cook subtracts exp(-2) to
  // fall to 0 there.
  const float q = r2 * (2 / width) * (2 / width);
  if (type == "box") return 1;
  if (type == "triangle") return (h - std::fabs(dx)) * (h - std::fabs(dy));
  if (type == "disk") return r2 < 0.25f * width * width ? 1 : 0;
  if (type == "cone") return r2 > h * h ? 0 : h - r;
  if (type == "gaussian") return q > 1 ? 0 : fast_exp(-2 * q);
  if (type == "cook") return q >= 1 ? 0 : fast_exp(-2 * q) - 0.13533528f;
  if (type == "cubic")
    return r2 >= 4 ? 0 : r2 < 1 ? (3 * r * r2 - 6 * r2 + 4) / 6 : (2 - r) * (2 - r) * (2 - r) / 6;
  if (type == "catrom") return r >= 2 ? 0 : CatRom(r);
  if (type == "catrom2d") return CatRom(std::fabs(dx)) * CatRom(std::fabs(dy));
  if (type == "mitnet")
    return r >= 2  ? 0
           : r < 1 ? 7 * r * r2 - 12 * r2 + 5.3333335f
                   : -2.3333333f * r * r2 + 12 * r2 - 20 * r + 10.666667f;
  if (type == "video") return r2 >= 4 ? 0 : r2 < 1 ? 0.5f - r2 / 4 : r2 / 4 - r + 1;
  if (type == "sinc") return Lanczos(dx, h) * Lanczos(dy, h);
  if (type == "blackman_harris") return BlackmanHarris(dx, h) * BlackmanHarris(dy, h);
  ADD_FAILURE() << "no kernel for " << type;
  return 0;
}

// ---- a raw driver that keeps every sample of RGBA ------------------------------------------

struct Sample {
  float x, y;  // in pixels from the image's top-left corner
  float inv_density;
  KtRGBA value;
};
// The scene renders with three threads, so Process may run for several buckets at once; this
// guards g_samples.
std::mutex g_lock;
std::vector<Sample> g_samples;

bool AnyType(const KtNode*, uint8_t) { return true; }
const char** NoFile() { return nullptr; }
void Open(KtNode*, KtOutputIterator*, KtBBox2, KtBBox2, int) {}
bool Needs(KtNode*, int, int, int, int, int) { return true; }
void Prepare(KtNode*, int, int, int, int, int) {}
void Process(KtNode*, KtOutputIterator*, KtAOVSampleIterator* it, int x, int y, int w, int h, int) {
  std::vector<Sample> found;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      KiAOVSampleIteratorInitPixel(it, x + i, y + j);
      while (KiAOVSampleIteratorGetNext(it)) {
        const KtPoint2 o = KiAOVSampleIteratorGetOffset(it);
        // The offset is taken from the pixel's centre: pixel 3 with offset -0.25 gives x = 3.25,
        // whose floor is the pixel again.
        found.push_back({x + i + 0.5f + o.x, y + j + 0.5f + o.y, KiAOVSampleIteratorGetInvDensity(it),
                         KiAOVSampleIteratorGetRGBA(it)});
      }
    }
  std::lock_guard<std::mutex> hold(g_lock);
  g_samples.insert(g_samples.end(), found.begin(), found.end());
}
void Write(KtNode*, KtOutputIterator*, KtAOVSampleIterator*, int, int, int, int) {}
void Close(KtNode*, KtOutputIterator*) {}
void NoParams(KtList*, KtMetaDataStore*) {}
const char* kTapAOVs[] = {"RGBA RGBA", nullptr};
void Init(KtNode* node, void*) { KiRawDriverInitialize(node, kTapAOVs, false, nullptr); }
void Finish(KtNode* node) { KiDriverDestroy(node); }
const KtCommonMethods kTapCommon = {NoParams, Init, nullptr, Finish};
const KtDriverMethods kTapDriver = {AnyType, NoFile, Open, Needs, Prepare, Process, Write, Close};
const KtNodeMethods kTap = {&kTapCommon, &kTapDriver};

// ---- the render --------------------------------------------------------------------------

struct Kernel {
  const char* name;
  float width;
};
const Kernel kKernels[] = {{"box", 1},      {"triangle", 2}, {"disk", 2},     {"cone", 2},
                           {"gaussian", 2}, {"cook", 2},     {"sinc", 6},     {"blackman_harris", 3},
                           {"cubic", 4},    {"catrom", 4},   {"catrom2d", 4}, {"mitnet", 4},
                           {"video", 4}};
constexpr int kKernelCount = int(sizeof kKernels / sizeof kKernels[0]);
// Must equal xres and yres in the scene text below.
constexpr int kWidth = 40, kHeight = 24;

class ImageFilterTest : public ImageRender {
 protected:
  // The node type goes in after the base class has begun the session and before the test loads a
  // scene that names it. g_samples is global and outlives a test, so it is emptied here.
  void SetUp() override {
    ImageRender::SetUp();
    KiNodeEntryInstall(KI_NODE_DRIVER, KI_TYPE_NONE, "sample_tap", nullptr, &kTap, nullptr);
    g_samples.clear();
  }
  Frame frames_[kKernelCount];
};

// A disc of colour whose rim crosses the frame at a slant, through an orthographic camera.
TEST_F(ImageFilterTest, EachWeightedFilterIsTheWeightedMeanOfTheRawSamples) {
  // At mid-height the rim lies at x = 2.6 - sqrt(2.9^2 - 0.9^2) = -0.16, near column 17 of 40.
  std::string scene = R"(
options { xres 40 yres 24 AA_samples 3 threads 3 bucket_size 16 camera cam }
ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1 -1 screen_window_max 1 1 }
flat { name paint color 0.9 0.4 0.1 }
disk { name rim center 2.6 0.9 0 normal 0 0 1 radius 2.9 shader paint }
sample_tap { name tap }
)";
  std::vector<std::string> outputs = {"tap"};
  for (int k = 0; k < kKernelCount; ++k) {
    char text[256];
    // Box and the kernels of width 4 are written without a width, so for them the table must hold
    // what the filter uses by itself.
    snprintf(text, sizeof text, "%s_filter { name f%d %s }\n", kKernels[k].name, k,
             kKernels[k].width == 4 || k == 0 ? "" : ("width " + std::to_string(kKernels[k].width)).c_str());
    scene += text;
    outputs.push_back("RGBA RGBA f" + std::to_string(k) + " d" + std::to_string(k));
  }
  ASSERT_TRUE(Load(scene));
  KtArray* array = KiArrayAllocate(uint32_t(outputs.size()), 1, KI_TYPE_STRING);
  for (size_t i = 0; i < outputs.size(); ++i) KiArraySetStr(array, uint32_t(i), outputs[i].c_str());
  KiNodeSetArray(Options(), "outputs", array);
  for (int k = 0; k < kKernelCount; ++k) {
    // Render resets frame_ alone; left at 0 x 0, these frames would make CaptureBucket skip every
    // pixel.
    frames_[k].reset(kWidth, kHeight);
    KtNode* d = KiNode("driver_display");
    KiNodeSetStr(d, "name", ("d" + std::to_string(k)).c_str());
    KiNodeSetPtr(d, "callback", reinterpret_cast<void*>(&CaptureBucket));
    KiNodeSetPtr(d, "callback_data", &frames_[k]);
    KiNodeSetBool(d, "rgba_packing", false);
  }
  ASSERT_EQ(Render(), KI_SUCCESS);
  ASSERT_EQ(g_samples.size(), size_t(kWidth) * kHeight * 9) << "each pixel's samples handed over once";
  std::vector<std::vector<Sample>> by_pixel(size_t(kWidth) * kHeight);
  for (const Sample& s : g_samples)
    by_pixel[size_t(std::floor(s.y)) * kWidth + size_t(std::floor(s.x))].push_back(s);

  for (int k = 0; k < kKernelCount; ++k) {
    const Kernel& kernel = kKernels[k];
    const float h = kernel.width / 2;
    // For width 3, h is 1.5 and margin 3: the loops below visit two pixels to each side, enough
    // for a reach of 1.5, and stay inside by_pixel.
    const int margin = int(std::ceil(h)) + 1;  // samples beyond the image never reach the raw driver
    int edge = 0;
    for (int y = margin; y < kHeight - margin; ++y)
      for (int x = margin; x < kWidth - margin; ++x) {
        double sum[4] = {0, 0, 0, 0}, total = 0;
        for (int sy = y - margin + 1; sy < y + margin; ++sy)
          for (int sx = x - margin + 1; sx < x + margin; ++sx)
            for (const Sample& s : by_pixel[size_t(sy) * kWidth + sx]) {
              const float dx = s.x - (x + 0.5f), dy = s.y - (y + 0.5f);
              if (std::fabs(dx) > h || std::fabs(dy) > h || !(s.inv_density > 0)) continue;
              const double w = double(s.inv_density) * Weight(kernel.name, dx, dy, kernel.width);
              sum[0] += w * s.value.r, sum[1] += w * s.value.g, sum[2] += w * s.value.b,
                  sum[3] += w * s.value.a;
              total += w;
            }
        const float* p = frames_[k].at(x, y);
        // Where all samples agree, the weights cancel out of the mean; partly covered pixels are
        // what tells one kernel from another.
        edge += p[3] > 0.05f && p[3] < 0.95f;
        for (int c = 0; c < 4; ++c)
          ASSERT_NEAR(p[c], total != 0 ? sum[c] / total : sum[c], 2e-5)
              << kernel.name << " at " << x << "," << y << " channel " << c;
      }
    EXPECT_GT(edge, 5) << kernel.name << ": the edge crosses the compared pixels";
  }
}

}  // namespace
}  // namespace kivrel::testing
