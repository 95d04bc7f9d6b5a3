// The tracer's private record of a shading point, reached from its context's hit_data. It lives
// in the thread's sample pool until the pool is reset past it; shaders never read it. The
// services that keep per-point state (textures, the light loop, the integrators, the mesh
// queries) add their members here as they arrive.
#pragma once

#include <cstdint>

#include "accel/ray.h"
#include "core/strings.h"
#include "ki/types.h"

struct KtNode;

namespace kivrel {

// The state of the light sample that is current, copied whole into and out of each record.
struct LightSampleState {
  void* light_data;       // what the light's prepare made for this point
  float scale;            // light-sample evaluation divides by it (0: black)
  uint8_t trace_shadows;  // the shadow computation runs for this sample
  uint8_t mis;            // area-sampled: every sample is kept and combined with BSDF samples
  uint16_t sample_index;  // among the light's n samples
  float pdf;              // the light's density of the direction
  KtRGB mis_radiance;     // the radiance when the sample was made
};

// One entry of a shading point's light list.
struct LightSample {
  KtNode* light;
  uint16_t sample_count;  // samples of this light in the list
  KtRGB radiance;         // after filters and shadows
  KtRGB unoccluded_radiance;
  KtRGB shadow;        // occlusion, 0 unblocked
  KtVector direction;  // unit, toward the light
  float distance;
  float weight;  // 1 / (n pdf)
  LightSampleState state;
};

// The primitive of an emitting shape on which the light sample being finished lies (a mesh
// light's triangle). The sample's shadow ray ends on it, and a flat primitive cannot come
// between a point and a point of its own; but the sample is only known to a unit in the last
// place of its coordinates, which the cosine at which the ray meets the primitive divides, so
// that its hit may come before the ray's end by more than the end's own step back. Null light:
// the sample lies on none.
struct LightTarget {
  const KtNode* light;
  const KtNode* shape;
  uint32_t prim;
};

// The light list of a shading point and the keys it was built for.
struct LightLoopState {
  KtVector key_point, key_normal, key_normal_facing;
  uint8_t key_hemisphere;
  uint8_t key_unshadowed;
  uint8_t key_inclusive;
  KtString key_trace_set;
  uint32_t cursor;          // next record KiLightsGetSample returns
  uint32_t count;           // records in the list
  LightSample* records;     // null until built and after a reset
  KtRGB shadow_matte;       // per channel, the largest mean occlusion over the lights
  KtPoint2 fixed_light_uv;  // the pair area lights use outside surface contexts
  LightSampleState current;
  LightTarget target;
};

struct MemPool;
struct TextureCacheNode;
struct TextureHandleCacheBlock;

// The memo of lookups by file name: a search tree over the name, carved in chunks from the pool.
struct TextureLookupCache {
  uint8_t* chunk;  // the chunk being carved; null before the first lookup
  MemPool* pool;
  uint32_t used;  // bytes of the chunk in use
  TextureCacheNode* root;
};

// The memo of lookups through handles: a chain of blocks from the pool.
struct TextureHandleCache {
  TextureHandleCacheBlock* first;
  MemPool* pool;
};

// The last indirect diffuse result of a shading point, shared by the diffuse integrators.
struct IndirectDiffuseCache {
  KtPoint position;
  KtVector normal;            // as the caller passed it
  KtVector geometric_normal;  // the context's faced geometric normal
  uint32_t key;               // bits of the roughness; Lommel-Seeliger has its own
  KtRGB value;
  uint8_t valid;
};

}  // namespace kivrel

struct HitData {
  kivrel::TextureLookupCache texture_lookups;
  kivrel::TextureHandleCache texture_handles;
  kivrel::IndirectDiffuseCache indirect_diffuse;
  kivrel::LightLoopState light_loop;
  void* user_data_context;  // the shape's record for user-data lookups at the hit
  int32_t split_index;      // sample index and total of the enclosing sampler loop
  int32_t split_count;
  int32_t stats_mode;        // 0 per pixel, 1 subsurface, 2 per point (point clouds, hair caches), 3 none
  float opacity_samples[2];  // drawn by the trace for the layer, in [0, 1)
  // The traced ray whose samples opacity_samples are, while they are still to be drawn: the
  // draw waits for the first shader that asks for them. Null once drawn, or for none.
  const KtRay* opacity_ray;
  KtRGB opacity_in_front;     // what the trace composited in front of the surface
  kivrel::ObjectRef hit_ref;  // the hit object and its chain; capacity 0, shared
  KtRGB volume_attenuation;
  KtRGB volume_emission;
  KtRGB volume_scattering;
  KtRGB volume_absorption;
  float volume_anisotropy;
  uint8_t volume_set;             // a coefficient was set through the interface
  uint8_t absorption_set;         // an absorption was set
  KtVector bary_dx;               // screen derivatives of the three barycentric weights of a mesh
  KtVector bary_dy;               // hit, per step in x and in y
  const KtRGB* low_light_weight;  // the weight of the volume sample gathering direct light, else null
  KtRGB volume_throughput;        // path throughput through volumes
  float wavelength;               // of a dispersion sample; 0 for none
  // The mesh triangle of the point, loaded by the first mesh method that reads it (null
  // leading word: not loaded), and its corner normals once read. Its layout is the mesh's;
  // tracing only keeps the room for it.
  alignas(8) unsigned char triangle_cache[96];
};
