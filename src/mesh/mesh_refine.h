// Subdivision and displacement: the refinements that run on a mesh's record at its first ray,
// before its triangles are final. They belong to their own subsystem, which installs them
// here; while a slot is empty, a mesh that asks for that refinement is prepared as given.
#pragma once

#include <cstdint>

#include "scene/node.h"

namespace kivrel {

struct MeshRefiners {
  // Refines the record in place and prepares its triangles (state 2); leaves the state below 2
  // when it does not complete.
  void (*subdivide)(KtNode* node, uint8_t tid) = nullptr;
  // Moves the vertices by the node's displacement shaders (state 3 when complete).
  void (*displace)(KtNode* node, uint8_t tid, float height, float zero_value) = nullptr;
};

// Set once, before any render.
extern MeshRefiners g_mesh_refiners;

}  // namespace kivrel
