// The displacement shader run at one wedge of a vertex, on a context that looks like a hit at
// that vertex of its triangle, and its output turned into a displacement vector.
#include <cmath>
#include <cstring>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/stats.h"
#include "ki/shader_globals.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "mesh/displace/displace.h"
#include "mesh/polymesh.h"
#include "sampling/hashes.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/packed_idx_reader.h"
#include "trace/bump.h"
#include "trace/hit_data.h"
#include "trace/shader_eval.h"
#include "trace/shader_globals.h"
#include "trace/shading_point.h"

namespace kivrel {

namespace {

// Accepts the same types as DisplaceableType in displace_mesh.cpp. The default case in
// DisplaceVertex relies on this, as it takes any type not named before it for a vector.
bool Displaceable(int type) {
  return type == KI_TYPE_FLOAT || type == KI_TYPE_RGB || type == KI_TYPE_RGBA || type == KI_TYPE_VECTOR;
}

bool Finite(const KtVector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Texture derivatives from the wedge's footprint; all zero without uvs (an untouched footprint)
// or where a tangent lies along the normal.
void SetDerivatives(KtShaderGlobals* sg, const float fp[4]) {
  sg->du_dx = sg->du_dy = sg->dv_dx = sg->dv_dy = 0;
  sg->dp_dx = sg->dp_dy = {0, 0, 0};
  // An untouched footprint runs from 1e30 to -1e30, so its minimum exceeds its maximum and the
  // derivatives stay zero.
  if (!(fp[0] <= fp[2]) || !(fp[1] <= fp[3])) return;
  KtVector a = sg->dp_du, b = sg->dp_dv;
  // Flips the v tangent where the uvs are mirrored, so that the two tangents and the normal form a
  // frame of the same handedness everywhere.
  if (Dot(Cross(a, b), sg->normal) < 0) b = -b;
  ProjectDerivativesToTangentPlane(&sg->normal, &a, &b);
  if (!Finite(a) || !Finite(b)) return;
  const float du = fp[2] - fp[0], dv = fp[3] - fp[1];
  sg->du_dx = du;
  sg->dv_dy = dv;
  sg->dp_dx = du * a;
  sg->dp_dy = dv * b;
}

// Places the context at the site's vertex.
void PlaceAtVertex(const DisplaceParams& p, const WedgeSite& s, const KtVector& N, KtShaderGlobals* sg) {
  const PolyMesh* mesh = p.mesh;
  if (mesh->uvlist && s.uv != kNoUv && s.uv < mesh->num_uvs) {
    sg->u = mesh->uvlist[s.uv].x;
    sg->v = mesh->uvlist[s.uv].y;
  } else {
    sg->u = sg->v = 0;
  }
  sg->normal = sg->normal_facing = sg->geo_normal = sg->normal_unbumped = N;
  if (p.derivatives) SetDerivatives(sg, s.footprint);
  sg->prim_id = s.triangle.triangle;
  // Read from the mesh's own vertex list, which holds the undisplaced positions until FinishMesh
  // replaces it, so the result does not depend on which neighbours are done.
  sg->object_point = mesh->vlist[uint64_t(s.key) * mesh->num_vertices + s.triangle.vertices[s.corner]];
  sg->point = TransformPoint(sg->object_to_world, sg->object_point);
  // Corner 0 has barycentrics (0, 0), corner 1 has (1, 0) and corner 2 has (0, 1).
  sg->bary_u = s.corner == 1 ? 1.0f : 0.0f;
  sg->bary_v = s.corner == 2 ? 1.0f : 0.0f;
  // The shader sees the surface as if looked at straight along its normal.
  sg->ray_dir = -N;
}

// Runs the shader in a scope of the thread's pools; the context's hit data lives only there.
bool Evaluate(const DisplaceParams& p, const WedgeSite& s, KtNode* shader, KtShaderGlobals* sg) {
  ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!record || !record->shading_pool || !record->sample_pool) return false;
  const uint32_t seed = record->sample_seed;
  // The seed depends on the vertex and the AA seed, not on the thread or chunk, so random sampling
  // in a shader repeats from run to run. All keys and wedges of a vertex share it. The thread's
  // own seed is put back afterwards.
  record->sample_seed =
      HashInts3(uint32_t(g_options ? g_options->AA_seed : 0), s.triangle.vertices[s.corner], 0);
  {
    MemPoolScope shading(record->shading_pool), sample(record->sample_pool);
    if (p.stats) StatAdd(p.stats, p.stats->displacement_shader_calls, uint64_t(1));
    // Cleared first so that the hit data is made anew inside this scope.
    sg->hit_data = nullptr;
    ShaderGlobalsEnsureHitData(sg);
    if (HitData* hd = sg->hit_data) {
      hd->stats_mode = 3;
      std::memcpy(hd->triangle_cache, &s.triangle, sizeof(MeshTriangle));
      hd->user_data_context =
          PolyMeshUserDataContext(p.node, s.triangle.triangle, record->sample_pool, sg->bary_u, sg->bary_v);
    }
    EvaluateShaderNode(shader, sg);
    // The hit data ends with the pool scope, so the context, which is reused for the next wedge,
    // must not keep the pointer.
    sg->hit_data = nullptr;
  }
  record->sample_seed = seed;
  return true;
}

// A NaN or infinite distance leaves the vertex in place and raises the flag that LastOut turns
// into one warning for the whole mesh.
KtVector Along(const KtVector& N, float d, uint8_t* non_finite) {
  if (!std::isfinite(d)) {
    *non_finite = 1;
    return {0, 0, 0};
  }
  return d * N;
}

}  // namespace

// Evaluate copies the triangle into the cache with memcpy, which would overrun the hit data if the
// triangle were larger.
static_assert(sizeof(MeshTriangle) <= sizeof(HitData::triangle_cache));

KtVector DisplaceVertex(const DisplaceParams& p, const WedgeSite& s, KtShaderGlobals* sg) {
  KtNode* shader = ShaderForPrimitive(p.node, p.shaders, s.triangle.triangle);
  const KtNodeEntry* entry = shader ? shader->getNodeEntry() : nullptr;
  const int type = entry ? entry->outputType() : KI_TYPE_NONE;
  if (!shader || !Displaceable(type) || (p.height == 0 && p.zero_value == 0 && type != KI_TYPE_VECTOR))
    return {0, 0, 0};
  const PolyMesh* mesh = p.mesh;
  const uint32_t corner = s.triangle.corners[s.corner];
  // Without normal indices the normals are numbered like the vertices.
  const uint32_t slot = mesh->nidxs ? PackedIdxReader(mesh->nidxs)[corner] : s.triangle.vertices[s.corner];
  const KtVector N = mesh->nlist[uint64_t(s.key) * mesh->num_normals + slot];
  PlaceAtVertex(p, s, N, sg);
  if (!Evaluate(p, s, shader, sg)) return {0, 0, 0};
  const KtParamValue& out = sg->out;
  switch (type) {
    case KI_TYPE_FLOAT:
      // With height 2 and zero value 0.25 the offset is 0.5, so an output of 0.5 moves the vertex
      // 2 * 0.5 - 0.5 = 0.5 along N.
      return Along(N, p.height * out.FLT - p.zero_offset, p.non_finite);
    case KI_TYPE_RGB:
      // Colours act through the mean of red, green and blue: (0.2, 0.4, 0.6) displaces like a
      // float of 0.4. Alpha has no effect in the RGBA case.
      return Along(N, p.height * (out.RGB.r + out.RGB.g + out.RGB.b) / 3 - p.zero_offset, p.non_finite);
    case KI_TYPE_RGBA:
      return Along(N, p.height * (out.RGBA.r + out.RGBA.g + out.RGBA.b) / 3 - p.zero_offset, p.non_finite);
    default:
      if (!Finite(out.VEC)) {
        *p.non_finite = 1;
        return {0, 0, 0};
      }
      // Added to the object-space position as it is; neither height nor zero value applies.
      return out.VEC;
  }
}

}  // namespace kivrel
