// Triangle preparation: the faces of a mesh become the triangle numbering that every later
// stage reads. Hidden faces go, a mixed mesh is sorted into quads, 3-corner faces and larger
// polygons, every quad gets the diagonal that keeps it inside its outline, and every polygon
// of five or more corners is triangulated into a table of local corners. Afterwards the face
// sizes are gone: the numbering alone says which corners a triangle has.
#include <algorithm>
#include <cmath>

#include "core/runtime.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/user_params.h"
#include "math/vector.h"
#include "mesh/mesh_buffer.h"
#include "mesh/polymesh.h"
#include "mesh/triangulate.h"
#include "scene/options.h"
#include "scene/user_params.h"

namespace kivrel {
namespace {

// The render's abort flag is read once per this many corners.
constexpr uint32_t kAbortPollCorners = 131072;
// A local corner is stored in at most 16 bits, and a face size in `face_size`.
constexpr uint32_t kMaxFaceSize = 65535;
// The sum of the four unit corner normals of a flat convex quad has squared length 16.
constexpr float kFlatQuadSum = 15.9f;

const KtArray* UserArray(const KtUserParamEntry* e) { return e ? e->value.ARRAY : nullptr; }

// Hides the faces whose uniform "face_visibility" is false; false when no face is left.
bool ApplyFaceVisibility(KtNode* node, PolyMesh* m) {
  const KtUserParamEntry* e = NodeFindUserParam(node, ks::face_visibility);
  if (!e) return true;
  const KtArray* a = UserArray(e);
  if (e->category != KI_USERDEF_UNIFORM) {
    KiMsgWarning("[polymesh] %s: userdata face_visibility must be of uniform type; ignoring", NodeName(node));
    return true;
  }
  if (!a || a->type != KI_TYPE_BOOLEAN) {
    KiMsgWarning("[polymesh] %s: userdata face_visibility must be of type BOOLEAN; ignoring", NodeName(node));
    return true;
  }
  // Uniform data is addressed by the face's number as given, which earlier removals keep in
  // uniform_idxs. A value the array does not hold leaves its face visible.
  MeshBuffer<uint8_t> keep(m->num_polygons);
  if (!keep.ok()) return true;
  const auto* visible = static_cast<const uint8_t*>(a->data);
  for (uint32_t f = 0; f < m->num_polygons; ++f) {
    const uint32_t i = m->uniform_idxs ? m->uniform_idxs->get(f) : f;
    keep[f] = i < a->nelements && visible ? visible[i] != 0 : 1;
  }
  PolyMeshRemoveFaces(node, keep.get(), false);
  return m->nsides != nullptr && m->num_polygons != 0;
}

// Where the diagonals and the polygon triangulations are decided: the reference positions
// when the node has them, else the first deformation key.
const KtPoint* DecisionPositions(const KtNode* node, const PolyMesh* m) {
  const KtUserParamEntry* e = NodeFindUserParam(node, ks::Pref);
  const KtArray* a = PolyMeshUserValues(m, e);
  if (e && e->category == KI_USERDEF_VARYING && a && a->type == KI_TYPE_POINT && a->data &&
      a->nelements >= m->num_vertices)
    return static_cast<const KtPoint*>(a->data);
  return m->vlist;
}

struct FaceCounts {
  uint64_t triangles = 0;
  uint64_t corners = 0;
  uint32_t largest = 0;
  uint32_t polygon_triangles = 0;  // of the faces of five or more corners
  uint32_t last_size = 0;
  bool uniform = true;
};

FaceCounts CountFaces(const PolyMesh* m) {
  FaceCounts c;
  const uint32_t first = m->nsides->get(0);
  for (uint32_t f = 0; f < m->num_polygons; ++f) {
    const uint32_t n = m->nsides->get(f);
    c.triangles += n - 2;
    c.corners += n;
    c.largest = std::max(c.largest, n);
    if (n >= 5) c.polygon_triangles += n - 2;
    c.uniform = c.uniform && n == first;
    c.last_size = n;
  }
  return c;
}

// Quads first, then 3-corner faces, then polygons, each group in its given order.
bool SortMixedFaces(KtNode* node, PolyMesh* m) {
  MeshBuffer<uint32_t> order(m->num_polygons);
  if (!order.ok()) return false;
  uint32_t next = 0;
  auto take = [&](auto wanted) {
    for (uint32_t f = 0; f < m->num_polygons; ++f)
      if (wanted(m->nsides->get(f))) order[next++] = f;
  };
  take([](uint32_t n) { return n == 4; });
  take([](uint32_t n) { return n == 3; });
  take([](uint32_t n) { return n >= 5; });
  return PolyMeshRemapFaces(node, m, order.get(), m->num_polygons, FaceRemap::kReorder);
}

// The width of a local corner in the triangulation table, from the largest corner number.
uint8_t TableMode(uint32_t largest_face) {
  const uint32_t top = largest_face - 1;
  return top < 3 ? 0 : top == 3 ? 1 : top < 16 ? 2 : top < 256 ? 3 : 4;
}

uint64_t TableBytes(uint8_t mode, uint64_t k) {
  switch (mode) {
    case 1:
      return (3 * k + 3) / 4;
    case 2:
      return (3 * k + 1) / 2;
    case 3:
      return 3 * k;
    case 4:
      return 6 * k;
    default:
      return 0;
  }
}

// Writes local corner v at stream position s; the table starts cleared.
void StoreLocalCorner(uint8_t* table, uint8_t mode, uint64_t s, uint32_t v) {
  switch (mode) {
    case 1:
      table[s / 4] |= uint8_t(v << (6 - 2 * (s % 4)));
      break;
    case 2:
      table[s / 2] |= uint8_t(v << (s % 2 ? 0 : 4));
      break;
    case 3:
      table[s] = uint8_t(v);
      break;
    case 4:
      table[2 * s] = uint8_t(v);
      table[2 * s + 1] = uint8_t(v >> 8);
      break;
    default:
      break;
  }
}

void ReleasePolygonTables(PolyMesh* m) {
  delete m->ngon_tri_base;
  delete m->ngon_tri_face;
  KiFree_func(m->tri_corners);
  m->ngon_tri_base = m->ngon_tri_face = nullptr;
  m->tri_corners = nullptr;
  m->tri_corners_mode = 0;
}

bool CreatePolygonTables(PolyMesh* m, const FaceCounts& c) {
  const uint32_t k = c.polygon_triangles;
  if (k == 0) return true;
  const uint8_t mode = TableMode(c.largest);
  m->ngon_tri_base = NewIndexArray(k, uint32_t(c.corners - c.last_size));
  m->ngon_tri_face = NewIndexArray(k, m->num_polygons - 1);
  m->tri_corners = MeshAlloc<uint8_t>(TableBytes(mode, k), true);
  m->tri_corners_mode = mode;
  if (m->ngon_tri_base && m->ngon_tri_face && m->tri_corners) return true;
  ReleasePolygonTables(m);
  return false;
}

// The unit normal of a corner, not a number for a degenerate one.
KtVector CornerNormal(const KtPoint& a, const KtPoint& b, const KtPoint& c) {
  const KtVector n = Cross(a - b, b - c);
  return n * (1.0f / std::sqrt(Dot(n, n)));
}

void RotatePacked(PackedIdxArray* a, uint32_t base, uint32_t r) {
  uint32_t v[4];
  for (uint32_t c = 0; c < 4; ++c) v[c] = a->get(base + c);
  for (uint32_t c = 0; c < 4; ++c) a->set(base + c, v[(c + r) & 3]);
}

void RotateVectors(KtVector* corners, uint32_t base, uint32_t r, uint32_t keys) {
  KtVector* q = corners + uint64_t(base) * keys;
  std::rotate(q, q + uint64_t(r) * keys, q + 4 * uint64_t(keys));
}

void RotateUserIndices(KtArray* a, uint32_t base, uint32_t r) {
  uint32_t v[4];
  for (uint32_t c = 0; c < 4; ++c) v[c] = KiArrayGetUIntFunc(a, base + c, "?", 0);
  for (uint32_t c = 0; c < 4; ++c) KiArraySetUIntFunc(a, base + c, v[(c + r) & 3], "?", 0);
}

bool KeepsSceneAsGiven() { return g_options && g_options->preserve_scene_data; }

// The per-corner index array of one of the node's own indexed user parameters, or null.
KtArray* CompanionArray(KtNode* node, const KtUserParamEntry& p) {
  if (p.category != KI_USERDEF_INDEXED || p.name.empty()) return nullptr;
  KtUserParamEntry* c = NodeFindUserParam(node, IndexedCompanionName(p.name));
  if (!c || c->owner != node || !UserParamHoldsArray(c)) return nullptr;
  KtArray* a = c->value.ARRAY;
  return a && a->data && a->type == KI_TYPE_UINT ? a : nullptr;
}

// Turns quads in every array that follows their corners. The index arrays of indexed user
// data are looked up once for all the quads of a mesh.
class QuadRotation {
 public:
  QuadRotation(KtNode* node, PolyMesh* m) : m_(m) {
    // While the scene stays as given, the indexed user data keeps the host's corner order and
    // the mesh's map of where each corner came from turns instead.
    if (KeepsSceneAsGiven() || node->m_num_user_entries == 0) return;
    companions_ = MeshAlloc<KtArray*>(node->m_num_user_entries);
    for (uint32_t i = 0; companions_ && i < node->m_num_user_entries; ++i)
      if (KtArray* a = CompanionArray(node, node->m_user_entries[i])) companions_[count_++] = a;
  }
  ~QuadRotation() { KiFree_func(companions_); }
  QuadRotation(const QuadRotation&) = delete;
  QuadRotation& operator=(const QuadRotation&) = delete;

  void rotate(uint32_t face, uint32_t r) const {
    r &= 3;
    if (r == 0 || !m_->vidxs) return;
    const uint32_t base = 4 * face;
    RotatePacked(m_->vidxs, base, r);
    // An index array that views another's data turns with its owner.
    if (m_->num_normals != 0 && m_->nidxs && !m_->nidxs->borrowed) RotatePacked(m_->nidxs, base, r);
    if (m_->num_uvs != 0 && m_->uvidxs && !m_->uvidxs->borrowed) RotatePacked(m_->uvidxs, base, r);
    if (m_->corner_dpdu && m_->corner_dpdv) {
      RotateVectors(m_->corner_dpdu, base, r, m_->num_keys);
      RotateVectors(m_->corner_dpdv, base, r, m_->num_keys);
    }
    if (PackedIdxArray* source = PolyMeshSourceCornersForEdit(m_)) RotatePacked(source, base, r);
    for (uint32_t i = 0; i < count_; ++i) RotateUserIndices(companions_[i], base, r);
  }

 private:
  PolyMesh* m_;
  KtArray** companions_ = nullptr;
  uint32_t count_ = 0;
};

// A quad whose four corner normals agree keeps the diagonal from corner 0; any other turns
// its corners so that the diagonal runs from its reflex corner.
void ChooseQuadDiagonal(const QuadRotation& turn, PolyMesh* m, const KtPoint* p, uint32_t face,
                        TriangulationBuffers& w) {
  KtPoint* q = w.points;
  for (uint32_t c = 0; c < 4; ++c) q[c] = p[m->vidxs->get(4 * face + c)];
  const KtVector sum = CornerNormal(q[3], q[0], q[1]) + CornerNormal(q[0], q[1], q[2]) +
                       CornerNormal(q[1], q[2], q[3]) + CornerNormal(q[2], q[3], q[0]);
  if (Dot(sum, sum) >= kFlatQuadSum) return;
  TriangulatePolygon(q, 4, w.triangles, &w);
  if (w.triangles[0] != 0) turn.rotate(face, w.triangles[0]);
}

// Triangulates a polygon into the table at the position of its first triangle.
void TriangulateFace(PolyMesh* m, const KtPoint* p, uint32_t face, uint32_t offset, uint32_t n,
                     uint32_t first_triangle, TriangulationBuffers& w) {
  for (uint32_t c = 0; c < n; ++c) w.points[c] = p[m->vidxs->get(offset + c)];
  const uint32_t count = TriangulatePolygon(w.points, n, w.triangles, &w);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t j = first_triangle + i - m->first_ngon_triangle;
    for (uint32_t c = 0; c < 3; ++c)
      StoreLocalCorner(m->tri_corners, m->tri_corners_mode, 3 * uint64_t(j) + c, w.triangles[3 * i + c]);
    m->ngon_tri_base->set(j, offset);
    m->ngon_tri_face->set(j, face);
  }
}

// Walks the faces with their first triangle and corner offset; false when the render was
// aborted on the way.
bool FacePass(KtNode* node, PolyMesh* m, const KtPoint* p, TriangulationBuffers& w) {
  const QuadRotation turn(node, m);
  uint32_t triangle = 0, offset = 0;
  uint64_t next_poll = 0;
  m->num_quads = 0;
  for (uint32_t f = 0; f < m->num_polygons; ++f) {
    if (offset >= next_poll) {
      if (RenderAborted()) return false;
      next_poll = (offset / kAbortPollCorners + 1) * uint64_t(kAbortPollCorners);
    }
    const uint32_t n = m->nsides->get(f);
    if (n == 4) {
      ++m->num_quads;
      ChooseQuadDiagonal(turn, m, p, f, w);
    } else if (n == 3) {
      if (m->first_tri_triangle == m->num_triangles) m->first_tri_triangle = triangle;
    } else {
      if (m->first_ngon_triangle == m->num_triangles) m->first_ngon_triangle = triangle;
      TriangulateFace(m, p, f, offset, n, triangle, w);
    }
    triangle += n - 2;
    offset += n;
  }
  m->first_tri_triangle = std::min(m->first_tri_triangle, m->first_ngon_triangle);
  return true;
}

}  // namespace

void PolyMeshPrepareTriangles(KtNode* node) {
  PolyMesh* m = PolyMeshOf(node);
  if (!m || !m->nsides || !m->vidxs || !m->vlist || m->num_polygons == 0) return;
  if (!ApplyFaceVisibility(node, m)) return;
  const KtPoint* positions = DecisionPositions(node, m);
  const FaceCounts counts = CountFaces(m);
  if (counts.largest > kMaxFaceSize) {
    KiMsgError("[polymesh] %s: a face has %u corners, more than the %u a face may have; ignoring mesh",
               NodeName(node), counts.largest, kMaxFaceSize);
    PolyMeshRelease(m);
    return;
  }
  m->num_triangles = m->first_tri_triangle = m->first_ngon_triangle = uint32_t(counts.triangles);
  m->num_quads = 0;
  m->face_size = counts.uniform ? uint16_t(counts.largest) : 0;
  if (!counts.uniform && !SortMixedFaces(node, m)) return;
  TriangulationBuffers work;
  if (!CreatePolygonTables(m, counts) || !work.reserve(std::max(counts.largest, 4u))) return;
  const bool complete = counts.largest <= 3 || FacePass(node, m, positions, work);
  if (!complete || RenderAborted()) {
    ReleasePolygonTables(m);
    return;
  }
  m->prep_state = kMeshTriangulated;
  delete m->nsides;
  m->nsides = nullptr;
}

}  // namespace kivrel
