// Catmull-Clark refinement of a SubdivMesh, one level at a time, and the projection of a level
// onto the limit surface with its normals and corner tangents. Every rule acts on every float
// of a vertex alike: the positions of each key, user channels, the two floats of a UV.
#pragma once

#include <cstdint>

#include "mesh/subdiv/subdiv_mesh.h"
#include "mesh/subdiv/subdiv_weights.h"

namespace kivrel {

// With to_limit clear, replaces the level by the next: a face of k corners becomes k quads,
// old vertices keep their indices and move by the vertex rule, face points and edge points
// follow them, creases lose one of sharpness. With to_limit set, moves every vertex onto the
// limit surface and computes limit normals and corner tangents as the mesh asks. False when
// the mesh is or becomes aborted or failed (the level is then incomplete).
bool SubdivideOnce(SubdivMesh& mesh, bool to_limit);

// The face point of every face, stored after the old vertices unless accumulate_only, and
// summed into face_sum of its corners.
void ComputeFacePoints(SubdivMesh& mesh, bool accumulate_only);
// The edge point of every edge, stored after the face points unless accumulate_only, and the
// neighbour sums edge_sum and semi_edge_sum of its ends.
void ComputeEdgePoints(SubdivMesh& mesh, bool accumulate_only);
// Moves every old vertex by the vertex rule with the weights of the set.
void ApplyVertexRule(SubdivMesh& mesh, WeightSet set);

// The to_limit half of SubdivideOnce, on a level whose topology is ready.
bool ProjectToLimit(SubdivMesh& mesh);

// The limit normals and corner tangents of the level, from the vertices before they move.
void ComputeLimitTangents(SubdivMesh& mesh);
// The faces around a vertex with the given edges, each once, in the order the edges reach
// them. With labels, the faces fall into sectors split by crease edges, numbered from 0 in
// order of their first face. Returns the face count.
uint32_t GatherOneRing(const SubdivMesh& mesh, const uint32_t* edges, uint32_t edge_count, uint32_t* faces,
                       uint32_t* labels);

}  // namespace kivrel
