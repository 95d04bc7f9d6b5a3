// Vertex displacement: a mesh whose "disp_map" names shaders has every vertex of every key moved
// by them once, when the first ray needs the mesh, before its accelerator is built. Every thread
// that reaches the mesh meanwhile joins the work.
#pragma once

#include <cstdint>

#include "ki/types.h"
#include "mesh/triangle_lookup.h"

struct KtNode;
typedef struct KtShaderGlobals KtShaderGlobals;

namespace kivrel {

struct PolyMesh;
struct ThreadStats;

// Displaces the mesh; called with the mutex-pool lock of the node's shape record held, and
// returns with it held. The state is kMeshDisplaced afterwards unless the render was aborted
// or the calling thread is itself running a displacement shader (then nothing happens).
void DisplaceMesh(KtNode* node, uint8_t tid, float height, float zero_value);

// Whether the calling thread is evaluating a displacement shader; such a thread never joins
// nor waits for a displacement, so the rays it traces miss a mesh being displaced.
bool ThreadIsDisplacing();

// What one wedge of a vertex is evaluated with.
struct WedgeSite {
  uint32_t key;
  MeshTriangle triangle;  // the wedge's last triangle
  uint32_t corner;        // the vertex's corner in it, 0 to 2
  uint32_t uv;            // the wedge's uv index; kNoUv without uvs
  float footprint[4];     // u minimum, v minimum, u maximum, v maximum
};
constexpr uint32_t kNoUv = 0xFFFFFFFFu;

// The parameters of one displacement, shared by its threads.
struct DisplaceParams {
  KtNode* node;
  const PolyMesh* mesh;
  const KtArray* shaders;
  float height, zero_value, zero_offset;
  bool derivatives;  // the options' "enable_displacement_derivs"
  uint8_t* non_finite;
  ThreadStats* stats;  // the participant's own block
};

// The displacement of one wedge, from the shader of its triangle; sg is the thread's context,
// prepared for the key, whose footprint_area, dp_du and dp_dv hold the wedge's averages.
KtVector DisplaceVertex(const DisplaceParams& p, const WedgeSite& site, KtShaderGlobals* sg);

// Installs displacement into the mesh's preparation; at session begin.
void InstallDisplacement();

}  // namespace kivrel
