// The limit surface of one base quad at the points of its grid. A quad whose neighbourhood is
// regular is a bicubic B-spline patch, evaluated in closed form; under linear subdivision a
// quad is bilinear; any other quad is copied with its one-ring into a patch mesh and refined
// with the uniform machinery, its regular children evaluated in closed form and the others
// extracted again, down to the limit projection of the last level's corners.
#include <algorithm>
#include <cmath>

#include "mesh/subdiv/adaptive.h"
#include "mesh/subdiv/subdiv_floats.h"
#include "mesh/subdiv/subdiv_topology.h"
#include "mesh/subdiv/subdiv_weights.h"
#include "mesh/subdiv/subdivide.h"

namespace kivrel {
namespace {

const uint32_t* FaceCorners(const SubdivMesh& m, uint32_t f) { return &m.face_vertices[m.face_offsets[f]]; }

const uint32_t* VertexFaces(const SubdivMesh& m, uint32_t v, uint32_t* count) {
  *count = m.vertex_face_count[v];
  return &m.vertex_faces[m.vertex_edge_offsets[v]];
}

int32_t FaceAcrossSide(const SubdivMesh& m, uint32_t f, uint32_t side) {
  const SubdivEdge& e = m.edges[m.face_edges[m.face_offsets[f] + side]];
  return e.face0 == int32_t(f) ? e.face1 : e.face0;
}

bool RegularCorner(const SubdivMesh& m, uint32_t w) {
  if (m.sharp_count[w] > 1) return false;
  if (m.semi_sharp_count.empty() || m.sharp_count[w] + m.semi_sharp_count[w] < 2) return true;
  return m.semi_sharp_sum[w] / float(m.semi_sharp_count[w]) == 0;
}

// The uniform cubic B-spline basis and its derivative at s.
void Basis(float s, float b[4], float d[4]) {
  const float r = 1 - s, s2 = s * s;
  b[0] = r * r * r / 6;
  b[1] = (3 * s2 * s - 6 * s2 + 4) / 6;
  b[2] = (-3 * s2 * s + 3 * s2 + 3 * s + 1) / 6;
  b[3] = s2 * s / 6;
  d[0] = -r * r / 2;
  d[1] = (3 * s2 - 4 * s) / 2;
  d[2] = (-3 * s2 + 2 * s + 1) / 2;
  d[3] = s2 / 2;
}

void Normalised(const float* a, const float* b, float* n) {
  const float x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  const float len = std::sqrt(x * x + y * y + z * z);
  const float inv = len > 0 ? 1 / len : 0;
  n[0] = x * inv;
  n[1] = y * inv;
  n[2] = z * inv;
}

void NormalsFrom(const SubdivMesh& m, const float* du, const float* dv, float* n) {
  if (!m.compute_normals) return;
  for (uint32_t k = 0; k < m.key_count && 3 * k + 2 < m.stride; ++k)
    Normalised(du + 3 * k, dv + 3 * k, n + 3 * k);
}

void SizeScratch(const SubdivMesh& m, TessellationScratch& s) {
  const uint64_t k = std::max<uint32_t>(m.stride, 3);
  s.point.resize(k);
  s.du.resize(k);
  s.dv.resize(k);
  s.normal.resize(3 * uint64_t(std::max<uint32_t>(m.key_count, 1)));
}

// The first multiple of step at or after lo.
uint32_t FirstOnGrid(uint32_t lo, uint32_t step) { return (lo + step - 1) / step * step; }

// A patch stops at the render's abort and at a failed allocation; the mesh stops with it, so
// that nothing half-made is written back.
bool PatchStopped(SubdivMesh& mesh, const SubdivMesh& patch) {
  if (patch.aborted) mesh.aborted = 1;
  if (patch.failed) mesh.failed = 1;
  return patch.halted() || mesh.halted();
}

// The corners of a leaf rectangle, projected to the limit in the patch. A corner is emitted on
// the face's own grid, and on the face's border at the spacing of side k for corner k, where a
// finer neighbour's fans need it (every border point is corner k of some leaf along side k).
// The patch's tangents run along the centre face's edges out of the corner and into it; they
// are turned into the base face's u and v.
void EmitLeafCorners(SubdivMesh& mesh, uint32_t face, const PatchRect& r, const FaceSteps& steps,
                     uint32_t rotation, const SubdivMesh& patch, TessellationScratch& s) {
  uint32_t centre = 0;
  while (centre < patch.faceCount() && patch.face_origin[centre] != 0) ++centre;
  if (centre == patch.faceCount()) return;
  const uint32_t us[4] = {r.u_lo, r.u_hi, r.u_hi, r.u_lo}, vs[4] = {r.v_lo, r.v_lo, r.v_hi, r.v_hi};
  const uint32_t d = mesh.deriv_components;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t u = us[k], v = vs[k];
    const bool own = u % steps.step_u == 0 && v % steps.step_v == 0;
    const bool border = u == 0 || v == 0 || u == kPatchSpan || v == kPatchSpan;
    if (!own && !(border && u % steps.side_u[k] == 0 && v % steps.side_v[k] == 0)) continue;
    const uint32_t corner = patch.face_offsets[centre] + (k + 4 - rotation) % 4;
    const uint32_t vertex = patch.face_vertices[corner];
    const float* N =
        mesh.compute_normals ? &patch.limit_normals[uint64_t(vertex) * 3 * patch.key_count] : nullptr;
    for (uint32_t c = 0; c < d; ++c) {
      const float du = patch.corner_du[uint64_t(corner) * d + c],
                  dv = patch.corner_dv[uint64_t(corner) * d + c];
      const float turned_u[4] = {du, -dv, -du, dv}, turned_v[4] = {dv, du, -dv, -du};
      s.du[c] = turned_u[k];
      s.dv[c] = turned_v[k];
    }
    EmitAdaptiveVertex(mesh, face, u, v, patch.vertex(vertex), N, s.du.data(), s.dv.data());
  }
}

PatchRect Quadrant(const PatchRect& r, uint32_t q) {
  const uint32_t um = r.u_lo + (r.u_hi - r.u_lo) / 2, vm = r.v_lo + (r.v_hi - r.v_lo) / 2;
  switch (q) {
    case 0:
      return {r.u_lo, um, r.v_lo, vm};
    case 1:
      return {um, r.u_hi, r.v_lo, vm};
    case 2:
      return {um, r.u_hi, vm, r.v_hi};
    default:
      return {r.u_lo, um, vm, r.v_hi};
  }
}

// The tensor sums of a regular patch at every point of the rectangle on the face's grid; the
// tangents are a third of the derivatives along s and t.
template <class N>
void EvaluateGrid(SubdivMesh& mesh, N n, uint32_t face, const PatchRect& rect, const FaceSteps& steps,
                  const float* grid, TessellationScratch& s) {
  const float su = float(rect.u_hi - rect.u_lo), sv = float(rect.v_hi - rect.v_lo);
  float* P = s.point.data();
  float* Du = s.du.data();
  float* Dv = s.dv.data();
  for (uint32_t u = FirstOnGrid(rect.u_lo, steps.step_u); u <= rect.u_hi; u += steps.step_u) {
    float bu[4], du[4];
    Basis(float(u - rect.u_lo) / su, bu, du);
    for (uint32_t v = FirstOnGrid(rect.v_lo, steps.step_v); v <= rect.v_hi; v += steps.step_v) {
      float bv[4], dv[4];
      Basis(float(v - rect.v_lo) / sv, bv, dv);
      std::fill(P, P + n(), 0.0f);
      std::fill(Du, Du + n(), 0.0f);
      std::fill(Dv, Dv + n(), 0.0f);
      for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = 0; j < 4; ++j) {
          const float w = bu[i] * bv[j], wu = du[i] * bv[j] / 3, wv = bu[i] * dv[j] / 3;
          const float* g = grid + uint64_t(4 * i + j) * n();
          for (uint32_t c = 0; c < n(); ++c) {
            P[c] += w * g[c];
            Du[c] += wu * g[c];
            Dv[c] += wv * g[c];
          }
        }
      NormalsFrom(mesh, Du, Dv, s.normal.data());
      EmitAdaptiveVertex(mesh, face, u, v, P, s.normal.data(), Du, Dv);
    }
  }
}

}  // namespace

SubdivMesh& TessellationScratch::patchAt(uint32_t depth) {
  while (patches.size() <= depth) patches.push_back(std::make_unique<SubdivMesh>());
  return *patches[depth];
}

bool IsRegularPatch(const SubdivMesh& mesh, uint32_t face) {
  if (mesh.face_sizes[face] != 4 || mesh.linear) return false;
  uint32_t block[9], count = 0;
  const uint32_t* corners = FaceCorners(mesh, face);
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t n = 0;
    const uint32_t* faces = VertexFaces(mesh, corners[c], &n);
    for (uint32_t i = 0; i < n; ++i) {
      if (std::find(block, block + count, faces[i]) != block + count) continue;
      if (count == 9) return false;
      block[count++] = faces[i];
    }
  }
  if (count != 9) return false;
  for (uint32_t g : block) {
    if (mesh.face_sizes[g] != 4) return false;
    const uint32_t* w = FaceCorners(mesh, g);
    for (uint32_t c = 0; c < 4; ++c) {
      if (g == face && mesh.valence[w[c]] != 4) return false;
      if (!RegularCorner(mesh, w[c])) return false;
    }
  }
  return true;
}

void GatherRegularPatch(const SubdivMesh& mesh, uint32_t face, uint32_t rotation, float* out) {
  // Unturned grid places of the face's corners, and the directions of their outgoing and
  // incoming edges.
  static constexpr int kPlace[4][2] = {{1, 1}, {2, 1}, {2, 2}, {1, 2}};
  const uint32_t* corners = FaceCorners(mesh, face);
  const uint32_t k = mesh.stride;
  const auto put = [&](int i, int j, uint32_t vertex) {
    const float* from = mesh.vertex(vertex);
    std::copy(from, from + k, out + uint64_t(4 * i + j) * k);
  };
  for (uint32_t c = 0; c < 4; ++c) {
    const uint32_t at = (c + rotation) % 4;
    const int pi = kPlace[at][0], pj = kPlace[at][1];
    const int out_i = kPlace[(at + 1) % 4][0] - pi, out_j = kPlace[(at + 1) % 4][1] - pj;
    const int in_i = kPlace[(at + 3) % 4][0] - pi, in_j = kPlace[(at + 3) % 4][1] - pj;
    const uint32_t x = corners[c];
    const int32_t ahead = FaceAcrossSide(mesh, face, c), behind = FaceAcrossSide(mesh, face, (c + 3) % 4);
    uint32_t n = 0;
    const uint32_t* faces = VertexFaces(mesh, x, &n);
    uint32_t diagonal = face;
    for (uint32_t i = 0; i < n; ++i)
      if (faces[i] != face && int32_t(faces[i]) != ahead && int32_t(faces[i]) != behind) diagonal = faces[i];
    const uint32_t* q = FaceCorners(mesh, diagonal);
    uint32_t j = 0;
    while (j < 4 && q[j] != x) ++j;
    const uint32_t next = q[(j + 1) % 4], prev = q[(j + 3) % 4], opposite = q[(j + 2) % 4];
    // The neighbour of x in the diagonal quad that the quad ahead also holds lies against the
    // incoming direction; the other against the outgoing one.
    const uint32_t* a = FaceCorners(mesh, uint32_t(ahead));
    const bool next_ahead = std::find(a, a + 4, next) != a + 4;
    put(pi, pj, x);
    put(pi - in_i, pj - in_j, next_ahead ? next : prev);
    put(pi - out_i, pj - out_j, next_ahead ? prev : next);
    put(pi - out_i - in_i, pj - out_j - in_j, opposite);
  }
}

void EvaluateRegularPatch(SubdivMesh& mesh, uint32_t face, const PatchRect& rect, const FaceSteps& steps,
                          const float* grid, TessellationScratch& s) {
  SizeScratch(mesh, s);
  WithFloatCount(mesh.stride, [&](auto n) { EvaluateGrid(mesh, n, face, rect, steps, grid, s); });
}

void EvaluateLinearFace(SubdivMesh& mesh, uint32_t face, const FaceSteps& steps, bool secondary,
                        TessellationScratch& s) {
  SizeScratch(mesh, s);
  const uint32_t* corners = FaceCorners(mesh, face);
  const float* c0 = mesh.vertex(corners[0]);
  const float* c1 = mesh.vertex(corners[1]);
  const float* c2 = mesh.vertex(corners[2]);
  const float* c3 = mesh.vertex(corners[3]);
  const uint32_t tangents =
      std::min(mesh.stride, std::max(mesh.deriv_components, mesh.compute_normals ? 3 * mesh.key_count : 0));
  const auto emit = [&](uint32_t u, uint32_t v) {
    const float a = float(u) / kPatchSpan, b = float(v) / kPatchSpan;
    for (uint32_t c = 0; c < mesh.stride; ++c)
      s.point[c] = c0[c] * (1 - a) * (1 - b) + c1[c] * a * (1 - b) + c2[c] * a * b + c3[c] * (1 - a) * b;
    for (uint32_t c = 0; c < tangents; ++c) {
      s.du[c] = (c1[c] - c0[c]) * (1 - b) + (c2[c] - c3[c]) * b;
      s.dv[c] = (c3[c] - c0[c]) * (1 - a) + (c2[c] - c1[c]) * a;
    }
    NormalsFrom(mesh, s.du.data(), s.dv.data(), s.normal.data());
    EmitAdaptiveVertex(mesh, face, u, v, s.point.data(), s.normal.data(), s.du.data(), s.dv.data());
  };
  for (uint32_t u = 0; u <= kPatchSpan; u += steps.step_u)
    for (uint32_t v = 0; v <= kPatchSpan; v += steps.step_v) emit(u, v);
  if (!secondary) return;
  // A companion's own seam may part it from the finer neighbour that the positions have
  // across a side; the fans of that side still need the neighbour's points.
  for (uint32_t side = 0; side < 4; ++side) {
    const bool along_u = side % 2 == 0;
    const uint32_t step = along_u ? steps.side_u[side] : steps.side_v[side];
    if (step >= (along_u ? steps.step_u : steps.step_v)) continue;
    for (uint32_t t = step; t < kPatchSpan; t += step) {
      if (side == 0) emit(t, 0);
      if (side == 1) emit(kPatchSpan, t);
      if (side == 2) emit(t, kPatchSpan);
      if (side == 3) emit(0, t);
    }
  }
}

void ClearPatch(SubdivMesh& p) {
  for (auto* a : {&p.vertex_data, &p.limit_normals, &p.corner_du, &p.corner_dv, &p.semi_sharp_sum,
                  &p.face_sum, &p.edge_sum, &p.semi_edge_sum, &p.new_vertex_data, &p.new_limit_normals,
                  &p.new_corner_du, &p.new_corner_dv})
    a->clear();
  for (auto* a : {&p.valence, &p.sharp_count, &p.semi_sharp_count, &p.face_shader, &p.vertex_face_count})
    a->clear();
  for (auto* a : {&p.face_origin, &p.face_vertices, &p.corner_normal_index, &p.face_offsets, &p.face_edges,
                  &p.vertex_corner_entry, &p.quad_neighbours, &p.vertex_faces, &p.vertex_edge_offsets})
    a->clear();
  p.face_sizes.clear();
  p.neighbour_levels.clear();
  p.face_levels.clear();
  p.edges.clear();
  p.creases.clear();
  p.corner_sharpness.clear();
  p.edge_lookup.clear();
  p.crease_lookup.clear();
  p.edge_vertex_table.release();
  p.vertex_count = p.new_vertex_count = p.face_point_base = p.edge_point_base = 0;
  p.stride = p.key_count = p.shader_count = p.base_face_count = p.deriv_components = 0;
  p.has_face_shaders = p.pin_corners = p.pin_borders = p.linear = p.compute_normals = 0;
  p.max_valence = p.topology_ready = p.adaptive = p.aborted = p.failed = p.failure_told = 0;
  p.uv_mesh = nullptr;
  p.node = nullptr;
}

namespace {

// The faces around the face's corners, each once; the face itself is among them.
std::vector<uint32_t> FacesAroundFace(const SubdivMesh& mesh, uint32_t face) {
  std::vector<uint32_t> listed;
  const uint32_t* corners = FaceCorners(mesh, face);
  for (uint32_t c = 0; c < mesh.face_sizes[face]; ++c) {
    uint32_t n = 0;
    const uint32_t* faces = VertexFaces(mesh, corners[c], &n);
    for (uint32_t i = 0; i < n; ++i)
      if (std::find(listed.begin(), listed.end(), faces[i]) == listed.end()) listed.push_back(faces[i]);
  }
  return listed;
}

// Copies the listed faces into the patch. Source vertices get local numbers in order of first
// appearance, through the patch's own key table, which is empty again before the patch is
// used; `source` receives them. False when the table cannot grow.
bool CopyPatchFaces(const SubdivMesh& mesh, uint32_t face, const std::vector<uint32_t>& listed,
                    SubdivMesh& patch, std::vector<uint32_t>& source) {
  KeyTable& local = patch.edge_vertex_table;
  for (uint32_t g : listed) {
    patch.face_sizes.push_back(mesh.face_sizes[g]);
    patch.face_origin.push_back(g == face ? 0 : 1);
    const uint32_t* w = FaceCorners(mesh, g);
    for (uint32_t c = 0; c < mesh.face_sizes[g]; ++c) {
      KeyTable::Slot* slot = local.insert(uint64_t(w[c]) + 1);
      if (!slot) {
        patch.failed = 1;  // the table has logged the allocation that failed
        return false;
      }
      if (slot->value == 0) {
        source.push_back(w[c]);
        slot->value = uint32_t(source.size());
      }
      patch.face_vertices.push_back(slot->value - 1);
    }
  }
  return true;
}

void CopyPatchSettings(const SubdivMesh& mesh, SubdivMesh& patch) {
  patch.stride = mesh.stride;
  patch.key_count = mesh.key_count;
  patch.compute_normals = mesh.compute_normals;
  patch.deriv_components = mesh.deriv_components;
  patch.pin_corners = mesh.pin_corners;
  patch.pin_borders = mesh.pin_borders;
  patch.linear = mesh.linear;
}

void CopyPatchVertices(const SubdivMesh& mesh, const std::vector<uint32_t>& source, SubdivMesh& patch) {
  patch.vertex_count = uint32_t(source.size());
  patch.vertex_data.reserve(uint64_t(patch.stride) * source.size() + 3);
  for (uint32_t v : source)
    patch.vertex_data.insert(patch.vertex_data.end(), mesh.vertex(v), mesh.vertex(v) + mesh.stride);
}

// The sharp corners and creased edges of the listed faces, in the patch's vertex numbers; an
// edge is taken from the face in which it runs from its first vertex.
void CopyPatchSharpness(const SubdivMesh& mesh, const std::vector<uint32_t>& listed, SubdivMesh& patch) {
  uint32_t o = 0;
  for (uint32_t g : listed) {
    const uint32_t* w = FaceCorners(mesh, g);
    const uint32_t n = mesh.face_sizes[g];
    for (uint32_t c = 0; c < n; ++c) {
      const uint32_t here = patch.face_vertices[o + c], there = patch.face_vertices[o + (c + 1) % n];
      const auto corner = mesh.corner_sharpness.find(w[c]);
      if (corner != mesh.corner_sharpness.end()) patch.corner_sharpness[here] = corner->second;
      if (mesh.creases.empty()) continue;
      const SubdivEdge& e = mesh.edges[mesh.face_edges[mesh.face_offsets[g] + c]];
      if (!e.sharp || e.vertex0 != w[c]) continue;
      const std::optional<uint32_t> crease = mesh.crease_lookup.find(e.vertex0, e.vertex1);
      if (crease)
        patch.creases.push_back(
            {std::min(here, there), std::max(here, there), mesh.creases[*crease].sharpness});
    }
    o += n;
  }
}

}  // namespace

void ExtractFacePatch(const SubdivMesh& mesh, uint32_t face, SubdivMesh& patch) {
  ClearPatch(patch);
  if (!ValenceWeightsReady()) InitValenceWeights();
  patch.adaptive = 1;
  patch.node = mesh.node;
  const std::vector<uint32_t> listed = FacesAroundFace(mesh, face);
  std::vector<uint32_t> source;
  if (!CopyPatchFaces(mesh, face, listed, patch, source)) return;
  CopyPatchSettings(mesh, patch);
  patch.base_face_count = uint32_t(listed.size());
  CopyPatchVertices(mesh, source, patch);
  patch.face_shader.assign(listed.size(), 0);
  if (!mesh.creases.empty() || !mesh.corner_sharpness.empty()) CopyPatchSharpness(mesh, listed, patch);
  patch.edge_vertex_table.release();
}

void RefinePatch(SubdivMesh& mesh, uint32_t face, uint32_t level_u, uint32_t level_v, const PatchRect& rect,
                 const FaceSteps& steps, uint32_t rotation, SubdivMesh& patch, uint32_t depth,
                 TessellationScratch& s) {
  if (mesh.halted()) return;
  SizeScratch(mesh, s);
  if (level_u == 0 && level_v == 0) {
    const bool projected = SubdivideOnce(patch, true);
    if (PatchStopped(mesh, patch) || !projected) return;
    EmitLeafCorners(mesh, face, rect, steps, rotation, patch, s);
    return;
  }
  if (!SubdivideOnce(patch, false) || !PrepareTopology(patch)) {
    PatchStopped(mesh, patch);
    return;
  }
  BuildVertexFaces(patch);
  if (PatchStopped(mesh, patch)) return;
  const uint32_t child_u = level_u ? level_u - 1 : 0, child_v = level_v ? level_v - 1 : 0;
  s.grid.resize(16 * uint64_t(mesh.stride));
  uint32_t d = 0;
  for (uint32_t child = 0; child < patch.faceCount() && !mesh.halted(); ++child) {
    if (patch.face_origin[child] != 0) continue;
    const uint32_t q = (d++ + rotation) % 4;
    const PatchRect quadrant = Quadrant(rect, q);
    if (IsRegularPatch(patch, child)) {
      GatherRegularPatch(patch, child, q, s.grid.data());
      EvaluateRegularPatch(mesh, face, quadrant, steps, s.grid.data(), s);
      continue;
    }
    SubdivMesh& sub = s.patchAt(depth + 1);
    ExtractFacePatch(patch, child, sub);
    if (!PrepareTopology(sub)) {
      PatchStopped(mesh, sub);
      return;
    }
    RefinePatch(mesh, face, child_u, child_v, quadrant, steps, q, sub, depth + 1, s);
  }
}

}  // namespace kivrel
