// Filling the working meshes of subdivision from a polygon mesh's record: the positions with
// their varying user data, and one mesh for each face-varying channel, whose vertices are the
// distinct pairs (position vertex, data index), so that seams in the data stay seams.
#pragma once

#include <cstdint>
#include <vector>

#include "ki/array.h"
#include "mesh/polymesh.h"
#include "mesh/subdiv/subdiv_mesh.h"

namespace kivrel {

// The per-corner data indices of a face-varying channel: a packed array of the record, or the
// companion array of an indexed user parameter (read as unsigned integers, through the map of
// each corner to the host's corner order).
struct CornerDataIndices {
  const PackedIdxArray* packed = nullptr;
  const KtArray* array = nullptr;
  const PolyMesh* mesh = nullptr;  // for the corner order of `array`
};

// The vertex list of one face-varying channel.
struct FaceVaryingSplit {
  std::vector<uint32_t> corner_vertex;    // the new vertex of every corner
  std::vector<float> floats;              // keys x vertex_count x floats, key-major
  std::vector<uint32_t> position_vertex;  // the position vertex of every new vertex, when asked
  uint32_t vertex_count = 0;
};

// What a working mesh is loaded with besides its arrays.
struct LoadFlags {
  uint32_t floats = 3;  // per element and key
  uint32_t keys = 1;
  bool varying_user_data = false;  // positions: the varying user channels follow the keys
  bool base_mesh = false;          // positions: creases, corners, shaders and base faces
  bool compute_normals = false;
  bool pin_corners = false;
  bool pin_borders = false;
  bool linear = false;
  bool smooth_derivs = false;
};

// The varying user parameters of the node that carry float channels, in their order, with the
// channel count of each (0 for a type that cannot be refined, after its message).
struct VaryingChannel {
  KtArray* array;
  uint32_t floats;
};
std::vector<VaryingChannel> VaryingChannels(const KtNode* node);

// Fills `mesh` from per-corner element indices and a key-major float table of `elements`
// elements. False, with the mesh failed, when memory runs out.
bool LoadSubdivMesh(const KtNode* node, const PolyMesh& record, const uint32_t* corner_elements,
                    const float* table, uint32_t elements, const LoadFlags& flags, SubdivMesh& mesh);

// Splits a channel's corners into vertices of their own. `data` holds `data_elements` elements
// a key, key-major; an index at or beyond `data_elements` reads zeros. False when memory runs
// out (after the allocation error).
bool SplitFaceVaryingData(const PackedIdxArray& vidxs, const CornerDataIndices& indices, const float* data,
                          uint32_t data_elements, uint32_t keys, uint32_t corner_count, uint32_t floats,
                          bool want_vertex_map, FaceVaryingSplit& out);

// Gives a face-varying mesh, whose topology is built, the creases and corners of the position
// mesh, whose crease lookup is built.
void TransferCreases(SubdivMesh& fv, const SubdivMesh& positions,
                     const std::vector<uint32_t>& position_vertex);

}  // namespace kivrel
