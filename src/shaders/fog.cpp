// fog: an atmosphere without lights. Its density falls off exponentially with the height above
// a ground plane (uniform when the height is not positive); each ray segment is attenuated in
// closed form and takes on the fog colour in proportion to what it loses.
#include <cmath>
#include <optional>

#include "ki/node_entry.h"
#include "math/fast_math.h"
#include "math/vector.h"
#include "shaders/shader_frame.h"

namespace kivrel {
namespace {

constexpr ParamSpec kParams[] = {
    param::Flt("distance", 0.02f),        param::Flt("height", 5),
    param::Rgb("color", 1, 1, 1),         param::Pnt("ground_point", 0, 0, 0),
    param::Vec("ground_normal", 0, 0, 1),
};
enum Param {
  kDistance = ParamIndex(kParams, "distance"),
  kHeight = ParamIndex(kParams, "height"),
  kColor = ParamIndex(kParams, "color"),
  kGroundPoint = ParamIndex(kParams, "ground_point"),
  kGroundNormal = ParamIndex(kParams, "ground_normal"),
};

// Optical depth of the segment through the density d e^(-y/h) at height y above the plane
// through g with unit normal n; none when the segment starts under the ground and does not rise.
std::optional<float> HeightFogDepth(const KtShaderGlobals* sg, float d, float h, const KtPoint& g,
                                    const KtVector& n, float L) {
  const float y0 = Dot(sg->ray_origin - g, n);
  const float dn = Dot(sg->ray_dir, n);
  if (y0 <= 0 && dn <= 0) return std::nullopt;
  if (std::fabs(double(dn)) < 1e-6) return d * L * fast_expf(-y0 / h);
  // A descending ray stops at the ground.
  float length = L;
  if (dn < 0) {
    const float t_ground = -y0 / dn;
    if (t_ground > 0 && L > t_ground) length = t_ground;
  }
  return (d * h / dn) * (fast_expf(-y0 / h) - fast_expf(-(y0 + length * dn) / h));
}

// The segment passes unchanged.
void Clear(KtShaderGlobals* sg) {
  sg->volume_added = {0, 0, 0};
  sg->out.RGB = sg->volume_incoming;
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const float d = EvalFlt(sg, node, kDistance);
  if (d == 0) return Clear(sg);
  const KtVector n = Normalize(EvalVec(sg, node, kGroundNormal));
  const KtPoint g = EvalPnt(sg, node, kGroundPoint);
  const float h = EvalFlt(sg, node, kHeight);
  const auto L = float(sg->ray_length);
  float T;
  if (!(h > 0)) {
    T = fast_expf(-L / d);
  } else {
    const std::optional<float> tau = HeightFogDepth(sg, d, h, g, n, L);
    if (!tau) return Clear(sg);
    T = fast_expf(-*tau);
  }
  const KtRGB c = EvalRGB(sg, node, kColor);
  sg->volume_added = c * (1 - T);
  sg->out.RGB = sg->volume_incoming * T + sg->volume_added;
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, nullptr, nullptr, nullptr};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kFogMethods;
const KtNodeMethods kFogMethods = {&kCommon, &kShader};

}  // namespace kivrel
