// The tracer's private record of a shading point, reached from its context's hit_data. It lives
// in the thread's sample pool until the pool is reset past it; shaders never read it. The
// services that keep per-point state (textures, the light loop, the integrators, the mesh
// queries) add their members here as they arrive.
#pragma once

#include <cstdint>

#include "accel/ray.h"
#include "ki/types.h"

struct HitData {
  void* user_data_context;  // the shape's record for user-data lookups at the hit
  int32_t split_index;      // sample index and total of the enclosing sampler loop
  int32_t split_count;
  int32_t stats_mode;         // 0 per pixel, 1 subsurface, 2 per point (point clouds, hair caches), 3 none
  float opacity_samples[2];   // drawn by the trace for the layer, in [0, 1)
  KtRGB opacity_in_front;     // what the trace composited in front of the surface
  kivrel::ObjectRef hit_ref;  // the hit object and its chain; capacity 0, shared
  KtRGB volume_attenuation;
  KtRGB volume_emission;
  KtRGB volume_scattering;
  KtRGB volume_absorption;
  float volume_anisotropy;
  uint8_t volume_set;       // a coefficient was set through the interface
  uint8_t absorption_set;   // an absorption was set
  KtVector bary_dx;         // screen derivatives of the three barycentric weights of a mesh
  KtVector bary_dy;         // hit, per step in x and in y
  KtRGB volume_throughput;  // path throughput through volumes
  float wavelength;         // of a dispersion sample; 0 for none
  // The mesh triangle of the point, loaded by the first mesh method that reads it (null
  // leading word: not loaded). Its layout is the mesh's; tracing only keeps the room for it.
  alignas(8) unsigned char triangle_cache[40];
};
