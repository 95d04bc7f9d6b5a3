/*
 * Hands the universe one callback that turns its cache flush flags into work on light caches: one
 * bit flushes the shared importance maps, another walks the scene's lights under their lock and
 * resets the energy check of each skydome.
 */
#include "lights/light_caches.h"

#include <mutex>

#include "ki/universe.h"
#include "lights/importance_map.h"
#include "lights/skydome_light.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/universe.h"
#include "scene/universe_queries.h"

namespace kivrel {

extern const KtNodeMethods kSkydomeLightMethods;

namespace {

bool IsSkydome(const KtNode* node) {
  const KtNodeEntry* e = node ? node->getNodeEntry() : nullptr;
  // The shared method table identifies the node type, so no type name is compared.
  return e && e->cmethods == kSkydomeLightMethods.cmethods;
}

void FlushLightCaches(int flags) {
  if (flags & KI_CACHE_IMPORTANCE_MAPS) ImportanceMapCacheFlush();
  if (!(flags & KI_CACHE_SKYDOME)) return;
  Universe* universe = TheUniverse();
  if (!universe) return;
  std::lock_guard<SpinLock> hold(universe->lights_lock);
  for (KtNode* light : universe->lights)
    if (IsSkydome(light)) SkydomeForgetEnergyCheck(light);
}

}  // namespace

void InstallLightCacheHooks() { TheLightCacheFlushHook() = FlushLightCaches; }

}  // namespace kivrel
