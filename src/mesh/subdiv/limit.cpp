// Projection of an all-quad level onto the Catmull-Clark limit surface. Before any vertex moves,
// a smooth vertex gets its tangents from the limit tangent masks around its ring; a crease,
// corner, border or linear vertex gets the edge vectors of its faces and one normal for each
// sector of faces that its creases divide.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/crash.h"
#include "core/runtime.h"
#include "mesh/subdiv/subdiv_floats.h"
#include "mesh/subdiv/subdiv_topology.h"
#include "mesh/subdiv/subdivide.h"

namespace kivrel {
namespace {

constexpr uint32_t kAbortCheckInterval = 131072;
constexpr uint32_t kFirstLabel = 256;  // labels being handed out, before they are renumbered

// Scratch of the walk around one vertex, sized once for the largest valence.
struct LimitScratch {
  uint32_t floats = 0;  // floats a vertex whose tangents are summed
  std::vector<uint32_t> vertex_edges;
  std::vector<uint32_t> ring_vertices, ring_faces;
  std::vector<double> edge_weights, face_weights;
  std::vector<double> spoke, quad, tangent;  // per ring position, `floats` each
  std::vector<uint32_t> faces, labels;
  std::vector<double> sectors;  // 3 x keys a sector
  uint32_t extra_normals = 0;
};

uint32_t CornerOf(const SubdivMesh& m, uint32_t f, uint32_t v) {
  const uint32_t o = m.face_offsets[f];
  for (uint32_t j = 0; j < m.face_sizes[f]; ++j)
    if (m.face_vertices[o + j] == v) return j;
  return 0;
}

uint32_t OtherEnd(const SubdivEdge& e, uint32_t v) { return e.vertex0 == v ? e.vertex1 : e.vertex0; }

// The ring of a smooth vertex: neighbour i across ring edge i and face i between ring edges i
// and i+1, starting from the outgoing edge of the first edge's first face, which is the first
// face that names the vertex (edges are numbered as faces name them), at its first corner
// there. False when the walk meets a border or a face that is not a quad.
bool WalkRing(const SubdivMesh& m, uint32_t v, uint32_t n, uint32_t first_face, uint32_t first_corner,
              LimitScratch& s) {
  int32_t face = int32_t(first_face);
  uint32_t c = first_corner;
  uint32_t edge = m.face_edges[m.face_offsets[face] + c];
  for (uint32_t i = 0; i < n; ++i) {
    if (face < 0 || m.face_sizes[face] != 4) return false;
    s.ring_vertices[i] = OtherEnd(m.edges[edge], v);
    s.ring_faces[i] = uint32_t(face);
    const uint32_t o = m.face_offsets[face];
    if (i > 0) c = CornerOf(m, uint32_t(face), v);
    const uint32_t out = m.face_edges[o + c], in = m.face_edges[o + (c + 3) % 4];
    edge = out == edge ? in : out;
    const SubdivEdge& e = m.edges[edge];
    face = e.face0 == face ? e.face1 : e.face0;
  }
  return true;
}

// tangent[k] runs along ring edge k: the masks rotated by k over v plus each neighbour and over
// the corners of each face, summed in double precision.
template <class N>
void RingTangents(const SubdivMesh& m, N c, uint32_t v, uint32_t n, uint32_t rotations, LimitScratch& s) {
  const float* x = m.vertex(v);
  for (uint32_t i = 0; i < n; ++i) {
    const float* e = m.vertex(s.ring_vertices[i]);
    const uint32_t* q = &m.face_vertices[m.face_offsets[s.ring_faces[i]]];
    double* spoke = &s.spoke[uint64_t(i) * c()];
    double* quad = &s.quad[uint64_t(i) * c()];
    for (uint32_t j = 0; j < c(); ++j) {
      spoke[j] = double(x[j]) + e[j];
      quad[j] = double(m.vertex(q[0])[j]) + m.vertex(q[1])[j] + m.vertex(q[2])[j] + m.vertex(q[3])[j];
    }
  }
  for (uint32_t k = 0; k < rotations; ++k) {
    double* t = &s.tangent[uint64_t(k) * c()];
    for (uint32_t j = 0; j < c(); ++j) t[j] = 0;
    for (uint32_t mm = 0; mm < n; ++mm) {
      const uint64_t at = uint64_t((mm + k) % n) * c();
      for (uint32_t j = 0; j < c(); ++j)
        t[j] += s.edge_weights[mm] * s.spoke[at + j] + s.face_weights[mm] * s.quad[at + j];
    }
  }
}

void StoreNormal(float* out, double ax, double ay, double az, double bx, double by, double bz) {
  const double x = ay * bz - az * by, y = az * bx - ax * bz, z = ax * by - ay * bx;
  const double len = std::sqrt(x * x + y * y + z * z);
  const double inv = len > 0 ? 1 / len : 0;
  out[0] = float(x * inv);
  out[1] = float(y * inv);
  out[2] = float(z * inv);
}

void SmoothVertex(SubdivMesh& m, uint32_t v, uint32_t n, LimitScratch& s) {
  ComputeLimitWeights(s.edge_weights.data(), s.face_weights.data(), n);
  const uint32_t d = m.deriv_components;
  // Normals alone need two tangents; corner tangents need every rotation.
  const uint32_t rotations = d > 0 ? n : 2;
  WithFloatCount(s.floats, [&](auto c) { RingTangents(m, c, v, n, rotations, s); });
  const uint32_t cf = s.floats;
  for (uint32_t k = 0; d > 0 && k < n; ++k) {
    const uint64_t corner = m.face_offsets[s.ring_faces[k]] + CornerOf(m, s.ring_faces[k], v);
    const double* ta = &s.tangent[uint64_t(k) * cf];
    const double* tb = &s.tangent[uint64_t((k + 1) % n) * cf];
    for (uint32_t j = 0; j < d && j < cf; ++j) {
      m.corner_du[corner * d + j] = float(ta[j]);
      m.corner_dv[corner * d + j] = float(tb[j]);
    }
  }
  if (!m.compute_normals) return;
  const uint32_t last = rotations == 2 ? 0 : n - 1;
  const double* ta = &s.tangent[uint64_t(last) * cf];
  const double* tb = &s.tangent[uint64_t((last + 1) % n) * cf];
  for (uint32_t key = 0; key < m.key_count && 3 * key + 2 < cf; ++key) {
    const uint32_t j = 3 * key;
    StoreNormal(&m.limit_normals[(uint64_t(v) * m.key_count + key) * 3], ta[j], ta[j + 1], ta[j + 2], tb[j],
                tb[j + 1], tb[j + 2]);
  }
}

void AddQuadArea(double* acc, const float* p0, const float* p1, const float* p2, const float* p3) {
  const double a[3] = {double(p1[0]) - p0[0], double(p1[1]) - p0[1], double(p1[2]) - p0[2]};
  const double b[3] = {double(p2[0]) - p0[0], double(p2[1]) - p0[1], double(p2[2]) - p0[2]};
  const double c[3] = {double(p3[0]) - p0[0], double(p3[1]) - p0[1], double(p3[2]) - p0[2]};
  acc[0] += (a[1] * b[2] - a[2] * b[1]) + (b[1] * c[2] - b[2] * c[1]);
  acc[1] += (a[2] * b[0] - a[0] * b[2]) + (b[2] * c[0] - b[0] * c[2]);
  acc[2] += (a[0] * b[1] - a[1] * b[0]) + (b[0] * c[1] - b[1] * c[0]);
}

// The corner of v in a gathered face: its edge vectors as tangents, its vector area into the
// face's sector, and the sector's normal index when that is not the vertex's own.
void SectorCorner(SubdivMesh& m, uint32_t v, uint32_t f, uint32_t sector, LimitScratch& s) {
  const uint32_t k = m.face_sizes[f];
  const uint32_t o = m.face_offsets[f];
  const uint32_t c = CornerOf(m, f, v);
  const float* p[4];
  for (uint32_t i = 0; i < 4; ++i) p[i] = m.vertex(m.face_vertices[o + (c + i) % k]);
  const uint32_t d = m.deriv_components;
  for (uint32_t j = 0; j < d && j < m.stride; ++j) {
    m.corner_du[uint64_t(o + c) * d + j] = p[1][j] - p[0][j];
    m.corner_dv[uint64_t(o + c) * d + j] = p[3][j] - p[0][j];
  }
  if (!m.compute_normals) return;
  for (uint32_t key = 0; key < m.key_count && 3 * key + 2 < m.stride; ++key) {
    const uint32_t j = 3 * key;
    AddQuadArea(&s.sectors[(uint64_t(sector) * m.key_count + key) * 3], p[0] + j, p[1] + j, p[2] + j,
                p[3] + j);
  }
  if (sector == 0) return;
  if (m.corner_normal_index.empty()) m.corner_normal_index = m.face_vertices;
  m.corner_normal_index[o + c] = m.vertex_count + s.extra_normals + sector - 1;
}

void StoreSectorNormals(SubdivMesh& m, uint32_t v, uint32_t highest, LimitScratch& s) {
  const uint32_t block = 3 * m.key_count;
  for (uint32_t sector = 0; sector <= highest; ++sector) {
    float* out;
    if (sector == 0) {
      out = &m.limit_normals[uint64_t(v) * block];
    } else {
      m.limit_normals.resize(m.limit_normals.size() + block);
      out = &m.limit_normals[m.limit_normals.size() - block];
    }
    for (uint32_t key = 0; key < m.key_count; ++key) {
      const double* a = &s.sectors[(uint64_t(sector) * m.key_count + key) * 3];
      const double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
      const double inv = len > 0 ? 1 / len : 0;
      for (uint32_t i = 0; i < 3; ++i) out[3 * key + i] = float(a[i] * inv);
    }
  }
  s.extra_normals += highest;
}

// A vertex of crease sectors, a border, a corner or a face that is not a quad, with its edges
// in edge order.
void SectorVertex(SubdivMesh& m, uint32_t v, uint32_t n, const uint32_t* edges, LimitScratch& s) {
  const bool labelled = !m.adaptive && m.sharp_count[v] > 0 && m.compute_normals;
  std::fill(s.labels.begin(), s.labels.end(), 0);
  const uint32_t count = GatherOneRing(m, edges, n, s.faces.data(), labelled ? s.labels.data() : nullptr);
  uint32_t highest = 0;
  for (uint32_t g = 0; g < count; ++g) highest = std::max(highest, labelled ? s.labels[g] : 0);
  if (m.compute_normals) s.sectors.assign(uint64_t(highest + 1) * 3 * m.key_count, 0.0);
  for (uint32_t g = 0; g < count; ++g) SectorCorner(m, v, s.faces[g], labelled ? s.labels[g] : 0, s);
  if (m.compute_normals) StoreSectorNormals(m, v, highest, s);
}

bool IsSmooth(const SubdivMesh& m, uint32_t v) {
  const uint32_t sc = m.sharp_count[v];
  if (m.linear || sc > 1) return false;
  if (m.semi_sharp_count.empty()) return true;
  const uint32_t semi = m.semi_sharp_count[v];
  return sc + semi < 2 || m.semi_sharp_sum[v] == 0;
}

enum VertexPass : uint8_t { kUnseen, kDone, kSectors };

// The edges of every vertex that the sector pass takes, in edge order, from s.vertex_edges[at[v]]
// to s.vertex_edges[at[v + 1]]; none for the others.
bool ListSectorEdges(SubdivMesh& m, const std::vector<uint8_t>& pass, std::vector<uint32_t>& at,
                     LimitScratch& s) {
  if (!FitArray(m, at, uint64_t(m.vertex_count) + 1)) return false;
  // at[v + 1] starts as the first slot of v and ends, once v's edges are in, as its end.
  uint32_t total = 0;
  for (uint32_t v = 0; v < m.vertex_count; ++v) {
    at[v + 1] = total;
    if (pass[v] == kSectors) total += m.valence[v];
  }
  if (!FitArray(m, s.vertex_edges, total)) return false;
  for (uint32_t e = 0; e < m.edges.size(); ++e) {
    if (e % kAbortCheckInterval == 0 && RenderStopping()) {
      m.aborted = 1;
      return false;
    }
    for (const uint32_t v : {m.edges[e].vertex0, m.edges[e].vertex1})
      if (pass[v] == kSectors) s.vertex_edges[at[v + 1]++] = e;
  }
  return true;
}

bool SizeOutputs(SubdivMesh& m, LimitScratch& s) {
  const uint64_t block = 3 * uint64_t(m.key_count);
  if (m.compute_normals &&
      (!ReserveArray(m, m.limit_normals, (uint64_t(m.vertex_count) + m.creases.size()) * block) ||
       !FitArray(m, m.limit_normals, m.vertex_count * block)))
    return false;
  const uint64_t d = uint64_t(m.faceVertexCount()) * m.deriv_components;
  if (m.deriv_components > 0 && (!FitArray(m, m.corner_du, d) || !FitArray(m, m.corner_dv, d))) return false;
  const uint32_t wanted = std::max(m.deriv_components, m.compute_normals ? 3 * m.key_count : 0);
  s.floats = std::min(wanted, m.stride);
  return true;
}

void SizeScratch(const SubdivMesh& m, LimitScratch& s) {
  const uint32_t n = std::max<uint32_t>(m.max_valence, 2);
  s.ring_vertices.resize(n);
  s.ring_faces.resize(n);
  s.edge_weights.resize(n);
  s.face_weights.resize(n);
  s.spoke.resize(uint64_t(n) * s.floats);
  s.quad.resize(uint64_t(n) * s.floats);
  s.tangent.resize(uint64_t(n) * s.floats);
  s.faces.resize(2 * n);
  s.labels.resize(2 * n);
}

}  // namespace

namespace {

// Smooth vertices in the order their faces first name them, so that the rings of one stretch
// of faces are read while they are in the caches; each writes only outputs of its own. The
// others are marked for the pass in vertex order, which numbers the extra sector normals.
void SmoothVerticesByFace(SubdivMesh& m, std::vector<uint8_t>& pass, LimitScratch& s) {
  for (uint32_t f = 0, o = 0; f < m.faceCount(); o += m.face_sizes[f++])
    for (uint32_t j = 0; j < m.face_sizes[f]; ++j) {
      const uint32_t v = m.face_vertices[o + j];
      if (pass[v] != kUnseen) continue;
      const uint32_t n = m.valence[v];
      pass[v] = kDone;
      if (n < 2) continue;
      if (IsSmooth(m, v) && WalkRing(m, v, n, f, j, s))
        SmoothVertex(m, v, n, s);
      else
        pass[v] = kSectors;
    }
}

}  // namespace

void ComputeLimitTangents(SubdivMesh& mesh) {
  if (mesh.halted() || (!mesh.compute_normals && mesh.deriv_components == 0)) return;
  LimitScratch s;
  std::vector<uint8_t> pass;
  std::vector<uint32_t> at;
  // The offsets are not used here, but their pass finds the largest valence.
  ComputeVertexEdgeOffsets(mesh);
  if (mesh.failed || !SizeOutputs(mesh, s) || !FitArray(mesh, pass, mesh.vertex_count)) return;
  try {
    SizeScratch(mesh, s);
    SmoothVerticesByFace(mesh, pass, s);
    if (ListSectorEdges(mesh, pass, at, s))
      for (uint32_t v = 0; v < mesh.vertex_count; ++v)
        if (pass[v] == kSectors) SectorVertex(mesh, v, mesh.valence[v], &s.vertex_edges[at[v]], s);
  } catch (const std::bad_alloc&) {
    FailAllocation(mesh, (mesh.limit_normals.size() + 3 * uint64_t(mesh.key_count)) * sizeof(float));
  }
  FreeArray(mesh.vertex_edge_offsets);
}

uint32_t GatherOneRing(const SubdivMesh& mesh, const uint32_t* edges, uint32_t edge_count, uint32_t* faces,
                       uint32_t* labels) {
  uint32_t count = 0;
  uint32_t next_label = kFirstLabel;
  const auto collect = [&](int32_t f) -> int32_t {
    if (f < 0) return -1;
    for (uint32_t g = 0; g < count; ++g)
      if (faces[g] == uint32_t(f)) return int32_t(g);
    faces[count] = uint32_t(f);
    return int32_t(count++);
  };
  for (uint32_t i = 0; i < edge_count; ++i) {
    const SubdivEdge& e = mesh.edges[edges[i]];
    const int32_t g0 = collect(e.face0), g1 = collect(e.face1);
    if (!labels) continue;
    uint32_t& l0 = labels[g0];
    if (g1 < 0) {
      if (l0 == 0) l0 = next_label++;
      continue;
    }
    uint32_t& l1 = labels[g1];
    if (e.crease) {
      if (l0 == 0) l0 = next_label++;
      if (l1 == 0) l1 = next_label++;
    } else if (l0 == 0 && l1 == 0) {
      l0 = l1 = next_label++;
    } else if (l0 == 0 || l1 == 0) {
      l0 = l1 = std::max(l0, l1);
    } else if (l0 != l1) {
      const uint32_t keep = std::min(l0, l1), drop = std::max(l0, l1);
      for (uint32_t g = 0; g < count; ++g)
        if (labels[g] == drop) labels[g] = keep;
    }
  }
  if (!labels) return count;
  // Sectors are numbered in the order of their first face, in place: a vertex has few faces,
  // and this runs once for every border or crease vertex, so it takes no memory of its own.
  // The top bit marks a label already renumbered.
  constexpr uint32_t kRenumbered = 0x80000000u;
  uint32_t sectors = 0;
  for (uint32_t g = 0; g < count; ++g) {
    const uint32_t label = labels[g];
    if (label < kFirstLabel || (label & kRenumbered)) continue;
    for (uint32_t h = g; h < count; ++h)
      if (labels[h] == label) labels[h] = kRenumbered | sectors;
    ++sectors;
  }
  for (uint32_t g = 0; g < count; ++g) labels[g] &= ~kRenumbered;
  return count;
}

bool ProjectToLimit(SubdivMesh& mesh) {
  ComputeLimitTangents(mesh);
  if (mesh.halted()) return false;
  ComputeFacePoints(mesh, true);
  ComputeEdgePoints(mesh, true);
  ApplyVertexRule(mesh, WeightSet::kLimit);
  return true;
}

}  // namespace kivrel
