// The points record: made once from the node's arrays at initialisation, with the kind, the
// counts, one radius a key and the box of every key fixed then, so that nothing later reads the
// node's mode or array sizes.
#include <cmath>
#include <new>

#include "core/memory.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "points/points_internal.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_storage.h"

namespace kivrel {

float SpriteHalfExtent(float r, float aspect) {
  const float h = r * std::sqrt(1.0f / (aspect * aspect) + 1.0f);
  return std::isfinite(h) ? h : 0.0f;
}

PointsKind PointsKindOf(uint8_t mode, uint32_t radius_count) {
  if (mode == kPointsQuad) return kPointsKindQuad;
  const bool one = radius_count == 1;
  if (mode == kPointsSphere) return one ? kPointsKindSphereOneRadius : kPointsKindSphere;
  return one ? kPointsKindDiskOneRadius : kPointsKindDisk;
}

void* PointsAllocAligned(size_t bytes) {
  void* block = AllocAligned(bytes, 16);
  if (!block)
    KiMsgError("can't allocate %lu bytes with alignment %ld in %s:%s():%d", static_cast<unsigned long>(bytes),
               16L, "?", "?", 0);
  return block;
}

void PointsPrimBounds(const PointsData& d, uint32_t i, uint32_t key, float box[6]) {
  const KtPoint c = PointAt(d.points, i, key);
  const float r = FloatAt(d.radius, i, key);
  // Spheres and disks are drawn with r squared, so a negative radius draws as its magnitude;
  // a quad of negative half width is never hit, and its inverted box bounds nothing.
  double h = std::fabs(r);
  if (d.mode == kPointsQuad) {
    // The quad's reach in double, as SpriteHalfExtent works it out in float.
    const double a = FloatAt(d.aspect, i, key);
    h = double(r) * std::sqrt(1.0 / (a * a) + 1.0) * (1 + 0x1p-48);
    if (!std::isfinite(h)) h = 0;
  }
  // Rounded outward, so that a point smaller than the spacing where it stands keeps a box that
  // its rays meet.
  const KtBBox b = {{FloatDown(c.x - h), FloatDown(c.y - h), FloatDown(c.z - h)},
                    {FloatUp(c.x + h), FloatUp(c.y + h), FloatUp(c.z + h)}};
  box[0] = b.min.x;
  box[1] = b.min.y;
  box[2] = b.min.z;
  box[3] = b.max.x;
  box[4] = b.max.y;
  box[5] = b.max.z;
}

namespace {

// One radius a key in four lanes, with room for two keys even for static points, so that a
// blend between a key and the next never reads past the block.
bool SplatRadii(PointsData& d) {
  const uint32_t entries = d.num_keys > 2 ? d.num_keys : 2;
  d.radius_splat = static_cast<float(*)[4]>(PointsAllocAligned(sizeof(float[4]) * entries));
  if (!d.radius_splat) return false;
  const uint32_t radius_keys = d.radius->nkeys;
  for (uint32_t k = 0; k < entries; ++k) {
    const float r = FloatAt(d.radius, 0, k < radius_keys ? k : 0);
    for (float& lane : d.radius_splat[k]) lane = r;
  }
  return true;
}

bool BoundKeys(PointsData& d) {
  d.key_bounds = static_cast<KtBBox*>(KiMalloc(sizeof(KtBBox) * d.num_keys));
  if (!d.key_bounds) return false;  // the allocator said why
  for (uint32_t k = 0; k < d.num_keys; ++k) {
    KtBBox box = kEmptyBBox;
    for (uint32_t i = 0; i < d.num_points; ++i) {
      float b[6];
      PointsPrimBounds(d, i, k, b);
      box.min = {std::fmin(box.min.x, b[0]), std::fmin(box.min.y, b[1]), std::fmin(box.min.z, b[2])};
      box.max = {std::fmax(box.max.x, b[3]), std::fmax(box.max.y, b[4]), std::fmax(box.max.z, b[5])};
    }
    d.key_bounds[k] = box;
  }
  return true;
}

void Hold(KtArray*& field, KtArray* array) {
  field = array;
  ParamShareArray(array);
}

}  // namespace

bool PointsDataInit(PointsData& d, KtNode* node) {
  const PointsValues* v = PointsValuesOf(node);
  d.node = node;
  Hold(d.points, v->points);
  Hold(d.radius, v->radius);
  Hold(d.aspect, v->aspect);
  Hold(d.rotation, v->rotation);
  d.num_points = v->points->nelements;
  d.num_keys = v->points->nkeys;
  d.step_size = v->step_size;
  d.mode = v->mode;
  d.radius_count = v->radius->nelements;
  d.kind = PointsKindOf(d.mode, d.radius_count);
  d.packets = d.motion_packets = nullptr;
  return SplatRadii(d) && BoundKeys(d);
}

void PointsReleaseArrays(PointsData& d, bool from_node) {
  struct Source {
    KtArray* PointsData::*held;
    KtArray* PointsValues::*param;
  };
  static constexpr Source kSources[] = {{&PointsData::points, &PointsValues::points},
                                        {&PointsData::radius, &PointsValues::radius},
                                        {&PointsData::aspect, &PointsValues::aspect},
                                        {&PointsData::rotation, &PointsValues::rotation}};
  // A record that stands alone, made without a node of the type, has no parameters to clear.
  const KtNodeEntry* e = d.node ? d.node->getNodeEntry() : nullptr;
  PointsValues* v = e && e->struct_size == sizeof(PointsValues) && e->name == KtString("points")
                        ? PointsValuesOf(d.node)
                        : nullptr;
  for (const Source& s : kSources) {
    KtArray* array = d.*s.held;
    if (!array) continue;
    // Packing keeps a single radius: it costs nothing and leaves the node's radius readable.
    if (from_node && s.held == &PointsData::radius && d.radius_count == 1) continue;
    if (from_node && v && v->*s.param == array) {
      v->*s.param = nullptr;
      ParamReleaseArray(array);
    }
    d.*s.held = nullptr;
    ParamReleaseArray(array);
  }
}

void PointsDataRelease(PointsData& d) {
  FreeAligned(d.packets);
  FreeAligned(d.motion_packets);
  FreeAligned(d.radius_splat);
  KiFree(d.key_bounds);
  d.packets = d.motion_packets = nullptr;
  d.radius_splat = nullptr;
  d.key_bounds = nullptr;
  PointsReleaseArrays(d, false);
  std::vector<uint32_t>().swap(d.prim_index);
  std::vector<uint32_t>().swap(d.slot_of);
}

}  // namespace kivrel
