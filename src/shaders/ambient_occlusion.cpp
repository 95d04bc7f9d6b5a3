// ambient_occlusion: a blend of two colours by how much of the point's hemisphere nearby
// geometry blocks.
#include "ki/node_entry.h"
#include "ki/sampler.h"
#include "math/vector.h"
#include "sampling/sampler.h"
#include "scene/param_values.h"
#include "shaders/shader_frame.h"
#include "trace/lighting.h"

namespace kivrel {
namespace {

// Blends "black" and "white" by the occlusion found within a cone around the viewer-facing normal.
// Update builds a sampler from "samples" and stores it as the node's local data; Evaluate only
// reads it, so the sampler must not be replaced while shading runs. Evaluate settles opacity first
// and leaves before the costly occlusion call when no colour is needed.
constexpr ParamSpec kParams[] = {
    param::Int("samples", 3).Fixed(), param::Flt("spread", 1),
    param::Flt("near_clip", 0),       param::Flt("far_clip", 100),
    param::Flt("falloff", 0),         param::Rgb("black", 0, 0, 0),
    param::Rgb("white", 1, 1, 1),     param::Bool("invert_normals", false),
    param::Rgb("opacity", 1, 1, 1),   param::Bool("self_only", false),
};
enum Param {
  kSpread = ParamIndex(kParams, "spread"),
  kNearClip = ParamIndex(kParams, "near_clip"),
  kFarClip = ParamIndex(kParams, "far_clip"),
  kFalloff = ParamIndex(kParams, "falloff"),
  kBlack = ParamIndex(kParams, "black"),
  kWhite = ParamIndex(kParams, "white"),
  kInvertNormals = ParamIndex(kParams, "invert_normals"),
  kOpacity = ParamIndex(kParams, "opacity"),
  kSelfOnly = ParamIndex(kParams, "self_only"),
};

// The node's local data is its sampler itself.
const KtSampler* SamplerOf(const KtNode* node) {
  return static_cast<const KtSampler*>(KiNodeGetLocalData(node));
}

void ReleaseSampler(KtNode* node) {
  if (KtSampler* s = static_cast<KtSampler*>(KiNodeGetLocalData(node))) {
    KiSamplerDestroy(s);
    ReleaseAllocatorMemory();
  }
  // Clearing the pointer keeps a later call from destroying the same sampler twice.
  KiNodeSetLocalData(node, nullptr);
}

void Update(KtNode* node, void*) {
  // The old sampler goes first, so a repeated update does not leak it and the early return below
  // leaves null local data.
  ReleaseSampler(node);
  KtParamValue v;
  if (!NodeGetParamValue(node, KtString("samples"), KI_TYPE_INT, &v) || v.INT <= 0) return;
  KtSampler* sampler = KiSampler(v.INT, 2);
  if (!sampler) LogFailedAllocation(sizeof(KtSampler));
  KiNodeSetLocalData(node, sampler);
}

// The cone's half-angle: none for a spread of 0 or less (or NaN), the hemisphere from 1 on.
float ConeAngle(float spread) {
  if (!(spread > 0)) return 0;
  // A spread of 0.5 gives 0.785 radians, or 45 degrees.
  return spread > 1 ? 1.57079633f : spread * 1.57079633f;
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  KtRGB o = OpacityPrologue(sg, node, kOpacity);
  // FastOpacitySkips takes o by pointer, so it runs before o is tested here and stored at the end.
  if (FastOpacitySkips(sg, &o) || IsShadowRay(sg) || Negligible(o)) return;
  KtVector n = sg->normal_facing, ng = sg->geo_normal_facing;
  // Both normals flip together to stay on the same side; these are copies, so the context keeps
  // its own.
  if (EvalBool(sg, node, kInvertNormals)) {
    n = -n;
    ng = -ng;
  }
  const float cone = ConeAngle(EvalFlt(sg, node, kSpread));
  const bool self_only = EvalBool(sg, node, kSelfOnly);
  const float near = EvalFlt(sg, node, kNearClip);
  const float far = EvalFlt(sg, node, kFarClip);
  const float falloff = EvalFlt(sg, node, kFalloff);
  const KtRGB occ =
      ComputeOcclusion(&n, &ng, sg, near, far, cone, falloff, SamplerOf(node), nullptr, self_only);
  const KtRGB b = EvalRGB(sg, node, kBlack), w = EvalRGB(sg, node, kWhite);
  // Per channel: with the default colours, an occlusion of 0.25 gives 0.75.
  sg->out.RGB = b * occ + w * (KtRGB{1, 1, 1} - occ);
  sg->out_opacity = o;
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, nullptr, Update, ReleaseSampler};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

// A namespace-scope const has internal linkage by default; this declaration makes the table
// visible to other source files.
extern const KtNodeMethods kAmbientOcclusionMethods;
const KtNodeMethods kAmbientOcclusionMethods = {&kCommon, &kShader};

}  // namespace kivrel
