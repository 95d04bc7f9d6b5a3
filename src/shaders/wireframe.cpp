// wireframe: a line colour on the edges of the hit primitive over a fill colour elsewhere,
// blended across the antialiased line.
#include "ki/node_entry.h"
#include "math/vector.h"
#include "shaders/shader_frame.h"

namespace kivrel {
namespace {

// The position in this list is the enum's value: 0, the default, means triangles, and Evaluate
// hands the number to KiWireframe unchanged.
constexpr const char* kEdgeTypes[] = {"triangles", "polygons", "patches", nullptr};

constexpr ParamSpec kParams[] = {
    param::Flt("line_width", 1),
    param::Rgb("fill_color", 1, 1, 1),
    param::Rgb("line_color", 0, 0, 0),
    param::Bool("raster_space", true),
    param::Enum("edge_type", 0, kEdgeTypes),
};
enum Param {
  kLineWidth = ParamIndex(kParams, "line_width"),
  kFillColor = ParamIndex(kParams, "fill_color"),
  kLineColor = ParamIndex(kParams, "line_color"),
  kRasterSpace = ParamIndex(kParams, "raster_space"),
  kEdgeType = ParamIndex(kParams, "edge_type"),
};

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  const float w = KiWireframe(sg, EvalFlt(sg, node, kLineWidth), EvalBool(sg, node, kRasterSpace),
                              EvalEnum(sg, node, kEdgeType));
  // w is the share of the fill colour. The two pure cases evaluate only the colour they show; in
  // between, w = 0.25 with the default colours gives 0.25 of white plus 0.75 of black, a grey of
  // 0.25.
  if (w == 0) {
    sg->out.RGB = EvalRGB(sg, node, kLineColor);
  } else if (w == 1) {
    sg->out.RGB = EvalRGB(sg, node, kFillColor);
  } else {
    const KtRGB line = EvalRGB(sg, node, kLineColor);
    sg->out.RGB = EvalRGB(sg, node, kFillColor) * w + line * (1 - w);
  }
}

const KtCommonMethods kCommon = {ParametersFromTable<kParams>, nullptr, nullptr, nullptr};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

// A const at namespace scope has internal linkage by default; this declaration lets other source
// files link to the table.
extern const KtNodeMethods kWireframeMethods;
const KtNodeMethods kWireframeMethods = {&kCommon, &kShader};

}  // namespace kivrel
