// The working mesh of subdivision. The driver fills one for the positions of a polygon mesh
// and companion ones for its face-varying data; each level then gets its topology (edges,
// creases, vertex tags), is refined or projected to the limit surface, and lets the topology
// go, since the next level numbers its vertices and faces afresh.
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <stdexcept>
#include <vector>

#include "mesh/subdiv/key_table.h"
#include "mesh/subdiv/vertex_pair_table.h"

struct KtNode;

namespace kivrel {

// An infinitely sharp crease or corner: never decremented from one level to the next.
constexpr float kInfiniteSharpness = 1e12f;

struct SubdivEdge {
  int32_t face0;
  int32_t face1;       // -1 while only one face uses the edge
  int32_t corner0;     // the edge runs from this corner of face0 to the next
  int32_t corner1;     // the same in face1, -1 while none
  uint32_t vertex0;    // the smaller end
  uint32_t vertex1;    // the larger end
  uint8_t sharp;       // one face, or named by a crease
  uint8_t crease;      // named by a crease
  uint8_t fractional;  // named by a crease of sharpness below 1; never set on an edge of one face
};

struct CreaseRecord {
  uint32_t vertex0;  // the smaller vertex
  uint32_t vertex1;
  float sharpness;
};

struct SubdivMesh {
  // stride floats a vertex: the element's value at each key, then (positions) user channels.
  std::vector<float> vertex_data;
  // Kept beside the floats, so that a mesh of stride 0 still knows its vertices.
  uint32_t vertex_count = 0;
  std::vector<float> limit_normals;  // 3 x key_count a vertex, then extra crease sectors
  std::vector<float> corner_du;      // deriv_components a face-vertex, along the outgoing edge
  std::vector<float> corner_dv;      // along the incoming edge

  // Tags of the current level, per vertex (the counts saturate at 255).
  std::vector<uint8_t> valence;
  std::vector<uint8_t> sharp_count;       // sharp edges, plus 3 for a corner of sharpness >= 1
  std::vector<uint8_t> semi_sharp_count;  // fractional edges, plus 3 for a fractional corner
  std::vector<float> semi_sharp_sum;      // their sharpness
  std::vector<float> face_sum;            // stride a vertex: the face points around it
  std::vector<float> edge_sum;            // stride a vertex: the neighbours its rule uses
  std::vector<float> semi_edge_sum;       // stride a vertex: the crease-blend correction

  std::vector<SubdivEdge> edges;  // in order of first appearance
  std::vector<CreaseRecord> creases;
  std::map<uint32_t, float> corner_sharpness;

  std::vector<uint16_t> face_sizes;
  std::vector<uint8_t> face_shader;
  std::vector<uint32_t> face_origin;  // the base face each face descends from
  std::vector<uint32_t> face_vertices;
  std::vector<uint32_t> corner_normal_index;
  std::vector<uint32_t> face_offsets;
  std::vector<uint32_t> face_edges;  // the edge from each corner to the next
  uint32_t face_point_base = 0;
  uint32_t edge_point_base = 0;
  VertexPairTable edge_lookup;    // smaller end -> (larger end, edge), while a level is built
  VertexPairTable crease_lookup;  // crease vertex0 -> (vertex1, crease index)
  KeyTable edge_vertex_table;     // welded output points of adaptive tessellation

  // The output of adaptive tessellation while it is built: vertex records, their normals
  // (3 x key_count a vertex), the corner tangent entries and the entry made with each vertex.
  std::vector<float> new_vertex_data;
  std::vector<float> new_limit_normals;
  std::vector<float> new_corner_du;
  std::vector<float> new_corner_dv;
  std::vector<uint32_t> vertex_corner_entry;
  uint32_t new_vertex_count = 0;  // kept beside the floats, as vertex_count is

  std::vector<uint32_t> quad_neighbours;  // 4 a face: the face across each side, -1 at a border
  std::vector<uint16_t> neighbour_levels;
  std::vector<uint16_t> face_levels;

  uint32_t stride = 0;
  uint32_t key_count = 0;
  uint32_t shader_count = 0;
  uint32_t base_face_count = 0;
  uint8_t has_face_shaders = 0;
  uint8_t pin_corners = 0;  // a vertex with two sharp edges and valence 2 keeps its position
  uint8_t pin_borders = 0;  // a vertex with two sharp edges keeps its position
  uint8_t linear = 0;
  uint8_t compute_normals = 0;
  uint32_t deriv_components = 0;  // floats a face-vertex in corner_du and corner_dv

  std::vector<uint8_t> vertex_face_count;
  std::vector<uint32_t> vertex_faces;         // from vertex_edge_offsets of each vertex
  std::vector<uint32_t> vertex_edge_offsets;  // prefix sums of valence
  uint8_t max_valence = 0;

  uint8_t topology_ready = 0;
  uint8_t adaptive = 0;
  SubdivMesh* uv_mesh = nullptr;
  const KtNode* node = nullptr;
  // The render was stopped: every step returns at once. Not a failure of the mesh.
  uint8_t aborted = 0;
  // A level could not be built (not manifold, a valence above 255, no memory, counts beyond
  // 32 bits): every step returns at once and the subdivision ends as a failure.
  uint8_t failed = 0;
  // The failure has had its own error (a valence above 255), which says all there is to say.
  uint8_t failure_told = 0;

  bool halted() const { return aborted || failed; }
  uint32_t faceCount() const { return uint32_t(face_sizes.size()); }
  uint32_t faceVertexCount() const { return uint32_t(face_vertices.size()); }
  float* vertex(uint32_t v) { return vertex_data.data() + uint64_t(v) * stride; }
  const float* vertex(uint32_t v) const { return vertex_data.data() + uint64_t(v) * stride; }
};

// The node name that opens the messages of a mesh.
const char* SubdivName(const SubdivMesh& mesh);

// Logs the library's allocation error for a request of `bytes` and marks the mesh failed.
void FailAllocation(SubdivMesh& mesh, uint64_t bytes);

// Runs a change of a working array's storage for `count` elements; false, with the allocation
// error logged and the mesh failed, when the memory cannot be had.
template <class T, class Change>
bool ChangeArray(SubdivMesh& mesh, uint64_t count, Change change) {
  try {
    change();
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  FailAllocation(mesh, count * sizeof(T));
  return false;
}

// Sizes a working array to `count` elements, every one of them zero; a failure leaves it empty.
template <class T>
bool FitArray(SubdivMesh& mesh, std::vector<T>& array, uint64_t count) {
  if (ChangeArray<T>(mesh, count, [&] { array.assign(size_t(count), T()); })) return true;
  std::vector<T>().swap(array);
  return false;
}

// Grows an array to `count` elements, keeping what it holds and zeroing the rest.
template <class T>
bool GrowArray(SubdivMesh& mesh, std::vector<T>& array, uint64_t count) {
  return ChangeArray<T>(mesh, count, [&] { array.resize(size_t(count)); });
}

// Reserves room for `count` elements.
template <class T>
bool ReserveArray(SubdivMesh& mesh, std::vector<T>& array, uint64_t count) {
  return ChangeArray<T>(mesh, count, [&] { array.reserve(size_t(count)); });
}

template <class T>
void FreeArray(std::vector<T>& array) {
  std::vector<T>().swap(array);
}

}  // namespace kivrel
