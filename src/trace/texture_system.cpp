#include "trace/texture_system.h"

#include <OpenImageIO/texture.h>

namespace kivrel {

OIIO::TextureSystem* TheTextureSystem() {
  // Never destroyed: lookups may still run on other threads while the process exits.
  static OIIO::TextureSystem* const system = OIIO::TextureSystem::create(false);
  return system;
}

bool TextureSystemGetAttribute(const char* name, OIIO::TypeDesc type, void* value) {
  OIIO::TextureSystem* system = TheTextureSystem();
  return system && name && system->getattribute(name, type, value);
}

uint64_t TextureCacheMemoryUsed() {
  long long bytes = 0;
  if (!TextureSystemGetAttribute("stat:cache_memory_used", OIIO::TypeDesc::INT64, &bytes) || bytes < 0)
    return 0;
  return uint64_t(bytes);
}

std::string TextureStatisticsText(int level) {
  OIIO::TextureSystem* system = TheTextureSystem();
  return system ? system->getstats(level, true) : std::string();
}

}  // namespace kivrel
