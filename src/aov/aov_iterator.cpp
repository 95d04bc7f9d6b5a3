// The walk over the registered AOVs that hosts and plug-ins make: the registry's entries in the
// order they were registered, each copied out under the registry's lock, so that a walk can
// run while shaders still register.
#include <new>

#include "aov/aov_storage.h"
#include "context/render_context.h"
#include "core/runtime.h"
#include "ki/universe.h"

struct KtAOVIterator {
  size_t position = 0;    // of the next entry
  KtAOVEntry entry = {};  // the copy that GetNext hands out
};

namespace kivrel {
namespace {

AOVRegistry* SessionRegistry() {
  if (!TheRuntime().active.load(std::memory_order_acquire)) return nullptr;
  RenderContext* context = TheRenderContext();
  return context ? context->aov_registry : nullptr;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_API KtAOVIterator* KiUniverseGetAOVIterator() {
  if (!TheRuntime().active.load(std::memory_order_acquire)) return nullptr;
  return new (std::nothrow) KtAOVIterator;
}

KI_API const KtAOVEntry* KiAOVIteratorGetNext(KtAOVIterator* iter) {
  AOVRegistry* registry = SessionRegistry();
  if (!iter || !registry) return nullptr;
  KtString name;
  AOVEntry entry;
  if (!AOVRegistryEntryAt(registry, iter->position, &name, &entry)) return nullptr;
  ++iter->position;
  iter->entry = KtAOVEntry{name, entry.type, entry.blend};
  return &iter->entry;
}

KI_API bool KiAOVIteratorFinished(KtAOVIterator* iter) {
  AOVRegistry* registry = SessionRegistry();
  return !iter || !registry || !AOVRegistryEntryAt(registry, iter->position, nullptr, nullptr);
}

KI_API void KiAOVIteratorDestroy(KtAOVIterator* iter) { delete iter; }
