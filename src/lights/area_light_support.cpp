// The pieces the disk, cylinder and mesh lights share: their world keys and their switch-off.
#include "lights/area_light_support.h"

#include "scene/param_types.h"

namespace kivrel {

void DestroyKeyedLightLocal(KtNode* light) {
  if (auto* local = LightLocalOf<KeyedLightLocal>(light))
    for (KtArray*& a : local->world) {
      KiArrayDestroy(a);
      a = nullptr;
    }
  LightLocalDestroy(light);
}

namespace {

// Keys of points or vectors, compared coordinate by coordinate as floats.
bool KeysAllEqualFirst(const KtArray* a) {
  const size_t per_key = size_t(a->nelements) * ParamTypeSize(a->type) / sizeof(float);
  const auto* f = static_cast<const float*>(a->data);
  for (uint32_t k = 1; k < a->nkeys; ++k)
    for (size_t i = 0; i < per_key; ++i)
      if (!(f[k * per_key + i] == f[i])) return false;
  return true;
}

}  // namespace

void CollapseStillKeys(KtArray* a, KtArray* b) {
  if (!a || !b || !a->data || !b->data || a->nkeys != b->nkeys || a->nkeys < 2) return;
  if (!KeysAllEqualFirst(a) || !KeysAllEqualFirst(b)) return;
  a->nkeys = b->nkeys = 1;
}

void DisableLight(LightData* light) {
  light->light_flags = uint8_t(light->light_flags & ~(LIGHT_ENABLED | LIGHT_VOLUMES));
}

}  // namespace kivrel
