// The polygon mesh: the value block of a "polymesh" node and the record its initialisation
// makes. Every stage of a mesh's life reads and writes this one record: validation at node
// initialisation, then, at the first ray that reaches the mesh, subdivision and displacement,
// triangle preparation, vertex normals and packing, and the accelerator; afterwards the leaf
// tests and the hit shading read it without locks.
//
// Triangle numbering (every hit, shading point and user-data lookup names a triangle by it):
// faces are ordered quads, then 3-corner faces, then polygons of five or more corners. Quad q
// (corner offset 4q) owns triangles 2q = (4q, 4q+1, 4q+2) and 2q+1 = (4q, 4q+2, 4q+3); a 3-corner
// face owns one triangle; a polygon of n corners owns n-2 consecutive triangles. A build
// primitive of the accelerators is a whole quad or a single triangle.
#pragma once

#include <cstdint>

#include "ki/node_entry.h"
#include "ki/types.h"
#include "scene/node.h"
#include "scene/packed_idx_array.h"
#include "trace/shape_record.h"

typedef struct KtShaderGlobals KtShaderGlobals;
typedef struct KtRay KtRay;
struct HitData;

namespace kivrel {

struct ThreadStats;
struct UserDataSubstitutes;

// The value block of a "polymesh" node, after the common shape head. The parameters marked as
// bit fields in the type's declarations live in `polymesh_flags`.
struct PolymeshNodeData {
  KtShapeValueHead head;
  KtArray* nsides;
  KtArray* vidxs;
  KtArray* nidxs;
  KtArray* uvidxs;
  KtArray* crease_idxs;
  KtArray* crease_sharpness;
  KtArray* shidxs;
  KtArray* vlist;
  KtArray* nlist;
  KtArray* uvlist;
  KtNode* subdiv_dicing_camera;
  KtArray* disp_map;
  float disp_padding;
  float disp_height;
  float disp_zero_value;
  float subdiv_adaptive_error;
  uint16_t polymesh_flags;
  uint8_t autobump_visibility;
  uint8_t subdiv_iterations;
};

// Bits of `polymesh_flags`.
namespace polymesh_flags {
constexpr uint16_t kSmoothing = 1u << 0;
constexpr uint16_t kFromNurbs = 1u << 1;  // set on the polymesh a "nurbs" node became
constexpr uint16_t kSubdivSmoothDerivs = 1u << 2;
constexpr uint16_t kDispAutobump = 1u << 3;
constexpr uint32_t kSubdivTypeShift = 4, kSubdivTypeMask = 3u << 4;
constexpr uint32_t kAdaptiveMetricShift = 6, kAdaptiveMetricMask = 3u << 6;
constexpr uint32_t kUvSmoothingShift = 8, kUvSmoothingMask = 3u << 8;
constexpr uint32_t kAdaptiveSpaceShift = 10, kAdaptiveSpaceMask = 1u << 10;
}  // namespace polymesh_flags

// Preparation states, in the order a mesh passes through them. None runs twice.
enum PolyMeshPrepState : uint8_t {
  kMeshInitialised = 0,   // validated; faces as given
  kMeshSubdivided = 1,    // refined in place, triangles not yet prepared
  kMeshTriangulated = 2,  // triangle numbering fixed, `nsides` released
  kMeshDisplaced = 3,     // vertices moved by the displacement shaders
  kMeshPacked = 4,        // arrays packed and the accelerator made
};

// Quantised texture coordinates: one 32-bit word a pair (u code in the low half), decoded
// within the range [umin, umax] x [vmin, vmax].
struct PackedUVList {
  uint32_t* data;
  float umin, vmin, umax, vmax;
};

// The kind data of a polymesh shape. Counts are per deformation key; "packed" arrays hold the
// narrowest width for the largest value they can take. Everything is owned unless said.
struct PolyMesh {
  uint32_t num_polygons;
  uint32_t num_vertices;
  uint32_t num_normals;  // 0: the mesh has no normals
  uint32_t num_uvs;
  uint32_t num_creases;   // edges, half the crease index count
  uint32_t num_shaders;   // elements of the node's "shader" array
  uint8_t num_keys;       // deformation keys of `vlist` (and `nlist` when it exists)
  uint16_t face_size;     // 3, 4 or n when every face has that size; 0 for mixed sizes
  uint8_t subdivide;      // 1 when subdivision will run
  uint8_t prep_state;     // PolyMeshPrepState
  uint8_t subdiv_failed;  // subdivision found the mesh unusable: it is not tried again

  PackedIdxArray* nsides;  // corners of each face; released once triangles are prepared
  PackedIdxArray* vidxs;   // vertex of each corner
  PackedIdxArray* nidxs;   // normal of each corner; after subdivision it may view `vidxs`'s data
  PackedIdxArray* uvidxs;  // uv pair of each corner
  PackedIdxArray* crease_idxs;
  float* crease_sharpness;
  uint8_t* shidxs;  // shader index of each face

  KtPoint* vlist;         // num_keys blocks of num_vertices
  KtPoint* ref_vlist;     // autobump reference positions, laid out like vlist
  KtVector* nlist;        // num_keys blocks of num_normals; freed once packed
  KtPoint2* uvlist;       // num_uvs pairs; freed once quantised
  KtVector* corner_dpdu;  // per corner, num_keys vectors, corner-major (from subdivision)
  KtVector* corner_dpdv;
  uint32_t* packed_nlist;  // num_keys blocks of num_normals packed normals
  uint32_t* ref_packed_nlist;
  PackedUVList packed_uvlist;
  PackedIdxArray* uniform_idxs;  // per face, its index into uniform user data

  uint32_t num_triangles;         // sum over faces of (corners - 2)
  uint32_t num_quads;             // 4-corner faces, which come first
  uint32_t num_flat_quads;        // quads whose corner normals all equal their geometric normal
  uint32_t first_tri_triangle;    // mixed meshes: first triangle of the 3-corner faces
  uint32_t first_ngon_triangle;   // first triangle of the polygons of five or more corners
  PackedIdxArray* ngon_tri_base;  // per polygon triangle: the corner offset of its polygon
  uint8_t* tri_corners;           // per polygon triangle: three local corners, in the mode's width
  uint8_t tri_corners_mode;       // 0 none (0, 1, 2), 1 two bits, 2 four, 3 a byte, 4 two bytes
  PackedIdxArray* ngon_tri_face;  // per polygon triangle: its face

  void* disp_work;  // shared record of a displacement in progress; not owned

  // Per corner, its corner in the order the host gave, for the index arrays of indexed user
  // data. Null while those arrays follow the mesh's corners: a face reorder permutes them in
  // place unless the scene must stay as given ("preserve_scene_data"), and then records here
  // where each corner came from instead.
  PackedIdxArray* source_corners;

  // The refined varying and indexed user data of a subdivided mesh whose node keeps the arrays
  // it was given ("preserve_scene_data"); shading reads these in place of the node's. Null
  // while the node's own arrays follow the mesh.
  UserDataSubstitutes* user_data;
};

// For a routine that moves corners itself (a quad's rotation): the map to rotate in place of
// the node's indexed user data when the scene stays as given, made as the identity on first
// use; null when the node's index arrays are to be moved themselves (or memory ran out).
PackedIdxArray* PolyMeshSourceCornersForEdit(PolyMesh* mesh);

// The entry of an indexed user-data index array that belongs to corner c of the mesh.
inline uint32_t PolyMeshSourceCorner(const PolyMesh* mesh, uint32_t c) {
  return mesh->source_corners ? mesh->source_corners->get(c) : c;
}

// The value array of one of the node's user parameters as the mesh's vertices and corners
// see it: the refined one that the record holds in its place, else the node's own.
const KtArray* PolyMeshUserValues(const PolyMesh* mesh, const KtUserParamEntry* e);

// The record of a polymesh node, or null before initialisation or after a refusal. Asked
// several times for every hit on a mesh.
inline PolyMesh* PolyMeshOf(const KtNode* node) {
  const KtShapeData* rec = ShapeDataOf(node);
  return rec && rec->kind == KI_SHAPE_POLYMESH ? static_cast<PolyMesh*>(rec->kind_data) : nullptr;
}
// The node's value block.
inline PolymeshNodeData* PolymeshNodeDataOf(const KtNode* node) {
  return static_cast<PolymeshNodeData*>(node->values);
}

// ---- The node type, the record's life, validation

// Declarations and methods of the "polymesh" type.
extern const KtNodeMethods kPolyMeshMethods;

void PolyMeshInitialize(KtNode* node);
// Frees all the record owns and leaves an empty mesh of one key; `disp_work` is not touched.
void PolyMeshRelease(PolyMesh* mesh);
// The type's update: the common shape update alone (geometry is read once, at initialisation).
void PolyMeshUpdate(KtNode* node);
// Releases the record of an initialised mesh; nothing for a node without one.
void PolyMeshFinish(KtNode* node);
// The bytes the mesh holds, added to `stats` by category when it is given.
uint64_t PolyMeshMemoryUsage(const KtNode* node, ThreadStats* stats);
// Keeps key 0 of the vertex and normal lists.
void PolyMeshCollapseKeys(PolyMesh* mesh);
// Collapses a mesh whose deformation keys all equal key 0, with its warning.
void RemoveDuplicateKeys(KtNode* node);
// Drops the faces whose keep byte is 0: keep[f], or keep[uniform_idxs[f]] with by_uniform (a
// mesh without uniform indices reads keep[f]). A mesh left without faces is released.
void PolyMeshRemoveFaces(KtNode* node, const uint8_t* keep, bool by_uniform);

// What a face reorder carries beyond the per-face and per-corner arrays of the record.
enum class FaceRemap : uint8_t {
  kRemove,     // order is a subset; companion index arrays of indexed user data keep their length
  kReorder,    // order is a permutation; every per-corner array is permuted, `nsides` included
  kFlatQuads,  // a permutation of quads; the normal indices of the first `flat` faces are dropped
};
// Moves the mesh into a new face order: new face i is old face order[i], for new_count faces.
// One routine for every array that follows a face: the corner arrays (vertex, normal, uv
// indices, per-corner derivatives, the index arrays of indexed user data) and the face arrays
// (sizes, shader bytes, uniform indices). Rebuilt packed arrays keep their old width. False
// after an allocation failure, with the mesh unchanged.
//
// Face sizes come from `nsides`, else from `face_size`; without either only kFlatQuads runs,
// where every reordered face is a quad. kRemove and kReorder expect no flat quads yet. With
// kFlatQuads, order names the first new_count faces (quads); the faces after them keep their
// slots, `num_flat_quads` becomes `flat` and the normal index of corner c >= 4 flat is entry
// c - 4 flat. kRemove sets `num_polygons` to new_count.
bool PolyMeshRemapFaces(KtNode* node, PolyMesh* mesh, const uint32_t* order, uint32_t new_count,
                        FaceRemap how, uint32_t flat = 0);

// ---- The shape methods, in the order of the type's table (each stage's own file defines them)

struct HitEntry;
struct MemPool;
class Accel;
void PolyMeshShadingGeometry(const KtVector* ray_dir, const KtMatrix* world_to_object, const HitEntry* hit,
                             const KtPoint* object_point, KtVector* geo_normal, KtVector* normal,
                             KtVector* dp_du, KtVector* dp_dv, uint8_t tid, float time, HitData* hit_data);
void PolyMeshBounds(const KtNode* node, KtBBox* out, uint32_t key);
void PolyMeshUvAtHit(const KtNode* node, uint32_t triangle, float* u_out, float* v_out, float bary_u,
                     float bary_v, HitData* hit_data);
void* PolyMeshUserDataContext(const KtNode* node, uint32_t triangle, MemPool* pool, float bary_u,
                              float bary_v);
Accel* PolyMeshCreateAccel(KtNode* node, uint8_t tid);
// The optional slots a mesh fills.
void PolyMeshHitGeometry(KtShaderGlobals* sg);
uint32_t PolyMeshShaderIndex(const KtNode* node, uint32_t triangle);
uint32_t PolyMeshDeformKeys(const KtNode* node);
bool PolyMeshSelfShadowPasses(const KtNode* node, uint32_t origin_triangle, uint32_t triangle);
uint64_t PolyMeshTriangleCount(const KtNode* node);
bool PolyMeshTriangleVertices(KtShaderGlobals* sg, int32_t key, float time, KtPoint out[3]);
bool PolyMeshTriangleVertexNormals(KtShaderGlobals* sg, int32_t key, float time, KtVector out[3]);
bool PolyMeshTriangleVertexUVs(KtShaderGlobals* sg, KtPoint2 out[3]);
uint32_t PolyMeshPolygonCorners(KtShaderGlobals* sg, int32_t key, KtPoint* corners);
// The bump of the mesh's displacement shader at a shading point, when "disp_autobump" asks.
void PolyMeshAutobump(KtShaderGlobals* sg, const KtRay* ray, const HitEntry* hit);
// The coordinates of an object-space point on the context's hit triangle at the context's time;
// false when the triangle cannot be loaded.
bool PolyMeshPointBarycentrics(KtShaderGlobals* sg, const double point[3], bool use_reference, float* bary_u,
                               float* bary_v);

// ---- Preparation at the first ray

// Face visibility, the triangle numbering, quad diagonals and polygon triangulation.
void PolyMeshPrepareTriangles(KtNode* node);
// Vertex normals of a mesh that has none (or whose "smoothing" asks for them).
void PolyMeshComputeNormals(KtNode* node);
// Packs normals and uvs, moves flat quads to the front, deduplicates packed values.
void CompressMeshArrays(KtNode* node);
// Triangulates a simple polygon of n corners (positions p) into n-2 triangles of local corners,
// written to tris[3 * (n - 2)]; the work buffers are the caller's, sized for n.
struct TriangulationBuffers;
uint32_t TriangulatePolygon(const KtPoint* p, uint32_t n, uint32_t* tris, TriangulationBuffers* work);

}  // namespace kivrel
