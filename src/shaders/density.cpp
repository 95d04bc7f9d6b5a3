// density: the shader of a volume shape. At each sample of the marching it reads channels of
// the shape's volume data and sets the context's emission, scattering with its anisotropy,
// and absorption, from which the integration builds the extinction. It writes no colour.
#include <cstring>

#include "ki/link.h"
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "ki/volume.h"
#include "math/vector.h"
#include "shaders/shader_frame.h"

namespace kivrel {
namespace {

const char* const kInterpolations[] = {"closest", "trilinear", "tricubic", nullptr};

constexpr ParamSpec kParams[] = {
    param::Str("scatter_channel", "").Fixed(), param::Rgb("scatter_color", 1, 1, 1),
    param::Flt("scatter_g", 0).Fixed(),        param::Str("absorption_channel", "").Fixed(),
    param::Rgb("absorption_color", 1, 1, 1),   param::Str("emission_channel", "").Fixed(),
    param::Rgb("emission_color", 1, 1, 1),     param::Enum("interpolation", 1, kInterpolations).Fixed(),
    param::Vec("position_offset", 0, 0, 0),
};
enum Param {
  kScatterChannel = ParamIndex(kParams, "scatter_channel"),
  kScatterColor = ParamIndex(kParams, "scatter_color"),
  kScatterG = ParamIndex(kParams, "scatter_g"),
  kAbsorptionChannel = ParamIndex(kParams, "absorption_channel"),
  kAbsorptionColor = ParamIndex(kParams, "absorption_color"),
  kEmissionChannel = ParamIndex(kParams, "emission_channel"),
  kEmissionColor = ParamIndex(kParams, "emission_color"),
  kInterpolation = ParamIndex(kParams, "interpolation"),
  kPositionOffset = ParamIndex(kParams, "position_offset"),
};

struct DensityData {
  uint8_t same_channel;  // absorption reads the scatter channel: one lookup serves both
  uint8_t has_offset;    // the lookup point moves: "position_offset" is linked or not zero
  int32_t interpolation;
  KtString emission_channel;
  KtString scatter_channel;
  KtString absorption_channel;
  float scatter_g;
};

void Update(KtNode* node, void*) {
  auto* d = BlockOf<DensityData>(node);
  if (!d) {
    void* memory = KiMalloc(sizeof(DensityData));
    if (!memory) {
      LogFailedAllocation(sizeof(DensityData));
      return;
    }
    d = new (memory) DensityData{};
    KiNodeSetLocalData(node, d);
  }
  const auto slot = [node](int index) { return ShaderParamSlot(node, index); };
  d->same_channel = slot(kAbsorptionChannel)->STR == slot(kScatterChannel)->STR;
  const KtVector offset = slot(kPositionOffset)->VEC;
  d->has_offset = KiNodeIsLinked(node, "position_offset") || offset.x != 0 || offset.y != 0 || offset.z != 0;
  d->interpolation = slot(kInterpolation)->INT;
  d->emission_channel = slot(kEmissionChannel)->STR;
  d->scatter_channel = slot(kScatterChannel)->STR;
  d->absorption_channel = slot(kAbsorptionChannel)->STR;
  d->scatter_g = slot(kScatterG)->FLT;
}

// A negative (or NaN) channel of the product counts as none.
KtRGB Positive(const KtRGB& c) { return {c.r > 0 ? c.r : 0, c.g > 0 ? c.g : 0, c.b > 0 ? c.b : 0}; }

// The channel's value at the lookup point; black when the volume has no such channel.
KtRGB Lookup(const KtString& channel, const KtShaderGlobals* sg, int interpolation) {
  KtRGB v = {0, 0, 0};
  KiVolumeSampleRGBFuncKtString(channel, sg, interpolation, &v);
  return v;
}

void SetCoefficients(const DensityData* d, KtNode* node, KtShaderGlobals* sg) {
  if (!IsShadowRay(sg) && !d->emission_channel.empty()) {
    const KtRGB e = Lookup(d->emission_channel, sg, d->interpolation);
    KiShaderGlobalsSetVolumeEmission(sg, Positive(e * EvalRGB(sg, node, kEmissionColor)));
  }
  KtRGB s = {0, 0, 0};
  if (!d->scatter_channel.empty()) s = Lookup(d->scatter_channel, sg, d->interpolation);
  KiShaderGlobalsSetVolumeScattering(sg, Positive(s * EvalRGB(sg, node, kScatterColor)), d->scatter_g);
  if (d->absorption_channel.empty()) return;
  const KtRGB a = d->same_channel ? s : Lookup(d->absorption_channel, sg, d->interpolation);
  KiShaderGlobalsSetVolumeAbsorption(sg, Positive(a * EvalRGB(sg, node, kAbsorptionColor)));
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const DensityData* d = BlockOf<DensityData>(node);
  if (!d) return;
  if (!d->has_offset) {
    SetCoefficients(d, node, sg);
    return;
  }
  const KtPoint po = sg->object_point;
  const KtVector offset = EvalParamValue<KI_TYPE_VECTOR>(sg, node, kPositionOffset).VEC;
  sg->object_point = {po.x + offset.x, po.y + offset.y, po.z + offset.z};
  SetCoefficients(d, node, sg);
  sg->object_point = po;
}

void Initialize(KtNode*, void*) {}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, Initialize, Update, FinishBlock<DensityData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kDensityMethods;
const KtNodeMethods kDensityMethods = {&kCommon, &kShader};

}  // namespace kivrel
