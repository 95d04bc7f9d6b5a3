// The pieces the disk, cylinder and mesh lights share: sizes, local data, key collapse and the
// reach sphere.
#include "lights/area_light_support.h"

#include <cmath>
#include <cstring>

#include "core/strings.h"
#include "ki/memory.h"
#include "ki/node.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/param_types.h"

namespace kivrel {

const char* kLightDecayTypeNames[] = {"constant", "quadratic", nullptr};

void DeclareLightSizes(KtMetaDataStore* mds, int struct_size) {
  MetaDataSetInt(mds, KtString(), ks::_struct_size, struct_size);
  MetaDataSetInt(mds, KtString(), ks::_base_struct_size, kLightHeadSize);
}

KeyedLightLocal* CreateKeyedLightLocal(KtNode* node) {
  auto* local = static_cast<KeyedLightLocal*>(KiMalloc(sizeof(KeyedLightLocal)));
  if (local) *local = KeyedLightLocal{};
  KiNodeSetLocalData(node, local);
  return local;
}

KeyedLightLocal* KeyedLightLocalOf(const KtNode* node) {
  return static_cast<KeyedLightLocal*>(NodeLocalData(node));
}

void DestroyKeyedLightLocal(KtNode* node) {
  KeyedLightLocal* local = KeyedLightLocalOf(node);
  if (!local) return;
  KiArrayDestroy(local->common.local_matrix);
  for (KtArray* a : local->world) KiArrayDestroy(a);
  KiFree(local);
  KiNodeSetLocalData(node, nullptr);
}

void DisableLight(LightData* light) {
  light->light_flags = uint8_t(light->light_flags & ~(LIGHT_ENABLED | LIGHT_VOLUMES));
}

namespace {

bool KeysAllEqualFirst(const KtArray* a) {
  const size_t key_bytes = size_t(a->nelements) * ParamTypeSize(a->type);
  const auto* bytes = static_cast<const unsigned char*>(a->data);
  for (uint32_t k = 1; k < a->nkeys; ++k)
    if (std::memcmp(bytes, bytes + k * key_bytes, key_bytes) != 0) return false;
  return true;
}

}  // namespace

void CollapseStillKeys(KtArray* a, KtArray* b) {
  if (!a || !b || !a->data || !b->data || a->nkeys != b->nkeys || a->nkeys < 2) return;
  if (!KeysAllEqualFirst(a) || !KeysAllEqualFirst(b)) return;
  a->nkeys = b->nkeys = 1;
}

bool ReachSphereSpan(const KtPoint& origin, const KtVector& dir, const KtPoint& centre, float r2, float length,
                     float* tmin, float* tmax) {
  const KtVector w = {origin.x - centre.x, origin.y - centre.y, origin.z - centre.z};
  const float qa = dir.x * dir.x + dir.y * dir.y + dir.z * dir.z;
  const float qb = w.x * dir.x + w.y * dir.y + w.z * dir.z;
  const float qc = w.x * w.x + w.y * w.y + w.z * w.z - r2;
  const float disc = qb * qb - qa * qc;
  if (!(disc >= 0) || qa == 0) return false;
  // The root that adds magnitudes never cancels; the other comes from the product of roots.
  const float q = -(qb + std::copysign(std::sqrt(disc), qb));
  if (q == 0) return false;
  const float r0 = qc / q, r1 = q / qa;
  *tmin = std::fmin(r0, r1);
  *tmax = std::fmax(r0, r1);
  return *tmax > 0 && *tmin < length;
}

}  // namespace kivrel
