// motion_vector: the screen-space motion of the shading point between two times, raw in
// pixels or encoded around grey for a motion-vector output.
#include <cmath>

#include "ki/node_entry.h"
#include "shaders/shader_frame.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Bool("raw", false).Fixed(),
    param::Flt("time0", 0).Fixed(),
    param::Flt("time1", 1).Fixed(),
    param::Flt("max_displace", 0).Fixed(),
};

struct MotionVectorData {
  bool raw;
  float time0, time1, max_displace;
};

void Update(KtNode* node, void*) {
  MotionVectorData* data = BlockOf<MotionVectorData>(node);
  if (!data) return;
  data->raw = KiNodeGetBool(node, "raw");
  data->time0 = KiNodeGetFlt(node, "time0");
  data->time1 = KiNodeGetFlt(node, "time1");
  data->max_displace = KiNodeGetFlt(node, "max_displace");
}

// The direction scaled by the larger of max_displace and the length into [0, 1] around 0.5;
// without max_displace the length itself goes into the third channel.
KtRGB Encoded(const KtPoint2& m, float max_displace) {
  const float length = std::sqrt(m.x * m.x + m.y * m.y);
  const float s = length > 0 ? 1 / (max_displace > length ? max_displace : length) : 0;
  return {(m.x * s + 1) * 0.5f, (m.y * s + 1) * 0.5f, max_displace <= 0 ? length : 0};
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const MotionVectorData* data = BlockOf<MotionVectorData>(node);
  if (!data) return;
  const KtPoint2 m = KiShaderGlobalsGetPixelMotionVector(sg, data->time0, data->time1);
  sg->out.RGB = data->raw ? KtRGB{m.x, m.y, 0} : Encoded(m, data->max_displace);
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<MotionVectorData>, Update,
                                 FinishBlock<MotionVectorData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kMotionVectorMethods;
const KtNodeMethods kMotionVectorMethods = {&kCommon, &kShader};

}  // namespace kivrel
