// The initialisation of a polygon mesh: the host's arrays are checked against each other,
// what cannot be made sense of refuses the mesh, what can be repaired is repaired with a
// message naming what was dropped, and the geometry moves into the mesh record.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/runtime.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "mesh/mesh_buffer.h"
#include "mesh/polymesh.h"
#include "scene/array.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "scene/user_params.h"
#include "shapes/shape_common.h"
#include "shapes/simple_shape.h"

namespace kivrel {
namespace {

// The largest face: the triangle preparation numbers a face's corners in 16 bits.
constexpr uint64_t kMaxFaceCorners = 65535;

bool HasData(const KtArray* a) { return a && a->data && a->nelements > 0; }
uint32_t Count(const KtArray* a) { return HasData(a) ? a->nelements : 0; }
uint32_t Keys(const KtArray* a) { return a && a->nkeys ? a->nkeys : 1; }

bool PreserveScene() { return g_options && g_options->preserve_scene_data; }
bool Option(bool OptionsData::*flag) { return g_options && g_options->*flag; }

// Element i of an index array as UINT (INT values keep their bits, so a negative one is out
// of range); BYTE arrays widen.
uint32_t IndexAt(const KtArray* a, uint32_t i) {
  if (a->type == KI_TYPE_BYTE) return static_cast<const uint8_t*>(a->data)[i];
  return static_cast<const uint32_t*>(a->data)[i];
}
bool IsIndexArray(const KtArray* a) {
  return a->type == KI_TYPE_UINT || a->type == KI_TYPE_INT || a->type == KI_TYPE_BYTE;
}

// What initialisation works from: the value block, and the face sizes, which a triangle list
// may lack and get from here.
struct Given {
  KtNode* node;
  PolymeshNodeData* v;
  const char* name;
  KtArray* nsides;                // the sizes in use: the parameter's, or `own_nsides`
  KtArray* own_nsides = nullptr;  // made for a triangle list of a scene that stays as given
  uint64_t corners = 0;
  bool normals = false;  // the record takes the user normals
  ~Given() { KiArrayDestroy(own_nsides); }
};

// A list of triangles given without face sizes gets one size of 3 per three indices.
void FaceSizesForTriangles(Given* g) {
  const KtArray* vidxs = g->v->vidxs;
  if (HasData(g->v->nsides) || !HasData(vidxs) || vidxs->nelements % 3 != 0) return;
  KtArray* sizes = KiArrayAllocate(vidxs->nelements / 3, 1, KI_TYPE_UINT);
  if (!sizes) return;
  uint32_t* s = static_cast<uint32_t*>(sizes->data);
  for (uint32_t i = 0; i < sizes->nelements; ++i) s[i] = 3;
  if (PreserveScene()) {
    g->own_nsides = sizes;
    g->nsides = sizes;
  } else if (!NodeSetArrayValue(g->node, ks::nsides, sizes)) {
    KiArrayDestroy(sizes);
  }
}

bool Refuse(const char* format, const char* name) {
  KiMsgError(format, name);
  return false;
}

bool KeysAgree(const Given& g) {
  const PolymeshNodeData* v = g.v;
  if (HasData(v->nlist) && Keys(v->nlist) != Keys(v->vlist)) {
    KiMsgError(
        "[polymesh] %s: different number of motion keys in vertex/normal arrays: #normal keys: %d, #vertex "
        "keys: %d",
        g.name, int(Keys(v->nlist)), int(Keys(v->vlist)));
    return false;
  }
  for (const KtArray* a :
       {v->vidxs, v->uvlist, v->nidxs, v->uvidxs, v->crease_idxs, v->crease_sharpness, v->shidxs})
    if (Keys(a) > 1)
      return Refuse("[polymesh] %s: non-animatable polymesh parameter has more than one motion key", g.name);
  return true;
}

// The corner total in 64 bits, so that no sum of face sizes can wrap onto the index count.
bool SumCorners(Given* g) {
  const KtArray* sizes = g->nsides;
  uint64_t sum = 0;
  for (uint32_t f = 0; f < sizes->nelements; ++f) {
    const uint32_t n = IndexAt(sizes, f);
    if (n > kMaxFaceCorners) {
      KiMsgError("[polymesh] %s: face %u has %u corners, more than the %u a face may have", g->name, f, n,
                 unsigned(kMaxFaceCorners));
      return false;
    }
    sum += n;
  }
  g->corners = sum;
  return true;
}

bool CountsAgree(const Given& g) {
  const PolymeshNodeData* v = g.v;
  const unsigned long long corners = g.corners;
  auto corner_count = [&](const KtArray* a, const char* format) {
    const uint32_t n = Count(a);
    if (n == 0 || n == corners) return true;
    KiMsgError(format, g.name, n, corners);
    return false;
  };
  if (Count(v->vidxs) != corners) {
    KiMsgError("[polymesh] %s: wrong number of vertex indices (found %u, expected %llu)", g.name,
               Count(v->vidxs), corners);
    return false;
  }
  if (!corner_count(v->nidxs, "[polymesh] %s: wrong number of normal indices (found %u, expected %llu)") ||
      !corner_count(v->uvidxs, "[polymesh] %s: wrong number of UV indices (found %u, expected %llu)"))
    return false;
  const uint32_t creases = Count(v->crease_idxs);
  if (creases % 2) {
    KiMsgError("[polymesh] %s: wrong number of crease indices (found %u, should be even)", g.name, creases);
    return false;
  }
  const uint32_t sharpness = Count(v->crease_sharpness);
  if (sharpness && sharpness != creases / 2) {
    KiMsgError("[polymesh] %s: wrong number of crease sharpness values (found %u, expected %u)", g.name,
               sharpness, creases / 2);
    return false;
  }
  const uint32_t shidxs = Count(v->shidxs), faces = Count(g.nsides);
  if (shidxs && shidxs != faces) {
    KiMsgError("[polymesh] %s: wrong number of shidxs values (found %u, expected %u)", g.name, shidxs, faces);
    return false;
  }
  return true;
}

bool Acceptable(Given* g) {
  const PolymeshNodeData* v = g->v;
  const bool usable = HasData(v->vlist) && v->vlist->type == KI_TYPE_POINT && HasData(v->vidxs) &&
                      IsIndexArray(v->vidxs) && HasData(g->nsides) && IsIndexArray(g->nsides);
  if (!usable) {
    KiMsgWarning("[polymesh] %s: empty polymesh node", g->name);
    return false;
  }
  return KeysAgree(*g) && SumCorners(g) && CountsAgree(*g);
}

uint32_t SubdivType(const PolymeshNodeData* v) {
  return (v->polymesh_flags & polymesh_flags::kSubdivTypeMask) >> polymesh_flags::kSubdivTypeShift;
}
constexpr uint32_t kCatclark = 1;

// User normals are kept only for a smooth mesh that is not a Catmull-Clark surface. What the
// host gave stays on the node either way; the record just does not take it.
void ChooseNormals(Given* g) {
  const PolymeshNodeData* v = g->v;
  const bool has_list = HasData(v->nlist), has_idxs = HasData(v->nidxs);
  if (!has_list && !has_idxs) return;
  if (has_list != has_idxs) {
    KiMsgWarning("[polymesh] %s: incomplete vertex normal specification; ignoring normals", g->name);
    return;
  }
  if (SubdivType(v) == kCatclark) {
    KiMsgWarning(
        "[polymesh] %s: user normals are not supported on catclark subdivision surfaces; ignoring normals",
        g->name);
    return;
  }
  g->normals = (v->polymesh_flags & polymesh_flags::kSmoothing) && !Option(&OptionsData::ignore_smoothing);
}

// A new record, zeroed, with the counts of the given arrays.
PolyMesh* MakeRecord(const Given& g) {
  auto* m = static_cast<PolyMesh*>(KiMalloc(sizeof(PolyMesh)));
  if (!m) return nullptr;
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  const PolymeshNodeData* v = g.v;
  m->num_keys = uint8_t(Keys(v->vlist));
  m->subdivide = SubdivType(v) != 0 && !Option(&OptionsData::ignore_subdivision);
  m->num_polygons = Count(g.nsides);
  m->num_vertices = Count(v->vlist);
  m->num_normals = g.normals ? Count(v->nlist) : 0;
  m->num_uvs = Count(v->uvlist);
  m->num_creases = Count(v->crease_idxs) / 2;
  m->num_shaders = Count(v->head.shader);
  m->prep_state = kMeshInitialised;
  return m;
}

// The parameter's array goes once the record holds its contents, unless the scene must stay
// as the host gave it.
void ClearParam(KtArray*& param) {
  if (PreserveScene()) return;
  KiArrayDestroy(param);
  param = nullptr;
}

// The largest value of each packed array, kept for the range checks.
struct Maxima {
  uint32_t vidxs = 0, nidxs = 0, uvidxs = 0, crease = 0;
};

// A packed copy of an index array with its largest value; null for no data. False when the
// copy cannot be made.
bool Pack(const KtArray* a, PackedIdxArray** out, uint32_t* max_out) {
  *out = nullptr;
  if (!HasData(a) || !IsIndexArray(a)) return true;
  uint32_t max = 0;
  for (uint32_t i = 0; i < a->nelements; ++i) max = std::max(max, IndexAt(a, i));
  PackedIdxArray* p = CreatePackedIdxArray(a->nelements, max, false);
  if (!p || !p->data) {
    delete p;
    return false;
  }
  for (uint32_t i = 0; i < a->nelements; ++i) p->set(i, IndexAt(a, i));
  *out = p;
  if (max_out) *max_out = max;
  return true;
}

bool PackIndices(Given* g, PolyMesh* m, Maxima* mx) {
  PolymeshNodeData* v = g->v;
  const bool ok = Pack(g->nsides, &m->nsides, nullptr) && Pack(v->vidxs, &m->vidxs, &mx->vidxs) &&
                  (!g->normals || Pack(v->nidxs, &m->nidxs, &mx->nidxs)) &&
                  Pack(v->uvidxs, &m->uvidxs, &mx->uvidxs) &&
                  Pack(v->crease_idxs, &m->crease_idxs, &mx->crease);
  if (!ok) return false;
  for (KtArray** p : {&v->nsides, &v->vidxs, &v->nidxs, &v->uvidxs, &v->crease_idxs}) ClearParam(*p);
  if (!PreserveScene()) g->nsides = g->own_nsides;
  return true;
}

template <class T>
bool Take(KtArray* a, uint8_t type, T** out, bool wanted = true) {
  *out = nullptr;
  if (!wanted || !HasData(a) || a->type != type) return true;
  *out = static_cast<T*>(ArrayTakeData(a, !PreserveScene()));
  return *out != nullptr;
}

bool MoveData(Given* g, PolyMesh* m) {
  PolymeshNodeData* v = g->v;
  const bool ok = Take(v->shidxs, KI_TYPE_BYTE, &m->shidxs) && Take(v->vlist, KI_TYPE_POINT, &m->vlist) &&
                  Take(v->nlist, KI_TYPE_VECTOR, &m->nlist, g->normals) &&
                  Take(v->uvlist, KI_TYPE_POINT2, &m->uvlist) &&
                  Take(v->crease_sharpness, KI_TYPE_FLOAT, &m->crease_sharpness);
  for (KtArray** p : {&v->shidxs, &v->vlist, &v->nlist, &v->uvlist, &v->crease_sharpness}) ClearParam(*p);
  return ok;
}

bool IdentityUniformIndices(PolyMesh* m) {
  const uint32_t n = m->num_polygons;
  PackedIdxArray* u = CreatePackedIdxArray(n, n ? n - 1 : 0, false);
  if (!u || (n && !u->data)) {
    delete u;
    return false;
  }
  for (uint32_t f = 0; f < n; ++f) u->set(f, f);
  m->uniform_idxs = u;
  return true;
}

template <class T>
T Lerp(const T& a, const T& b, float f) {
  return {(1 - f) * a.x + f * b.x, (1 - f) * a.y + f * b.y, (1 - f) * a.z + f * b.z};
}

// Key 0 becomes the geometry at the reference time; `reference_time` is a key fraction,
// limited to the keys there are.
template <class T>
void BlendIntoFirstKey(T* list, uint64_t count, uint32_t keys, float t) {
  if (!list || count == 0) return;
  const float s = float(keys - 1) * t;
  const uint32_t i = std::min(uint32_t(s), keys - 1);
  const float f = s - float(i);
  const T* a = list + i * count;
  if (f == 0 || i + 1 >= keys) {
    if (i) std::memcpy(list, a, count * sizeof(T));
    return;
  }
  const T* b = a + count;
  for (uint64_t j = 0; j < count; ++j) list[j] = Lerp(a[j], b[j], f);
}

bool HasDispShaders(const PolymeshNodeData* v) { return HasData(v->disp_map); }

void SettleKeys(KtNode* node, PolyMesh* m) {
  if (m->num_keys < 2) return;
  if (Option(&OptionsData::ignore_motion_blur)) {
    float t = g_options->reference_time;
    t = t > 1 ? 1 : t >= 0 ? t : 0;
    BlendIntoFirstKey(m->vlist, m->num_vertices, m->num_keys, t);
    BlendIntoFirstKey(m->nlist, m->num_normals, m->num_keys, t);
    PolyMeshCollapseKeys(m);
  } else if (!HasDispShaders(PolymeshNodeDataOf(node))) {
    RemoveDuplicateKeys(node);
  }
}

void CheckConsistency(const Given& g, PolyMesh* m) {
  if (!m->nlist != !m->nidxs) {
    KiMsgError("[polymesh] %s: incorrectly defined normals, missing either nlist or nidxs", g.name);
    FreeBlock(m->nlist);
    DeletePacked(m->nidxs);
    m->num_normals = 0;
  }
  if (!m->uvlist != !m->uvidxs) {
    KiMsgError("[polymesh] %s: incorrectly defined UV coordinates, missing either uvlist or uvidxs", g.name);
    FreeBlock(m->uvlist);
    DeletePacked(m->uvidxs);
    m->num_uvs = 0;
  }
  if (Count(g.v->head.shader) > 1 && !m->shidxs) {
    KiMsgError("[polymesh] %s: incorrectly defined shaders, missing shidxs", g.name);
    m->num_shaders = 0;
  }
  if (m->num_shaders > 255) {
    KiMsgError("[polymesh] %s: too many shaders (%d), max per-mesh is 255", g.name, int(m->num_shaders));
    FreeBlock(m->shidxs);
    m->num_shaders = 0;
  }
}

// A mesh that keeps nothing to intersect: its record is empty and its box too, so no ray
// reaches it.
void LeaveNothingToHit(KtNode* node, PolyMesh* m) {
  PolyMeshRelease(m);
  if (KtShapeData* rec = ShapeDataOf(node)) rec->local_bounds = rec->parent_bounds = kEmptyBBox;
}

// Index ranges. Without valid vertex indices the mesh has nothing left to show; a bad normal,
// uv or crease index drops just that data.
bool CheckRanges(KtNode* node, const Given& g, PolyMesh* m, const Maxima& mx) {
  auto bad = [&](const char* word) { KiMsgError("[polymesh] %s: out-of-range %s index", g.name, word); };
  if (m->vidxs && mx.vidxs >= m->num_vertices) {
    bad("vertex");
    LeaveNothingToHit(node, m);
    return false;
  }
  if (m->nidxs && mx.nidxs >= m->num_normals) {
    bad("normal");
    DeletePacked(m->nidxs);
    FreeBlock(m->nlist);
    m->num_normals = 0;
  }
  if (m->uvidxs && mx.uvidxs >= m->num_uvs) {
    bad("UV");
    DeletePacked(m->uvidxs);
    FreeBlock(m->uvlist);
    m->num_uvs = 0;
  }
  if (m->crease_idxs && mx.crease >= m->num_vertices) {
    bad("crease");
    DeletePacked(m->crease_idxs);
    FreeBlock(m->crease_sharpness);
    m->num_creases = 0;
  }
  return true;
}

void CheckShaderIndices(const Given& g, PolyMesh* m) {
  if (m->num_shaders <= 1 || !m->shidxs) return;
  for (uint32_t f = 0; f < m->num_polygons; ++f)
    if (m->shidxs[f] >= m->num_shaders) {
      KiMsgError("[polymesh] %s: out-of-range shader index (%u/%u)", g.name, unsigned(m->shidxs[f]),
                 m->num_shaders);
      m->shidxs[f] = 0;
    }
}

// "face_visibility" counts only as what it is meant to be, one BOOL per face; a parameter of
// another kind is left to the triangle preparation's warnings.
void CheckFaceVisibility(KtNode* node, const Given& g, PolyMesh* m) {
  const KtUserParamEntry* p = NodeFindUserParam(node, ks::face_visibility);
  if (!p || p->category != KI_USERDEF_UNIFORM || p->type != KI_TYPE_BOOLEAN) return;
  const KtArray* a = p->value.ARRAY;
  if (!a || a->type != KI_TYPE_BOOLEAN) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(a->data);
  for (uint32_t i = 0; bytes && i < a->nelements; ++i)
    if (bytes[i]) return;
  KiMsgWarning("[polymesh] %s: all faces are invisible (ignoring mesh)", g.name);
  m->subdivide = 0;
  g.v->head.visibility = 0;
}

inline float Cross2(const KtPoint& a, const KtPoint& b, const KtPoint& c) {
  const KtVector x = Cross(Sub(a, b), Sub(b, c));
  return Dot(x, x);
}

// Whether the face is degenerate at this key; `remove` is set for a face too small to be one.
bool Degenerate(const PolyMesh* m, uint32_t offset, uint32_t n, uint32_t key, bool* remove) {
  const KtPoint* P = m->vlist + uint64_t(key) * m->num_vertices;
  const PackedIdxArray* vi = m->vidxs;
  if (n == 4) {
    const KtPoint &a = P[vi->get(offset)], &b = P[vi->get(offset + 1)], &c = P[vi->get(offset + 2)],
                  &d = P[vi->get(offset + 3)];
    return !(Cross2(a, b, c) > 0) && !(Cross2(c, d, a) > 0);
  }
  if (n < 3) {
    *remove = true;
    return true;
  }
  uint32_t good = 0;
  for (uint32_t j = 0; j < n && good < 3; ++j)
    if (Cross2(P[vi->get(offset + j)], P[vi->get(offset + (j + 1) % n)], P[vi->get(offset + (j + 2) % n)]) >
        0)
      ++good;
  return good < 3;
}

// Degenerate faces are counted; those of fewer than three corners are removed, the others
// stay (a sliver still renders as what it is).
void CheckDegenerateFaces(KtNode* node, PolyMesh* m) {
  if (!m->nsides || !m->vidxs || !m->vlist || m->num_polygons == 0) return;
  uint8_t* keep = nullptr;
  uint64_t count = 0, offset = 0;
  for (uint32_t f = 0; f < m->num_polygons; offset += m->nsides->get(f), ++f) {
    const uint32_t n = m->nsides->get(f);
    bool remove = false;
    for (uint32_t k = 0; k < m->num_keys; ++k) {
      if (!Degenerate(m, uint32_t(offset), n, k, &remove)) continue;
      ++count;
      break;
    }
    if (!remove) continue;
    if (!keep) {
      keep = static_cast<uint8_t*>(KiMalloc(m->num_polygons));
      if (!keep) return;
      std::memset(keep, 1, m->num_polygons);
    }
    keep[f] = 0;
  }
  if (count == 0) return;
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint64_t>(s, s->degenerate_faces, count);
  PolyMeshRemoveFaces(node, keep, false);
  KiFree(keep);
  if (m->num_polygons == 0) LeaveNothingToHit(node, m);
}

void CountZeroNormals(const Given& g, PolyMesh* m) {
  if (!m->nidxs || !m->nlist) return;
  uint64_t zero = 0;
  for (uint32_t k = 0; k < m->num_keys; ++k) {
    const KtVector* n = m->nlist + uint64_t(k) * m->num_normals;
    for (uint32_t c = 0; c < m->nidxs->count; ++c) {
      const KtVector& v = n[m->nidxs->get(c)];
      zero += v.x == 0 && v.y == 0 && v.z == 0;
    }
  }
  if (zero == 0) return;
  if (ThreadStats* s = GetThreadStats()) StatAdd<uint64_t>(s, s->zero_length_normals, zero);
  MsgWarningMask(KI_LOG_DEBUG, "[polymesh] %s: mesh references %u zero-length vertex normals", g.name,
                 unsigned(zero));
}

// Vertices no face uses, and whether some vertex has more faces than subdivision can take.
void CheckVertexUse(const Given& g, PolyMesh* m) {
  if (!m->vidxs || m->num_vertices == 0) return;
  uint8_t* uses = static_cast<uint8_t*>(KiMalloc(m->num_vertices));
  if (!uses) return;
  std::memset(uses, 0, m->num_vertices);
  bool overflow = false;
  for (uint32_t c = 0; c < m->vidxs->count; ++c) {
    uint8_t& u = uses[m->vidxs->get(c)];
    if (u == 255)
      overflow = true;
    else
      ++u;
  }
  uint32_t unused = 0;
  for (uint32_t i = 0; i < m->num_vertices; ++i) unused += uses[i] == 0;
  KiFree(uses);
  if (unused) {
    if (ThreadStats* s = GetThreadStats()) StatAdd<uint64_t>(s, s->free_floating_vertices, unused);
    MsgWarningMask(KI_LOG_DEBUG, "[polymesh] %s: mesh has %u free-floating %s", g.name, unused,
                   unused == 1 ? "vertex" : "vertices");
  }
  if (overflow && m->subdivide) {
    m->subdivide = 0;
    MsgWarningMask(
        KI_LOG_WARNINGS,
        "[polymesh] %s: mesh has at least a vertex with valence higher than 255, disabling subdivision",
        g.name);
  }
}

void SanityChecks(KtNode* node, const Given& g, PolyMesh* m, const Maxima& mx) {
  const uint64_t start = WallClockMicros();
  if (CheckRanges(node, g, m, mx)) {
    CheckShaderIndices(g, m);
    CheckFaceVisibility(node, g, m);
    CheckDegenerateFaces(node, m);
    CountZeroNormals(g, m);
    CheckVertexUse(g, m);
  }
  const uint64_t now = WallClockMicros();
  if (ThreadStats* s = GetThreadStats())
    StatAdd<uint64_t>(s, s->sanity_check_time, now > start ? now - start : 0);
}

// Packed now, unless subdivision or displacement will still change the arrays; a mesh with
// the default empty "disp_map" is packed at its first ray, after its triangles are prepared.
void PackNowIfFinal(KtNode* node, const PolyMesh* m) {
  if (m->subdivide || !m->vidxs) return;
  if (PolymeshNodeDataOf(node)->disp_map && !Option(&OptionsData::ignore_displacement)) return;
  CompressMeshArrays(node);
}

void RecordStatistics(KtNode* node, const PolyMesh* m) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  const bool nurbs = PolymeshNodeDataOf(node)->polymesh_flags & polymesh_flags::kFromNurbs;
  GeometryRecord& g = s->geometry[m->subdivide ? GeometryRecord::kSubdivs
                                  : nurbs      ? GeometryRecord::kNurbs
                                               : GeometryRecord::kPolymeshes];
  StatAdd<uint32_t>(s, g.objects, 1);
  StatLower(s, g.min_elements, m->num_polygons);
  StatMax<uint32_t>(s, g.max_elements, m->num_polygons);
  StatAdd<uint64_t>(s, g.elements, m->num_polygons);
  StatAdd<uint64_t>(s, g.init_memory, PolyMeshMemoryUsage(node, nullptr));
}

// The record with the given arrays in it, registered as the node's shape; null, with the
// node left without shape data, when memory runs out.
PolyMesh* BuildRecord(Given* g, Maxima* mx) {
  PolyMesh* m = MakeRecord(*g);
  const uint64_t corners = g->corners;
  bool ok = m && PackIndices(g, m, mx);
  ok = ok && MoveData(g, m) && m->vlist;
  ok = ok && IdentityUniformIndices(m);
  if (ok) ShapeCommonInit(g->node, KI_SHAPE_POLYMESH, m, m->num_polygons, m->num_vertices, uint32_t(corners));
  if (ok && PolyMeshOf(g->node) == m) return m;
  PolyMeshRelease(m);
  KiFree(m);
  return nullptr;
}

}  // namespace

void PolyMeshInitialize(KtNode* node) {
  Given g{node, PolymeshNodeDataOf(node), NodeName(node), nullptr};
  FaceSizesForTriangles(&g);
  if (!g.nsides) g.nsides = g.v->nsides;
  if (!Acceptable(&g)) return;
  ChooseNormals(&g);
  Maxima mx;
  PolyMesh* m = BuildRecord(&g, &mx);
  if (!m) return;
  SettleKeys(node, m);
  CheckConsistency(g, m);
  SanityChecks(node, g, m, mx);
  PackNowIfFinal(node, m);
  RecordStatistics(node, m);
}

}  // namespace kivrel
