// Adaptive tessellation of a subdivision surface. Every base quad gets its own level along u and
// along v; each face is sampled on the regular grid of its parameter square at those levels,
// straight on the limit surface, and the samples are welded by keys that name a parametric
// point independently of the face it is reached from. Cells on a side whose neighbour is finer
// become fans that meet every point of that neighbour, so the result has no cracks.
//
// Parametric coordinates of a quad are integers from 0 to 32768: u runs from corner 0 toward
// corner 1, v from corner 0 toward corner 3; side s runs from corner s to corner s + 1 (side 0
// is v = 0, side 1 u = 32768, side 2 v = 32768, side 3 u = 0).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ki/types.h"
#include "mesh/subdiv/subdiv_mesh.h"

namespace kivrel {

constexpr uint32_t kPatchSpan = 32768;
constexpr uint32_t kMaxAdaptiveLevel = 15;

// The dicing camera of view-dependent tessellation. A null view means object space.
struct AdaptiveView {
  float camera_position[3];  // in world space
  float pixel_scale;         // pixels per radian: image width over the field of view
  KtMatrix world_to_camera;
};

// Which measure of an edge's limit curve sets its level.
enum AdaptiveMetric : int { kMetricFlatness = 0, kMetricEdgeLength = 1 };

// ---- Welding keys ----

// The key of point (u, v) of a quad: interior points are the face's own, a corner is its
// vertex's, a side point its edge's at the distance from the edge's lower-numbered end.
uint64_t EdgeVertexKey(const SubdivMesh& mesh, uint32_t u, uint32_t v, uint32_t face);
// The face-local key under which a point on a seam of the tangent data keeps its own entry.
inline uint64_t FaceLocalKey(uint32_t face, uint32_t u, uint32_t v) {
  return uint64_t(face) * 1073807361u + uint64_t(v) * 32769u + u;
}
// The vertex of a point the tessellation has produced; a point that no face produced is added
// with value 0. Marks the mesh failed when the table cannot grow.
uint32_t EdgeVertexFindOrAdd(SubdivMesh& mesh, uint32_t u, uint32_t v, uint32_t face);

// ---- Error metric ----

// The level of a base edge, 0..max_level, from the limit curve of the edge measured by the
// metric in object space, or in world space through object_to_world, or in pixels through the
// view as well. Needs the level's topology; every face a quad.
uint8_t EdgeSubdivLevel(const SubdivMesh& mesh, uint32_t edge, uint8_t max_level, int metric,
                        const AdaptiveView* view, const KtMatrix* object_to_world, float threshold);
// Four control points of the edge's limit curve, stride floats each: Bezier points (true) where
// an end is a smooth extraordinary vertex, else uniform cubic B-spline points.
bool ComputeEdgeLimitCurve(const SubdivMesh& mesh, uint32_t edge, float* out);
// The level of the span [t0, t1] of the power-basis cubic Q (Q0 t^3 + Q1 t^2 + Q2 t + Q3).
int CurveSubdivLevel(const float Q[4][3], uint8_t max_level, int metric, const AdaptiveView* view, float t0,
                     float t1, float threshold);

// ---- Tessellation ----

// Replaces the mesh by its tessellation. The level's topology, vertex faces and quad
// neighbours must be built, every face a quad, face_levels and neighbour_levels filled. The
// position mesh goes with secondary false, every companion with secondary true: with the same
// levels they then produce the same faces in the same order. Does nothing on a halted mesh; an
// abort seen inside marks the mesh aborted, and a result too large for 32-bit indices or memory
// marks it failed.
void AdaptiveSubdivide(SubdivMesh& mesh, bool secondary);

// A rectangle of a base face's parameter square.
struct PatchRect {
  uint32_t u_lo, u_hi, v_lo, v_hi;
};

// The grid steps of one face: its own and, per side, the pair that reaches every point of a
// finer neighbour along that side.
struct FaceSteps {
  uint32_t step_u, step_v;
  uint32_t side_u[4], side_v[4];
};

// Scratch of one tessellation call: vertex records for the evaluators and one patch mesh for
// each depth of recursion, reused face after face.
struct TessellationScratch {
  std::vector<float> point, du, dv, normal, grid;
  std::vector<std::unique_ptr<SubdivMesh>> patches;
  SubdivMesh& patchAt(uint32_t depth);
};

// Emits one evaluated point of base face `face`: P has stride floats, N 3 x key_count (read
// when the mesh computes normals), Du and Dv deriv_components floats (read when it has them).
void EmitAdaptiveVertex(SubdivMesh& mesh, uint32_t face, uint32_t u, uint32_t v, const float* P,
                        const float* N, const float* Du, const float* Dv);

// ---- Face patches ----

// A quad whose 3 x 3 block of quads around it is regular, so that it is one bicubic B-spline
// patch. Needs the vertex faces.
bool IsRegularPatch(const SubdivMesh& mesh, uint32_t face);
// The 16 control records of a regular face, entry (i, j) at 4 i + j (i along u), turned so that
// the face's corner c sits where corner c + rotation sits unturned.
void GatherRegularPatch(const SubdivMesh& mesh, uint32_t face, uint32_t rotation, float* out);
// Emits the points of the rectangle on the base face's own grid from a control grid.
void EvaluateRegularPatch(SubdivMesh& mesh, uint32_t face, const PatchRect& rect, const FaceSteps& steps,
                          const float* grid, TessellationScratch& scratch);
// Emits the bilinear points of a face on its own grid; for a companion mesh also the points
// of finer neighbours along its sides, which a seam of its own data may leave unproduced.
void EvaluateLinearFace(SubdivMesh& mesh, uint32_t face, const FaceSteps& steps, bool secondary,
                        TessellationScratch& scratch);
// Fills `patch` with the face and the faces around its corners, renumbered, with their
// creases and corners; the face's descendants are those of face_origin 0.
void ExtractFacePatch(const SubdivMesh& mesh, uint32_t face, SubdivMesh& patch);
// Emits the points of the rectangle of base face `face` from `patch`, which it refines in
// place, down `level_u`, `level_v` levels, recursing into irregular children at depth + 1.
void RefinePatch(SubdivMesh& mesh, uint32_t face, uint32_t level_u, uint32_t level_v, const PatchRect& rect,
                 const FaceSteps& steps, uint32_t rotation, SubdivMesh& patch, uint32_t depth,
                 TessellationScratch& scratch);
// Empties a patch mesh for the next extraction, keeping its storage.
void ClearPatch(SubdivMesh& patch);

}  // namespace kivrel
