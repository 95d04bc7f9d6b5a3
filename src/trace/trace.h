// The tracing services between the accelerators and the shaders: hit recording with the object
// rules, intersection of aggregates and objects, traces and shadow rays.
#pragma once

#include <cstdint>

#include "accel/hit_list.h"
#include "accel/ray.h"
#include "ki/ray.h"
#include "ki/types.h"

typedef struct KtShaderGlobals KtShaderGlobals;

namespace kivrel {

// Offers a candidate hit of an intersector after the object's rules (sidedness, self-shadowing,
// opacity); t in the units of the object-space ray, which are world units along the ray.
void RecordSurfaceHit(HitList* list, const IsectRay* ray, ObjectRef* obj, uint32_t prim, float t, float u,
                      float v);
// Adds a volume segment (volume shapes, and shapes that hold a volume shader).
void AddVolumeIsection(HitList* list, int32_t tid, const IsectRay* ray, ObjectRef* obj, uint32_t prim,
                       float t0, float t1, float sample_density);

// Fills an object-space ray from a world ray (the reciprocals are left to be computed).
void BuildIsectRay(IsectRay* out, const KtRay* ray);
// The member rules of an object list (visibility, trace sets, shadow and light groups), the
// member's transform at the ray's time, its bounds and its accelerator; `ray` is in the space
// of the aggregate that holds the member.
void IntersectAggregateMember(ObjectRef* member, IsectRay* ray, HitList* list);
// Intersects one object directly, without member rules; returns the list's hit count.
uint32_t IntersectObject(ObjectRef* obj, const KtMatrix* world_to_object, const KtRay* ray, HitList* list);
// Makes the node's accelerator on first need, once, under the pool mutex of its record.
void GetOrCreateAccel(KtNode* node, uint8_t tid);

}  // namespace kivrel
