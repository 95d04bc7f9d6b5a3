// The light lookup tree: a box tree over the lights' influence boxes, so that a shading point in a
// scene of many lights of limited reach is offered only the lights that may reach it. Render
// setup builds it once the lights' boxes are final; every render thread then reads it without
// locks, each appending its results into a pool of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ki/shader_globals.h"
#include "ki/types.h"
#include "scene/universe.h"

namespace kivrel {

struct MemPool;

// A reference to a subtree: 0 or more is the index of an inner node; a negative r is the leaf
// that starts at byte offset ~r of the leaf buffer.
using LightTreeRef = int32_t;

struct LightTreeNode {
  KtBBox box;          // the union of both children's boxes
  LightTreeRef first;  // both references are children
  LightTreeRef next;
};

// The head of a leaf; `count` light pointers follow it in the buffer, then a copy of each
// light's influence box, so that a query tests them without visiting the light nodes.
struct LightTreeLeaf {
  KtBBox box;  // the union of its lights' influence boxes
  int32_t count;
  int32_t unused;  // keeps the pointers that follow 8-byte aligned
};
static_assert(sizeof(LightTreeLeaf) % sizeof(KtNode*) == 0 && sizeof(KtBBox) % alignof(KtBBox) == 0);

struct LightTree {
  LightTreeRef root = ~0;
  int32_t light_count = 0;
  std::vector<LightTreeNode> nodes;
  std::vector<std::byte> leaves;  // leaves one after another

  const LightTreeLeaf& leaf(LightTreeRef r) const {
    return *reinterpret_cast<const LightTreeLeaf*>(leaves.data() + ~r);
  }
  KtNode* const* leafLights(LightTreeRef r) const { return reinterpret_cast<KtNode* const*>(&leaf(r) + 1); }
  const KtBBox* leafBoxes(LightTreeRef r) const {
    return reinterpret_cast<const KtBBox*>(leafLights(r) + leaf(r).count);
  }
};

// The box in which a light may light anything: its influence box, or everywhere for a light
// whose type has no common head.
KtBBox LightInfluenceBox(const KtNode* light);

// Builds the subtree over lights[0, count) and returns its reference, its box in *box. The
// scratch pool serves the partitions of every level and is given back level by level.
LightTreeRef BuildLightTree(LightTree& tree, KtNode* const* lights, int32_t count, MemPool* scratch,
                            int32_t depth, KtBBox* box);

// The context's ray, from its origin to its length, meets the box.
bool LightBoxOverlapsSegment(const KtShaderGlobals* sg, const KtBBox& box);

// A light list that grows by doubling (at least 8 slots) in a pool; the old arrays stay in the
// pool until it is reset.
struct LightListBuilder {
  KtNode** lights = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  MemPool* pool = nullptr;
};

// Which boxes concern a shading context: those that hold its point, or, for shading along a ray
// segment, those that the segment meets.
enum class LightTreeQuery { kPoint, kSegment };

// Appends every light of every leaf under r whose own influence box concerns the context. False
// when the pool could not grow the list (what was appended so far stays).
bool QueryLightTree(const LightTree& tree, LightTreeRef r, LightListBuilder* list, const KtShaderGlobals* sg,
                    LightTreeQuery query);

// The tree of the universe's current render, or null when it has none or lights came or went
// since it was built.
inline const LightTree* LightTreeOf(const Universe* universe) {
  if (!universe || universe->light_tree_stale.load(std::memory_order_acquire)) return nullptr;
  return static_cast<const LightTree*>(universe->light_tree);
}

}  // namespace kivrel
