// Adaptive tessellation of a mesh of quads: the welding keys, the emission of evaluated points,
// the choice of evaluator per face and the faces built from the welded grid.
#include "mesh/subdiv/adaptive.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "core/crash.h"
#include "core/runtime.h"
#include "mesh/subdiv/subdiv_topology.h"

namespace kivrel {
namespace {

constexpr uint64_t kKeyScale = 1073807361u;  // 32769 squared: every local coordinate is below it
constexpr uint32_t kAbortCheckFaces = 256;

// Two tangent components agree when both are negligible or they differ by a few units in the
// last place.
bool SameComponent(float a, float b) {
  const float tiny = 1e-4f;
  if (std::fabs(a) < tiny && std::fabs(b) < tiny) return true;
  if (std::signbit(a) != std::signbit(b)) return false;
  uint32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return (ia > ib ? ia - ib : ib - ia) <= 10;
}

bool SameTangents(const SubdivMesh& m, uint32_t entry, const float* du, const float* dv) {
  const uint32_t d = m.deriv_components;
  for (uint32_t c = 0; c < d; ++c)
    if (!SameComponent(m.new_corner_du[uint64_t(entry) * d + c], du[c]) ||
        !SameComponent(m.new_corner_dv[uint64_t(entry) * d + c], dv[c]))
      return false;
  return true;
}

uint32_t EntryCount(const SubdivMesh& m) { return uint32_t(m.new_corner_du.size() / m.deriv_components); }

void AppendEntry(SubdivMesh& m, const float* du, const float* dv) {
  m.new_corner_du.insert(m.new_corner_du.end(), du, du + m.deriv_components);
  m.new_corner_dv.insert(m.new_corner_dv.end(), dv, dv + m.deriv_components);
}

void AppendVertex(SubdivMesh& m, const float* P, const float* N) {
  m.new_vertex_data.insert(m.new_vertex_data.end(), P, P + m.stride);
  if (m.compute_normals) m.new_limit_normals.insert(m.new_limit_normals.end(), N, N + 3 * m.key_count);
  ++m.new_vertex_count;
}

bool OnBorder(uint32_t u, uint32_t v) { return u == 0 || v == 0 || u == kPatchSpan || v == kPatchSpan; }

// Levels, steps and the gaps to finer neighbours of one face.
struct FaceLevels {
  uint32_t level_u, level_v;
  uint32_t gap[4];
  FaceSteps steps;
};

FaceLevels LevelsOf(const SubdivMesh& m, uint32_t f) {
  FaceLevels l;
  const uint16_t word = m.face_levels[f];
  l.level_u = std::min<uint32_t>(word & 0xFF, kMaxAdaptiveLevel);
  l.level_v = std::min<uint32_t>(word >> 8, kMaxAdaptiveLevel);
  l.steps.step_u = std::max(kPatchSpan >> l.level_u, 1u);
  l.steps.step_v = std::max(kPatchSpan >> l.level_v, 1u);
  for (uint32_t s = 0; s < 4; ++s) {
    const uint16_t n = m.neighbour_levels[4 * uint64_t(f) + s];
    const uint32_t across = std::min<uint32_t>(s % 2 == 0 ? n & 0xFF : n >> 8, kMaxAdaptiveLevel);
    const uint32_t own = s % 2 == 0 ? l.level_u : l.level_v;
    l.gap[s] = across > own ? across - own : 0;
    const uint32_t nstep = std::max(kPatchSpan >> across, 1u);
    l.steps.side_u[s] = s % 2 == 0 ? nstep : l.steps.step_u;
    l.steps.side_v[s] = s % 2 == 0 ? l.steps.step_v : nstep;
  }
  return l;
}

void TessellateFace(SubdivMesh& m, uint32_t face, bool secondary, TessellationScratch& s) {
  const FaceLevels l = LevelsOf(m, face);
  uint32_t level_u = l.level_u, level_v = l.level_v;
  if (secondary) {
    // Deep enough to reach every point of a finer neighbour along the sides.
    level_u += std::max(l.gap[0], l.gap[2]);
    level_v += std::max(l.gap[1], l.gap[3]);
  }
  if (m.linear) return EvaluateLinearFace(m, face, l.steps, secondary, s);
  const PatchRect whole = {0, kPatchSpan, 0, kPatchSpan};
  if (IsRegularPatch(m, face)) {
    s.grid.resize(16 * uint64_t(m.stride));
    GatherRegularPatch(m, face, 0, s.grid.data());
    return EvaluateRegularPatch(m, face, whole, l.steps, s.grid.data(), s);
  }
  SubdivMesh& patch = s.patchAt(0);
  ExtractFacePatch(m, face, patch);
  if (!PrepareTopology(patch)) {
    if (patch.aborted) m.aborted = 1;
    if (patch.failed) m.failed = 1;
    return;
  }
  RefinePatch(m, face, level_u, level_v, whole, l.steps, 0, patch, 0, s);
}

// The output of all faces: faces and corners exactly, vertices at most (a point that faces
// share counts once for each).
struct OutputBound {
  uint64_t faces = 0, corners = 0, vertices = 0;
};

// A cell on a finer side is a fan: one triangle for each of its other sides and one for each
// part of a finer side, around a centre of its own.
OutputBound BoundOf(const SubdivMesh& m) {
  OutputBound b;
  for (uint32_t f = 0; f < m.faceCount(); ++f) {
    const FaceLevels l = LevelsOf(m, f);
    const uint64_t nu = uint64_t(1) << l.level_u, nv = uint64_t(1) << l.level_v;
    const uint64_t rows = std::min<uint64_t>((l.gap[0] > 0) + (l.gap[2] > 0), nv);
    const uint64_t columns = std::min<uint64_t>((l.gap[1] > 0) + (l.gap[3] > 0), nu);
    const uint64_t fans = rows * nu + columns * nv - rows * columns;
    uint64_t triangles = 4 * fans, side_points = 0;
    for (uint32_t s = 0; s < 4; ++s) {
      if (!l.gap[s]) continue;
      const uint64_t cells = s % 2 == 0 ? nu : nv, parts = uint64_t(1) << l.gap[s];
      triangles += cells * (parts - 1);
      side_points += cells * (parts - 1);
    }
    const uint64_t quads = nu * nv - fans;
    b.faces += quads + triangles;
    b.corners += 4 * quads + 3 * triangles;
    b.vertices += (nu + 1) * (nv + 1) + fans + side_points;
  }
  return b;
}

// The result must fit the 32-bit indices and face numbers of the record, whose preparation
// makes two triangles of a quad.
bool ReserveOutput(SubdivMesh& m, const OutputBound& b) {
  const uint64_t limit = std::numeric_limits<int32_t>::max();
  if (2 * b.faces >= limit || b.corners >= limit || b.vertices >= limit) {
    FailAllocation(m, b.vertices * m.stride * sizeof(float) + b.corners * sizeof(uint32_t));
    return false;
  }
  const uint64_t d = m.deriv_components;
  return ReserveArray(m, m.new_vertex_data, b.vertices * m.stride + 3) &&
         (!m.compute_normals || ReserveArray(m, m.new_limit_normals, b.vertices * 3 * m.key_count)) &&
         (d == 0 || (ReserveArray(m, m.new_corner_du, b.vertices * d) &&
                     ReserveArray(m, m.new_corner_dv, b.vertices * d) &&
                     ReserveArray(m, m.vertex_corner_entry, b.vertices)));
}

// A grid point of a face with its output vertex and tangent entry.
struct CellPoint {
  uint32_t u, v, vertex, entry;
};

// The arrays of the output faces, built face by face, and the two grid lines of the cells
// being built.
struct OutputFaces {
  std::vector<uint32_t> vertices, entries, origin;
  std::vector<uint8_t> shader;
  std::vector<uint16_t> sizes;
  std::vector<CellPoint> left, right;
};

uint32_t CornerEntry(SubdivMesh& m, uint32_t face, uint32_t u, uint32_t v, uint32_t vertex) {
  if (OnBorder(u, v))
    if (const KeyTable::Slot* seam = m.edge_vertex_table.find(FaceLocalKey(face, u, v))) return seam->value;
  return m.vertex_corner_entry[vertex];
}

// The centre of a fan: the mean of the cell's corners, not welded.
uint32_t AppendCentre(SubdivMesh& m, const uint32_t* c, const uint32_t* entries) {
  const uint32_t k = m.stride, d = m.deriv_components, block = 3 * m.key_count;
  const uint64_t at = m.new_vertex_data.size();
  m.new_vertex_data.resize(at + k);
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t j = 0; j < k; ++j)
      m.new_vertex_data[at + j] += 0.25f * m.new_vertex_data[uint64_t(c[i]) * k + j];
  if (m.compute_normals) {
    const uint64_t n = m.new_limit_normals.size();
    m.new_limit_normals.resize(n + block);
    float* out = &m.new_limit_normals[n];
    for (uint32_t i = 0; i < 4; ++i)
      for (uint32_t j = 0; j < block; ++j) out[j] += 0.25f * m.new_limit_normals[uint64_t(c[i]) * block + j];
    for (uint32_t key = 0; key < m.key_count; ++key) {
      float* x = out + 3 * key;
      const float len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
      if (len != 0)
        for (int j = 0; j < 3; ++j) x[j] /= len;
    }
  }
  if (d > 0) {
    const uint64_t e = m.new_corner_du.size();
    m.new_corner_du.resize(e + d);
    m.new_corner_dv.resize(e + d);
    for (uint32_t i = 0; i < 4; ++i)
      for (uint32_t j = 0; j < d; ++j) {
        m.new_corner_du[e + j] += 0.25f * m.new_corner_du[uint64_t(entries[i]) * d + j];
        m.new_corner_dv[e + j] += 0.25f * m.new_corner_dv[uint64_t(entries[i]) * d + j];
      }
    m.vertex_corner_entry.push_back(uint32_t(e / d));
  }
  return m.new_vertex_count++;
}

void AppendFace(SubdivMesh& m, uint32_t face, OutputFaces& out, std::initializer_list<uint32_t> vertices,
                std::initializer_list<uint32_t> entries) {
  out.vertices.insert(out.vertices.end(), vertices);
  if (m.deriv_components > 0) out.entries.insert(out.entries.end(), entries);
  out.sizes.push_back(uint16_t(vertices.size()));
  out.shader.push_back(m.face_shader.empty() ? 0 : m.face_shader[face]);
  out.origin.push_back(m.face_origin.empty() ? face : m.face_origin[face]);
}

CellPoint PointAt(SubdivMesh& m, uint32_t face, uint32_t u, uint32_t v) {
  const uint32_t vertex = EdgeVertexFindOrAdd(m, u, v, face);
  const uint32_t entry = m.deriv_components > 0 ? CornerEntry(m, face, u, v, vertex) : 0;
  return {u, v, vertex, entry};
}

void BuildFan(SubdivMesh& m, uint32_t face, const FaceLevels& l, const CellPoint* c, const bool* finer,
              OutputFaces& out) {
  const uint32_t corners[4] = {c[0].vertex, c[1].vertex, c[2].vertex, c[3].vertex};
  const uint32_t entries[4] = {c[0].entry, c[1].entry, c[2].entry, c[3].entry};
  const uint32_t centre = AppendCentre(m, corners, entries);
  const uint32_t centre_entry = m.deriv_components > 0 ? m.vertex_corner_entry.back() : 0;
  for (uint32_t s = 0; s < 4; ++s) {
    const CellPoint& a = c[s];
    const CellPoint& b = c[(s + 1) % 4];
    if (!finer[s]) {
      AppendFace(m, face, out, {centre, a.vertex, b.vertex}, {centre_entry, a.entry, b.entry});
      continue;
    }
    const uint32_t parts = 1u << l.gap[s];
    CellPoint p = a;
    for (uint32_t i = 1; i <= parts; ++i) {
      const CellPoint q = i == parts
                              ? b
                              : PointAt(m, face, a.u + int32_t(b.u - a.u) / int32_t(parts) * int32_t(i),
                                        a.v + int32_t(b.v - a.v) / int32_t(parts) * int32_t(i));
      AppendFace(m, face, out, {centre, p.vertex, q.vertex}, {centre_entry, p.entry, q.entry});
      p = q;
    }
  }
}

// The points of one grid line of constant u, looked up once for the cells on both sides of it.
void GridLine(SubdivMesh& m, uint32_t face, uint32_t u, uint32_t dv, std::vector<CellPoint>& line) {
  line.clear();
  for (uint32_t v = 0; v <= kPatchSpan; v += dv) line.push_back(PointAt(m, face, u, v));
}

void BuildAdaptiveFaces(SubdivMesh& m, uint32_t face, OutputFaces& out) {
  const FaceLevels l = LevelsOf(m, face);
  const uint32_t du = l.steps.step_u, dv = l.steps.step_v;
  std::vector<CellPoint>&left = out.left, &right = out.right;
  GridLine(m, face, 0, dv, left);
  for (uint32_t u = 0; u < kPatchSpan; u += du) {
    GridLine(m, face, u + du, dv, right);
    for (uint32_t j = 0, v = 0; v < kPatchSpan; ++j, v += dv) {
      const CellPoint c[4] = {left[j], right[j], right[j + 1], left[j + 1]};
      const bool finer[4] = {l.gap[0] > 0 && v == 0, l.gap[1] > 0 && u + du == kPatchSpan,
                             l.gap[2] > 0 && v + dv == kPatchSpan, l.gap[3] > 0 && u == 0};
      if (finer[0] || finer[1] || finer[2] || finer[3]) {
        BuildFan(m, face, l, c, finer, out);
        continue;
      }
      AppendFace(m, face, out, {c[0].vertex, c[1].vertex, c[2].vertex, c[3].vertex},
                 {c[0].entry, c[1].entry, c[2].entry, c[3].entry});
    }
    left.swap(right);
  }
}

// The tessellation replaces the level; its topology no longer describes the mesh.
void InstallOutput(SubdivMesh& m, OutputFaces& out) {
  m.edge_vertex_table.release();
  const uint32_t d = m.deriv_components;
  FreeArray(m.corner_du);
  FreeArray(m.corner_dv);
  if (d > 0) {
    m.corner_du.resize(out.entries.size() * d);
    m.corner_dv.resize(out.entries.size() * d);
    for (uint64_t i = 0; i < out.entries.size(); ++i)
      for (uint32_t c = 0; c < d; ++c) {
        m.corner_du[i * d + c] = m.new_corner_du[uint64_t(out.entries[i]) * d + c];
        m.corner_dv[i * d + c] = m.new_corner_dv[uint64_t(out.entries[i]) * d + c];
      }
  }
  ReleaseLevelTopology(m);
  for (auto* a : {&m.face_offsets, &m.face_edges, &m.vertex_faces, &m.vertex_edge_offsets, &m.quad_neighbours,
                  &m.corner_normal_index})
    FreeArray(*a);
  FreeArray(m.vertex_face_count);
  FreeArray(m.face_levels);
  FreeArray(m.neighbour_levels);
  m.face_vertices.swap(out.vertices);
  m.face_shader.swap(out.shader);
  m.face_origin.swap(out.origin);
  m.face_sizes.swap(out.sizes);
  m.vertex_data.swap(m.new_vertex_data);
  m.limit_normals.swap(m.new_limit_normals);
  m.vertex_count = m.new_vertex_count;
  for (auto* a : {&m.new_vertex_data, &m.new_limit_normals, &m.new_corner_du, &m.new_corner_dv})
    FreeArray(*a);
  FreeArray(m.vertex_corner_entry);
  m.new_vertex_count = 0;
  // Creases and corners named the old vertices.
  FreeArray(m.creases);
  m.corner_sharpness.clear();
}

void Tessellate(SubdivMesh& m, bool secondary) {
  const OutputBound bound = BoundOf(m);
  if (!ReserveOutput(m, bound)) return;
  TessellationScratch scratch;
  for (uint32_t f = 0; f < m.faceCount() && !m.halted(); ++f) {
    if (f % kAbortCheckFaces == 0 && RenderStopping()) {
      m.aborted = 1;
      return;
    }
    TessellateFace(m, f, secondary, scratch);
  }
  if (m.halted()) return;
  // Reserved once from the bound, which is exact for faces without finer neighbours.
  OutputFaces out;
  if (!ReserveArray(m, out.vertices, bound.corners) || !ReserveArray(m, out.sizes, bound.faces) ||
      !ReserveArray(m, out.shader, bound.faces) || !ReserveArray(m, out.origin, bound.faces) ||
      (m.deriv_components > 0 && !ReserveArray(m, out.entries, bound.corners)))
    return;
  for (uint32_t f = 0; f < m.faceCount() && !m.halted(); ++f) BuildAdaptiveFaces(m, f, out);
  if (!m.halted()) InstallOutput(m, out);
}

}  // namespace

uint64_t EdgeVertexKey(const SubdivMesh& mesh, uint32_t u, uint32_t v, uint32_t face) {
  const bool inner_u = u != 0 && u != kPatchSpan, inner_v = v != 0 && v != kPatchSpan;
  if (inner_u && inner_v) return FaceLocalKey(face, u, v);
  const uint32_t faces = mesh.faceCount(), vertices = mesh.vertex_count;
  const uint32_t* corners = &mesh.face_vertices[4 * uint64_t(face)];
  if (!inner_u && !inner_v) {
    const uint32_t c = v == 0 ? (u == 0 ? 0 : 1) : (u == 0 ? 3 : 2);
    return uint64_t(uint32_t(faces + corners[c])) * kKeyScale;
  }
  const uint32_t side = v == 0 ? 0 : u == kPatchSpan ? 1 : v == kPatchSpan ? 2 : 3;
  const uint32_t t = side == 0 ? u : side == 1 ? v : side == 2 ? kPatchSpan - u : kPatchSpan - v;
  const uint32_t distance = corners[side] < corners[(side + 1) % 4] ? t : kPatchSpan - t;
  const uint32_t edge = mesh.face_edges[4 * uint64_t(face) + side];
  return uint64_t(uint32_t(faces + vertices + edge)) * kKeyScale + distance;
}

uint32_t EdgeVertexFindOrAdd(SubdivMesh& mesh, uint32_t u, uint32_t v, uint32_t face) {
  KeyTable::Slot* slot = mesh.edge_vertex_table.insert(EdgeVertexKey(mesh, u, v, face));
  if (slot) return slot->value;
  mesh.failed = 1;  // the table has logged the allocation that failed
  return 0;
}

void EmitAdaptiveVertex(SubdivMesh& mesh, uint32_t face, uint32_t u, uint32_t v, const float* P,
                        const float* N, const float* Du, const float* Dv) {
  if (mesh.halted()) return;
  KeyTable& table = mesh.edge_vertex_table;
  // One probe: the insertion tells a welded point from a new one by the count.
  const uint64_t before = table.count();
  KeyTable::Slot* slot = table.insert(EdgeVertexKey(mesh, u, v, face));
  // A table that cannot grow has logged the allocation that failed.
  if (!slot) {
    mesh.failed = 1;
    return;
  }
  const bool derivs = mesh.deriv_components > 0;
  if (table.count() == before) {
    if (!derivs || !OnBorder(u, v) || SameTangents(mesh, mesh.vertex_corner_entry[slot->value], Du, Dv))
      return;
    // A seam of the tangent data: the point keeps one vertex, this face its own tangents.
    KeyTable::Slot* seam = table.insert(FaceLocalKey(face, u, v));
    if (!seam) {
      mesh.failed = 1;
      return;
    }
    seam->value = EntryCount(mesh);
    AppendEntry(mesh, Du, Dv);
    return;
  }
  slot->value = mesh.new_vertex_count;
  if (derivs) {
    mesh.vertex_corner_entry.push_back(EntryCount(mesh));
    AppendEntry(mesh, Du, Dv);
  }
  AppendVertex(mesh, P, N);
}

void AdaptiveSubdivide(SubdivMesh& mesh, bool secondary) {
  if (mesh.halted()) return;
  try {
    Tessellate(mesh, secondary);
  } catch (const std::bad_alloc&) {
    FailAllocation(mesh, (mesh.new_vertex_data.size() + mesh.stride) * 2 * sizeof(float));
  } catch (const std::length_error&) {
    FailAllocation(mesh, (mesh.new_vertex_data.size() + mesh.stride) * 2 * sizeof(float));
  }
}

}  // namespace kivrel
