// barndoor: four hinged flaps across the beam of a spot light. Each flap is a line across the
// spot's projection square (0 to 1 on both axes, v growing downwards), set by its two ends,
// with a soft edge of the given width on its open side.
#include "ki/node_entry.h"
#include "ki/shader.h"
#include "lights/light_filter.h"
#include "trace/shader_eval.h"

namespace kivrel {
namespace {

enum Param {
  kTopLeft,
  kTopRight,
  kTopEdge,
  kRightTop,
  kRightBottom,
  kRightEdge,
  kBottomLeft,
  kBottomRight,
  kBottomEdge,
  kLeftTop,
  kLeftBottom,
  kLeftEdge,
  kParamCount
};

constexpr struct {
  const char* name;
  float value;
} kParams[kParamCount] = {
    {"barndoor_top_left", 0},    {"barndoor_top_right", 0},    {"barndoor_top_edge", 0},
    {"barndoor_right_top", 1},   {"barndoor_right_bottom", 1}, {"barndoor_right_edge", 0},
    {"barndoor_bottom_left", 1}, {"barndoor_bottom_right", 1}, {"barndoor_bottom_edge", 0},
    {"barndoor_left_top", 0},    {"barndoor_left_bottom", 0},  {"barndoor_left_edge", 0},
};

// One flap: where its line crosses the beam at either end, and the width of its soft edge.
struct Flap {
  float start, end, edge;
};
struct BarndoorData {
  Flap top, bottom, right, left;
};

void Parameters(KtList* params, KtMetaDataStore* mds) {
  for (const auto& p : kParams) {
    KiNodeParamFlt(params, -1, p.name, p.value);
    DeclareNotLinkable(mds, p.name);
  }
}

void Initialize(KtNode* node, void*) { CreateFilterBlock<BarndoorData>(node); }

Flap ReadFlap(const KtNode* node, Param start, Param end, Param edge) {
  return {ShaderParamSlot(node, start)->FLT, ShaderParamSlot(node, end)->FLT,
          ShaderParamSlot(node, edge)->FLT};
}

void Update(KtNode* node, void*) {
  BarndoorData* d = FilterBlock<BarndoorData>(node);
  if (!d) return;
  d->top = ReadFlap(node, kTopLeft, kTopRight, kTopEdge);
  d->bottom = ReadFlap(node, kBottomLeft, kBottomRight, kBottomEdge);
  d->right = ReadFlap(node, kRightTop, kRightBottom, kRightEdge);
  d->left = ReadFlap(node, kLeftTop, kLeftBottom, kLeftEdge);
}

void Finish(KtNode* node) { ReleaseFilterBlock(node); }

// How far x is past a flap line at `line` whose soft edge of width `edge` lies below it: 0 up
// to line - edge, 1 from line on. A hard edge lets x through only beyond the line.
float Opening(float x, float line, float edge) {
  if (x <= line - edge) return 0;
  if (x >= line) return 1;
  return Clamp01((x - line + edge) / edge);
}
// The mirror of Opening for a flap that closes the far side: 0 up to the line, 1 from
// line + edge on.
float Closing(float x, float line, float edge) {
  if (x <= line) return 0;
  if (x >= line + edge) return 1;
  return Clamp01((x - line) / edge);
}

float Along(const Flap& f, float t) { return f.start * (1 - t) + f.end * t; }

std::atomic<bool> g_warned{false};

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const BarndoorData* d = FilterBlock<BarndoorData>(node);
  if (!d || !OnSpotLight(node, sg, "barndoor", &g_warned)) return;
  const float u = sg->u, v = sg->v;
  const float left = Opening(u, Along(d->left, v), d->left.edge);
  const float right = Closing(u, Along(d->right, v), d->right.edge);
  const float top = Opening(v, Along(d->top, u), d->top.edge);
  const float bottom = Closing(v, Along(d->bottom, u), d->bottom.edge);
  const float blocked = 1 - left * (1 - right) * top * (1 - bottom);
  // The flaps stand in front of everything an earlier filter did.
  sg->light_shadow = {blocked, blocked, blocked};
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kBarndoorMethods;
const KtNodeMethods kBarndoorMethods = {&kCommon, &kShader};

}  // namespace kivrel
