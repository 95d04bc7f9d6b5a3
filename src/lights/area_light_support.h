// What the disk and cylinder lights share beyond the common light head: the local data that owns
// their two world key arrays, and the joint collapse of those arrays; and, with the mesh light,
// the way a light that cannot light anything is switched off.
#pragma once

#include <cstdint>

#include "ki/array.h"
#include "ki/types.h"
#include "lights/light_common.h"

namespace kivrel {

// The local data of a light with two world key arrays (a disk's position and direction, a
// cylinder's ends). The value block borrows the arrays.
struct KeyedLightLocal {
  LightLocal common;
  KtArray* world[2];
};

// Destroys the world arrays, then the local data with the light's own matrix keys.
void DestroyKeyedLightLocal(KtNode* light);

// Two world arrays of one motion: when both have the same count of two or more keys and every
// key of each equals its key 0 exactly, both keep a single key.
void CollapseStillKeys(KtArray* a, KtArray* b);

// Clears LIGHT_ENABLED and LIGHT_VOLUMES: the light is never sampled.
void DisableLight(LightData* light);

// A reach that overflowed stays at the unbounded 1e30, so that boxes made from it stay finite.
inline float BoundedReach(float m) { return m < 1e30f ? m : 1e30f; }

}  // namespace kivrel
