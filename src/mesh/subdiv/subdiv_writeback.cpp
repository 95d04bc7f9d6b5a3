// The refined mesh replaces the base mesh in its record. The base arrays go first and every
// working array goes as soon as it is copied, so the base mesh, the working meshes and the
// result are never held at once. The refined user data replaces the node's own arrays, unless
// the scene must stay as given: then it goes into arrays of the record that shading reads in
// their place, and a scene written later still pairs the base mesh with its own user data.
#include <algorithm>
#include <cstring>

#include "ki/msg.h"
#include "ki/params.h"
#include "ki/user_params.h"
#include "mesh/mesh_buffer.h"
#include "mesh/subdiv/subdiv_driver.h"
#include "mesh/subdiv/user_data_floats.h"
#include "scene/array.h"
#include "scene/options.h"
#include "scene/param_types.h"
#include "trace/user_data.h"

namespace kivrel {

bool SubdivWork::anyAborted() {
  bool any = false;
  forEach([&](SubdivMesh& m) { any |= m.aborted != 0; });
  return any;
}

bool SubdivWork::anyFailed() {
  bool any = false;
  forEach([&](SubdivMesh& m) { any |= m.failed != 0; });
  return any;
}

bool SubdivWork::anyFailureTold() {
  bool any = false;
  forEach([&](SubdivMesh& m) { any |= m.failed && m.failure_told; });
  return any;
}

namespace {

PackedIdxArray* PackedFrom(const std::vector<uint32_t>& values) {
  uint32_t most = 0;
  for (uint32_t v : values) most = std::max(most, v);
  PackedIdxArray* a = NewIndexArray(uint32_t(values.size()), most);
  for (uint32_t i = 0; a && i < values.size(); ++i) a->set(i, values[i]);
  return a;
}

// Smooth derivatives from the tangents of the positions and of the UVs at every corner.
bool WriteDerivatives(PolyMesh* r, SubdivMesh& p, SubdivMesh& uv) {
  const uint32_t keys = r->num_keys, corners = p.faceVertexCount();
  r->corner_dpdu = MeshAlloc<KtVector>(uint64_t(corners) * keys);
  r->corner_dpdv = MeshAlloc<KtVector>(uint64_t(corners) * keys);
  if (!r->corner_dpdu || !r->corner_dpdv) return false;
  for (uint32_t c = 0; c < corners; ++c) {
    const float* s = &uv.corner_du[uint64_t(c) * uv.deriv_components];
    const float* t = &uv.corner_dv[uint64_t(c) * uv.deriv_components];
    const float det = s[0] * t[1] - s[1] * t[0];
    const float inv = det != 0 ? 1 / det : 1e20f;
    for (uint32_t k = 0; k < keys; ++k) {
      const float* ps = &p.corner_du[uint64_t(c) * p.deriv_components + 3 * k];
      const float* pt = &p.corner_dv[uint64_t(c) * p.deriv_components + 3 * k];
      KtVector& du = r->corner_dpdu[uint64_t(c) * keys + k];
      KtVector& dv = r->corner_dpdv[uint64_t(c) * keys + k];
      du = {(t[1] * ps[0] - s[1] * pt[0]) * inv, (t[1] * ps[1] - s[1] * pt[1]) * inv,
            (t[1] * ps[2] - s[1] * pt[2]) * inv};
      dv = {(s[0] * pt[0] - t[0] * ps[0]) * inv, (s[0] * pt[1] - t[0] * ps[1]) * inv,
            (s[0] * pt[2] - t[0] * ps[2]) * inv};
    }
  }
  for (SubdivMesh* m : {&p, &uv}) {
    FreeArray(m->corner_du);
    FreeArray(m->corner_dv);
  }
  return true;
}

bool WritePositions(PolyMesh* r, SubdivMesh& p) {
  const uint32_t n = r->num_vertices;
  r->vlist = MeshAlloc<KtPoint>(uint64_t(r->num_keys) * n);
  if (!r->vlist && n != 0) return false;
  for (uint32_t k = 0; k < r->num_keys; ++k)
    for (uint32_t i = 0; i < n; ++i) {
      const float* v = p.vertex(i) + 3 * k;
      r->vlist[uint64_t(k) * n + i] = {v[0], v[1], v[2]};
    }
  return true;
}

// Channel floats of a mesh back into a user array of `count` elements, which is reset to
// that count and zeroed first, so that a type that cannot take floats holds no stale data.
void StoreChannels(KtArray* a, uint32_t count, uint32_t floats, uint32_t offset, const SubdivMesh& m) {
  const uint8_t type = a->type;
  if (type == KI_TYPE_ARRAY)
    for (uint32_t i = 0; i < a->nelements && a->data; ++i) KiArrayDestroy(static_cast<KtArray**>(a->data)[i]);
  ArrayReset(a, count, 1, type);
  if (a->data) std::memset(a->data, 0, size_t(count) * ParamTypeSize(type));
  if (!a->data || count == 0) return;
  if (floats == 0) {
    // An array of compound elements has no channels and stays empty.
    if (type != KI_TYPE_ARRAY)
      KiMsgError("attempting to subdivide an invalid data type: %s", KiParamGetTypeName(type));
    return;
  }
  std::vector<float> row(uint64_t(count) * floats);
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(row.data() + uint64_t(i) * floats, m.vertex(i) + offset, floats * sizeof(float));
  if (type == KI_TYPE_ARRAY) {
    for (uint32_t i = 0; i < count; ++i)
      static_cast<KtArray**>(a->data)[i] =
          KiArrayConvert(floats, 1, KI_TYPE_FLOAT, row.data() + uint64_t(i) * floats);
    return;
  }
  if (!FloatsToUserData(a, floats, row.data()))
    KiMsgError("attempting to subdivide an invalid data type: %s", KiParamGetTypeName(type));
}

// The refined arrays of one user parameter: the node's own, or new ones in the record.
struct UserTarget {
  KtArray* values;
  KtArray* indices;
};

// While the node keeps the arrays it was given, for the scene writer, its refined user data
// goes into arrays of the record's own, which shading reads in their place.
bool MakeSubstitutes(KtNode* node, PolyMesh* r, const SubdivWork& w) {
  if (!g_options || !g_options->preserve_scene_data) return true;
  const uint64_t count = w.varying.size() + w.indexed.size();
  if (count == 0) return true;
  r->user_data = MeshAlloc<UserDataSubstitutes>(1, true);
  if (!r->user_data) return false;
  r->user_data->node = node;
  r->user_data->arrays = MeshAlloc<UserDataArrays>(count, true);
  return r->user_data->arrays != nullptr;
}

const KtUserParamEntry* EntryHolding(const KtNode* node, const KtArray* values) {
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i)
    if (node->m_user_entries[i].value.ARRAY == values) return &node->m_user_entries[i];
  return nullptr;
}

// Null members after an allocation failure.
UserTarget TargetOf(const KtNode* node, PolyMesh* r, KtArray* values, KtArray* indices) {
  UserDataSubstitutes* s = r->user_data;
  if (!s) return {values, indices};
  UserDataArrays& slot = s->arrays[s->count++];
  const KtUserParamEntry* e = EntryHolding(node, values);
  slot.name = e ? e->name : KtString();
  slot.values = ArrayAllocate(0, 1, values->type, nullptr);
  slot.indices = indices ? ArrayAllocate(0, 1, KI_TYPE_UINT, nullptr) : nullptr;
  return {slot.values, slot.indices};
}

bool WriteVaryingData(const KtNode* node, PolyMesh* r, const SubdivWork& w, uint32_t offset, uint32_t count) {
  for (const VaryingChannel& ch : w.varying) {
    KtArray* target = TargetOf(node, r, ch.array, nullptr).values;
    if (!target) return false;
    StoreChannels(target, count, ch.floats, offset, *w.positions);
    offset += ch.floats;
  }
  return true;
}

bool WriteIndexedData(const KtNode* node, PolyMesh* r, SubdivWork& w) {
  for (IndexedChannel& ch : w.indexed) {
    SubdivMesh& m = *ch.mesh;
    const UserTarget target = TargetOf(node, r, ch.values, ch.indices);
    if (!target.values || !target.indices) return false;
    StoreChannels(target.values, m.vertex_count, ch.floats, 0, m);
    FreeArray(m.vertex_data);
    ArrayReset(target.indices, m.faceVertexCount(), 1, KI_TYPE_UINT);
    if (target.indices->data)
      std::memcpy(target.indices->data, m.face_vertices.data(), m.face_vertices.size() * sizeof(uint32_t));
  }
  return true;
}

// Subdivided user normals already point outward; only the normals of the limit surface,
// which follow the winding, turn with the options' sense of it.
bool WriteNormals(PolyMesh* r, SubdivWork& w) {
  const uint32_t keys = r->num_keys, n = r->num_normals;
  const float* from = w.normals ? w.normals->vertex_data.data() : w.positions->limit_normals.data();
  const float sign = w.normals || !g_options || g_options->CCW_points ? 1.0f : -1.0f;
  r->nlist = MeshAlloc<KtVector>(uint64_t(keys) * n);
  if (!r->nlist) return false;
  for (uint32_t k = 0; k < keys; ++k)
    for (uint32_t i = 0; i < n; ++i) {
      const float* v = from + (uint64_t(i) * keys + k) * 3;
      r->nlist[uint64_t(k) * n + i] = {sign * v[0], sign * v[1], sign * v[2]};
    }
  if (w.normals) {
    r->nidxs = PackedFrom(w.normals->face_vertices);
  } else if (!w.positions->corner_normal_index.empty()) {
    r->nidxs = PackedFrom(w.positions->corner_normal_index);
  } else {
    // The normals are the vertices': a view of the vertex indices, which a quad's rotation
    // then turns once, with its owner.
    r->nidxs = NewPackedIdxArray(r->vidxs->packing);
    if (r->nidxs) {
      r->nidxs->data = r->vidxs->data;
      r->nidxs->count = r->vidxs->count;
      r->nidxs->packing = r->vidxs->packing;
      r->nidxs->borrowed = true;
    }
  }
  return r->nidxs != nullptr;
}

bool WriteUvs(PolyMesh* r, SubdivMesh& uv) {
  r->uvlist = MeshAlloc<KtPoint2>(r->num_uvs);
  if (!r->uvlist) return false;
  for (uint32_t i = 0; i < r->num_uvs; ++i) r->uvlist[i] = {uv.vertex(i)[0], uv.vertex(i)[1]};
  FreeArray(uv.vertex_data);
  r->uvidxs = PackedFrom(uv.face_vertices);
  return r->uvidxs != nullptr;
}

bool WriteFaces(KtNode* node, PolyMesh* r, SubdivMesh& p, bool had_face_shaders) {
  std::vector<uint32_t> sizes(p.face_sizes.begin(), p.face_sizes.end());
  r->nsides = PackedFrom(sizes);
  if (!r->nsides) return false;
  if (had_face_shaders) {
    r->shidxs = MeshAlloc<uint8_t>(r->num_polygons);
    if (!r->shidxs) return false;
    std::memcpy(r->shidxs, p.face_shader.data(), r->num_polygons);
  }
  // Uniform user data still names the base faces.
  bool non_varying = false;
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i)
    non_varying |=
        !node->m_user_entries[i].name.empty() && node->m_user_entries[i].category != KI_USERDEF_VARYING;
  if (non_varying && !(r->uniform_idxs = PackedFrom(p.face_origin))) return false;
  return true;
}

uint32_t VaryingFloats(const SubdivWork& w) {
  uint32_t n = 0;
  for (const VaryingChannel& ch : w.varying) n += ch.floats;
  return n;
}

}  // namespace

bool WriteBackSubdivision(KtNode* node, PolyMesh* r, SubdivWork& w) {
  if (w.anyAborted()) return false;
  SubdivMesh& p = *w.positions;
  const uint32_t shaders = r->num_shaders;
  const bool had_face_shaders = r->shidxs != nullptr;
  PolyMeshRelease(r);
  const uint32_t extra = VaryingFloats(w);
  r->num_keys = uint8_t((p.stride - extra) / 3);
  r->num_polygons = p.faceCount();
  r->num_vertices = p.vertex_count;
  r->num_normals = w.normals                 ? w.normals->vertex_count
                   : p.limit_normals.empty() ? 0
                                             : uint32_t(p.limit_normals.size() / r->num_keys / 3);
  r->num_uvs = w.uvs ? w.uvs->vertex_count : 0;
  r->num_shaders = shaders;
  if (w.uvs && !w.uvs->corner_du.empty() && !p.corner_du.empty() && !WriteDerivatives(r, p, *w.uvs))
    return false;
  if (!WritePositions(r, p) || !MakeSubstitutes(node, r, w) ||
      !WriteVaryingData(node, r, w, 3 * r->num_keys, r->num_vertices))
    return false;
  FreeArray(p.vertex_data);
  if (!WriteIndexedData(node, r, w)) return false;
  if (!(r->vidxs = PackedFrom(p.face_vertices))) return false;
  if (r->num_normals && !WriteNormals(r, w)) return false;
  if (r->num_uvs && !WriteUvs(r, *w.uvs)) return false;
  if (!WriteFaces(node, r, p, had_face_shaders)) return false;
  r->subdivide = 1;
  return true;
}

}  // namespace kivrel
