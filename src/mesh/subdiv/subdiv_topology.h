// The topology of one subdivision level: the edge table with its manifold and valence checks,
// the creases on it, the sharpness tags of the vertices and the adjacency that the limit and
// the adaptive tessellation walk. It is rebuilt for every level, whose numbering is new.
#pragma once

#include <cstdint>

#include "mesh/subdiv/subdiv_mesh.h"

namespace kivrel {

// Prepares the level when it is not ready: tags, face offsets, edges, creases, sharpness.
// False, with the mesh aborted or failed, when the level cannot be built.
bool PrepareTopology(SubdivMesh& mesh);

// The steps of PrepareTopology, in its order.
void ResetVertexTags(SubdivMesh& mesh);
void ResetSemiSharpTags(SubdivMesh& mesh);
void ComputeFaceOffsets(SubdivMesh& mesh);
// False when an edge has a third face or a face uses an edge twice, a vertex would have more
// than 255 edges, memory runs out (the mesh is then failed) or the render stops (aborted).
bool BuildSubdivTopology(SubdivMesh& mesh);
void ApplyCreases(SubdivMesh& mesh);
void TagSharpVertices(SubdivMesh& mesh);

// Adjacency for the walks around vertices and across quads.
void ComputeVertexEdgeOffsets(SubdivMesh& mesh);
void BuildVertexFaces(SubdivMesh& mesh);
void ComputeQuadNeighbours(SubdivMesh& mesh);

// Ends the level: frees the tags, the edges and the crease lookup.
void ReleaseLevelTopology(SubdivMesh& mesh);

// The sharpness that the rules use for a fractional edge: its crease's, at most 1.
float FractionalSharpness(const SubdivMesh& mesh, const SubdivEdge& edge);

}  // namespace kivrel
