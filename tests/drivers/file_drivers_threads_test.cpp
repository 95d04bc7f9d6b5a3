// File drivers fed by several workers at once, as the bucket workers feed them: conversions in
// parallel without a lock, writes one at a time under the driver's lock. The files equal
// those of one thread.
#include "core/batch_job.h"
#include "core/scheduler.h"
#include "core/work_scheduler.h"
#include "driver_fixture.h"

namespace kivrel::testing {
namespace {

// Writes a synthetic image through one driver twice, serially and from several workers, and
// compares the files read back. Every sample is a pure function of pixel and channel, so the order
// in which workers take buckets can't alter the expected pixels. Workers share the driver and its
// lock, while each slot converts in buffers of its own.
float Value(int x, int y, int c) { return float(x * 7 + y * 131 + c) * 0.001f; }

// Output 1 is a single float from channel 9, the others four floats from channels 0 to 3, so the
// test must bind RGBA first and Z second.
void Source(size_t o, int x, int y, uint8_t* out) {
  if (o == 1) return Store(out, Value(x, y, 9));
  float v[4] = {Value(x, y, 0), Value(x, y, 1), Value(x, y, 2), Value(x, y, 3)};
  Store(out, v);
}

class ParallelDriverTest : public DriverTest {
 protected:
  // Every bucket of the window, each on whichever worker claims it.
  class BucketJob : public BatchJob {
   public:
    BucketJob(ParallelDriverTest* test, KtNode* driver, KtBBox2 window, int bucket)
        : test_(test), driver_(driver), window_(window), bucket_(bucket) {
      // The window's maxima are inclusive: 0 to 100 in buckets of 16 gives 100 / 16 + 1 = 7
      // columns, and 0 to 77 gives 5 rows, 35 buckets in all.
      columns_ = (window.maxx - window.minx) / bucket + 1;
      rows_ = (window.maxy - window.miny) / bucket + 1;
    }
    uint32_t buckets() const { return uint32_t(columns_ * rows_); }
    void run(uint32_t slot, uint32_t item) override {
      const int x = window_.minx + int(item) % columns_ * bucket_,
                y = window_.miny + int(item) / columns_ * bucket_;
      // Edge buckets are clipped to the window: item 34 starts at (96, 64) and is 5 x 14 pixels.
      const int w = std::min(bucket_, window_.maxx + 1 - x), h = std::min(bucket_, window_.maxy + 1 - y);
      const KtDriverMethods* m = DriverMethodsOf(driver_);
      DriverRecord* record = DriverRecordOf(driver_);
      KiCritSecEnter(&record->lock);
      const bool needed = m->needs_bucket(driver_, x, y, w, h, int(slot));
      KiCritSecLeave(&record->lock);
      if (!needed) return;
      // Indexed by slot, not by item, so conversion needs no lock as long as no two running items
      // share a slot.
      FilteredOutputSet& set = test_->sets_[slot];
      // Rows are packed at the clipped width w, not at the full bucket size.
      for (size_t o = 0; o < set.entries.size(); ++o)
        for (int j = 0; j < h; ++j)
          for (int i = 0; i < w; ++i)
            Source(o, x + i, y + j,
                   set.entries[o].buffer + (size_t(j) * w + i) * set.entries[o].element_size);
      KtOutputIterator it = test_->Iterator(driver_, false);
      it.outputs = &set;
      m->process_bucket(driver_, &it, nullptr, x, y, w, h, int(slot));
      KiCritSecEnter(&record->lock);
      m->write_bucket(driver_, &it, nullptr, x, y, w, h);
      KiCritSecLeave(&record->lock);
    }

   private:
    ParallelDriverTest* test_;
    KtNode* driver_;
    KtBBox2 window_;
    int bucket_, columns_ = 0, rows_ = 0;
  };

  void RenderParallel(KtNode* driver, KtBBox2 window, int bucket, uint32_t threads) {
    // Sized before the job is submitted, since the workers hold references into the vector.
    sets_.resize(threads);
    for (FilteredOutputSet& s : sets_)
      ASSERT_TRUE(InitFilteredOutputSet(&s, registry_, uint32_t(bucket * bucket)));
    TheScheduler().setThreadCount(threads, PinMode::kOff);
    const KtDriverMethods* m = DriverMethodsOf(driver);
    KtOutputIterator open_it = Iterator(driver, false);
    m->open(driver, &open_it, window, window, bucket);
    BucketJob job(this, driver, window, bucket);
    job.reset(job.buckets());
    ASSERT_TRUE(TheScheduler().submitJob(&job));
    // The job lives on this stack and its workers use the driver and sets_, so all must finish
    // before the close and the cleanup.
    job.waitFinished();
    m->close(driver, &open_it);
    for (FilteredOutputSet& s : sets_) DestroyFilteredOutputSet(&s);
  }

  std::vector<FilteredOutputSet> sets_;
};

TEST_F(ParallelDriverTest, EightWorkersWriteWhatOneWrites) {
  const KtBBox2 window = Box(0, 0, 100, 77);
  const std::vector<BoundOutput> outputs = {{"RGBA", KI_TYPE_RGBA}, {"Z", KI_TYPE_FLOAT}};
  for (bool tiled : {false, true}) {
    const std::string one = tiled ? "one_tiled.exr" : "one.exr",
                      eight = tiled ? "eight_tiled.exr" : "eight.exr";
    KtNode* serial = MakeDriver("driver_exr", one);
    KiNodeSetBool(serial, "tiled", tiled);
    Bind(serial, outputs, 16);
    Render(serial, window, window, 16, Source);
    KtNode* parallel = MakeDriver("driver_exr", eight);
    KiNodeSetBool(parallel, "tiled", tiled);
    Bind(parallel, outputs, 16);
    RenderParallel(parallel, window, 16, 8);
    const ReadImage expected(Path(one)), image(Path(eight));
    ASSERT_TRUE(expected.ok && image.ok) << eight;
    ASSERT_EQ(image.pixels.size(), expected.pixels.size());
    for (size_t k = 0; k < image.pixels.size(); ++k)
      ASSERT_EQ(image.pixels[k], expected.pixels[k]) << eight << " " << k;
    // The far corner is checked against the formula too, as two equally wrong files would pass the
    // comparison: (700 + 10087 + 9) * 0.001 = 10.796.
    EXPECT_EQ(image.at(100, 77, "Z"), Value(100, 77, 9));
  }
}

}  // namespace
}  // namespace kivrel::testing
