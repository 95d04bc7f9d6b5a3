// noise: a scalar fractal noise texture, looked up at the shading point in world space, in
// object space or at the object's reference positions, scaled and offset per axis and mapped
// to [0, 1].
#include "ki/noise.h"

#include "core/strings.h"
#include "ki/link.h"
#include "ki/node_entry.h"
#include "ki/user_data.h"
#include "math/vector.h"
#include "shaders/shader_frame.h"

namespace kivrel {
namespace {

const char* const kSpaces[] = {"world", "object", "Pref", nullptr};
enum CoordSpace : int32_t { kWorld, kObject, kPref };

constexpr ParamSpec kParams[] = {
    param::Int("octaves", 1).Fixed(),
    param::Flt("distortion", 0),
    param::Flt("lacunarity", 1.92f),
    param::Flt("amplitude", 1),
    param::Vec("scale", 1, 1, 1),
    param::Vec("offset", 0, 0, 0),
    param::Enum("coord_space", kObject, kSpaces).Fixed(),
};
enum Param {
  kDistortion = ParamIndex(kParams, "distortion"),
  kLacunarity = ParamIndex(kParams, "lacunarity"),
  kAmplitude = ParamIndex(kParams, "amplitude"),
  kScale = ParamIndex(kParams, "scale"),
  kOffset = ParamIndex(kParams, "offset"),
};

// The inputs that are linked, and so read at every shading point instead of from the cache.
enum LinkedInput : uint8_t {
  kDistortionLinked = 2,
  kLacunarityLinked = 4,
  kAmplitudeLinked = 8,
  kScaleLinked = 16,
  kOffsetLinked = 32,
};

struct NoiseData {
  KtVector scale;
  KtVector offset;
  int32_t octaves;
  float distortion;
  float lacunarity;
  float amplitude;
  int32_t coord_space;
  uint8_t linked;
};

void Read(const KtNode* node, const KtString& name, float* out) { *out = KiNodeGetFltKtString(node, name); }
void Read(const KtNode* node, const KtString& name, KtVector* out) {
  *out = KiNodeGetVecKtString(node, name);
}

// A linked input only marks its bit; an unlinked one is read once, here (0 when it cannot be).
template <class T>
void CacheInput(const KtNode* node, const KtString& name, uint8_t bit, T* value, uint8_t* linked) {
  if (KiNodeIsLinked(node, name.c_str()))
    *linked |= bit;
  else
    Read(node, name, value);
}

void Update(KtNode* node, void*) {
  NoiseData* data = BlockOf<NoiseData>(node);
  if (!data) return;
  data->linked = 0;
  CacheInput(node, ks::distortion, kDistortionLinked, &data->distortion, &data->linked);
  CacheInput(node, ks::lacunarity, kLacunarityLinked, &data->lacunarity, &data->linked);
  CacheInput(node, ks::amplitude, kAmplitudeLinked, &data->amplitude, &data->linked);
  CacheInput(node, ks::scale, kScaleLinked, &data->scale, &data->linked);
  CacheInput(node, ks::offset, kOffsetLinked, &data->offset, &data->linked);
  data->octaves = KiNodeGetIntKtString(node, ks::octaves);
  data->coord_space = KiNodeGetIntKtString(node, ks::coord_space);
}

// The cached inputs with the linked ones replaced by their values at the shading point.
NoiseData InputsAt(const NoiseData& data, const KtNode* node, KtShaderGlobals* sg) {
  NoiseData in = data;
  if (data.linked & kDistortionLinked) in.distortion = EvalFlt(sg, node, kDistortion);
  if (data.linked & kLacunarityLinked) in.lacunarity = EvalFlt(sg, node, kLacunarity);
  if (data.linked & kAmplitudeLinked) in.amplitude = EvalFlt(sg, node, kAmplitude);
  if (data.linked & kScaleLinked) in.scale = EvalParamValue<KI_TYPE_VECTOR>(sg, node, kScale).VEC;
  if (data.linked & kOffsetLinked) in.offset = EvalParamValue<KI_TYPE_VECTOR>(sg, node, kOffset).VEC;
  return in;
}

// Where the noise is looked up; an object without reference positions uses its own space.
KtPoint LookupPoint(int32_t space, const KtShaderGlobals* sg) {
  if (space == kWorld) return sg->point;
  KtPoint pref;
  if (space == kPref && KiUserGetPntFuncKtString(ks::Pref, sg, &pref)) return pref;
  return sg->object_point;
}

// Half of the clamped a n plus min(a, 1): an amplitude below 1 narrows the range toward 0, one
// above 1 raises the contrast and clips. A NaN product counts as -1, a NaN amplitude as 1.
float MapToUnit(float n, float amplitude) {
  const float x = amplitude * n;
  const float clamped = x > -1 ? (x < 1 ? x : 1) : -1;
  return 0.5f * (clamped + (amplitude < 1 ? amplitude : 1));
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const NoiseData* data = BlockOf<NoiseData>(node);
  if (!data) return;
  const NoiseData in = data->linked ? InputsAt(*data, node, sg) : *data;
  const KtPoint q = in.offset + LookupPoint(in.coord_space, sg) * in.scale;
  sg->out.FLT = MapToUnit(KiNoise3(q, in.octaves, in.distortion, in.lacunarity), in.amplitude);
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<NoiseData>, Update,
                                 FinishBlock<NoiseData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kNoiseMethods;
const KtNodeMethods kNoiseMethods = {&kCommon, &kShader};

}  // namespace kivrel
