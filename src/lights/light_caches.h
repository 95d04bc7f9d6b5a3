// The caches of the light family that the universe's cache flush reaches.
#pragma once

namespace kivrel {

// Registers the lights' part of KiUniverseCacheFlush: the shared importance maps of textured
// lights go stale, and skydome lights check their maps' energy again, rebuilding them.
void InstallLightCacheHooks();

}  // namespace kivrel
