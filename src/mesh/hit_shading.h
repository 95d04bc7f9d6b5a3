// The surface of a mesh at a hit, beyond the shape methods of the type's table: the position
// derivatives along the surface coordinates, and the barycentric coordinates of a point on a
// triangle. Autobump and bump mapping come through these.
#pragma once

#include <cstdint>

#include "ki/types.h"
#include "mesh/triangle_lookup.h"

typedef struct KtShaderGlobals KtShaderGlobals;

namespace kivrel {

struct HitEntry;

// dP/du and dP/dv of the hit's triangle at a relative time, from the corner uvs, or blended from
// the per-corner derivatives of a subdivided mesh. With ref_dpdu and ref_dpdv (both or neither)
// the same from the reference positions, or copies without them.
void PolyMeshSurfaceDerivatives(float time, const PolyMesh* mesh, const HitEntry* hit, KtVector* dpdu,
                                KtVector* dpdv, KtVector* ref_dpdu, KtVector* ref_dpdv);
// The same on a triangle already loaded, at hit coordinates (bary_u, bary_v).
void PolyMeshSurfaceDerivatives(float time, const MeshTriangle& triangle, float bary_u, float bary_v,
                                KtVector* dpdu, KtVector* dpdv, KtVector* ref_dpdu, KtVector* ref_dpdv);

// The barycentric coordinates (weights of the second and third corner) of a point on a loaded
// triangle at a relative time: of the reference positions when asked and present, each brought
// through `matrix` when one is given. A degenerate triangle gives (0, 0).
void PolyMeshTrianglePoint(float time, const KtMatrix* matrix, const MeshTriangle* triangle,
                           bool use_reference, const double point[3], float* bary_u, float* bary_v);

}  // namespace kivrel
