// One level of Catmull-Clark refinement. Face points, edge points and the neighbour sums are
// single passes over faces and edges; the vertex rule then visits each old vertex once, so a
// level costs O(vertices + edges + face-vertices).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "mesh/subdiv/subdiv_floats.h"
#include "mesh/subdiv/subdiv_topology.h"
#include "mesh/subdiv/subdivide.h"

namespace kivrel {

namespace {

// The weights of v, F = face_sum, R = edge_sum and R' = semi_edge_sum in a vertex's new value.
struct VertexBlend {
  float vertex, face, edge, correction;
};

constexpr VertexBlend kKeep = {1, 0, 0, 0};

VertexBlend Smooth(WeightSet set, uint32_t n) {
  const RuleWeights w = SmoothWeights(set, n);
  return {w.vertex, w.face, w.edge, 0};
}

// The crease rule reads R' too: it is zero except where a vertex blends toward the crease.
VertexBlend Crease(WeightSet set) {
  const RuleWeights w = CreaseWeights(set);
  return {w.vertex, w.face, w.edge, w.edge};
}

VertexBlend Mix(float a, const VertexBlend& x, const VertexBlend& y) {
  return {a * x.vertex + (1 - a) * y.vertex, a * x.face + (1 - a) * y.face, a * x.edge + (1 - a) * y.edge,
          a * x.correction + (1 - a) * y.correction};
}

// One table for refinement and limit: which rule a vertex follows, by its sharp and
// fractional edges and the pin flags.
VertexBlend ChooseRule(const SubdivMesh& m, uint32_t v, WeightSet set) {
  const uint32_t n = m.valence[v];
  if (m.linear || n < 2) return kKeep;
  const uint32_t sc = m.sharp_count[v];
  const uint32_t semi = m.semi_sharp_count.empty() ? 0 : m.semi_sharp_count[v];
  const bool pinned_corner = n == 2 && m.pin_corners;
  if (semi == 0) {
    if (sc <= 1) return Smooth(set, n);
    if (sc == 2) return pinned_corner || m.pin_borders ? kKeep : Crease(set);
    return kKeep;
  }
  const uint32_t t = sc + semi;
  const float avg = std::min(m.semi_sharp_sum[v] / float(semi), 1.0f);
  if (sc >= 3) return kKeep;
  if (sc == 2) return pinned_corner || m.pin_borders ? kKeep : Mix(avg, kKeep, Crease(set));
  if (t < 2 || !(avg > 0)) return Smooth(set, n);
  const VertexBlend sharp = pinned_corner || t >= 3 || m.pin_borders ? kKeep : Crease(set);
  return Mix(avg, sharp, Smooth(set, n));
}

template <class N>
void BlendVertex(N n, float* v, const float* f, const float* r, const float* rc, const VertexBlend& b) {
  for (uint32_t i = 0; i < n(); ++i) {
    float x = b.vertex * v[i] + b.face * f[i] + b.edge * r[i];
    if (rc) x += b.correction * rc[i];
    v[i] = x;
  }
}

template <class N>
void FacePoints(SubdivMesh& m, N n, float* scratch, bool accumulate_only) {
  for (uint32_t f = 0; f < m.faceCount(); ++f) {
    const uint32_t k = m.face_sizes[f];
    const uint32_t* corners = &m.face_vertices[m.face_offsets[f]];
    float* p = accumulate_only ? scratch : m.vertex(m.face_point_base + f);
    for (uint32_t i = 0; i < n(); ++i) p[i] = 0;
    for (uint32_t j = 0; j < k; ++j) AddFloats(n, p, m.vertex(corners[j]));
    const float inv = 1.0f / float(k);
    for (uint32_t i = 0; i < n(); ++i) p[i] *= inv;
    for (uint32_t j = 0; j < k; ++j) AddFloats(n, m.face_sum.data() + uint64_t(corners[j]) * m.stride, p);
  }
}

// The weight with which an end follows the crease rule: 1 at two or more sharp edges, the mean
// fractional sharpness where fractional edges make up the two, 0 at a smooth vertex.
float EndSharpness(const SubdivMesh& m, uint32_t v) {
  if (m.linear || m.sharp_count[v] >= 2) return 1;
  if (m.semi_sharp_count.empty() || m.semi_sharp_count[v] == 0) return 0;
  if (m.sharp_count[v] + m.semi_sharp_count[v] < 2) return 0;
  return m.semi_sharp_sum[v] / float(m.semi_sharp_count[v]);
}

float EdgeRuleSharpness(const SubdivMesh& m, const SubdivEdge& e) {
  if (m.linear) return 1;
  if (e.fractional) return FractionalSharpness(m, e);
  return e.sharp ? 1.0f : 0.0f;
}

// A crease or corner vertex sums only the neighbours across fully sharp edges; a vertex that
// blends toward the crease rule takes its smooth neighbours back out in R'.
template <class N>
void AddNeighbour(SubdivMesh& m, N n, uint32_t a, uint32_t b, float s) {
  const float w = EndSharpness(m, a);
  const uint64_t at = uint64_t(a) * m.stride;
  if (s == 1 || w != 1) AddFloats(n, m.edge_sum.data() + at, m.vertex(b));
  if (m.linear || m.pin_borders || !(w > 0 && w < 1) || s != 0) return;
  if (m.sharp_count[a] + m.semi_sharp_count[a] != 2 || (m.valence[a] == 2 && m.pin_corners)) return;
  SubFloats(n, m.semi_edge_sum.data() + at, m.vertex(b));
}

template <class N>
void EdgePoint(SubdivMesh& m, N n, const SubdivEdge& e, float s, float* out) {
  const float* a = m.vertex(e.vertex0);
  const float* b = m.vertex(e.vertex1);
  if (s == 1) {
    for (uint32_t i = 0; i < n(); ++i) out[i] = (a[i] + b[i]) * 0.5f;
    return;
  }
  const float* f0 = m.vertex(m.face_point_base + uint32_t(e.face0));
  const float* f1 = m.vertex(m.face_point_base + uint32_t(e.face1));
  for (uint32_t i = 0; i < n(); ++i) {
    const float smooth = (a[i] + b[i] + f0[i] + f1[i]) * 0.25f;
    out[i] = s == 0 ? smooth : s * (a[i] + b[i]) * 0.5f + (1 - s) * smooth;
  }
}

template <class N>
void EdgePoints(SubdivMesh& m, N n, bool accumulate_only) {
  for (uint32_t i = 0; i < m.edges.size(); ++i) {
    const SubdivEdge& e = m.edges[i];
    const float s = EdgeRuleSharpness(m, e);
    if (!accumulate_only) EdgePoint(m, n, e, s, m.vertex(m.edge_point_base + i));
    AddNeighbour(m, n, e.vertex0, e.vertex1, s);
    AddNeighbour(m, n, e.vertex1, e.vertex0, s);
  }
}

// The counts of the next level must fit the 32-bit indices; faces are signed in the edges.
bool NextLevelFits(SubdivMesh& m, uint64_t& vertices) {
  vertices = uint64_t(m.vertex_count) + m.faceCount() + m.edges.size();
  const uint64_t faces = m.faceVertexCount();
  const uint64_t corners = 4 * faces;
  if (vertices < std::numeric_limits<uint32_t>::max() &&
      faces < uint64_t(std::numeric_limits<int32_t>::max()) && corners < std::numeric_limits<uint32_t>::max())
    return true;
  FailAllocation(m, vertices * m.stride * sizeof(float) + corners * sizeof(uint32_t));
  return false;
}

bool GrowVertexData(SubdivMesh& m, uint64_t vertices) {
  const uint64_t floats = vertices * m.stride;
  // Three spare floats let a vectorised read of the last vertex stay in the allocation.
  if (m.vertex_data.capacity() < floats + 3) {
    std::vector<float> grown;
    if (!ReserveArray(m, grown, floats + 3)) return false;
    grown.assign(m.vertex_data.begin(), m.vertex_data.end());
    m.vertex_data.swap(grown);
  }
  return GrowArray(m, m.vertex_data, floats);
}

// The arrays of the next level's faces: child o+j of face f starts at the old vertex of corner
// j, then the edge point after it, the face point and the edge point before it.
struct NextFaces {
  std::vector<uint32_t> vertices;
  std::vector<uint8_t> shader;
  std::vector<uint32_t> origin;
  std::vector<CreaseRecord> creases;
};

bool AllocateNextFaces(SubdivMesh& m, NextFaces& next) {
  const uint64_t children = m.faceVertexCount();
  return FitArray(m, next.vertices, 4 * children) && FitArray(m, next.shader, children) &&
         FitArray(m, next.origin, children) && ReserveArray(m, next.creases, 4 * uint64_t(m.creases.size()));
}

// Each half of a crease edge gets the crease, one less sharp, from both of its faces.
void PropagateCrease(const SubdivMesh& m, NextFaces& next, uint32_t corner_vertex, uint32_t edge) {
  const SubdivEdge& e = m.edges[edge];
  if (!e.sharp) return;
  const std::optional<uint32_t> i = m.crease_lookup.find(e.vertex0, e.vertex1);
  if (!i) return;
  const float s = m.creases[*i].sharpness;
  const float child = s >= kInfiniteSharpness ? kInfiniteSharpness : s - 1;
  if (!(child > 0)) return;
  const uint32_t point = m.edge_point_base + edge;
  next.creases.push_back({std::min(corner_vertex, point), std::max(corner_vertex, point), child});
}

void BuildNextFaces(const SubdivMesh& m, NextFaces& next) {
  for (uint32_t f = 0; f < m.faceCount(); ++f) {
    const uint32_t k = m.face_sizes[f];
    const uint32_t o = m.face_offsets[f];
    for (uint32_t j = 0; j < k; ++j) {
      const uint32_t out_edge = m.face_edges[o + j];
      const uint32_t in_edge = m.face_edges[o + (j + k - 1) % k];
      const uint32_t corner = m.face_vertices[o + j];
      uint32_t* child = &next.vertices[4 * uint64_t(o + j)];
      child[0] = corner;
      child[1] = m.edge_point_base + out_edge;
      child[2] = m.face_point_base + f;
      child[3] = m.edge_point_base + in_edge;
      next.shader[o + j] = m.face_shader.empty() ? 0 : m.face_shader[f];
      next.origin[o + j] = m.face_origin.empty() ? f : m.face_origin[f];
      PropagateCrease(m, next, corner, out_edge);
      PropagateCrease(m, next, corner, in_edge);
    }
  }
}

void PropagateCorners(SubdivMesh& m) {
  for (auto it = m.corner_sharpness.begin(); it != m.corner_sharpness.end();) {
    float& s = it->second;
    s = s >= kInfiniteSharpness ? kInfiniteSharpness : s - 1;
    it = s > 0 ? std::next(it) : m.corner_sharpness.erase(it);
  }
}

void InstallNextLevel(SubdivMesh& m, NextFaces& next, uint64_t vertices) {
  const uint32_t faces = m.faceVertexCount();
  m.face_vertices.swap(next.vertices);
  m.face_shader.swap(next.shader);
  m.face_origin.swap(next.origin);
  m.creases.swap(next.creases);
  m.face_sizes.assign(faces, 4);
  m.vertex_count = uint32_t(vertices);
  FreeArray(m.corner_normal_index);
}

bool RefineLevel(SubdivMesh& m) {
  uint64_t vertices = 0;
  NextFaces next;
  if (!NextLevelFits(m, vertices) || !AllocateNextFaces(m, next) || !GrowVertexData(m, vertices))
    return false;
  m.face_point_base = m.vertex_count;
  m.edge_point_base = m.vertex_count + m.faceCount();
  ComputeFacePoints(m, false);
  ComputeEdgePoints(m, false);
  ApplyVertexRule(m, WeightSet::kRefine);
  try {
    BuildNextFaces(m, next);
    PropagateCorners(m);
  } catch (const std::bad_alloc&) {
    FailAllocation(m, (next.creases.size() + 1) * sizeof(CreaseRecord));
    return false;
  }
  InstallNextLevel(m, next, vertices);
  return true;
}

}  // namespace

void ComputeFacePoints(SubdivMesh& mesh, bool accumulate_only) {
  std::vector<float> scratch(accumulate_only ? mesh.stride : 0);
  WithFloatCount(mesh.stride, [&](auto n) { FacePoints(mesh, n, scratch.data(), accumulate_only); });
}

void ComputeEdgePoints(SubdivMesh& mesh, bool accumulate_only) {
  WithFloatCount(mesh.stride, [&](auto n) { EdgePoints(mesh, n, accumulate_only); });
}

void ApplyVertexRule(SubdivMesh& mesh, WeightSet set) {
  const bool corrected = !mesh.semi_edge_sum.empty();
  WithFloatCount(mesh.stride, [&](auto n) {
    for (uint32_t v = 0; v < mesh.vertex_count; ++v) {
      const VertexBlend b = ChooseRule(mesh, v, set);
      // A kept vertex is not rewritten, so it keeps its value bit for bit.
      if (b.vertex == 1 && b.face == 0 && b.edge == 0 && b.correction == 0) continue;
      const uint64_t at = uint64_t(v) * mesh.stride;
      BlendVertex(n, mesh.vertex(v), mesh.face_sum.data() + at, mesh.edge_sum.data() + at,
                  corrected ? mesh.semi_edge_sum.data() + at : nullptr, b);
    }
  });
}

bool SubdivideOnce(SubdivMesh& mesh, bool to_limit) {
  if (!PrepareTopology(mesh)) return false;
  const bool done = to_limit ? ProjectToLimit(mesh) : RefineLevel(mesh);
  ReleaseLevelTopology(mesh);
  return done && !mesh.halted();
}

}  // namespace kivrel
