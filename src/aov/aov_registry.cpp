// The registry of the AOVs a render knows: the built-ins that render setup declares, then
// whatever shaders and plug-ins add while the session lasts.
#include <atomic>

#include "aov/aov_storage.h"
#include "core/spin_lock.h"
#include "ki/aov.h"
#include "ki/msg.h"
#include "ki/params.h"

namespace kivrel {
namespace {

// Indexed by BuiltinAOV, so the rows must stand in the order of the enum. The assertion below
// checks only the count: two swapped rows would still compile and give each built-in the other's
// name and type.
constexpr BuiltinAOVInfo kBuiltins[] = {
    {"RGBA", KI_TYPE_RGBA, KI_AOV_BLEND_NONE, 0},
    {"A", KI_TYPE_FLOAT, KI_AOV_BLEND_NONE, 0},
    {"Z", KI_TYPE_FLOAT, KI_AOV_BLEND_NONE, 0},
    {"ZBack", KI_TYPE_FLOAT, KI_AOV_BLEND_NONE, 0},
    {"opacity", KI_TYPE_RGB, KI_AOV_BLEND_NONE, 0},
    {"volume", KI_TYPE_RGBA, KI_AOV_BLEND_OPACITY, 0},
    {"volume_direct", KI_TYPE_RGBA, KI_AOV_BLEND_OPACITY, 0},
    {"volume_indirect", KI_TYPE_RGBA, KI_AOV_BLEND_OPACITY, 0},
    {"volume_opacity", KI_TYPE_RGB, KI_AOV_BLEND_OPACITY, 0},
    {"ID", KI_TYPE_INT, KI_AOV_BLEND_NONE, 0},
    {"shader", KI_TYPE_NODE, KI_AOV_BLEND_NONE, 0},
    {"object", KI_TYPE_NODE, KI_AOV_BLEND_NONE, 0},
    {"P", KI_TYPE_POINT, KI_AOV_BLEND_NONE, 0},
    {"Pref", KI_TYPE_POINT, KI_AOV_BLEND_NONE, 0},
    {"N", KI_TYPE_VECTOR, KI_AOV_BLEND_NONE, 0},
    {"motionvector", KI_TYPE_POINT2, KI_AOV_BLEND_NONE, 0},
    {"cputime", KI_TYPE_FLOAT, KI_AOV_BLEND_NONE, 1},
    {"raycount", KI_TYPE_FLOAT, KI_AOV_BLEND_NONE, 1},
    {"AA_offset", KI_TYPE_POINT2, KI_AOV_BLEND_NONE, 1},
};
static_assert(std::size(kBuiltins) == size_t(BuiltinAOV::kCount));

bool CanBlend(uint8_t type) { return type == KI_TYPE_FLOAT || type == KI_TYPE_RGB || type == KI_TYPE_RGBA; }

// Registration is rare and short; shaders register from several update jobs at once.
class RegistryLock {
 public:
  // The exchange takes the lock; while it is held, waiters only read the word, which spares the
  // cache line. The lock is not recursive, so a holder that locks again spins forever.
  explicit RegistryLock(uint32_t& word) : word_(word) {
    while (word_.exchange(1, std::memory_order_acquire) != 0)
      while (word_.load(std::memory_order_relaxed) != 0) CpuPause();
  }
  // Release pairs with the acquire above, so the next holder sees the finished changes to the map
  // and the order list.
  ~RegistryLock() { word_.store(0, std::memory_order_release); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  std::atomic_ref<uint32_t> word_;
};

}  // namespace

const char* AOVTypeName(uint8_t type) {
  const char* name = KiParamGetTypeName(type);
  return name ? name : "(null)";
}

const BuiltinAOVInfo& BuiltinAOVOf(BuiltinAOV which) { return kBuiltins[size_t(which)]; }

bool RegisterAOV(AOVRegistry* registry, KtString name, uint8_t type, uint32_t blend, uint8_t always_store) {
  RegistryLock lock(registry->lock);
  // The map compares handles as pointers, which works because names are interned.
  if (const auto it = registry->entries.find(name.handle()); it != registry->entries.end()) {
    // The first registration wins: a repeat with the same type succeeds, but its blend mode and
    // always_store are dropped.
    if (it->second.type == type) return true;
    KiMsgWarning("[aov] AOV %s was already registered with a different type (%s instead of %s)", name.c_str(),
                 AOVTypeName(it->second.type), AOVTypeName(type));
    return false;
  }
  if (blend == KI_AOV_BLEND_OPACITY && !CanBlend(type)) {
    KiMsgWarning(
        "[aov] AOV %s: KI_AOV_BLEND_OPACITY only supported for FLOAT, RGB or RGBA types (AOV type is %s)",
        name.c_str(), AOVTypeName(type));
    // The AOV is still registered: an INT with opacity blending ends up without blending, and the
    // call returns true.
    blend = KI_AOV_BLEND_NONE;
  }
  // Both containers change under one lock, since AOVRegistryEntryAt expects an entry for every
  // handle in the order list.
  registry->entries.emplace(name.handle(), AOVEntry{type, blend, always_store});
  registry->order.push_back(name.handle());
  return true;
}

void ClearAOVRegistry(AOVRegistry* registry) {
  RegistryLock lock(registry->lock);
  registry->entries.clear();
  registry->order.clear();
}

// The pointer stays good while other names are added, as the map does not move its elements, but
// ClearAOVRegistry ends it.
const AOVEntry* FindAOVEntry(const AOVRegistry* registry, KtString name) {
  const auto it = registry->entries.find(name.handle());
  return it == registry->entries.end() ? nullptr : &it->second;
}

// Names are only appended, so a position keeps its meaning until the registry is cleared. Either
// output may be null; KiAOVIteratorFinished passes two nulls just to test the position.
bool AOVRegistryEntryAt(AOVRegistry* registry, size_t position, KtString* name, AOVEntry* entry) {
  RegistryLock lock(registry->lock);
  if (position >= registry->order.size()) return false;
  const char* handle = registry->order[position];
  if (name) *name = KtString::fromHandle(handle);
  if (entry) *entry = registry->entries.at(handle);
  return true;
}

void RegisterBuiltinAOVEntries(AOVRegistry* registry) {
  // The lock is taken anew by this call and by each registration, so the built-ins come first only
  // if no other thread registers meanwhile. Once they are in, a shader that registers Z as RGB is
  // refused.
  ClearAOVRegistry(registry);
  for (const BuiltinAOVInfo& b : kBuiltins)
    RegisterAOV(registry, KtString(b.name), b.type, b.blend, b.always_store);
}

}  // namespace kivrel
