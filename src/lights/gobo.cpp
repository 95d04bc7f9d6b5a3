// gobo: a slide in front of a spot light. The slide is a colour or a shader linked to
// "slidemap", looked up in the spot's projection square after a rotation, scale and offset,
// and it tints, replaces, adds to or subtracts from the light by "filter_mode".
#include <cmath>

#include "ki/array.h"
#include "ki/msg.h"
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "lights/light_common.h"
#include "lights/light_filter.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"

namespace kivrel {
namespace {

enum Param { kSlidemap, kRotate, kOffset, kDensity, kFilterMode, kScaleS, kScaleT, kWrapS, kWrapT };

enum class Mode : int32_t { kBlend, kReplace, kAdd, kSub, kMix };
enum class Wrap : int32_t { kPeriodic, kBlack, kClamp, kMirror, kFile };

const char* kModes[] = {"blend", "replace", "add", "sub", "mix", nullptr};
const char* kWraps[] = {"periodic", "black", "clamp", "mirror", "file", nullptr};

struct GoboData {
  bool slide_linked;      // "slidemap" comes from a shader, looked up at the mapped point
  const KtArray* rotate;  // degrees per key; the node's own parameter
  KtPoint2 offset;
  float density;
  Mode mode;
  float scale_s, scale_t;
  Wrap wrap_s, wrap_t;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamRGB(params, -1, "slidemap", 1, 1, 1);
  KiNodeParamArray(params, -1, "rotate", KiArray(1, 1, KI_TYPE_FLOAT, 0.0));
  KiNodeParamPnt2(params, -1, "offset", 0, 0);
  KiNodeParamFlt(params, -1, "density", 0);
  KiNodeParamEnum(params, -1, "filter_mode", 0, kModes);
  KiNodeParamFlt(params, -1, "scale_s", 1);
  KiNodeParamFlt(params, -1, "scale_t", 1);
  KiNodeParamEnum(params, -1, "wrap_s", int(Wrap::kClamp), kWraps);
  KiNodeParamEnum(params, -1, "wrap_t", int(Wrap::kClamp), kWraps);
  for (const char* p :
       {"rotate", "offset", "density", "filter_mode", "scale_s", "scale_t", "wrap_s", "wrap_t"})
    DeclareNotLinkable(mds, p);
}

void Initialize(KtNode* node, void*) { CreateFilterBlock<GoboData>(node); }

void Update(KtNode* node, void*) {
  GoboData* d = FilterBlock<GoboData>(node);
  if (!d) return;
  d->slide_linked = ParamIsLinked(node, kSlidemap);
  d->rotate = ShaderParamSlot(node, kRotate)->ARRAY;
  d->offset = ShaderParamSlot(node, kOffset)->PNT2;
  d->density = ShaderParamSlot(node, kDensity)->FLT;
  d->mode = Mode(ShaderParamSlot(node, kFilterMode)->INT);
  d->scale_s = ShaderParamSlot(node, kScaleS)->FLT;
  d->scale_t = ShaderParamSlot(node, kScaleT)->FLT;
  d->wrap_s = Wrap(ShaderParamSlot(node, kWrapS)->INT);
  d->wrap_t = Wrap(ShaderParamSlot(node, kWrapT)->INT);
  if (d->scale_s == 0 || d->scale_t == 0) KiMsgWarning("[gobo] %s: a scale factor is zero!", NodeName(node));
}

void Finish(KtNode* node) { ReleaseFilterBlock(node); }

// The slide's rotation in half turns at the shading time, which serves directly as the key
// fraction of "rotate".
float HalfTurns(const GoboData* d, float time) {
  const KtArray* r = d->rotate;
  if (!r || !r->data || r->nelements == 0 || r->type != KI_TYPE_FLOAT) return 0;
  return KiArrayInterpolateFlt(r, time, 0) * 0.0055555557f;
}

// A coordinate outside [0, 1] under a wrap mode; false when the slide is black there.
bool WrapCoordinate(Wrap wrap, float* x) {
  if (*x >= 0 && *x <= 1) return true;
  switch (wrap) {
    case Wrap::kPeriodic:
      *x -= std::floor(*x);
      return true;
    case Wrap::kBlack:
      return false;
    case Wrap::kClamp:
      *x = *x < 0 ? 0.0f : 1.0f;
      return true;
    case Wrap::kMirror:
      *x = std::fabs(*x - 2 * std::floor(*x / 2 + 0.5f));
      return true;
    default:
      return true;
  }
}

// The slide shader at the point of the slide that the projection coordinates (u, v) map to,
// converted to a colour as any linked input is.
KtRGB LookUpSlide(KtNode* node, const GoboData* d, KtShaderGlobals* sg) {
  const float a = HalfTurns(d, sg->time);
  const float c = FastSinPi(a + 0.5f), s = FastSinPi(a);
  const SurfaceCoords saved = SurfaceCoords::Of(sg);
  const float du = saved.u - 0.5f, dv = saved.v - 0.5f;
  float u = 0.5f + d->scale_s * (c * du - s * dv) - d->offset.x;
  float v = 0.5f - d->scale_t * (s * du + c * dv) - d->offset.y;
  if (!WrapCoordinate(d->wrap_s, &u) || !WrapCoordinate(d->wrap_t, &v)) return {0, 0, 0};
  sg->u = u;
  sg->v = v;
  sg->du_dx = d->scale_s * (c * saved.du_dx - s * saved.dv_dx);
  sg->du_dy = d->scale_s * (c * saved.du_dy - s * saved.dv_dy);
  sg->dv_dx = -d->scale_t * (s * saved.du_dx + c * saved.dv_dx);
  sg->dv_dy = -d->scale_t * (s * saved.du_dy + c * saved.dv_dy);
  const KtRGB slide = EvalRGB(sg, node, kSlidemap);
  saved.restore(sg);
  return slide;
}

KtRGB Filtered(Mode mode, const KtRGB& u, const KtRGB& s, float d) {
  const float k = 1 - d;
  switch (mode) {
    case Mode::kBlend:
      return {u.r * s.r * k, u.g * s.g * k, u.b * s.b * k};
    case Mode::kReplace:
      return {s.r * k, s.g * k, s.b * k};
    case Mode::kAdd:
      return {u.r + s.r * k, u.g + s.g * k, u.b + s.b * k};
    case Mode::kSub:
      return {u.r - s.r * k, u.g - s.g * k, u.b - s.b * k};
    case Mode::kMix:
      return {u.r * k + u.r * s.r * d, u.g * k + u.g * s.g * d, u.b * k + u.b * s.b * d};
    default:
      return u;
  }
}

std::atomic<bool> g_warned{false};

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const GoboData* d = FilterBlock<GoboData>(node);
  if (!d || !OnSpotLight(node, sg, "gobo", &g_warned)) return;
  const KtRGB slide = d->slide_linked ? LookUpSlide(node, d, sg) : ShaderParamSlot(node, kSlidemap)->RGB;
  sg->light_radiance_unoccluded = Filtered(d->mode, sg->light_radiance_unoccluded, slide, d->density);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kGoboMethods;
const KtNodeMethods kGoboMethods = {&kCommon, &kShader};

}  // namespace kivrel
