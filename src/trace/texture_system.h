// The library's one texture system: the image library's, private to this library so that a
// host's own texture system keeps its settings and its cache. Every texture lookup, query and
// statistic goes through it.
#pragma once

#include <OpenImageIO/typedesc.h>

#include <cstdint>
#include <string>

namespace OIIO_NAMESPACE {
class TextureSystem;
}

namespace kivrel {

// Made on first use and kept for the life of the process; null when the image library cannot
// make one.
OIIO::TextureSystem* TheTextureSystem();

// Reads an attribute or statistic of the texture system by name into a buffer of the given
// type; false when it has no such attribute.
bool TextureSystemGetAttribute(const char* name, OIIO::TypeDesc type, void* value);

// Bytes held by the texture cache; 0 when nothing is cached.
uint64_t TextureCacheMemoryUsed();

// The texture system's statistics text at the given level, with the image cache's.
std::string TextureStatisticsText(int level);

}  // namespace kivrel
