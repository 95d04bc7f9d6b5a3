#include "accel/ray.h"

#include "core/mem_pool.h"

namespace kivrel {

bool ObjectRef::pushParent(KtNode* parent) {
  if (depth >= capacity) {
    // Room for ten more, so that a chain of procedurals copies rarely.
    auto* grown = static_cast<KtNode**>(MemPoolAlloc(uint64_t(depth + 10) * sizeof(KtNode*), pool));
    if (!grown) return false;
    for (uint32_t i = 0; i < depth; ++i) grown[i] = parents[i];
    parents = grown;
    capacity = depth + 10;
  }
  parents[depth++] = parent;
  return true;
}

}  // namespace kivrel
