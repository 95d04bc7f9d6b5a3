// What the disk, cylinder and mesh lights share beyond the common light head: the decay enum,
// their declarations of size, the local data they own their world keys in, the joint collapse
// of two key arrays and the clip of a ray against the sphere of a light's reach.
#pragma once

#include <cstdint>

#include "ki/array.h"
#include "ki/types.h"
#include "lights/light_common.h"

typedef struct KtMetaDataStore KtMetaDataStore;

namespace kivrel {

// The values of "decay_type", in the order of KI_FALLOFF_*.
extern const char* kLightDecayTypeNames[];

// "_struct_size" (the whole value block) and "_base_struct_size" (the light head).
void DeclareLightSizes(KtMetaDataStore* mds, int struct_size);

// The local data of a light with two world key arrays (a disk's position and direction, a
// cylinder's ends). The value block borrows the arrays.
struct KeyedLightLocal {
  LightLocal common;
  KtArray* world[2];
};

// New local data, installed on the node; null (after the allocator's message) when memory runs out.
KeyedLightLocal* CreateKeyedLightLocal(KtNode* node);
KeyedLightLocal* KeyedLightLocalOf(const KtNode* node);
// Destroys the arrays the local data owns, then the local data, and clears the node's word.
void DestroyKeyedLightLocal(KtNode* node);

// Clears LIGHT_ENABLED and LIGHT_VOLUMES: the light is never sampled.
void DisableLight(LightData* light);

// Two world arrays of one motion: when both have the same count of two or more keys and every
// key of each equals its key 0 exactly, both keep a single key.
void CollapseStillKeys(KtArray* a, KtArray* b);

// Where a ray O + t D meets the sphere of squared radius r2 around Q, by the stable form of the
// quadratic: false without a real root, when the sphere lies behind the origin or when it starts
// at or past `length`. Otherwise tmin < tmax are the two roots.
bool ReachSphereSpan(const KtPoint& origin, const KtVector& dir, const KtPoint& centre, float r2, float length,
                     float* tmin, float* tmax);

// A reach that overflowed stays at the unbounded 1e30, so that boxes made from it stay finite.
inline float BoundedReach(float m) { return m < 1e30f ? m : 1e30f; }

}  // namespace kivrel
