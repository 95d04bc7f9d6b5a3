// The tracing services between the accelerators and the shaders: hit recording with the object
// rules, intersection of aggregates and objects, traces and shadow rays.
#pragma once

#include <cstdint>

#include "accel/hit_list.h"
#include "accel/ray.h"
#include "ki/ray.h"
#include "ki/types.h"

typedef struct KtShaderGlobals KtShaderGlobals;

struct HitData;

namespace kivrel {

struct KtShapeData;

// Offers a candidate hit of an intersector after the object's rules (sidedness, self-shadowing,
// opacity); t in the units of the object-space ray, which are world units along the ray.
void RecordSurfaceHit(HitList* list, const IsectRay* ray, ObjectRef* obj, uint32_t prim, float t, float u,
                      float v);
// Adds a volume segment (volume shapes, and shapes that hold a volume shader).
void AddVolumeIsection(HitList* list, int32_t tid, const IsectRay* ray, ObjectRef* obj, uint32_t prim,
                       float t0, float t1, float sample_density);

// The share of a new ray that comes from the context that makes it: type, trace set, bounce
// counts, pixel and sample, weight 1, thread, time and context data; no light.
void RayFromContext(KtRay* ray, uint32_t type, const KtShaderGlobals* sg);
// The object-space ray of a world ray (the reciprocals are left to be computed).
IsectRay BuildIsectRay(const KtRay* ray);
// The member rules of an object list (visibility, trace sets, shadow and light groups), the
// member's transform at the ray's time, its bounds and its accelerator; `ray` is in the space
// of the aggregate that holds the member.
void IntersectAggregateMember(ObjectRef* member, IsectRay* ray, HitList* list);
// The same for a member whose shape record the caller holds (an object list keeps its members'
// records beside them, so that a visit need not find the record through the node's type).
void IntersectListMember(ObjectRef* member, KtShapeData* data, IsectRay* ray, HitList* list);
// The members of slots begin to end - 1 of an object list in turn, the chain of `obj` ending
// at each (its node is put back after): a curves member that is not opaque, or any on a shadow
// ray from a shading point, waits for the tracing code while the deferred area has room (entry:
// where the ray met the slot's box); every other one is intersected now, as above. records:
// the slots' committed shape records, used while the member's node still holds its own, or null.
void IntersectListMembers(KtNode* const* objects, KtShapeData* const* records, uint64_t begin, uint64_t end,
                          ObjectRef* obj, const IsectRay* ray, HitList* hits, float entry);
// Intersects one object directly, without member rules; returns the list's hit count. The
// list's collect_all, which the statistics read, is the caller's to set.
uint32_t IntersectObject(ObjectRef* obj, const KtMatrix* world_to_object, const KtRay* ray, HitList* list);
// Makes the node's accelerator on first need, once, under the pool mutex of its record.
void GetOrCreateAccel(KtNode* node, uint8_t tid);

// Traces from the scene root and drains the deferred members; the list's hit count.
uint32_t TraceHitList(const KtRay* ray, HitList* list);
// Counts a traced ray with the list's final hit count in the thread's statistics.
void CountTracedRay(const KtRay* ray, const HitList* list);
// Adds to the volume counters of the records the ray counts in: rays that met volumes, the
// volume segments they crossed and the samples they marched.
void AddVolumeRayStats(const KtRay* ray, int rays, int segments, int samples);

// A shadow ray from the context's point toward a light at distance dist along the unit
// direction L: its origin just off the surface on the light's side, its end just short of it.
void MakeShadowRay(KtRay* ray, const KtVector* L, KtNode* light, const KtShaderGlobals* sg, double dist);
// How much of the light the ray's path blocks, per channel in [0, 1]. With own_object_only the
// ray meets only the object of its parent surface context.
KtRGB TraceShadowRay(const KtRay* ray, bool own_object_only);

// Draws the opacity samples of the hit data's layer if the trace left them to be drawn.
void EnsureOpacitySamples(HitData* hd);

}  // namespace kivrel
