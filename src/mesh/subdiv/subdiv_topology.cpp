/*
 * Builds what one refinement level needs to know about a mesh's connectivity. PrepareTopology runs
 * the steps in a fixed order: zeroed tags and face offsets, then the edge list with its lookup,
 * then creases laid over the finished edges, then per-vertex counts of sharp edges. Steps report
 * trouble through the aborted and failed marks on the mesh, and later ones check these before they
 * touch arrays that may be empty. The vertex-face lists and quad neighbours are derived from the
 * result, so they must be computed before ReleaseLevelTopology drops it.
 */
#include "mesh/subdiv/subdiv_topology.h"

#include <algorithm>

#include "core/crash.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "ki/msg.h"
#include "scene/node.h"

namespace kivrel {
namespace {

constexpr uint32_t kAbortCheckInterval = 131072;
constexpr uint8_t kMaxCount = 255;

// The sum is formed in 32 bits, so 254 + 3 becomes 255 instead of wrapping to 1.
void AddSaturated(uint8_t& count, uint32_t n) { count = uint8_t(std::min<uint32_t>(count + n, kMaxCount)); }

// Polls only when the index is a multiple of the interval. Index 0 is one, so even a small mesh
// polls once a build.
bool StopRequested(SubdivMesh& mesh, uint32_t i) {
  if (i % kAbortCheckInterval != 0 || !RenderStopping()) return false;
  mesh.aborted = 1;
  return true;
}

bool FailBuild(SubdivMesh& mesh) {
  mesh.failed = 1;
  return false;
}

// A corner of the face whose edge is already in the table: the edge's second face, unless it
// has one or the face is using the edge a second time.
bool JoinEdge(SubdivMesh& mesh, SubdivEdge& e, uint32_t f, uint32_t j) {
  // The second test catches a face that runs along the same edge twice, which would otherwise
  // become its own neighbour.
  if (e.face1 != -1 || e.face0 == int32_t(f)) {
    KiMsgWarning("[subdiv] %s: edge (%u,%u) in face %u used more than twice", SubdivName(mesh), e.vertex0,
                 e.vertex1, f);
    return false;
  }
  e.face1 = int32_t(f);
  e.corner1 = int32_t(j);
  // An edge starts out sharp as a border and turns smooth with its second face. No crease is lost,
  // because creases are applied after all faces are in.
  e.sharp = e.crease = e.fractional = 0;
  return true;
}

bool AppendEdge(SubdivMesh& mesh, uint32_t lo, uint32_t hi, uint32_t f, uint32_t j) {
  const uint32_t e = uint32_t(mesh.edges.size());
  // Both ends count their edges in a byte, so both are checked, not only the one that holds
  // the edge in the lookup.
  if (mesh.valence[lo] == kMaxCount || mesh.valence[hi] == kMaxCount) {
    KiMsgError("[subdiv] %s: edge (%u,%u) in face %u has a vertex that exceeded the max valence limit of %u",
               SubdivName(mesh), lo, hi, f, VertexPairTable::kMaxPairs);
    // Keeps this failure apart from those that have had no error of their own.
    mesh.failure_told = 1;
    return false;
  }
  // The smaller end holds at most as many pairs as it has edges, fewer than 255 here, so a
  // refused pair is an overflow record of its pairs that could not grow.
  if (!mesh.edge_lookup.add(lo, hi, e)) {
    FailAllocation(mesh, 2 * (uint64_t(mesh.valence[lo]) + 1) * sizeof(uint32_t));
    return false;
  }
  // Growth goes through ReserveArray so that running out of memory marks the mesh instead of
  // throwing from push_back. The capacity is never 0 here, since BuildSubdivTopology reserves at
  // least 1000 edges.
  if (mesh.edges.size() == mesh.edges.capacity() && !ReserveArray(mesh, mesh.edges, 2 * mesh.edges.size()))
    return false;
  mesh.edges.push_back({int32_t(f), -1, int32_t(j), -1, lo, hi, 1, 0, 0});
  ++mesh.valence[lo];
  ++mesh.valence[hi];
  return true;
}

bool AddFaceEdges(SubdivMesh& mesh, uint32_t f) {
  const uint32_t k = mesh.face_sizes[f];
  const uint32_t o = mesh.face_offsets[f];
  for (uint32_t j = 0; j < k; ++j) {
    const uint32_t a = mesh.face_vertices[o + j];
    // The modulo closes the loop: in a quad, the edge from corner 3 leads back to corner 0.
    const uint32_t b = mesh.face_vertices[o + (j + 1) % k];
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    const std::optional<uint32_t> found = mesh.edge_lookup.find(lo, hi);
    if (found) {
      if (!JoinEdge(mesh, mesh.edges[*found], f, j)) return false;
      mesh.face_edges[o + j] = *found;
    } else {
      // AppendEdge will store the new edge at the current size, so the index is taken before the
      // call.
      mesh.face_edges[o + j] = uint32_t(mesh.edges.size());
      if (!AppendEdge(mesh, lo, hi, f, j)) return false;
    }
  }
  return true;
}

void MarkCrease(SubdivMesh& mesh, SubdivEdge& e, uint32_t crease_index, float s) {
  e.sharp = e.crease = 1;
  // An edge with one face has no second face to blend with: it stays fully sharp.
  e.fractional = s < 1 && e.face1 != -1;
  // The semi-sharp arrays exist only on levels with a fractional crease or corner. They must be
  // there before TagSharpVertices adds to them; if they cannot be had, the mesh is failed and that
  // step returns early.
  if (e.fractional && mesh.semi_sharp_count.empty()) ResetSemiSharpTags(mesh);
  mesh.crease_lookup.add(e.vertex0, e.vertex1, crease_index);
}

}  // namespace

const char* SubdivName(const SubdivMesh& mesh) { return mesh.node ? NodeName(mesh.node) : "(null)"; }

void FailAllocation(SubdivMesh& mesh, uint64_t bytes) {
  LogFailedAllocation(bytes);
  mesh.failed = 1;
}

void ResetVertexTags(SubdivMesh& mesh) {
  const uint64_t v = mesh.vertex_count;
  if (!FitArray(mesh, mesh.valence, v) || !FitArray(mesh, mesh.sharp_count, v)) return;
  if (FitArray(mesh, mesh.face_sum, v * mesh.stride)) FitArray(mesh, mesh.edge_sum, v * mesh.stride);
}

void ResetSemiSharpTags(SubdivMesh& mesh) {
  const uint64_t v = mesh.vertex_count;
  if (!FitArray(mesh, mesh.semi_sharp_count, v) || !FitArray(mesh, mesh.semi_sharp_sum, v)) return;
  FitArray(mesh, mesh.semi_edge_sum, v * mesh.stride);
}

// Face sizes 4, 3, 4 give the offsets 0, 4, 7. The edge array is only sized here; AddFaceEdges
// fills it.
void ComputeFaceOffsets(SubdivMesh& mesh) {
  if (!FitArray(mesh, mesh.face_offsets, mesh.faceCount())) return;
  uint32_t o = 0;
  for (uint32_t f = 0; f < mesh.faceCount(); ++f) {
    mesh.face_offsets[f] = o;
    o += mesh.face_sizes[f];
  }
  FitArray(mesh, mesh.face_edges, mesh.faceVertexCount());
}

bool BuildSubdivTopology(SubdivMesh& mesh) {
  if (mesh.halted()) return false;
  mesh.edges.clear();
  // By Euler's formula a closed surface without handles has faces + vertices - 2 edges, 12 for a
  // cube. The extra 1000 leaves room for handles and separate borders before the list must grow.
  const uint64_t room = uint64_t(mesh.faceCount()) + mesh.vertex_count + 1000;
  if (mesh.edges.capacity() < room && !ReserveArray(mesh, mesh.edges, room)) return false;
  if (!mesh.edge_lookup.allocate(mesh.vertex_count)) return FailBuild(mesh);
  for (uint32_t f = 0; f < mesh.faceCount(); ++f) {
    // A stop returns without FailBuild, since an aborted render is not a failure of the mesh.
    if (StopRequested(mesh, f)) return false;
    if (!AddFaceEdges(mesh, f)) return FailBuild(mesh);
  }
  return true;
}

void ApplyCreases(SubdivMesh& mesh) {
  mesh.crease_lookup.clear();
  if (mesh.creases.empty() || mesh.halted()) return;
  if (!mesh.crease_lookup.allocate(mesh.vertex_count)) {
    mesh.failed = 1;
    return;
  }
  for (uint32_t i = 0; i < mesh.creases.size(); ++i) {
    const CreaseRecord& c = mesh.creases[i];
    // A negative or NaN sharpness counts as 0, which is no crease at all.
    if (!(c.sharpness > 0)) continue;
    // This needs the edge lookup of the current level, so it must run before PrepareTopology
    // clears it.
    const std::optional<uint32_t> e =
        mesh.edge_lookup.find(std::min(c.vertex0, c.vertex1), std::max(c.vertex0, c.vertex1));
    if (!e) {
      KiMsgWarning("[subdiv] %s: crease specified on edge (%u,%u) but edge not found in mesh",
                   SubdivName(mesh), c.vertex0, c.vertex1);
      continue;
    }
    MarkCrease(mesh, mesh.edges[*e], i, c.sharpness);
  }
}

// The edge keeps only a flag, so the value comes from its crease record, limited to the range 0 to
// 1; an edge without a record gives 0.
float FractionalSharpness(const SubdivMesh& mesh, const SubdivEdge& edge) {
  const std::optional<uint32_t> i = mesh.crease_lookup.find(edge.vertex0, edge.vertex1);
  const float s = i ? mesh.creases[*i].sharpness : 0;
  return s > 0 ? std::min(s, 1.0f) : 0;
}

void TagSharpVertices(SubdivMesh& mesh) {
  if (mesh.halted()) return;
  for (const SubdivEdge& e : mesh.edges) {
    if (!e.sharp) continue;
    if (!e.fractional) {
      AddSaturated(mesh.sharp_count[e.vertex0], 1);
      AddSaturated(mesh.sharp_count[e.vertex1], 1);
      continue;
    }
    // Fractional edges add to separate counts and sums: two of sharpness 0.25 and 0.5 give a
    // vertex the count 2 and the sum 0.75.
    const float s = FractionalSharpness(mesh, e);
    for (const uint32_t v : {e.vertex0, e.vertex1}) {
      AddSaturated(mesh.semi_sharp_count[v], 1);
      mesh.semi_sharp_sum[v] += s;
    }
  }
  for (const auto& [v, s] : mesh.corner_sharpness) {
    if (!(s > 0) || v >= mesh.vertex_count) continue;
    if (s >= 1) {
      AddSaturated(mesh.sharp_count[v], 3);
      continue;
    }
    if (mesh.semi_sharp_count.empty()) ResetSemiSharpTags(mesh);
    if (mesh.failed) return;
    AddSaturated(mesh.semi_sharp_count[v], 3);
    // The corner weighs 3 in both count and sum, so sum over count still yields its sharpness: 0.5
    // alone gives 1.5 over 3.
    mesh.semi_sharp_sum[v] += 3 * s;
  }
}

bool PrepareTopology(SubdivMesh& mesh) {
  if (mesh.halted()) return false;
  if (mesh.topology_ready) return true;
  ResetVertexTags(mesh);
  ComputeFaceOffsets(mesh);
  // A failed allocation in the two steps above shows up here, because the build refuses a halted
  // mesh.
  if (!BuildSubdivTopology(mesh)) return false;
  ApplyCreases(mesh);
  TagSharpVertices(mesh);
  // Only the build and the creases use the edge lookup. The crease lookup stays, as
  // FractionalSharpness and TransferCreases read it.
  mesh.edge_lookup.clear();
  mesh.topology_ready = !mesh.halted();
  return mesh.topology_ready;
}

// Valences 3, 4, 2 give the offsets 0, 3, 7, 9. The extra last entry is the total, and lets the
// range of any vertex be read as offset v to offset v + 1.
void ComputeVertexEdgeOffsets(SubdivMesh& mesh) {
  if (!FitArray(mesh, mesh.vertex_edge_offsets, uint64_t(mesh.vertex_count) + 1)) return;
  uint32_t sum = 0;
  uint8_t most = 0;
  for (uint32_t v = 0; v < mesh.vertex_count; ++v) {
    mesh.vertex_edge_offsets[v] = sum;
    sum += mesh.valence[v];
    most = std::max(most, mesh.valence[v]);
  }
  mesh.vertex_edge_offsets[mesh.vertex_count] = sum;
  mesh.max_valence = most;
}

void BuildVertexFaces(SubdivMesh& mesh) {
  ComputeVertexEdgeOffsets(mesh);
  if (mesh.failed || !FitArray(mesh, mesh.vertex_face_count, mesh.vertex_count) ||
      !FitArray(mesh, mesh.vertex_faces, mesh.vertex_edge_offsets[mesh.vertex_count]))
    return;
  for (uint32_t f = 0; f < mesh.faceCount(); ++f) {
    const uint32_t o = mesh.face_offsets[f];
    for (uint32_t j = 0; j < mesh.face_sizes[f]; ++j) {
      const uint32_t v = mesh.face_vertices[o + j];
      uint32_t* list = &mesh.vertex_faces[mesh.vertex_edge_offsets[v]];
      uint8_t& count = mesh.vertex_face_count[v];
      // A vertex has at most as many faces as edges, unless its faces are not manifold there.
      const uint32_t room = mesh.vertex_edge_offsets[v + 1] - mesh.vertex_edge_offsets[v];
      // The search keeps a face that visits the vertex twice from being listed twice, and the room
      // check keeps the list from running into the next vertex's range.
      if (std::find(list, list + count, f) == list + count && count < room) list[count++] = f;
    }
  }
}

// Reads four edges for every face, so all faces must be quads.
void ComputeQuadNeighbours(SubdivMesh& mesh) {
  if (!FitArray(mesh, mesh.quad_neighbours, 4 * uint64_t(mesh.faceCount()))) return;
  for (uint32_t f = 0; f < mesh.faceCount(); ++f)
    for (uint32_t j = 0; j < 4; ++j) {
      const SubdivEdge& e = mesh.edges[mesh.face_edges[mesh.face_offsets[f] + j]];
      // On a border edge face1 is -1, which is stored as the largest unsigned value.
      mesh.quad_neighbours[4 * f + j] = uint32_t(e.face0 == int32_t(f) ? e.face1 : e.face0);
    }
}

// Clearing topology_ready makes the next PrepareTopology build again. The creases and corner
// sharpness are not topology and stay on the mesh.
void ReleaseLevelTopology(SubdivMesh& mesh) {
  FreeArray(mesh.valence);
  FreeArray(mesh.sharp_count);
  FreeArray(mesh.semi_sharp_count);
  FreeArray(mesh.semi_sharp_sum);
  FreeArray(mesh.face_sum);
  FreeArray(mesh.edge_sum);
  FreeArray(mesh.semi_edge_sum);
  FreeArray(mesh.edges);
  mesh.edge_lookup.clear();
  mesh.crease_lookup.clear();
  mesh.topology_ready = 0;
}

}  // namespace kivrel
