// What the light filters share. A filter is a shader node that the light loop runs on the
// shading context once per light sample, between the light's sample and its shadow ray; it
// changes the sample's fields in place. Each filter keeps what its update read in a small
// block of local data, which evaluate only reads.
#pragma once

#include <atomic>
#include <cstring>

#include "ki/memory.h"
#include "ki/node.h"
#include "ki/shader_globals.h"
#include "scene/metadata_store.h"
#include "scene/node.h"

namespace kivrel {

// A zeroed block of T attached as the node's local data. When memory runs out the allocator
// reports it, the node keeps no block and the filter stays inactive.
template <class T>
T* CreateFilterBlock(KtNode* node) {
  // No position: the failure reads "can't allocate %llu bytes (virtual memory : %llu Mb)".
  void* block = KiMalloc_func(sizeof(T), nullptr, 0, nullptr);
  if (block) std::memset(block, 0, sizeof(T));
  KiNodeSetLocalData(node, block);
  return static_cast<T*>(block);
}

inline void ReleaseFilterBlock(KtNode* node) {
  KiFree_func(NodeLocalData(node));
  KiNodeSetLocalData(node, nullptr);
}

template <class T>
T* FilterBlock(const KtNode* node) {
  return static_cast<T*>(NodeLocalData(node));
}

// Marks a parameter as one that takes no link.
void DeclareNotLinkable(KtMetaDataStore* mds, const char* param);

// Whether the context's current light is a spot light. Otherwise the filter leaves the sample
// alone, and the first such sample of the process, over every node of the filter's type,
// logs "[type] 'filter' hooked up to non-spotlight node 'light'".
bool OnSpotLight(const KtNode* filter, const KtShaderGlobals* sg, const char* type,
                 std::atomic<bool>* warned);

// x clamped to [0, 1]; NaN gives 0, so that a border of zero width is hard.
inline float Clamp01(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }
// The cubic step k k (3 - 2k) over [0, 1].
inline float SmoothStep(float k) { return k * k * (3 - 2 * k); }

}  // namespace kivrel
