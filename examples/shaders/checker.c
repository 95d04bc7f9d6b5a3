/* A shader plug-in as an outside developer writes one: "checker", a diffuse surface whose
 * colour alternates between two colours over a grid of the surface coordinates, lit by the
 * library's diffuse loops. Build it as a shared module against include/ and put it, with
 * checker.mtd beside it, in a directory on the options' "shader_searchpath" (or load it with
 * KiLoadPlugins); the metadata file describes the parameters for user interfaces. */
#include <math.h>
#include <string.h>

#include "ki.h"

/* The parameters in declaration order: their indices are what evaluate reads by. */
enum { kColor1, kColor2, kFrequency, kKd };

static void Parameters(KtList* params, KtMetaDataStore* mds) {
  (void)mds;
  KiNodeParamRGB(params, -1, "color1", 0.9f, 0.9f, 0.9f);
  KiNodeParamRGB(params, -1, "color2", 0.1f, 0.1f, 0.1f);
  KiNodeParamFlt(params, -1, "frequency", 8.0f);
  KiNodeParamFlt(params, -1, "Kd", 0.8f);
}
static void Initialize(KtNode* node, void* values) {
  (void)node;
  (void)values;
}
static void Update(KtNode* node, void* values) {
  (void)node;
  (void)values;
}
static void Finish(KtNode* node) { (void)node; }

/* Which of the two colours covers (u, v): the parity of the grid cell. */
static int Cell(float u, float v, float frequency) {
  const long i = (long)floorf(u * frequency), j = (long)floorf(v * frequency);
  return (int)((i + j) & 1);
}

static void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  if (sg->ray_type & KI_RAY_SHADOW) return; /* opaque: nothing to add to a shadow ray */
  const float frequency = KiShaderEvalParamFuncFlt(sg, node, kFrequency);
  const KtRGB c = KiShaderEvalParamFuncRGB(sg, node, Cell(sg->u, sg->v, frequency) ? kColor2 : kColor1);
  const float kd = KiShaderEvalParamFuncFlt(sg, node, kKd);
  const KtVector n = sg->normal_facing;
  const KtRGB direct = KiDirectDiffuse(&n, sg), indirect = KiIndirectDiffuse(&n, sg);
  sg->out.RGB.r = kd * c.r * (direct.r + indirect.r);
  sg->out.RGB.g = kd * c.g * (direct.g + indirect.g);
  sg->out.RGB.b = kd * c.b * (direct.b + indirect.b);
}

static const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
static const KtShaderMethods kShader = {Evaluate};
static const KtNodeMethods kMethods = {&kCommon, &kShader};

KI_NODE_LOADER {
  if (i > 0) return false;
  node->node_type = KI_NODE_SHADER;
  node->output_type = KI_TYPE_RGB;
  node->name = "checker";
  node->methods = &kMethods;
  strcpy(node->version, KI_PLUGIN_VERSION);
  return true;
}
