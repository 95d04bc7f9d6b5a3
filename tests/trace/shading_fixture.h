// A session with thread record 0 ready for shading, as render setup leaves it: scratch pools,
// a message bank; and a few shader types whose evaluate methods the tests steer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/stats.h"
#include "ki.h"
#include "scene/log_capture.h"
#include "scene/node.h"
#include "trace/messages.h"
#include "trace/shading_point.h"

namespace kivrel::testing {

// "constant": writes its "value" (RGBA) to out as it is, whatever its output type; counts its
// runs and remembers the context kind it saw.
struct ConstantRuns {
  int count = 0;
  uint8_t last_kind = 255;
  int poison_channel = -1;  // a channel of out that becomes NaN
};
inline ConstantRuns& Runs() {
  static ConstantRuns runs;
  return runs;
}

inline void ConstantParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGBA(params, -1, "value", 0, 0, 0, 0);
}
inline void ConstantEvaluate(KtNode* node, KtShaderGlobals* sg) {
  ++Runs().count;
  Runs().last_kind = sg->context_kind;
  sg->out.RGBA = KiShaderEvalParamFuncRGBA(sg, node, 0);
  if (Runs().poison_channel >= 0) sg->out.RGBA[Runs().poison_channel] = __builtin_nanf("");
}
inline const KtCommonMethods kConstantCommon = {ConstantParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kConstantShader = {ConstantEvaluate};
inline const KtNodeMethods kConstantMethods = {&kConstantCommon, &kConstantShader};

// "reader": inputs of the kinds that links care about; its evaluate writes nothing.
inline void ReaderParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamFlt(params, -1, "f", 0.25f);
  KiNodeParamRGB(params, -1, "c", 7, 8, 9);
  KiNodeParamRGB(params, -1, "opacity", 1, 1, 1);
  KiNodeParamArray(params, -1, "list", KiArray(2, 1, KI_TYPE_FLOAT, 1.0, 2.0));
}
inline void NoEvaluate(KtNode*, KtShaderGlobals*) {}
inline const KtCommonMethods kReaderCommon = {ReaderParams, nullptr, nullptr, nullptr};
inline const KtShaderMethods kReaderShader = {NoEvaluate};
inline const KtNodeMethods kReaderMethods = {&kReaderCommon, &kReaderShader};

class ShadingTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "constant_rgb", nullptr, &kConstantMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGBA, "constant_rgba", nullptr, &kConstantMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_FLOAT, "constant_flt", nullptr, &kConstantMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "reader", nullptr, &kReaderMethods, nullptr);
    previous_ = TheRenderContext();
    context_ = std::make_unique<RenderContext>();
    ThreadShadingRecord& r = context_->records[0];
    r.shading_pool = MemPoolCreate(1 << 16);
    r.sample_pool = MemPoolCreate(1 << 16);
    r.message_bank = MessageBankCreate(r.shading_pool);
    r.stats = GetThreadStats();
    SetTheRenderContext(context_.get());
    Runs() = {};
  }
  void TearDown() override {
    KiShaderGlobalsDestroy(sg_);
    SetTheRenderContext(previous_);
    MemPoolDestroy(context_->records[0].shading_pool);
    MemPoolDestroy(context_->records[0].sample_pool);
    context_.reset();
    LoggedTest::TearDown();
  }

  ThreadShadingRecord& Record() { return context_->records[0]; }

  static KtNode* Constant(const char* type, float r, float g, float b, float a = 0) {
    KtNode* n = KiNode(type);
    KiNodeSetRGBA(n, "value", r, g, b, a);
    return n;
  }

  // A context as the trace makes it for a camera hit, with hit data of thread 0.
  KtShaderGlobals* Context() {
    sg_ = KiShaderGlobals();
    KtRay ray{};
    ray.type = KI_RAY_CAMERA;
    ray.dir = {0, 0, 1};
    ShaderGlobalsFromRay(sg_, &ray);
    sg_->context_kind = KI_CTX_SURFACE;
    return sg_;
  }

  std::unique_ptr<RenderContext> context_;
  RenderContext* previous_ = nullptr;
  KtShaderGlobals* sg_ = nullptr;
};

}  // namespace kivrel::testing
