// Lighting asked for at a point without a camera ray: irradiance for a normal, and the
// radiance a shader sends from a point of an object. Each call builds a context of its own on
// the thread record the caller names and gives back all scratch memory before it returns.
#include <cstring>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "ki/array.h"
#include "ki/light.h"
#include "ki/shader_globals_queries.h"
#include "sampling/hashes.h"
#include "scene/options.h"
#include "trace/lighting.h"
#include "trace/messages.h"
#include "trace/object_rules.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"
#include "trace/shading_point.h"

namespace kivrel {
namespace {

constexpr KtRGB kBlack = {0, 0, 0};
constexpr float kPi = 3.1415927f;

enum class FreeCall : uint32_t { kIrradiance = 0, kRadiance = 1 };

// The records of a thread that can shade: before the first render, or past the 128 workers,
// there are none, and the calls give black.
ThreadShadingRecord* ShadingRecord(uint8_t tid) {
  ThreadShadingRecord* r = ThreadRecord(tid);
  return r && r->sample_pool && r->shading_pool && g_options ? r : nullptr;
}

// A context at P, every normal N, lit by the scene's lights.
void FreeContext(KtShaderGlobals* sg, const KtPoint& P, const KtVector& N, uint8_t tid) {
  ShaderGlobalsReset(sg);
  sg->tid = tid;
  sg->point = sg->object_point = P;
  sg->normal = sg->normal_facing = sg->geo_normal = sg->geo_normal_facing = sg->normal_unbumped = N;
  AllLights(sg);
}

// Marks on both pools of the thread for the length of a call, the sample seed of the call, and
// an empty message bank when it is done.
class FreeCallScope {
 public:
  FreeCallScope(ThreadShadingRecord* r, uint32_t pid, FreeCall call)
      : record_(r), sample_(r->sample_pool), shading_(r->shading_pool) {
    r->sample_seed = HashInts6(pid, 0, 0, 0, 0, uint32_t(call));
  }
  ~FreeCallScope() {
    if (record_->message_bank) MessageBankEmpty(record_->message_bank);
  }
  FreeCallScope(const FreeCallScope&) = delete;
  FreeCallScope& operator=(const FreeCallScope&) = delete;

 private:
  ThreadShadingRecord* record_;
  MemPoolScope sample_, shading_;
};

// An object's own light group, when its own "use_light_group" is on, in the order its lights
// were made (a copy from the pool; the stored group is sorted by address).
void UseOwnLightGroup(KtShaderGlobals* sg, const KtNode* object, MemPool* pool) {
  const KtNodeEntry* e = object->getNodeEntry();
  if (!e || e->type != KI_NODE_SHAPE || !ShapeFlag(object, KI_SHAPE_FLAG_USE_LIGHT_GROUP)) return;
  const KtArray* group = ShapeHead(object)->light_group;
  const bool valid = group && group->type == KI_TYPE_NODE && group->nelements;
  sg->lights = valid ? static_cast<KtNode**>(group->data) : nullptr;
  sg->light_count = valid ? int32_t(group->nelements) : 0;
  if (sg->light_count < 2 || !pool) return;
  const size_t bytes = sizeof(KtNode*) * size_t(sg->light_count);
  auto* ordered = static_cast<KtNode**>(MemPoolAlloc(bytes, pool));
  if (!ordered) return;
  std::memcpy(ordered, sg->lights, bytes);
  SortByCreation(ordered, sg->light_count);
  sg->lights = ordered;
}

// The surface coordinates of a mesh point interpolated from its vertex UVs.
void MeshCoordinates(KtShaderGlobals* sg, const KtNode* object) {
  const KtShapeData* shape = ShapeDataOf(object);
  KtPoint2 uv[3];
  if (!shape || shape->kind != KI_SHAPE_POLYMESH || !KiShaderGlobalsGetVertexUVs(sg, uv)) return;
  const float w0 = 1 - sg->bary_u - sg->bary_v;
  sg->u = uv[0].x * w0 + uv[1].x * sg->bary_u + uv[2].x * sg->bary_v;
  sg->v = uv[0].y * w0 + uv[1].y * sg->bary_u + uv[2].y * sg->bary_v;
}

}  // namespace

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE KtRGB KiIrradiance(const KtPoint* P, const KtVector* N, uint8_t tid, uint32_t pid) {
  ThreadShadingRecord* record = ShadingRecord(tid);
  if (!record || !P || !N) return kBlack;
  KtShaderGlobals sg;
  FreeContext(&sg, *P, *N, tid);
  FreeCallScope scope(record, pid, FreeCall::kIrradiance);
  ShaderGlobalsEnsureHitData(&sg);
  if (!sg.hit_data) return kBlack;
  // The direct part comes as radiance reflected by a white Lambertian surface, the indirect
  // part as irradiance: callers rely on both scales.
  KtRGB E = IntegrateDirectDiffuse(&sg, N);
  if (g_options->GI_diffuse_depth > 0) E += kPi * IntegrateIndirectDiffuse(&sg, N);
  return E;
}

KI_VISIBLE KtRGB KiRadiance(const KtPoint* P, const KtVector* dir, const KtVector* N, KtNode* object,
                            uint32_t prim, float u, float v, KtNode* shader, uint8_t tid, uint32_t pid) {
  ThreadShadingRecord* record = ShadingRecord(tid);
  if (!record || !P || !dir || !N || !shader) return kBlack;
  KtShaderGlobals sg;
  FreeContext(&sg, *P, *N, tid);
  sg.ray_origin = *P + *dir;
  sg.ray_dir = -*dir;
  sg.object = object;
  sg.prim_id = prim;
  sg.bary_u = sg.u = u;
  sg.bary_v = sg.v = v;
  sg.shader = shader;
  FreeCallScope scope(record, pid, FreeCall::kRadiance);
  if (object) UseOwnLightGroup(&sg, object, record->sample_pool);
  ShaderGlobalsEnsureHitData(&sg);
  if (!sg.hit_data) return kBlack;
  if (object) MeshCoordinates(&sg, object);
  EvaluateShaderNode(shader, &sg);
  return sg.out.RGB;
}

KI_END_DECLS
