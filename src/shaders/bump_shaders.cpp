// bump2d and bump3d: perturb the shading normal by the height another shader gives, then run
// the linked "shader" with the perturbed normals and return its result. bump2d lets the
// shading services differentiate the height; bump3d differentiates it itself with two offset
// evaluations along a tangent frame.
#include <cmath>

#include "ki/bsdf.h"
#include "ki/link.h"
#include "ki/node_entry.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "shaders/shader_frame.h"
#include "trace/shape_record.h"

namespace kivrel {
namespace {

constexpr ParamSpec kBump2dParams[] = {
    param::Flt("bump_map", 0),
    param::Flt("bump_height", 0),
    param::Rgba("shader", 0, 0, 0, 1),
};
constexpr ParamSpec kBump3dParams[] = {
    param::Flt("bump_map", 0),
    param::Flt("bump_height", 1),
    param::Flt("epsilon", 1e-5f),
    param::Rgba("shader", 0, 0, 0, 1),
};
// The shared parameters have the same index in both tables, except "shader".
constexpr int kBumpHeight = ParamIndex(kBump2dParams, "bump_height");
static_assert(kBumpHeight == ParamIndex(kBump3dParams, "bump_height"));
constexpr int kEpsilon = ParamIndex(kBump3dParams, "epsilon");

// The nodes linked into "bump_map" and "shader", as update found them.
struct BumpData {
  KtNode* bump_map;
  KtNode* shader;
};

void Update(KtNode* node, void*) {
  if (!node) {
    KiMsgWarning("cannot get link for parameter \"%s\" from a NULL node", "bump_map");
    return;
  }
  BumpData* data = BlockOf<BumpData>(node);
  if (!data) return;
  data->bump_map = KiNodeGetLink(node, "bump_map", nullptr);
  data->shader = KiNodeGetLink(node, "shader", nullptr);
}

// The height source at the context: the first float of its output, whatever it produces.
float HeightAt(KtNode* bump_map, KtShaderGlobals* sg) {
  EvaluateShaderNode(bump_map, sg);
  return sg->out.FLT;
}

bool BumpApplies(const BumpData& data, const KtShaderGlobals* sg) {
  return !IsShadowRay(sg) && sg->diffuse_depth == 0 && sg->object && ShapeDataOf(sg->object) && data.bump_map;
}

// The facing normal of a new shading normal: turned against the ray as the geometric normal.
void SetNormal(KtShaderGlobals* sg, const KtVector& n) {
  sg->normal = n;
  sg->normal_facing = Dot(sg->geo_normal, sg->ray_dir) > 0 ? -n : n;
}

// ---- bump2d

struct HeightSource {
  KtNode* bump_map;
  float height;
};

float ScaledHeight(KtShaderGlobals* sg, void* user) {
  const auto* source = static_cast<const HeightSource*>(user);
  return (HeightAt(source->bump_map, sg) - 0.5f) * source->height;
}

void Perturb2d(KtShaderGlobals* sg, const BumpData& data, float h) {
  HeightSource source = {data.bump_map, h};
  const KtVector n = KiShaderGlobalsEvaluateBump(sg, ScaledHeight, &source);
  // Keep the side of the normal the point had; a zero or NaN agreement flips it.
  SetNormal(sg, Dot(n, sg->normal) > 0 ? n : -n);
}

// ---- bump3d

// How much an offset must grow so that P + offset moves P by at least twenty float steps in
// the offset's dominant axis (the later axis on ties); 1 when it already does.
float PrecisionFactor(const KtVector& offset, const KtPoint& p) {
  const float a[3] = {std::fabs(offset.x), std::fabs(offset.y), std::fabs(offset.z)};
  const float q[3] = {p.x, p.y, p.z};
  int i = a[0] > a[1] ? 0 : 1;
  if (!(a[i] > a[2])) i = 2;
  const float t = std::fabs(q[i]) * 2.38418579e-06f;
  if (!(t > a[i])) return 1;
  const float f = t / a[i];
  return f > 1 ? f : 1;
}

// The offset as the single-precision position sees it.
KtVector ExactStep(const KtPoint& p, const KtVector& d) {
  const KtPoint moved = p + d;
  return moved - p;
}

// The two world and object-space offsets along the tangent frame, with eps and h as the
// offsets' scaling leaves them; false when no finite step exists (an epsilon of 0, a normal
// or tangent that the world-to-object matrix takes to zero).
struct BumpSteps {
  KtVector u, v, uo, vo;
  float eps, h;
};

bool MakeSteps(const KtShaderGlobals* sg, float eps, float h, BumpSteps* s) {
  if (!(eps != 0) || !std::isfinite(eps)) return false;
  KtVector U, V;
  const KtVector N = sg->normal;
  KiBuildLocalFramePolar(&U, &V, &N);
  s->u = eps * U;
  s->v = eps * V;
  const float f = std::fmax(PrecisionFactor(s->u, sg->point), PrecisionFactor(s->v, sg->point));
  if (f != 1) {
    s->u *= f;
    s->v *= f;
    eps *= f;
  }
  s->u = ExactStep(sg->point, s->u);
  s->v = ExactStep(sg->point, s->v);
  if (sg->object_point == sg->point) {
    s->uo = s->u;
    s->vo = s->v;
  } else {
    s->uo = TransformVector(sg->world_to_object, s->u);
    s->vo = TransformVector(sg->world_to_object, s->v);
    if (g_options && g_options->bump_space == uint8_t(BumpSpace::kObject)) {
      const float scale = Length(TransformVector(sg->world_to_object, N));
      if (!(scale > 0)) return false;
      h /= scale;
    }
    const float fo =
        std::fmax(PrecisionFactor(s->uo, sg->object_point), PrecisionFactor(s->vo, sg->object_point));
    if (!std::isfinite(fo)) return false;
    if (fo != 1) {
      s->u *= fo;
      s->v *= fo;
      s->uo *= fo;
      s->vo *= fo;
      eps *= fo;
    }
  }
  s->eps = eps;
  s->h = h;
  return std::isfinite(eps) && eps != 0;
}

// The height at the point moved by a world step and its object-space image.
float HeightMoved(KtNode* bump_map, KtShaderGlobals* sg, const KtVector& step, const KtVector& object_step) {
  ContextRestore keep(sg->point, sg->object_point);
  sg->point = sg->point + step;
  sg->object_point = sg->object_point + object_step;
  return HeightAt(bump_map, sg);
}

void Perturb3d(KtShaderGlobals* sg, const BumpData& data, KtNode* node, float h) {
  const float f0 = HeightAt(data.bump_map, sg);
  BumpSteps s;
  if (!MakeSteps(sg, EvalFlt(sg, node, kEpsilon), h, &s)) return;
  const float fu = HeightMoved(data.bump_map, sg, s.u, s.uo);
  const float fv = HeightMoved(data.bump_map, sg, s.v, s.vo);
  const float du = (f0 - fu) * s.h, dv = (f0 - fv) * s.h;
  const float e2 = s.eps * s.eps;
  SetNormal(sg, Normalize(sg->normal + (du / e2) * s.u + (dv / e2) * s.v));
}

// ---- evaluate

// The output of the linked shader with the perturbed normals, which are then put back; without
// a linked shader, the parameter's value, and the perturbed normals stay (so that a bump works
// as a "@before" shader).
template <bool k3d>
void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const BumpData* data = BlockOf<BumpData>(node);
  if (!data) return;
  ContextRestore keep(sg->normal, sg->normal_facing);
  if (BumpApplies(*data, sg) && !(k3d && g_options && g_options->ignore_bump)) {
    const float h = EvalFlt(sg, node, kBumpHeight) * (g_options ? g_options->bump_multiplier : 1);
    if (h != 0) {
      if constexpr (k3d)
        Perturb3d(sg, *data, node, h);
      else
        Perturb2d(sg, *data, h);
    }
  }
  if (data->shader) {
    EvaluateShaderNode(data->shader, sg);
    const KtNodeEntry* e = data->shader->getNodeEntry();
    if (!e || e->output_type != KI_TYPE_RGBA) sg->out.RGBA.a = 1;
    return;
  }
  keep.Keep();
  sg->out.RGBA =
      EvalRGBA(sg, node, k3d ? ParamIndex(kBump3dParams, "shader") : ParamIndex(kBump2dParams, "shader"));
}

const KtCommonMethods kBump2dCommon = {ParametersFromTable<kBump2dParams>, InitializeBlock<BumpData>, Update,
                                       FinishBlock<BumpData>};
const KtCommonMethods kBump3dCommon = {ParametersFromTable<kBump3dParams>, InitializeBlock<BumpData>, Update,
                                       FinishBlock<BumpData>};
const KtShaderMethods kBump2dShader = {Evaluate<false>};
const KtShaderMethods kBump3dShader = {Evaluate<true>};

}  // namespace

extern const KtNodeMethods kBump2dMethods;
extern const KtNodeMethods kBump3dMethods;
const KtNodeMethods kBump2dMethods = {&kBump2dCommon, &kBump2dShader};
const KtNodeMethods kBump3dMethods = {&kBump3dCommon, &kBump3dShader};

}  // namespace kivrel
