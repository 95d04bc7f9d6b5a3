// sky: the environment seen along a ray, either a constant colour or a linked network (an
// environment image, say) looked up at coordinates made from the turned ray direction.
#include <cmath>

#include "core/strings.h"
#include "ki/link.h"
#include "ki/node_entry.h"
#include "ki/shading.h"
#include "math/vector.h"
#include "shaders/shader_frame.h"
#include "shaders/sky_frame.h"

namespace kivrel {
namespace {

const char* const kFormats[] = {"mirrored_ball", "angular", "latlong", nullptr};
enum Format { kMirroredBall, kAngular, kLatLong };

constexpr ParamSpec kParams[] = {
    param::Rgb("color", 1, 1, 1),
    param::Flt("intensity", 1),
    param::Int("visibility", KI_RAY_ALL).Fixed(),
    param::Bool("opaque_alpha", true).Fixed(),
    param::Enum("format", kAngular, kFormats).Fixed(),
    param::Flt("X_angle", 0).Fixed(),
    param::Flt("Y_angle", 0).Fixed(),
    param::Flt("Z_angle", 0).Fixed(),
    param::Vec("X", 1, 0, 0).Fixed(),
    param::Vec("Y", 0, 1, 0).Fixed(),
    param::Vec("Z", 0, 0, 1).Fixed(),
};
enum Param {
  kColor = ParamIndex(kParams, "color"),
  kIntensity = ParamIndex(kParams, "intensity"),
  kXAngle = ParamIndex(kParams, "X_angle"),
  kAxisX = ParamIndex(kParams, "X"),
};

struct SkyData {
  KtMatrix matrix;  // view direction to environment direction
  uint8_t linked;   // "color" or "intensity" is linked
  KtRGB color;      // used when nothing is linked
  int visibility;
  int format;
  uint8_t opaque_alpha;
};

// The rotations by the three angles, Z first, then the axis change: M = Rz Ry Rx A.
void BuildMatrix(const KtNode* node, KtMatrix m) {
  float c[3], s[3];
  for (int i = 0; i < 3; ++i) {
    const float radians = ShaderParamSlot(node, kXAngle + i)->FLT * 0.017453292f;
    c[i] = std::cos(radians);
    s[i] = std::sin(radians);
  }
  const KtMatrix rx = {{1, 0, 0, 0}, {0, c[0], s[0], 0}, {0, -s[0], c[0], 0}, {0, 0, 0, 1}};
  const KtMatrix ry = {{c[1], 0, s[1], 0}, {0, 1, 0, 0}, {-s[1], 0, c[1], 0}, {0, 0, 0, 1}};
  const KtMatrix rz = {{c[2], s[2], 0, 0}, {-s[2], c[2], 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  KtMatrix axes, zy, zyx;
  SkyAxisMatrix(node, kAxisX, axes);
  KiM4Mult(zy, rz, ry);
  KiM4Mult(zyx, zy, rx);
  KiM4Mult(m, zyx, axes);
}

void Update(KtNode* node, void*) {
  SkyData* data = BlockOf<SkyData>(node);
  if (!data) return;
  data->linked = KiNodeIsLinked(node, "color") || KiNodeIsLinked(node, "intensity");
  data->color = KiNodeGetRGBKtString(node, ks::color) * KiNodeGetFltKtString(node, ks::intensity);
  data->visibility = KiNodeGetIntKtString(node, ks::visibility);
  data->format = KiNodeGetIntKtString(node, ks::format);
  data->opaque_alpha = KiNodeGetBoolKtString(node, ks::opaque_alpha);
  BuildMatrix(node, data->matrix);
}

// The derivative of d / |d| along D.
KtVector NormalisedDerivative(const KtVector& d, const KtVector& D, float length) {
  return D / length - d * (Dot(d, D) / (length * length * length));
}

// The network's colour at the environment coordinates of the ray direction; black for a ray
// direction that the axes take to zero.
KtRGB LinkedColor(KtShaderGlobals* sg, const KtNode* node, const SkyData& data) {
  KtVector d = SkyDirection(data.matrix, sg->ray_dir);
  const float length = Length(d);
  if (!(length > 0) || !std::isfinite(length)) return {0, 0, 0};
  const KtVector dx = NormalisedDerivative(d, SkyDirection(data.matrix, sg->ddir_dx), length);
  const KtVector dy = NormalisedDerivative(d, SkyDirection(data.matrix, sg->ddir_dy), length);
  d = d / length;
  ContextRestore restore(sg->u, sg->v, sg->du_dx, sg->du_dy, sg->dv_dx, sg->dv_dy, sg->object_point);
  float* uv[6] = {&sg->u, &sg->v, &sg->du_dx, &sg->du_dy, &sg->dv_dx, &sg->dv_dy};
  switch (data.format) {
    case kMirroredBall:
      KiMappingMirroredBallDerivs(&d, &dx, &dy, uv[0], uv[1], uv[2], uv[3], uv[4], uv[5]);
      break;
    case kAngular:
      KiMappingAngularMapDerivs(&d, &dx, &dy, uv[0], uv[1], uv[2], uv[3], uv[4], uv[5]);
      break;
    case kLatLong:
      KiMappingLatLongDerivs(&d, &dx, &dy, uv[0], uv[1], uv[2], uv[3], uv[4], uv[5]);
      break;
    default:
      for (float* p : uv) *p = 0;
  }
  sg->object_point = {sg->u, sg->v, 0};
  return EvalRGB(sg, node, kColor) * EvalFlt(sg, node, kIntensity);
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const SkyData* data = BlockOf<SkyData>(node);
  if (!data) return;
  if (!(data->visibility & sg->ray_type)) {
    sg->out_opacity = {0, 0, 0};
    sg->out.RGBA = {0, 0, 0, 0};
    return;
  }
  const KtRGB color = data->linked ? LinkedColor(sg, node, *data) : data->color;
  const bool clear = (sg->ray_type & KI_RAY_CAMERA) && !data->opaque_alpha;
  const float alpha = clear ? 0.0f : 1.0f;
  sg->out_opacity = {alpha, alpha, alpha};
  sg->out.RGBA = {color.r, color.g, color.b, alpha};
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, InitializeBlock<SkyData>, Update,
                                 FinishBlock<SkyData>};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kSkyMethods;
const KtNodeMethods kSkyMethods = {&kCommon, &kShader};

}  // namespace kivrel
