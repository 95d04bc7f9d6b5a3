// A camera pass without a camera, as the render run would set it up: test drivers that log
// their calls and keep the pixels they are handed, weighted test filters, the output registry,
// the bucket queue and one bucket per worker. No ray leaves the camera, yet every sample gets
// its position (AA_offset), which the outputs filter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/stats.h"
#include "core/strings.h"
#include "drivers/driver_record.h"
#include "filters/filter_record.h"
#include "ki.h"
#include "ki/driver.h"
#include "ki/filter.h"
#include "render/bucket_worker.h"
#include "render/image_patterns.h"
#include "render/render_run.h"
#include "scene/log_capture.h"
#include "scene/node.h"
#include "scene/node_types.h"
#include "scene/options.h"

// Everything of the fixture lives in a namespace of its own: other render tests have drivers
// and logs of the same names.
namespace kivrel::testing::worker_pass {

// The position is in image pixels, not relative to the region or bucket; width and height are the
// size the worker passed, which can be smaller than a full bucket at the region's edge.
struct DriverCall {
  std::string driver, call;
  int x, y, width, height;
};

// What the test drivers saw; their calls come from several workers.
struct DriverLog {
  // Guards calls only. Write fills images and coverage without it.
  std::mutex mutex;
  std::vector<DriverCall> calls;
  std::function<bool(const std::string& driver, int x, int y)> wants;  // null: every bucket
  // Index 0 belongs to the driver named "file", index 1 to any other name. Each counts the threads
  // that are inside Write for that driver at the moment.
  std::atomic<int> writing[2] = {};  // file, display: each under its own lock
  std::atomic<int> overlapping_writes{0};
  int xres = 0, yres = 0;
  // Per driver and output: the pixels written, as floats, and how often each pixel came.
  std::map<std::string, std::vector<std::vector<float>>> images;
  std::map<std::string, std::vector<int>> coverage;

  void add(const KtNode* node, const char* call, int x, int y, int w, int h) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({NodeName(node), call, x, y, w, h});
  }
  // Takes no lock, so call it once Run has returned and its workers are joined. The result keeps
  // the order in which the calls were logged.
  std::vector<DriverCall> of(const std::string& driver, const std::string& call) {
    std::vector<DriverCall> out;
    for (const DriverCall& c : calls)
      if (c.driver == driver && c.call == call) out.push_back(c);
    return out;
  }
};
// One log serves the whole process, so entries outlive a test unless SetUp and SetUpPass clear
// them.
inline DriverLog& TheDriverLog() {
  static DriverLog log;
  return log;
}

// Number of floats per pixel of an output type; types not listed count as one float.
inline int Components(int type) {
  switch (type) {
    case KI_TYPE_RGBA:
      return 4;
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      return 3;
    case KI_TYPE_POINT2:
      return 2;
    default:
      return 1;
  }
}

namespace test_driver {

inline bool Supports(const KtNode*, uint8_t) { return true; }
inline const char** FileExtension() {
  static const char* list[] = {"tst", nullptr};
  return list;
}
inline const char** NoExtension() { return nullptr; }
inline void Open(KtNode*, KtOutputIterator*, KtBBox2, KtBBox2, int) {}
// The call is logged before the answer is worked out, so refused buckets appear in the log as
// well. The wants function runs outside the mutex and, with several workers, may be entered by
// more than one thread at once.
inline bool Needs(KtNode* node, int x, int y, int w, int h, int) {
  DriverLog& log = TheDriverLog();
  log.add(node, "needs", x, y, w, h);
  return !log.wants || log.wants(NodeName(node), x, y);
}
inline void Prepare(KtNode* node, int x, int y, int w, int h, int) {
  TheDriverLog().add(node, "prepare", x, y, w, h);
}
inline void Process(KtNode* node, KtOutputIterator*, KtAOVSampleIterator*, int x, int y, int w, int h, int) {
  TheDriverLog().add(node, "process", x, y, w, h);
}
// Copies the bucket's pixels into full-size images, one per output, so that tests can check any
// pixel by its place in the image.
inline void Write(KtNode* node, KtOutputIterator* it, KtAOVSampleIterator*, int x, int y, int w, int h) {
  DriverLog& log = TheDriverLog();
  std::atomic<int>& writing = log.writing[std::string(NodeName(node)) == "file" ? 0 : 1];
  // fetch_add returns the count before this call: anything but 0 means another thread is still
  // writing to the same driver. The count drops again only after the last pixel is stored.
  if (writing.fetch_add(1) != 0) log.overlapping_writes.fetch_add(1);
  log.add(node, "write", x, y, w, h);
  // The entries of both drivers exist before the pass: each driver touches only its own.
  std::vector<std::vector<float>>& images = log.images.at(NodeName(node));
  std::vector<int>& coverage = log.coverage.at(NodeName(node));
  // Starts the walk at the driver's first output, so that k matches the order of its outputs in
  // the log.
  KiOutputIteratorReset(it);
  int type = 0;
  const void* data = nullptr;
  for (size_t k = 0; KiOutputIteratorGetNext(it, nullptr, &type, &data); ++k) {
    const int n = Components(type);
    // An image is made when its output first arrives, because the component count is known only
    // then. The fill of -1 marks values that no bucket has delivered.
    if (images.size() <= k) images.emplace_back(size_t(log.xres * log.yres * n), -1.0f);
    const auto* v = static_cast<const float*>(data);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        // Image index of the bucket's pixel (i, j): with xres 32 and a bucket at (16, 0), its
        // first pixel is 16 and the one below it 48.
        const size_t at = size_t((y + j) * log.xres + x + i);
        // Counted for the first output only, so a driver with several outputs still counts each
        // delivered pixel once per bucket.
        if (k == 0) coverage[at] += 1;
        // The source is packed by the width of this bucket, not by the image or the nominal bucket
        // size. For w = 16 and n = 2, component 1 of pixel (3, 1) is float (16 + 3) * 2 + 1 = 39.
        for (int c = 0; c < n; ++c) images[k][at * size_t(n) + size_t(c)] = v[size_t((j * w + i) * n + c)];
      }
  }
  writing.fetch_sub(1);
}
inline void Close(KtNode*, KtOutputIterator*) {}
inline void Initialize(KtNode* node, void*) { KiDriverInitialize(node, true, nullptr); }
inline void Finish(KtNode* node) { KiDriverDestroy(node); }

}  // namespace test_driver

namespace test_filter {

// An equal weight for every sample turns the filtered value into a plain mean, which tests compare
// with MeanPosition.
inline float Box(float, float, float) { return 1.0f; }
inline uint8_t OutputType(const KtNode*, const void*, uint8_t t) { return t; }
inline void Finish(KtNode* node) { KiFilterDestroy(node); }

}  // namespace test_filter

// Driver and filter are node names, resolved by BuildRegistry, so they must be among the nodes
// that SetUp creates.
struct OutputSpec {
  const char* driver;
  const char* filter;
  const char* aov;
  uint8_t type;
};

// A test calls Prepare, then SetUpPass, then Run, and reads the log afterwards. SetUpPass can be
// repeated within a test, since it releases the previous pass first.
class BucketWorkerTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // The method tables are static so that the addresses given to InstallNodeEntry stay valid
    // after SetUp returns.
    static const KtCommonMethods driver_common = {NoParams, test_driver::Initialize, nullptr,
                                                  test_driver::Finish};
    static const KtDriverMethods file = {
        test_driver::Supports, test_driver::FileExtension, test_driver::Open,  test_driver::Needs,
        test_driver::Prepare,  test_driver::Process,       test_driver::Write, test_driver::Close};
    // The display driver shares all callbacks but the extension one. Returning no extension list
    // is what sets it apart from a file driver, and the worker asks file drivers first.
    static KtDriverMethods display = file;
    display.extension = test_driver::NoExtension;
    static const KtNodeMethods file_methods = {&driver_common, &file};
    static const KtNodeMethods display_methods = {&driver_common, &display};
    static const KtCommonMethods filter_common = {NoParams, nullptr, nullptr, test_filter::Finish};
    static const KtFilterMethods filter = {test_filter::OutputType, nullptr};
    static const KtNodeMethods filter_methods = {&filter_common, &filter};
    ASSERT_TRUE(InstallNodeEntry(KI_NODE_DRIVER, KI_TYPE_NONE, "test_file_driver", nullptr, &file_methods,
                                 KI_VERSION));
    ASSERT_TRUE(InstallNodeEntry(KI_NODE_DRIVER, KI_TYPE_NONE, "test_display_driver", nullptr,
                                 &display_methods, KI_VERSION));
    ASSERT_TRUE(
        InstallNodeEntry(KI_NODE_FILTER, KI_TYPE_NONE, "test_filter", nullptr, &filter_methods, KI_VERSION));
    // These names are also the keys of the log's maps and decide which writing counter is used, so
    // they must match the strings in Write and SetUpPass.
    KiNodeSetStr(KiNode("test_file_driver"), "name", "file");
    KiNodeSetStr(KiNode("test_display_driver"), "name", "display");
    MakeFilter("box", test_filter::Box, 1.0f, false);
    MakeFilter("gauss", GaussianWeight, 2.0f, true);
    MakeFilter("wide_box", test_filter::Box, 3.0f, false);
    DriverLog& log = TheDriverLog();
    log.calls.clear();
    log.images.clear();
    log.coverage.clear();
    log.wants = nullptr;
  }
  void TearDown() override {
    // Detaches the context from the pass and frees the buffers before the base class tears down.
    ReleasePass();
    LoggedTest::TearDown();
  }

  static void MakeFilter(const char* name, KtFilterWeightFunc weight, float width, bool circular) {
    KtNode* node = KiNode("test_filter");
    KiNodeSetStr(node, "name", name);
    // Initialisation comes first because the lines below fill in the node's filter record;
    // BuildRegistry later reads the widths from that same record.
    KiFilterInitialize(node, false, nullptr, nullptr);
    FilterRecord* r = FilterRecordOf(node);
    r->weight = weight;
    r->weighted = 1;
    r->circular = circular;
    KiFilterUpdate(node, width);
  }

  // Render setup in free mode makes the records, the pools and the AA tables.
  void Prepare(int aa_samples) {
    // The registry and the queue read aa_samples from the context, so this has to run before
    // SetUpPass. Negative values select a progressive pass.
    KiNodeSetInt(KiUniverseGetOptions(), "AA_samples", aa_samples);
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
  }

  // The registry of the outputs and a queue of the region's buckets in rows.
  void SetUpPass(int xres, int yres, int bucket, int threads, const std::vector<OutputSpec>& outputs,
                 PixelRegion region = {-1, 0, 0, 0}) {
    ReleasePass();
    // A negative min_x, as in the default argument, stands for the whole image, so a region that
    // really starts left of 0 cannot be requested.
    if (region.min_x < 0) region = {0, 0, xres - 1, yres - 1};
    RenderContext* c = TheRenderContext();
    c->xres = xres;
    c->yres = yres;
    c->region_min_x = region.min_x;
    c->region_min_y = region.min_y;
    c->region_max_x = region.max_x;
    c->region_max_y = region.max_y;
    // The region's bounds are inclusive: {5, 3, 24, 12} is 20 x 10 pixels.
    c->region_width = region.max_x - region.min_x + 1;
    c->region_height = region.max_y - region.min_y + 1;
    c->bucket_size = bucket;
    c->camera_record = nullptr;
    c->pixels_done = c->pixels_skipped = 0;
    g_options->threads = threads;
    DriverLog& log = TheDriverLog();
    log.xres = xres;
    log.yres = yres;
    log.images.clear();
    log.coverage.clear();
    log.calls.clear();
    log.overlapping_writes = 0;
    // Map entries are inserted here, on one thread, because inserting from several workers would
    // race. Coverage gets its full size now, while images start without any output.
    for (const char* driver : {"file", "display"}) {
      log.images[driver];
      log.coverage[driver].assign(size_t(xres * yres), 0);
    }
    // The registry comes first: BuildQueue sizes the sample buffers from its layout and filter
    // reach.
    BuildRegistry(outputs);
    BuildQueue(bucket, threads, region);
    c->output_registry = registry_.get();
    c->bucket_queue = queue_.get();
  }

  void BuildRegistry(const std::vector<OutputSpec>& outputs) {
    registry_ = std::make_unique<OutputRegistry>();
    OutputRegistry& r = *registry_;
    r.context = TheRenderContext();
    float width = 1.0f;
    for (const OutputSpec& o : outputs) {
      AOVSlot slot;
      slot.name = KtString(o.aov);
      slot.type = o.type;
      OutputRecord rec;
      rec.slot = int32_t(AddAOVSlot(&r.layout, slot));
      rec.pixel_type = o.type;
      rec.filter = KiNodeLookUpByName(o.filter);
      rec.driver = KiNodeLookUpByName(o.driver);
      // Taken before the record is appended below, so the size is the index this output will have.
      r.drivers[rec.driver].push_back(uint32_t(r.outputs.size()));
      const FilterRecord* f = FilterRecordOf(rec.filter);
      width = std::max(width, f->width);
      // During the loop circular_reach_sq holds the plain half-width; it is squared once after the
      // loop. Half-widths of 1 and 1.5 thus end as 2.25.
      float& reach = f->circular ? r.circular_reach_sq : r.square_reach;
      reach = std::max(reach, f->half_width);
      r.outputs.push_back(rec);
    }
    r.circular_reach_sq *= r.circular_reach_sq;
    // Whole pixels a filter reaches beyond the pixel it is centred on: width 1 gives 0, widths 2
    // and 3 give 1. A progressive pass has no margin.
    r.filter_reach = TheRenderContext()->aa_samples < 0 ? 0 : int32_t(std::ceil(width / 2 - 0.5f));
    if (TheRenderContext()->aa_samples < 0) r.circular_reach_sq = r.square_reach = 0;
    // Added even when no output asks for it, and before the layout is finalised, since the buffers
    // are built from the finished layout.
    AOVSlot position;
    position.name = KtString("AA_offset");
    position.type = KI_TYPE_POINT2;
    position.always_store = 1;
    AddAOVSlot(&r.layout, position);
    FinalizeAOVLayout(&r.layout);
    // Outputs of one weighted filter share a group, in output order.
    for (size_t i = 0; i < r.outputs.size(); ++i) {
      // Groups are keyed by filter alone, and the driver recorded is that of the group's first
      // output. The three lists below run in parallel, one entry per output.
      FilterGroup* g = nullptr;
      for (FilterGroup& h : r.filter_groups)
        if (h.filter == r.outputs[i].filter) g = &h;
      if (!g) {
        r.filter_groups.emplace_back();
        g = &r.filter_groups.back();
        g->filter = r.outputs[i].filter;
        g->driver = r.outputs[i].driver;
      }
      g->outputs.push_back(int32_t(i));
      g->slots.push_back(r.outputs[i].slot);
      g->pixel_types.push_back(r.outputs[i].pixel_type);
    }
  }

  void BuildQueue(int bucket, int threads, const PixelRegion& region) {
    RenderContext* c = TheRenderContext();
    queue_ = std::make_unique<BucketQueue>();
    queue_->settings = c;
    // Rounded up so that a partial bucket covers the rest: 50 pixels in buckets of 6 give 55 / 6 =
    // 9 columns, the last one 2 pixels wide. The corners carry no size.
    const int columns = (c->region_width + bucket - 1) / bucket;
    const int rows = (c->region_height + bucket - 1) / bucket;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x)
        queue_->corners.push_back({region.min_x + x * bucket, region.min_y + y * bucket});
    const int32_t aa = c->aa_samples;
    // AA 3 means 9 samples per pixel; 1 and all negative settings mean one.
    const int32_t spp = aa > 1 ? aa * aa : 1;
    // Samples are kept for the margin too: a bucket of 4 with a reach of 1 needs 6 x 6 pixels. The
    // filtered outputs below hold only the bucket's own 4 x 4.
    const int32_t side = bucket + 2 * registry_->filter_reach;
    for (int t = 0; t < threads; ++t) {
      auto b = std::make_unique<WorkerBucket>();
      ASSERT_TRUE(InitAOVSampleBuffer(&b->samples, registry_->layout, uint64_t(side) * uint64_t(side), spp,
                                      aa < 0 ? -aa : 0));
      ASSERT_TRUE(InitFilteredOutputSet(&b->outputs, *registry_, uint32_t(bucket * bucket)));
      b->bucket.samples = &b->samples;
      b->bucket.outputs = &b->outputs;
      b->bucket.render_state = &b->state;
      b->state.bucket = &b->bucket;
      b->state.context = c;
      // The queue only borrows this pointer; buckets_ owns the object. Each one is allocated
      // separately, so its address holds while the vector grows.
      queue_->workers[t].bucket = &b->bucket;
      buckets_.push_back(std::move(b));
    }
  }

  // Use the thread count given to SetUpPass, as only that many workers have a bucket. All threads
  // are joined on return, so the log can then be read without locking.
  void Run(int threads) {
    RenderContext* c = TheRenderContext();
    if (threads == 1) {
      BucketWorker(c, 0);
      return;
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back([c, t] { BucketWorker(c, t); });
    for (std::thread& w : workers) w.join();
  }

  // Clears the context's pointers before their targets go, and frees the buffers before the
  // registry they were built from. Calling it with no pass set up, or twice, finds an empty list
  // and does nothing more.
  void ReleasePass() {
    RenderContext* c = TheRenderContext();
    if (c) {
      c->bucket_queue = nullptr;
      c->output_registry = nullptr;
    }
    for (auto& b : buckets_) {
      DestroyAOVSampleBuffer(&b->samples);
      DestroyFilteredOutputSet(&b->outputs);
    }
    buckets_.clear();
    queue_.reset();
    registry_.reset();
  }

  // The mean of the render's AA position table, which every pixel uses in its own order.
  static KtPoint2 MeanPosition() {
    const RenderContext* c = TheRenderContext();
    const uint32_t n = uint32_t(c->aa_per_axis * c->aa_per_axis);
    // A single sample sits at the pixel's centre, so the table is not consulted.
    if (n == 1) return {0.5f, 0.5f};
    double x = 0, y = 0;
    for (uint32_t i = 0; i < n; ++i) {
      x += c->image_pattern->points[i].x;
      y += c->image_pattern->points[i].y;
    }
    return {float(x / n), float(y / n)};
  }

  // The bucket and its state point at each other and at the two buffers beside them, so an
  // instance must not be copied or moved once BuildQueue has linked it.
  struct WorkerBucket {
    Bucket bucket;
    AOVSampleBuffer samples;
    FilteredOutputSet outputs;
    BucketRenderState state;
  };
  std::unique_ptr<OutputRegistry> registry_;
  std::unique_ptr<BucketQueue> queue_;
  std::vector<std::unique_ptr<WorkerBucket>> buckets_;
};

}  // namespace kivrel::testing::worker_pass
