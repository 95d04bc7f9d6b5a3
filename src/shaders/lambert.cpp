// lambert: a purely diffuse surface, lit by the light loop and by indirect diffuse rays; it
// writes the two parts to AOVs of their own.
#include "core/memory.h"
#include "core/strings.h"
#include "core/sysinfo.h"
#include "ki/aov.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/node_entry.h"
#include "ki/universe.h"
#include "scene/metadata_store.h"
#include "scene/param_values.h"
#include "shaders/shader_frame.h"
#include "trace/lighting.h"

namespace kivrel {
namespace {

enum Param { kKd, kKdColor, kOpacity, kAovDirectDiffuse, kAovIndirectDiffuse };

constexpr const char* kAovParams[] = {"aov_direct_diffuse", "aov_indirect_diffuse"};

// The AOV names, as update read them.
struct LambertData {
  KtString aov[2];
};

void NotLinkable(KtMetaDataStore* mds, const char* param) {
  KtParamValue off;
  off.BOOL = false;
  MetaDataStoreSet(mds, KtString(param), ks::linkable, KI_TYPE_BOOLEAN, &off);
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  KiNodeParamFlt(params, -1, "Kd", 0.7f);
  KiNodeParamRGB(params, -1, "Kd_color", 1, 1, 1);
  KiNodeParamRGB(params, -1, "opacity", 1, 1, 1);
  KiNodeParamStr(params, -1, kAovParams[0], "direct_diffuse");
  KiNodeParamStr(params, -1, kAovParams[1], "indirect_diffuse");
  for (const char* name : kAovParams) NotLinkable(mds, name);
}

LambertData* DataOf(const KtNode* node) { return static_cast<LambertData*>(KiNodeGetLocalData(node)); }

void Initialize(KtNode* node, void*) {
  auto* data = static_cast<LambertData*>(KiMalloc(sizeof(LambertData)));
  if (!data)
    KiMsgError("can't allocate %llu bytes (virtual memory : %llu Mb)",
               (unsigned long long)sizeof(LambertData), (unsigned long long)(GetVirtualMemory() >> 20));
  else
    *data = LambertData{};
  KiNodeSetLocalData(node, data);
}

void Update(KtNode* node, void*) {
  LambertData* data = DataOf(node);
  if (!data) return;
  for (int i = 0; i < 2; ++i) {
    KtParamValue v;
    data->aov[i] = NodeGetParamValue(node, KtString(kAovParams[i]), KI_TYPE_STRING, &v) ? v.STR : KtString();
  }
  if (!KiUniverseIsActive()) return;
  for (const KtString& name : data->aov)
    if (!name.empty()) KiAOVRegister(name.c_str(), KI_TYPE_RGB, KI_AOV_BLEND_OPACITY);
}

void Finish(KtNode* node) { KiFree(DataOf(node)); }

void WriteAov(const KtShaderGlobals* sg, const LambertData* data, int i, const KtRGB& value) {
  if (data && !data->aov[i].empty()) KiAOVSetRGBKtString(sg, data->aov[i], value);
}

void Evaluate(KtNode* node, KtShaderGlobals* sg) {
  KtRGB o = OpacityPrologue(sg, node, kOpacity);
  if (FastOpacitySkips(sg, &o) || IsShadowRay(sg) || Negligible(o)) return;
  const KtRGB D = EvalFlt(sg, node, kKd) * EvalRGB(sg, node, kKdColor);
  if (Negligible(D)) {
    sg->out.RGB = {0, 0, 0};
    return;
  }
  const KtVector n = sg->normal_facing;
  const KtRGB direct = IntegrateDirectDiffuse(sg, &n) * D;
  const KtRGB indirect = IntegrateIndirectDiffuse(sg, &n) * D;
  sg->out.RGB = direct + indirect;
  sg->out_opacity = o;
  const LambertData* data = DataOf(node);
  WriteAov(sg, data, 0, direct);
  WriteAov(sg, data, 1, indirect);
}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const KtShaderMethods kShader = {Evaluate};

}  // namespace

extern const KtNodeMethods kLambertMethods;
const KtNodeMethods kLambertMethods = {&kCommon, &kShader};

}  // namespace kivrel
