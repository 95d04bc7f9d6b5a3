// quad_light: a one-sided rectangle of light, its corners given in light space and carried
// into world space by the light's matrix keys. A textured colour is sampled through an
// importance map over the rectangle's (u, v) square, shared with every quad light that takes
// its colour from the same nodes at the same resolution.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ki/array.h"
#include "ki/shader_globals.h"
#include "lights/importance_map.h"
#include "lights/light_common.h"

namespace kivrel {

// The rectangle at one time. A point is P0 + u (P1 - P0) + v (P3 - P0), u and v in [0, 1); the
// front is where N . X + plane_offset > 0.
struct QuadGeometry {
  // A vector in double precision, as the spherical rectangle's set-up works.
  struct DVec {
    double x, y, z;
  };

  KtPoint p[4];
  float inv_area;
  KtVector normal;
  float plane_offset;
  KtPoint back_centre;  // the centre pushed behind the light, the centre of its reach
  // The edges that the set-up of every shading point and every sample read: P1 - P0 and
  // P3 - P0 with their squared lengths, and in double their lengths, their directions and the
  // cross product of the two directions.
  KtVector e1, e3;
  float e1_len2, e3_len2;
  double len1, len3;
  DVec ex, ey, ez;
};

// Fills the fields after the corners from them.
void QuadGeometryCompute(QuadGeometry* g);
// Fills len1, len3, ex, ey and ez from e1 and e3.
void QuadGeometryEdgeFrame(QuadGeometry* g);

// What the samples of one shading point share: the rectangle at the shading time, and the
// spherical rectangle seen from the point.
struct QuadSampleState {
  const QuadGeometry* geometry;  // the light's own rectangle, or `at_time` for a moving light
  QuadGeometry at_time;
  float S;               // steradians subtended
  KtPoint P;             // the shading point
  KtVector ex, ey, ez;   // along P0->P1, along P0->P3, and ex x ey
  float x0, x1, y0, y1;  // extents of the rectangle along ex and ey, relative to P
  float z0;              // its plane along ez (negative)
  float b0, b1;          // z of the unit normals of the first and third edge planes
  float k;               // 2 pi minus the third and fourth interior angles
  float w;               // probability of the spherical-rectangle technique
};

struct QuadLightValues {
  LightData head;
  KtArray* vertices;
  int32_t resolution;
  uint8_t decay_type;
};
// The declared block leaves room; the corners, the shape and the map live with what the light
// owns.
constexpr int kQuadLightStructSize = 384;
static_assert(sizeof(QuadLightValues) <= kQuadLightStructSize);

// What a quad light owns. Written by update, except the energy check, which the first
// shading points run under the lock.
struct QuadLightLocal {
  LightLocal common;
  KtArray* world_corners = nullptr;  // 4 corners a key
  QuadGeometry shape = {};           // the rectangle of the single key, or of the last key computed
  ImportanceMap* map = nullptr;
  ImportanceMapKey key;
  uint32_t color_index = 0;
  bool color_linked = false;
  bool importance = false;  // samples through the map
  std::mutex lock;          // the energy check
  std::atomic<bool> energy_checked{false};
  std::atomic<bool> active{true};  // cleared when the map holds no energy
};

inline const QuadLightValues* QuadValues(const KtNode* node) {
  return static_cast<const QuadLightValues*>(node->values);
}
inline QuadLightLocal* QuadLocal(const KtNode* node) {
  return static_cast<QuadLightLocal*>(node->getLocalData());
}

// Builds the map when it is not ready and runs the energy check once; false when the light
// gives no light (no energy, the map could not be built, or a colour shader that reached the
// light while its own map is being filled on this thread).
bool QuadLightEnsureImportance(const KtNode* node, uint8_t tid);
// Before rendering: the map, then the reach and influence box from its energy.
void QuadLightSetupJob(KtNode* node, uint8_t tid);
// The light's colour at (u, v) of the rectangle, as the map's cells and unmapped samples see it.
KtRGB QuadLightTexel(void* node, uint8_t tid, float u, float v, float du, float dv);

extern const KtLightMethods kQuadLightSampling;

}  // namespace kivrel
