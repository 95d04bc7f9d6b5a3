// light_blocker: darkens a light inside (or, with a negative density, outside) a soft-edged
// box, sphere, plane or cylinder that its "geometry_matrix" places. In blocker space the
// shapes have unit size: the box spans -0.5 to 0.5, the sphere and the cylinder (about Y,
// -0.5 to 0.5 along it) have radius 0.5, and the plane z = 0 has half-sizes 0.5. A shader
// linked to "shader" stands in for the shape's factor.
#include <algorithm>
#include <cmath>

#include "core/strings.h"
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "lights/light_filter.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"

namespace kivrel {
namespace {

enum Param {
  kGeometryType,
  kGeometryMatrix,
  kDensity,
  kRoundness,
  kWidthEdge,
  kHeightEdge,
  kRamp,
  kAxis,
  kShaderColor
};

enum class Shape : int32_t { kBox, kSphere, kPlane, kCylinder };

const char* kShapes[] = {"box", "sphere", "plane", "cylinder", nullptr};
const char* kAxes[] = {"x", "y", "z", nullptr};

struct LightBlockerData {
  bool usable;  // the matrix could be inverted
  KtMatrix world_to_blocker;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamEnum(params, -1, "geometry_type", 0, kShapes);
  KiNodeParamMtx(params, -1, "geometry_matrix", nullptr);
  KiNodeParamFlt(params, -1, "density", 0);
  KiNodeParamFlt(params, -1, "roundness", 0);
  KiNodeParamFlt(params, -1, "width_edge", 0);
  KiNodeParamFlt(params, -1, "height_edge", 0);
  KiNodeParamFlt(params, -1, "ramp", 0);
  KiNodeParamEnum(params, -1, "axis", 0, kAxes);
  KiNodeParamRGB(params, -1, "shader", 0, 0, 0);
  MetaDataSetStr(mds, KtString("axis"), ks::_synonym, KtString("ramp_axis"));
}

void Initialize(KtNode* node, void*) { CreateFilterBlock<LightBlockerData>(node); }

bool AllFinite(const KtMatrix m) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (!std::isfinite(m[i][j])) return false;
  return true;
}

// A matrix that cannot be inverted would place the shape nowhere: the blocker is skipped.
void Update(KtNode* node, void*) {
  LightBlockerData* d = FilterBlock<LightBlockerData>(node);
  if (!d) return;
  const auto* m = ShaderParamSlot(node, kGeometryMatrix)->pMTX;
  d->usable = m && M4Invert(m, d->world_to_blocker) && AllFinite(d->world_to_blocker);
}

void Finish(KtNode* node) { ReleaseFilterBlock(node); }

// The share of a coordinate past the inner bound towards the outer one.
float Past(float x, float inner, float outer) { return Clamp01((x - inner) / (outer - inner)); }
float Inside(float x, float inner, float outer) { return 1 - SmoothStep(Past(x, inner, outer)); }

// What the shape makes of the point: its outside factor T (0 inside, 1 outside), the ramp
// factor R when it runs by radius, and the ramp coordinate c when the ramp runs along an
// axis (negative when there is none).
struct ShapeFactor {
  float outside = 1;
  float ramp = 1;
  float coordinate = -1;
};

struct Extent {
  float w, h;  // half-sizes, edges included
};

// The ramp by distance from the centre: full effect to (1 - ramp) of the outer radius, none
// beyond it; a negative ramp grows from the centre instead.
float RadialRamp(float ramp, float r, float outer) {
  if (ramp > 0) return 1 - Past(r, (1 - ramp) * outer, outer);
  if (ramp < 0) return Clamp01(r / (-ramp * outer));
  return 1;
}

// Inner and outer bounds around the face at 0.5, a hair apart so that no edge is empty.
void BoxBounds(float size, float* inner, float* outer) {
  *inner = size > 0.5f ? 0.49999f : size - 0.00001f;
  *outer = size < 0.5f ? 0.50001f : size + 0.00001f;
}

ShapeFactor BoxFactor(const KtPoint& p, Extent e, int axis, KtShaderGlobals* sg) {
  float iw, ow, ih, oh;
  BoxBounds(e.w, &iw, &ow);
  BoxBounds(e.h, &ih, &oh);
  const float inside = Inside(p.x, iw, ow) * Inside(-p.x, iw, ow) * Inside(p.z, iw, ow) *
                       Inside(-p.z, iw, ow) * Inside(p.y, ih, oh) * Inside(-p.y, ih, oh);
  const float b[3] = {(p.x + ow) / (2 * ow), (p.y + oh) / (2 * oh), (p.z + ow) / (2 * ow)};
  sg->u = b[axis];
  sg->v = b[(axis + 1) % 3];
  return {1 - inside, 1, Clamp01(sg->u)};
}

ShapeFactor SphereFactor(const KtPoint& p, Extent e, float ramp) {
  const float r = std::sqrt(Dot(p, p));
  const float m = (e.w + e.h) / 2;
  const float inner = std::min(0.5f, m), outer = std::max(0.5f, m);
  return {SmoothStep(Past(r, inner, outer)), RadialRamp(ramp, r, outer)};
}

// inner w h (x^e + y^e)^(-1/e) for the half-sizes w, h at the point's |x|, |y|, with the
// larger term factored out, so that a large exponent (a small roundness) cannot underflow.
float SuperellipseScale(float w, float h, float x, float y, float e) {
  const float a = h * x, b = w * y;
  const float big = std::max(a, b), small = std::min(a, b);
  return w * h / big * std::pow(1 + std::pow(small / big, e), -1 / e);
}

float PlaneOutside(float x, float y, float iw, float ow, float ih, float oh, double roundness) {
  if (roundness < 0.000001) return 1 - Inside(x, iw, ow) * Inside(y, ih, oh);
  float k_in, k_out;
  if (roundness > 0.9999) {
    k_in = iw * ih / std::sqrt((ih * x) * (ih * x) + (iw * y) * (iw * y));
    k_out = ow * oh / std::sqrt((oh * x) * (oh * x) + (ow * y) * (ow * y));
  } else {
    const float e = float(2 / roundness);
    k_in = SuperellipseScale(iw, ih, x, y, e);
    k_out = SuperellipseScale(ow, oh, x, y, e);
  }
  return SmoothStep(Clamp01((1 - k_in) / (k_out - k_in)));
}

// The plane blocks the segment from the point to the light where it crosses z = 0.
ShapeFactor PlaneFactor(const KtPoint& p, const KtPoint& q, Extent e, int axis, float roundness) {
  if (p.z * q.z >= 0) return {};
  const float s = p.z / (p.z - q.z);
  const KtPoint hit = {p.x + s * (q.x - p.x), p.y + s * (q.y - p.y), 0};
  const float iw = std::min(0.5f, e.w), ow = std::max(0.5f, e.w);
  const float ih = std::min(0.5f, e.h), oh = std::max(0.5f, e.h);
  const float outside = hit.x == 0 && hit.y == 0
                            ? 0.0f
                            : PlaneOutside(std::fabs(hit.x), std::fabs(hit.y), iw, ow, ih, oh, roundness);
  const float c = axis == 0 ? (hit.x + ow) / (2 * ow) : (hit.y + oh) / (2 * oh);
  return {outside, 1, Clamp01(c)};
}

ShapeFactor CylinderFactor(const KtPoint& p, Extent e, int axis, float ramp) {
  const float r = std::sqrt(p.x * p.x + p.z * p.z);
  const float iw = std::min(0.5f, e.w), ow = std::max(0.5f, e.w);
  const float ih = std::min(0.5f, e.h), oh = std::max(0.5f, e.h);
  const float outside = 1 - Inside(r, iw, ow) * Inside(p.y, ih, oh) * Inside(-p.y, ih, oh);
  if (axis == 1) return {outside, 1, Clamp01((p.y + oh) / (2 * oh))};
  return {outside, RadialRamp(ramp, r, ow)};
}

float AxisRamp(float ramp, float c) {
  if (ramp > 0) return Clamp01(c / ramp);
  if (ramp < 0) return 1 - Clamp01((c - (1 + ramp)) / -ramp);
  return 1;
}

ShapeFactor Factor(const KtNode* node, const KtPoint& p, const KtPoint& q, KtShaderGlobals* sg) {
  const float we = ShaderParamSlot(node, kWidthEdge)->FLT, he = ShaderParamSlot(node, kHeightEdge)->FLT;
  const Extent e = {we > -0.5f ? we + 0.5f : 0.0f, he > -0.5f ? he + 0.5f : 0.0f};
  const float ramp = ShaderParamSlot(node, kRamp)->FLT;
  const int axis = std::clamp(ShaderParamSlot(node, kAxis)->INT, 0, 2);
  ShapeFactor f;
  switch (Shape(ShaderParamSlot(node, kGeometryType)->INT)) {
    case Shape::kBox:
      f = BoxFactor(p, e, axis, sg);
      break;
    case Shape::kSphere:
      f = SphereFactor(p, e, ramp);
      break;
    case Shape::kPlane:
      f = PlaneFactor(p, q, e, axis, ShaderParamSlot(node, kRoundness)->FLT);
      break;
    case Shape::kCylinder:
      f = CylinderFactor(p, e, axis, ramp);
      break;
    default:
      break;
  }
  if (f.coordinate >= 0) f.ramp = AxisRamp(ramp, f.coordinate);
  return f;
}

// What a linked shader is shaded with: the box's coordinates, or zero.
struct Borrowed {
  SurfaceCoords coords;
  KtVector dp_du, dp_dv;
};

Borrowed Borrow(KtShaderGlobals* sg, bool clear) {
  const Borrowed b = {SurfaceCoords::Of(sg), sg->dp_du, sg->dp_dv};
  if (clear) {
    sg->u = sg->v = sg->du_dx = sg->du_dy = sg->dv_dx = sg->dv_dy = 0;
    sg->dp_du = sg->dp_dv = {0, 0, 0};
  }
  return b;
}
void GiveBack(KtShaderGlobals* sg, const Borrowed& b) {
  b.coords.restore(sg);
  sg->dp_du = b.dp_du;
  sg->dp_dv = b.dp_dv;
}

// The light that passes in one channel: a positive density takes up to itself inside the
// shape, a negative one outside it; s is the linked shader's channel, or negative for none.
float Transmission(float density, const ShapeFactor& f, float s) {
  if (density > 0) return 1 - f.ramp * density * (s >= 0 ? s : 1 - f.outside);
  return f.ramp * (1 + density * (s >= 0 ? 1 - s : f.outside));
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const LightBlockerData* d = FilterBlock<LightBlockerData>(node);
  const float given = ShaderParamSlot(node, kDensity)->FLT;
  if (!d || !d->usable || given == 0) return;
  const float density = std::clamp(given, -1.0f, 1.0f);
  const KtPoint light = sg->point + sg->light_dir * sg->light_distance;
  const KtPoint p = TransformPoint(d->world_to_blocker, sg->point);
  const KtPoint q = TransformPoint(d->world_to_blocker, light);
  const bool shaded = ParamIsLinked(node, kShaderColor);
  const Borrowed saved = Borrow(sg, shaded);
  const ShapeFactor f = Factor(node, p, q, sg);
  KtRGB s = {-1, -1, -1};
  if (shaded) {
    const KtRGB c = EvalRGB(sg, node, kShaderColor);
    s = {Clamp01(c.r), Clamp01(c.g), Clamp01(c.b)};
  }
  KtRGB& o = sg->light_shadow;
  o = {1 - (1 - o.r) * Transmission(density, f, s.r), 1 - (1 - o.g) * Transmission(density, f, s.g),
       1 - (1 - o.b) * Transmission(density, f, s.b)};
  GiveBack(sg, saved);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kLightBlockerMethods;
const KtNodeMethods kLightBlockerMethods = {&kCommon, &kShader};

}  // namespace kivrel
