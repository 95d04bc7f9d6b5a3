// The subdivision of a polygon mesh at its first ray: the working meshes of one call and the
// write-back of the refined arrays into the mesh's record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mesh/polymesh.h"
#include "mesh/subdiv/subdiv_load.h"
#include "mesh/subdiv/subdiv_mesh.h"

namespace kivrel {

// Refines the node's mesh in place and prepares its triangles; see mesh_refine.h. A mesh that
// cannot be subdivided is remembered on its record and is not tried again.
void SubdivideMesh(KtNode* node, uint8_t tid);
// Points the mesh preparation at SubdivideMesh; session begin calls it.
void InstallSubdivision();

// One indexed user parameter carried through refinement.
struct IndexedChannel {
  KtArray* values;
  KtArray* indices;
  uint32_t floats;
  std::unique_ptr<SubdivMesh> mesh;
};

// Everything one subdivision call refines.
struct SubdivWork {
  std::unique_ptr<SubdivMesh> positions, uvs, normals;
  std::vector<IndexedChannel> indexed;
  std::vector<VaryingChannel> varying;
  bool smooth_derivs = false;

  // The meshes in the order every level treats them.
  template <class F>
  void forEach(F&& f) {
    for (SubdivMesh* m : {positions.get(), uvs.get(), normals.get()})
      if (m) f(*m);
    for (IndexedChannel& ch : indexed) f(*ch.mesh);
  }
  bool anyAborted();
  bool anyFailed();
  // A failed mesh whose failure was reported where it happened.
  bool anyFailureTold();
};

// Steps that the regular and the adaptive refinement share. RefineAll makes one level, or the
// limit, on every mesh in order, renormalising the normal mesh; false when any mesh stops.
bool RefineAll(SubdivWork& w, bool to_limit);
// The topology of every mesh but the normals'; false when any mesh stops.
bool BuildTopologies(SubdivWork& w);
// Unit length for every 3 floats of the mesh's vertices that are not 0.
void Renormalise(SubdivMesh& m);

// What the node asks of adaptive refinement.
struct AdaptiveRequest {
  uint32_t iterations = 0;  // the level cap
  float error = 0;
  int metric = 0;  // AdaptiveMetric, "auto" resolved
  bool raster = false;
  const KtNode* dicing_camera = nullptr;
  // The level cap of every base face; a face beyond the array takes the iteration count.
  const std::vector<uint8_t>* face_iterations = nullptr;
};

struct AdaptiveResult {
  bool refined = false;  // every mesh is ready for the write-back
  bool summary = true;   // false when the mesh is written back unrefined, below the threshold
  uint32_t iterations = 0;
};

// Tessellates every mesh of the work at the levels the error metric, or the face iterations,
// give each face. The topologies must be built.
AdaptiveResult AdaptiveRefine(const KtNode* node, SubdivWork& w, const AdaptiveRequest& q);

// Replaces the record's arrays by the refined ones. False after an allocation failure, which
// leaves the record released (state 0, no faces).
bool WriteBackSubdivision(KtNode* node, PolyMesh* record, SubdivWork& work);

}  // namespace kivrel
