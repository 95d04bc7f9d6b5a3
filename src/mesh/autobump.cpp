// Autobump: the displacement shader of a displaced mesh applied as a bump map at its hits, on
// the undisplaced reference surface, so the shading shows detail the vertices cannot resolve.
#include <cmath>

#include "accel/hit_list.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/stats.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/shader_globals.h"
#include "math/matrix.h"
#include "mesh/hit_shading.h"
#include "mesh/mesh_triangle.h"
#include "mesh/polymesh.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "shapes/shape_common.h"
#include "trace/bump.h"
#include "trace/messages.h"
#include "trace/shader_eval.h"
#include "trace/shading_point.h"

namespace kivrel {

namespace {

struct AutobumpContext {
  float zero_offset;
  float height;
  int32_t output_type;
  KtNode* shader;
};

// The path bits of "autobump_visibility" that the depth counters test.
constexpr uint8_t kReflectedBit = 4, kRefractedBit = 8, kDiffuseBit = 32, kGlossyBit = 64;

bool PathVisible(const KtShaderGlobals* sg, uint8_t mask) {
  return !(sg->diffuse_depth && !(mask & kDiffuseBit)) &&
         !(sg->reflection_depth && !(mask & kReflectedBit)) &&
         !(sg->refraction_depth && !(mask & kRefractedBit)) && !(sg->glossy_depth && !(mask & kGlossyBit));
}

// Runs the shader; no message it posts outlives the evaluation.
void RunShader(KtShaderGlobals* sg, KtNode* shader) {
  EvaluateShaderNode(shader, sg);
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (record && record->message_bank) record->message_bank->count = 0;
}

KtVector VectorDisplacement(KtShaderGlobals* sg, void* data) {
  RunShader(sg, static_cast<AutobumpContext*>(data)->shader);
  const KtVector v = sg->out.VEC;
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) ? v : KtVector{0, 0, 0};
}

float ScalarDisplacement(KtShaderGlobals* sg, void* data) {
  const auto* c = static_cast<AutobumpContext*>(data);
  RunShader(sg, c->shader);
  const KtParamValue& out = sg->out;
  float v = 0;
  switch (c->output_type) {
    case KI_TYPE_FLOAT:
      v = out.FLT;
      break;
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
      v = (out.RGB.r + out.RGB.g + out.RGB.b) / 3;
      break;
    default:
      KiMsgFatal("reached code line in error: %s:%d (in %s)", __FILE__, __LINE__, __func__);
  }
  return v * c->height - c->zero_offset;
}

// The reference corner normals: those kept before displacement, else the mesh's own.
void ReferenceNormals(const MeshTriangle& c, KeyBlend b, KtVector out[3]) {
  const PolyMesh* m = c.mesh;
  if (!m->ref_packed_nlist) {
    TriangleGetVertexNormals(c, b, out);
    return;
  }
  const PackedIdxReader nidxs(m->nidxs);
  for (int i = 0; i < 3; ++i) {
    const uint32_t* at = m->ref_packed_nlist + uint64_t(b.k) * m->num_normals + nidxs[c.corners[i]];
    out[i] = DecodePackedNormal(at[0]);
    if (b.f != 0) out[i] = (1 - b.f) * out[i] + b.f * DecodePackedNormal(at[m->num_normals]);
  }
}

// The shader and its context, or false where autobump does not apply.
bool Applies(const KtShaderGlobals* sg, const PolyMesh* mesh, AutobumpContext* c) {
  const KtNode* node = sg->object;
  const PolymeshNodeData* v = PolymeshNodeDataOf(node);
  if (!v->disp_map || (g_options && g_options->ignore_displacement) || !v->autobump_visibility ||
      !(v->polymesh_flags & polymesh_flags::kDispAutobump) || !PathVisible(sg, v->autobump_visibility) ||
      !(mesh->packed_nlist || mesh->ref_packed_nlist) || !mesh->nidxs)
    return false;
  c->shader = ShaderForPrimitive(node, v->disp_map, sg->prim_id);
  if (!c->shader) return false;
  const KtNodeEntry* entry = c->shader->getNodeEntry();
  c->output_type = entry ? entry->outputType() : KI_TYPE_NONE;
  c->zero_offset = 0;  // autobump leaves "disp_zero_value" aside
  c->height = v->disp_height;
  if (c->output_type == KI_TYPE_VECTOR) return true;
  return c->height != 0 &&
         (c->output_type == KI_TYPE_FLOAT || c->output_type == KI_TYPE_RGB || c->output_type == KI_TYPE_RGBA);
}

// Normal through world_to_object's transpose, as normals transform.
KtVector NormalToWorld(const KtMatrix m, const KtVector& n) {
  return {Dot(n, {m[0][0], m[0][1], m[0][2]}), Dot(n, {m[1][0], m[1][1], m[1][2]}),
          Dot(n, {m[2][0], m[2][1], m[2][2]})};
}

// The bump's evaluations run in a scope of their own: the memory they take from either pool
// is given back, and the bank they empty is a fresh one, so the messages of the shader whose
// ray reached this mesh are there again when it reads them. The sample seed stays.
KtVector BumpInScope(KtShaderGlobals* sg, AutobumpContext* context) {
  const bool vector = context->output_type == KI_TYPE_VECTOR;
  auto evaluate = [&] {
    return EvaluateBump(sg, vector ? nullptr : ScalarDisplacement, vector ? VectorDisplacement : nullptr,
                        context, true, true);
  };
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || !record->shading_pool || !record->sample_pool) return evaluate();
  SampleScope scope(record, record->sample_seed);
  return evaluate();
}

}  // namespace

void PolyMeshAutobump(KtShaderGlobals* sg, const KtRay* ray, const HitEntry* hit) {
  const PolyMesh* mesh = sg->object ? PolyMeshOf(sg->object) : nullptr;
  AutobumpContext context;
  if (!mesh || !Applies(sg, mesh, &context)) return;
  const MeshTriangle* tri = HitTriangle(sg, mesh);
  if (!tri) return;
  const float f = MeshRelativeTime(sg->object, mesh, ray->time);
  const KeyBlend keys = KeyBlendOf(mesh, kKeyAtTime, f);
  KtPoint p[3];
  KtVector n[3];
  TriangleGetVertexPositions(*tri, mesh->ref_vlist ? mesh->ref_vlist : mesh->vlist, keys, p);
  ReferenceNormals(*tri, keys, n);
  const float w = 1 - sg->bary_u - sg->bary_v;
  const KtPoint pr = w * p[0] + sg->bary_u * p[1] + sg->bary_v * p[2];
  const KtVector nr = w * n[0] + sg->bary_u * n[1] + sg->bary_v * n[2];
  KtVector dpdu, dpdv, ref_dpdu, ref_dpdv;
  PolyMeshSurfaceDerivatives(f, *tri, hit->u, hit->v, &dpdu, &dpdv, &ref_dpdu, &ref_dpdv);

  const KtPoint saved_object_point = sg->object_point, saved_point = sg->point;
  const KtVector saved_dpdu = sg->dp_du, saved_dpdv = sg->dp_dv;
  const uint8_t saved_kind = sg->context_kind;
  sg->context_kind = KI_CTX_AUTOBUMP;
  sg->object_point = pr;
  sg->point = TransformPoint(sg->object_to_world, pr);
  sg->normal = Normalize(nr);
  if (ShapeFlags(sg->object) & KI_SHAPE_FLAG_INVERT_NORMALS) sg->normal = -sg->normal;
  sg->dp_du = ref_dpdu;
  sg->dp_dv = ref_dpdv;
  const KtVector nb = BumpInScope(sg, &context);
  sg->object_point = saved_object_point;
  sg->point = saved_point;
  sg->dp_du = saved_dpdu;
  sg->dp_dv = saved_dpdv;
  sg->context_kind = saved_kind;
  sg->normal = Normalize(NormalToWorld(sg->world_to_object, nb));
}

}  // namespace kivrel
