// What tracing sees of a shape: the record behind every initialised shape node and the method
// table each shape type fills. Tracing reaches geometry only through these, so it never
// includes a mesh, curve or point header: what differs between kinds is a method, or an
// optional slot that most kinds leave null.
#pragma once

#include <cstdint>

#include "ki/array.h"
#include "ki/types.h"
#include "scene/node.h"
#include "scene/node_entry.h"

typedef struct KtShaderGlobals KtShaderGlobals;
typedef struct KtRay KtRay;
struct HitData;

namespace kivrel {

class Accel;
struct HitEntry;
struct MemPool;

// The kind byte of a shape record. No type has 9, 14 or 15.
enum ShapeKind : uint8_t {
  KI_SHAPE_PLANE = 1,
  KI_SHAPE_DISK = 2,
  KI_SHAPE_SPHERE = 3,
  KI_SHAPE_CYLINDER = 4,
  KI_SHAPE_CONE = 5,
  KI_SHAPE_POLYMESH = 6,
  KI_SHAPE_PROCEDURAL = 7,
  KI_SHAPE_BOX = 8,
  KI_SHAPE_CURVES = 10,
  KI_SHAPE_POINTS = 11,
  KI_SHAPE_IMPLICIT = 12,
  KI_SHAPE_VOLUME = 13,
  KI_SHAPE_LIST_AGGREGATE = 16,
  KI_SHAPE_NONE = 255,  // a node without a record
};

// The bounds method's key for the box over every deformation key.
constexpr uint32_t kAllKeys = 0xFFFFFFFFu;
// What a type's shader index gives when the shape keeps no index bytes.
constexpr uint32_t kNoShaderIndices = 0xFFFFFFFFu;

// One record per initialised shape node, kept in the node's local-data word. An instance holds
// a copy of its target's, whose accelerator it borrows but never deletes.
struct KtShapeData {
  void* kind_data;       // the kind's own record; null for analytic shapes and list aggregates
  KtBBox parent_bounds;  // in the parent's space, over all matrix keys
  KtBBox local_bounds;   // in object space, over all deformation keys
  Accel* accel;          // null until the first ray that needs it
  float* matrix_keys;    // 16 floats a key (matrix, or decomposed form); one key: matrix + inverse
  uint8_t nkeys;         // keys in matrix_keys; 0 without a transformation
  uint8_t rebuild;       // 0 none, 1 full, 2 transformation only
  uint8_t kind;          // ShapeKind
  uint8_t decomposed;    // the keys are in the decomposed form of curved motion, not matrices
  // The "shader" array of the node itself, which applies to its hits whenever nothing is
  // inherited (no enclosing procedural, no instance source); set at initialisation and update.
  const KtArray* own_shaders;
  void* point_cloud;  // caches of later shading services; null in an instance's copy
  void* hair_cache;
};

// The methods of a shape type. The first five every type has (a slot that no ray reaches for
// a type reports the fatal "reached code line in error"); the optional slots after them are
// null for the kinds that need nothing there.
//
// The hit data handed to shadingGeometry and uvAtHit is that of the shading point being built
// (null outside one): a shape keeps there what it decoded of the hit primitive, so that the
// later steps of the same point read it instead of decoding it again.
struct KtShapeMethods {
  // Object-space geometric normal, shading normal and surface derivatives of a hit.
  void (*shadingGeometry)(const KtVector* ray_dir, const KtMatrix* world_to_object, const HitEntry* hit,
                          const KtPoint* object_point, KtVector* geo_normal, KtVector* normal,
                          KtVector* dp_du, KtVector* dp_dv, uint8_t tid, float time, HitData* hit_data);
  // The object-space box at deformation key `key` (kAllKeys: over every key).
  void (*bounds)(const KtNode* node, KtBBox* out, uint32_t key);
  // The shading (u, v) of a hit from the intersection's (u, v).
  void (*uvAtHit)(const KtNode* node, uint32_t prim, float* u_out, float* v_out, float u, float v,
                  HitData* hit_data);
  // A per-hit record for user-data lookups from the pool, or null without user parameters.
  void* (*userDataContext)(const KtNode* node, uint32_t prim, MemPool* pool, float u, float v);
  // Makes the shape's accelerator, or null when it has nothing to intersect.
  Accel* (*createAccel)(KtNode* node, uint8_t tid);

  // Optional slots.
  // Screen derivatives of the normal and of (u, v) at a built shading point; without the slot
  // they are zero.
  void (*hitDerivatives)(KtShaderGlobals* sg) = nullptr;
  // The shader index of a primitive (per-face or per-curve shaders); without the slot, 0.
  uint32_t (*shaderIndex)(const KtNode* node, uint32_t prim) = nullptr;
  // Deformation keys of the shape's geometry; without the slot, 1.
  uint32_t (*deformKeys)(const KtNode* node) = nullptr;
  // Whether a shadow ray that leaves primitive origin_prim toward a light must not be blocked
  // by primitive prim of the same object (faces that share a smoothly shaded edge would shadow
  // each other at the terminator); without the slot, never.
  bool (*selfShadowPasses)(const KtNode* node, uint32_t origin_prim, uint32_t prim) = nullptr;
  // The triangles the shape's geometry is made of (a mesh's, after tessellation), for the
  // statistics; without the slot, none.
  uint64_t (*triangleCount)(const KtNode* node) = nullptr;
  // The objects a shape made of its own (a procedural's contents); without the slot, none.
  uint32_t (*contents)(const KtNode* node, KtNode* const** objects) = nullptr;
  // The mesh queries on the hit primitive of a context that has hit data: the triangle's
  // object-space vertices and vertex normals, its vertex uvs, and the corner count of its
  // polygon with the corners when `corners` is given. `key` is -1 for the position of `time`
  // among the shape's deformation keys, else a key the shape has. False (0 corners) when the
  // primitive cannot be loaded or the mesh keeps no normals or uvs. Without the slots the shape
  // is no mesh, and the queries answer false.
  bool (*triangleVertices)(KtShaderGlobals* sg, int32_t key, float time, KtPoint out[3]) = nullptr;
  bool (*triangleVertexNormals)(KtShaderGlobals* sg, int32_t key, float time, KtVector out[3]) = nullptr;
  bool (*triangleVertexUVs)(KtShaderGlobals* sg, KtPoint2 out[3]) = nullptr;
  uint32_t (*polygonCorners)(KtShaderGlobals* sg, int32_t key, KtPoint* corners) = nullptr;
  // Where an object-space point near the hit lies on the context's hit primitive, as hit
  // coordinates at the context's time, on the reference geometry with use_reference when the
  // shape keeps one; false when the primitive cannot be loaded. Bump mapping moves its offset
  // points along the surface through it; without the slot it nudges the hit coordinates.
  bool (*pointBarycentrics)(KtShaderGlobals* sg, const double point[3], bool use_reference, float* bary_u,
                            float* bary_v) = nullptr;
  // Replaces the shading normal of a built shading point by the bump of the shape's own
  // displacement (a displaced mesh's automatic bump); without the slot, nothing.
  void (*autobump)(KtShaderGlobals* sg, const KtRay* ray, const HitEntry* hit) = nullptr;
  // The object-space position of the context's hit at another time of the shutter (a curve
  // point, a particle's centre), with the deformation keys blended; without the slot, or when
  // it returns false, the hit's own object point.
  bool (*positionAtTime)(const KtShaderGlobals* sg, float time, KtPoint* out) = nullptr;
};

// The flag word of a shape node's common parameters. A procedural that expands at the first ray
// may mark a shape as instanced while other threads trace it, so the word is read atomically.
inline uint16_t ShapeFlags(const KtNode* node) {
  return __atomic_load_n(&static_cast<const KtShapeValueHead*>(node->values)->flags, __ATOMIC_RELAXED);
}

// The record of an initialised shape node, or null.
inline KtShapeData* ShapeDataOf(const KtNode* node) {
  return node ? static_cast<KtShapeData*>(node->object()) : nullptr;
}

// The method table of a shape node's type, or null for a node of another kind.
inline const KtShapeMethods* ShapeMethodsOf(const KtNode* node) {
  const KtNodeEntry* entry = node ? node->getNodeEntry() : nullptr;
  return entry && entry->type == KI_NODE_SHAPE ? static_cast<const KtShapeMethods*>(entry->tmethods)
                                               : nullptr;
}

}  // namespace kivrel
