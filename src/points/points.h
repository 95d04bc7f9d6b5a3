// The "points" shape: particles drawn as disks or quads that face the ray's origin, or as
// spheres that are surfaces or, with a step size, volumes. One record per node serves as the
// primitive set of every point accelerator; the accelerators hold the particles in packets of
// four, structure of arrays, in the order their build chose.
//
// The primitive id of a points hit is its packet slot (4 x packet + lane); the point index is
// prim_index[slot].
#pragma once

#include <cstdint>
#include <vector>

#include "ki/array.h"
#include "ki/node.h"
#include "ki/types.h"

namespace kivrel {

enum PointsMode : uint8_t { kPointsDisk = 0, kPointsSphere = 1, kPointsQuad = 2 };

// The five point kinds: the mode and whether the radius array has one element.
enum PointsKind : uint8_t {
  kPointsKindDisk = 0,           // disk, a radius per point
  kPointsKindDiskOneRadius = 1,  // disk, one radius
  kPointsKindSphere = 2,         // sphere, a radius per point
  kPointsKindSphereOneRadius = 3,
  kPointsKindQuad = 4,  // radius per point or one, read per lane
};

// Static packets, one lane per packet slot.
struct alignas(16) Points4 {
  float x[4], y[4], z[4], r[4];
};
struct alignas(16) Points4r {
  float x[4], y[4], z[4];  // the radius comes from radius_splat
};
struct alignas(16) Sprite4 {
  float x[4], y[4], z[4];
  float r[4];  // half width
  float h[4];  // half height: r / aspect
  float q[4];  // rotation in half turns: degrees / 180
};
// Motion packets: keys s and s + 1 of one key interval s.
struct alignas(16) MotionPoints4 {
  float x0[4], y0[4], z0[4], x1[4], y1[4], z1[4], r0[4], r1[4];
};
struct alignas(16) MotionPoints4r {
  float x0[4], y0[4], z0[4], x1[4], y1[4], z1[4];
};
struct alignas(16) MotionSprite4 {
  float x0[4], y0[4], z0[4], x1[4], y1[4], z1[4], r0[4], r1[4], h0[4], h1[4], q0[4], q1[4];
};

// One per initialised points node: its kind data and the primitive set of its accelerator.
// The kind and every count are fixed when the node is initialised; nothing after that reads
// the node's mode or array sizes, which a later edit or the release of the arrays could change.
struct PointsData {
  KtNode* node;
  std::vector<uint32_t> prim_index;  // point index of each packet slot, once packed
  uint32_t num_points;               // points per key
  uint32_t num_keys;                 // deformation keys
  float step_size;                   // spheres are volumes above 0
  float (*radius_splat)[4];          // one radius a key in four lanes; at least 2 entries
  KtArray* points;                   // the node's arrays until packing releases them
  KtArray* radius;
  KtArray* aspect;
  KtArray* rotation;
  void* packets;          // num_keys 1: Points4, Points4r or Sprite4 by kind
  void* motion_packets;   // num_keys 2 or more: the motion forms
  uint8_t mode;           // PointsMode
  uint8_t kind;           // PointsKind
  uint32_t radius_count;  // elements of the radius array at initialisation
  KtBBox* key_bounds;     // the box of every key, made at initialisation
  // With three or more keys, the packet slot of point i in key interval s at s * num_points + i,
  // so that a hit can follow its particle into the interval of another time.
  std::vector<uint32_t> slot_of;
};

// The box of point i at a key (min x, y, z, max x, y, z), from the node's arrays: only before
// packing has released them.
void PointsPrimBounds(const PointsData& d, uint32_t i, uint32_t key, float box[6]);
// Packs the particles of an ordered list (a multiple of 4 long; entry s * num_points + i names
// point i in key interval s, padding repeats a group's last entry) into packets of the record's
// kind, takes the list into prim_index (the caller gets the old one back), books the memory
// statistics and, unless scene data is preserved, releases the node's arrays. False, after the
// allocation message, when the packets cannot be had.
bool PointsPacketize(PointsData& d, std::vector<uint32_t>& order);

}  // namespace kivrel
