// Sample loops at a shading point, against a render context made by hand as render setup
// makes it.
#include <gtest/gtest.h>

#include <memory>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki.h"
#include "sampling/sampling_manager.h"
#include "trace/hit_data.h"

namespace kivrel::testing {
namespace {

// Members are destroyed in reverse order, so context_ goes before manager_, and the record's raw
// sampling_manager pointer does not outlive the manager it points to.
class SamplerCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KiBegin();
    previous_ = TheRenderContext();
    context_ = std::make_unique<RenderContext>();
    ThreadShadingRecord& record = context_->records[0];
    record.sample_pool = MemPoolCreate(512 << 10);
    record.sampling_manager = manager_.get();
    SetTheRenderContext(context_.get());
  }
  // The previous context goes back first, so KiEnd runs with the one that was current before the
  // test. The pool is destroyed through context_, which still exists because the fixture frees it
  // only after TearDown.
  void TearDown() override {
    SetTheRenderContext(previous_);
    MemPoolDestroy(context_->records[0].sample_pool);
    KiEnd();
  }
  // Uses the iterator up, checking that both coordinates lie in [0, 1), and returns how many
  // samples came. Read the sample counts before calling it.
  static int Drain(KtSamplerIterator* it) {
    float sample[2];
    int n = 0;
    while (KiSamplerGetSample(it, sample)) {
      EXPECT_TRUE(sample[0] >= 0 && sample[0] < 1 && sample[1] >= 0 && sample[1] < 1);
      ++n;
    }
    return n;
  }

  std::unique_ptr<SamplingManager> manager_ = std::make_unique<SamplingManager>();
  std::unique_ptr<RenderContext> context_;
  RenderContext* previous_ = nullptr;
  KtShaderGlobals context_sg_{};
  KtShaderGlobals* sg_ = &context_sg_;
};

// A sampler of size 3 gives a 3 x 3 grid, hence 9 samples and an inverse of 1/9.
TEST_F(SamplerCallsTest, AFullLoopYieldsEverySampleAndANestedLoopOne) {
  KtSampler* sampler = KiSampler(3, 2);
  KtSamplerIterator* it = KiSamplerIterator(sampler, sg_);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(KiSamplerGetSampleCount(it), 9);
  EXPECT_EQ(KiSamplerGetSampleInvCount(it), 1.0f / 9);
  EXPECT_EQ(Drain(it), 9);

  // Inside a split loop (the point's hit data says it is sample 2 of 4), one sample.
  HitData hit{};
  hit.split_index = 2;
  hit.split_count = 4;
  sg_->hit_data = &hit;
  KtSamplerIterator* nested = KiSamplerIterator(sampler, sg_);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(KiSamplerGetSampleCount(nested), 1);
  EXPECT_EQ(Drain(nested), 1);
  // hit lives on the stack, so the context must let go of it before the test ends.
  sg_->hit_data = nullptr;
  KiSamplerDestroy(sampler);
}

TEST_F(SamplerCallsTest, NothingToSampleWithGivesNull) {
  KtSampler* sampler = KiSampler(2, 2);
  EXPECT_EQ(KiSamplerIterator(nullptr, sg_), nullptr);
  EXPECT_EQ(KiSamplerIterator(sampler, nullptr), nullptr);
  sg_->tid = 200;  // past the records
  EXPECT_EQ(KiSamplerIterator(sampler, sg_), nullptr);
  sg_->tid = 0;
  // tid is 0 again by now and the pool is still there, so the absent manager alone accounts for
  // the null.
  context_->records[0].sampling_manager = nullptr;  // before the first render
  EXPECT_EQ(KiSamplerIterator(sampler, sg_), nullptr);
  float sample[2];
  EXPECT_FALSE(KiSamplerGetSample(nullptr, sample));
  EXPECT_EQ(KiSamplerGetSampleCount(nullptr), 0);
  EXPECT_EQ(KiSamplerGetSampleInvCount(nullptr), 0.0f);
  KiSamplerDestroy(sampler);
}

}  // namespace
}  // namespace kivrel::testing
