/* Queries on a shading context beyond its fields: the hit mesh primitive, transformations
 * between object and world space, the hit object's bounds, the point at another shutter time,
 * its screen motion, the stochastic reduction of a partial opacity and the matte flag. */
#ifndef KI_SHADER_GLOBALS_QUERIES_H
#define KI_SHADER_GLOBALS_QUERIES_H

#include "ki/shader_globals.h"
#include "ki/types.h"

/* Spaces of the transform queries; any other value gives the input back. */
#define KI_SPACE_TO_OBJECT 1 /* world to object */
#define KI_SPACE_TO_WORLD 2  /* object to world */

KI_BEGIN_DECLS

/* The hit mesh triangle's object-space vertices and vertex normals at motion key `key` (-1: at
 * the context's time), and its vertex uvs. False for a hit that is not on a mesh, a mesh
 * without normals or uvs, or a key past the mesh's keys. */
KI_VISIBLE bool KiShaderGlobalsGetTriangle(KtShaderGlobals* sg, int32_t key, KtPoint p[3]);
KI_VISIBLE bool KiShaderGlobalsGetVertexNormals(KtShaderGlobals* sg, int32_t key, KtVector n[3]);
KI_VISIBLE bool KiShaderGlobalsGetVertexUVs(KtShaderGlobals* sg, KtPoint2 uv[3]);
/* The corner count of the polygon holding the hit triangle, and, when `corners` is given, the
 * object-space corner positions at the key; 0 when the hit is not on a mesh. */
KI_VISIBLE uint32_t KiShaderGlobalsGetPolygon(KtShaderGlobals* sg, int32_t key, KtPoint* corners);

/* With the context's matrices; normals are not rescaled. */
KI_VISIBLE KtVector KiShaderGlobalsTransformNormal(const KtShaderGlobals* sg, int32_t space, KtVector n);
KI_VISIBLE KtPoint KiShaderGlobalsTransformPoint(const KtShaderGlobals* sg, int32_t space, KtPoint p);
KI_VISIBLE KtVector KiShaderGlobalsTransformVector(const KtShaderGlobals* sg, int32_t space, KtVector v);

/* The hit object's bounds in object space and in world space; empty without an object. */
KI_VISIBLE KtBBox KiShaderGlobalsGetBBoxLocal(const KtShaderGlobals* sg);
KI_VISIBLE KtBBox KiShaderGlobalsGetBBoxWorld(const KtShaderGlobals* sg);

/* The world-space point and its normals (not rescaled) at another shutter time; N, Ng and Ns
 * may be null. The context must hold a surface hit. */
KI_VISIBLE void KiShaderGlobalsGetPositionAtTime(KtShaderGlobals* sg, float time, KtPoint* P, KtVector* N,
                                                 KtVector* Ng, KtVector* Ns);
/* How far the point moves on the image between the two times, in pixels. */
KI_VISIBLE KtPoint2 KiShaderGlobalsGetPixelMotionVector(KtShaderGlobals* sg, float time0, float time1);

/* Writes the clamped opacity as out_opacity, possibly turned all-or-nothing at random in a way
 * that keeps its expected value; true when the surface is to be treated as fully transparent. */
KI_VISIBLE bool KiShaderGlobalsApplyOpacity(KtShaderGlobals* sg, KtRGB opacity);
/* The matte flag of the hit object as its enclosing nodes make it. */
KI_VISIBLE bool KiShaderGlobalsIsObjectMatte(const KtShaderGlobals* sg);

/* A height at the point of sg, for bump mapping. */
typedef float (*KtBumpHeightFunc)(KtShaderGlobals* sg, void* data);
/* The unit shading normal bumped by `height`, evaluated three times on copies of the context:
 * at the point and a small step along the surface in two directions. The context is not
 * changed; the caller decides whether to store the result in its normal. Gives the context's
 * normal when no bump can be computed or "ignore_bump" is set, and (0, 0, 0) for a null
 * context. */
KI_VISIBLE KtVector KiShaderGlobalsEvaluateBump(KtShaderGlobals* sg, KtBumpHeightFunc height, void* data);

/* How far the point lies from the edges of the hit primitive, as a coverage: 1 away from the
 * edges, 0 on them, with an antialiased transition over a line of line_width (in pixels when
 * raster_space, else in scene units). edge_type 0 measures against the hit triangle, 1 and 2
 * against its polygon; other values, points reached by diffuse rays and hits off a mesh give 1. */
KI_VISIBLE float KiWireframe(const KtShaderGlobals* sg, float line_width, bool raster_space, int edge_type);
/* The longest edge of the hit polygon in pixels of a perspective render camera; 1 when it
 * cannot be measured (no polygon, no such camera). */
KI_VISIBLE float KiShaderGlobalsEdgeLength(const KtShaderGlobals* sg);

KI_END_DECLS

#endif
