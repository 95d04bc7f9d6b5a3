// What tracing sees of a light: the head of every light's value block, with the parameters
// the installer puts there and what the common update derives from them, and the per-point
// record of a spot light that the filters project through. The light types, their update and
// their method tables live on the floor above.
#pragma once

#include <cstdint>

#include "ki/light.h"
#include "ki/node_entry.h"
#include "ki/types.h"
#include "scene/node.h"
#include "scene/node_entry.h"

namespace kivrel {

enum LightKind : uint8_t {
  kLightDistant,
  kLightPoint,
  kLightSpot,
  kLightQuad,
  kLightMesh,
  kLightSkydome,
  kLightCylinder,
  kLightDisk,
  kLightPhotometric,
};

enum LightFlag : uint8_t {
  LIGHT_NO_DECAY = 1,         // no "decay_type", or "constant"
  LIGHT_CASTS_SHADOWS = 2,    // "cast_shadows" on and the options do not ignore shadows
  LIGHT_ENABLED = 4,          // samples, intensity and colour can light anything
  LIGHT_VOLUMES = 8,          // enabled and lighting volumes
  LIGHT_AREA_SAMPLED = 16,    // samples² pairs per shading point, combined with BSDF samples
  LIGHT_SHADOW_COLOR = 32,    // "shadow_color" is not black
  LIGHT_HAS_FILTERS = 64,     // "filters" holds at least one element
  LIGHT_DIFFUSE_NO_MIS = 128  // diffuse lobes take light samples only
};

// The head of a light's value block: the common parameters, then the fields the common update
// derives. It is zeroed and copied as bytes with the block, so it owns nothing; what a light
// owns hangs from its local data.
struct LightData {
  KtLightValueHead params;
  float scaled_intensity;  // intensity x 2^exposure
  float reach_squared;     // beyond it the light is below the low-light threshold; 1e30 unbounded
  KtRGB linear_color;      // color raised to the light gamma
  uint8_t sample_count;    // per axis: low 8 bits of "samples" when area-sampled, else 1
  uint8_t light_kind;      // LightKind, set by the type's initialize
  uint8_t light_flags;     // LightFlag bits
  KtBBox influence_box;    // where the light reaches; ±1e30 on every axis when unbounded
  KtArray* local_matrix;   // the light's own keys under a procedural; borrowed from local data
};
static_assert(sizeof(LightData) == kLightHeadSize, "the light head is pinned for plug-ins");
// A reach box whose maximum x is at or past this reaches everywhere.
inline constexpr float kInfiniteReach = 1e12f;

// The head of a light node's value block; null for other nodes and for light types without
// the common head.
inline const LightData* LightDataOf(const KtNode* light) {
  const KtNodeEntry* e = light ? light->getNodeEntry() : nullptr;
  return e && e->light_head ? static_cast<const LightData*>(light->values) : nullptr;
}
inline LightData* MutableLightDataOf(KtNode* light) { return const_cast<LightData*>(LightDataOf(light)); }
// The light operations of a light node's type; null for other nodes.
inline const KtLightMethods* LightMethodsOf(const KtNode* light) {
  const KtNodeEntry* e = light ? light->getNodeEntry() : nullptr;
  return e && e->type == KI_NODE_LIGHT ? static_cast<const KtLightMethods*>(e->tmethods) : nullptr;
}

// Whether the light may reach the point: inside its influence box, bounds included.
inline bool LightReaches(const LightData* data, const KtPoint& p) {
  const KtBBox& b = data->influence_box;
  return p.x >= b.min.x && p.x <= b.max.x && p.y >= b.min.y && p.y <= b.max.y && p.z >= b.min.z &&
         p.z <= b.max.z;
}

// The start of a spot light's per-point record: the projection its filters read.
struct SpotProjection {
  KtMatrix world_to_light;  // M, row vectors: q = p M
  float k;                  // projection factor: x = q.x / (q.z k)
  float x, y;               // the shading point's projected coordinates
};

}  // namespace kivrel
