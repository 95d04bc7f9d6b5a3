// What tracing sees of a light: the method table every light type fills and the record that
// its update derives from its parameters. The lights themselves live on the floor above.
#pragma once

#include <cstdint>

#include "ki/node_entry.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"
#include "scene/node.h"

namespace kivrel {

struct KtLightMethods {
  // Readies the light for a shading point; false when it cannot reach the point.
  bool (*prepare)(const KtNode* light, const KtShaderGlobals* sg, void** point_data);
  // One sample toward the light; pdf is preset to 1.
  bool (*sample)(const KtNode* light, const KtShaderGlobals* sg, void* point_data, KtRGB* radiance,
                 KtVector* dir, float* distance, KtPoint2 uv, float* pdf);
  // The light seen along a ray (directions that a BSDF sampled).
  bool (*evaluate)(const KtNode* light, uint8_t tid, void* point_data, const KtRay* ray, KtRGB* radiance,
                   float* distance, float* pdf);
  // Whether a ray passes through the light's reach: the part inside it and a position of the light.
  bool (*segment)(const KtNode* light, uint8_t tid, const KtPoint* origin, const KtVector* dir, float* t0,
                  float* t1, KtPoint* position, float max_distance, float time);
};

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
  kLightNoDecay = 1,
  kLightCastsShadows = 2,
  kLightActive = 4,
  kLightAffectsVolumes = 8,
  kLightArea = 16,
  kLightShadowColor = 32,
  kLightHasFilters = 64,
  kLightNoDiffuseMis = 128,
};

// A light's parameters (the common head of its value block) and what its update derives from
// them; kept in the light node's local data.
struct LightData {
  const KtLightValueHead* params;
  float intensity;   // intensity x 2^exposure
  uint8_t samples;   // per axis: "samples" for area lights, else 1
  uint8_t kind;      // LightKind
  uint8_t flags;     // LightFlag bits
  KtBBox influence;  // where the light reaches; a max.x of 1e12 or more means everywhere
};

inline const LightData* LightDataOf(const KtNode* light) {
  return light ? static_cast<const LightData*>(light->getLocalData()) : nullptr;
}

// Whether the light may reach the point: inside its influence box, bounds included.
inline bool LightReaches(const LightData* data, const KtPoint& p) {
  const KtBBox& b = data->influence;
  return p.x >= b.min.x && p.x <= b.max.x && p.y >= b.min.y && p.y <= b.max.y && p.z >= b.min.z &&
         p.z <= b.max.z;
}

}  // namespace kivrel
