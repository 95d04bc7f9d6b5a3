// The surface around a vertex that its displacement shader sees, and the normals that follow
// the displaced surface.
#pragma once

#include <cstdint>

#include "ki/types.h"
#include "mesh/triangle_lookup.h"

typedef struct KtShaderGlobals KtShaderGlobals;

namespace kivrel {

// The averages over a wedge's entries: the world area of each entry's polygon and the
// derivatives of position along u and v of each entry's triangle, with the uv footprint of the
// vertex's corner when texture derivatives are asked for.
class WedgeMeasures {
 public:
  void add(const MeshIndex& index, const MeshTriangle& t, uint32_t vertex, uint32_t key, const KtMatrix m,
           bool footprint);
  // Writes the averages into the context's footprint_area, dp_du and dp_dv.
  void finish(KtShaderGlobals* sg, float footprint[4]) const;

 private:
  double area_ = 0;
  double dpdu_[3] = {}, dpdv_[3] = {};
  uint32_t count_ = 0;
  float fp_[4] = {1e30f, 1e30f, -1e30f, -1e30f};
};

// Turns each corner normal of every triangle by the rotation that takes the triangle's normal
// to that of its displaced form, weights it by the displaced area, and makes the sums per
// normal slot the mesh's normals. Normals that were given keep their orientation.
void CarryNormals(PolyMesh* mesh, const KtPoint* displaced);

}  // namespace kivrel
