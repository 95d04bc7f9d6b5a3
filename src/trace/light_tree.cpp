// The light lookup tree. Each level splits its lights at the box face closest to the centre of
// their union, on the axis where that face is closest relative to the box's extent; lights that
// straddle the split get a subtree of their own beside the two sides, so that a light of
// unbounded reach never forces the rest of the tree to hold it.
#include "trace/light_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/mem_pool.h"
#include "math/bbox.h"
#include "trace/light_record.h"

namespace kivrel {
namespace {

constexpr int32_t kLeafSize = 5;     // fewer lights than this always make a leaf
constexpr int32_t kMaxDepth = 1024;  // and so does this depth, whatever the boxes
constexpr float kFar = 1e30f;
constexpr KtBBox kEverywhere = {{-kFar, -kFar, -kFar}, {kFar, kFar, kFar}};

float Axis(const KtPoint& p, int axis) { return (&p.x)[axis]; }

KtBBox UnionOfLights(KtNode* const* lights, int32_t count) {
  KtBBox box = kEmptyBBox;
  for (int32_t i = 0; i < count; ++i) box = BBoxUnion(box, LightInfluenceBox(lights[i]));
  return box;
}

LightTreeRef AppendLeaf(LightTree& tree, KtNode* const* lights, int32_t count, KtBBox* box) {
  *box = UnionOfLights(lights, count);
  const size_t offset = tree.leaves.size();
  const size_t pointers = sizeof(KtNode*) * size_t(count);
  tree.leaves.resize(offset + sizeof(LightTreeLeaf) + pointers + sizeof(KtBBox) * size_t(count));
  std::byte* at = tree.leaves.data() + offset;
  new (at) LightTreeLeaf{*box, count, 0};
  at += sizeof(LightTreeLeaf);
  if (count) std::memcpy(static_cast<void*>(at), lights, pointers);
  at += pointers;
  for (int32_t i = 0; i < count; ++i)
    new (at + sizeof(KtBBox) * size_t(i)) KtBBox(LightInfluenceBox(lights[i]));
  return ~LightTreeRef(offset);
}

struct Split {
  int axis;
  float value;
};

// The face of any light's box closest to the centre on this axis, first max then min faces.
float FaceClosestTo(KtNode* const* lights, int32_t count, int axis, float centre) {
  float best = kFar;
  for (int32_t i = 0; i < count; ++i) {
    const KtBBox box = LightInfluenceBox(lights[i]);
    for (const float face : {Axis(box.max, axis), Axis(box.min, axis)})
      if (std::fabs(face - centre) < std::fabs(best - centre)) best = face;
  }
  return best;
}

// The axis whose candidate lies closest to the centre relative to the half-extent; ties go to
// the later axis.
Split ChooseSplit(KtNode* const* lights, int32_t count, const KtBBox& box) {
  const KtPoint centre = BBoxCenter(box);
  Split split{0, 0};
  float closest = __builtin_inff();
  for (int axis = 0; axis < 3; ++axis) {
    const float c = Axis(centre, axis);
    float half = Axis(box.max, axis) - c;
    if (half == 0) half = 1;
    const float candidate = FaceClosestTo(lights, count, axis, c);
    const float offset = std::fabs(candidate - c) / half;
    if (offset <= closest) {
      closest = offset;
      split = {axis, candidate};
    }
  }
  return split;
}

struct Group {
  KtNode** lights;
  int32_t count;
  bool empty() const { return count == 0; }
};

struct Partition {
  Group below, above, straddling;
};

// Order within each group follows the input. A flat box lying on the split straddles it.
bool PartitionLights(KtNode* const* lights, int32_t count, const Split& split, MemPool* scratch,
                     Partition* out) {
  const uint64_t bytes = sizeof(KtNode*) * uint64_t(count);
  Group* groups[3] = {&out->below, &out->above, &out->straddling};
  for (Group* g : groups) {
    *g = {static_cast<KtNode**>(MemPoolAlloc(bytes, scratch)), 0};
    if (!g->lights) return false;
  }
  const float s = split.value;
  for (int32_t i = 0; i < count; ++i) {
    const KtBBox box = LightInfluenceBox(lights[i]);
    const float lo = Axis(box.min, split.axis), hi = Axis(box.max, split.axis);
    Group& g = hi <= s && lo < s ? out->below : lo >= s && hi > s ? out->above : out->straddling;
    g.lights[g.count++] = lights[i];
  }
  return true;
}

// An empty side takes the next group in line, so that both sides hold lights when any split
// exists at all.
void FillEmptySides(Partition& p) {
  if (p.below.empty()) {
    if (!p.above.empty()) {
      std::swap(p.below, p.above);
    } else {
      std::swap(p.below, p.straddling);
    }
  }
  if (p.above.empty()) std::swap(p.above, p.straddling);
}

LightTreeRef AppendInner(LightTree& tree) {
  tree.nodes.push_back({kEmptyBBox, 0, 0});
  return LightTreeRef(tree.nodes.size() - 1);
}

LightTreeRef BuildSplit(LightTree& tree, const Partition& p, MemPool* scratch, int32_t depth, KtBBox* box) {
  const bool straddles = !p.straddling.empty();
  const int32_t child_depth = depth + 1 + (straddles ? 1 : 0);
  // Children are built after their parent is appended, so only indices are held across builds.
  const LightTreeRef sides = AppendInner(tree);
  KtBBox first_box, next_box;
  const LightTreeRef first =
      BuildLightTree(tree, p.below.lights, p.below.count, scratch, child_depth, &first_box);
  const LightTreeRef next =
      BuildLightTree(tree, p.above.lights, p.above.count, scratch, child_depth, &next_box);
  tree.nodes[size_t(sides)] = {BBoxUnion(first_box, next_box), first, next};
  *box = tree.nodes[size_t(sides)].box;
  if (!straddles) return sides;
  const LightTreeRef both = AppendInner(tree);
  KtBBox straddling_box;
  const LightTreeRef straddling =
      BuildLightTree(tree, p.straddling.lights, p.straddling.count, scratch, depth + 1, &straddling_box);
  *box = BBoxUnion(*box, straddling_box);
  tree.nodes[size_t(both)] = {*box, sides, straddling};
  return both;
}

bool Append(LightListBuilder* list, KtNode* light) {
  if (list->count == list->capacity) {
    const int32_t capacity = std::max(list->count * 2, 8);
    auto* grown = static_cast<KtNode**>(MemPoolAlloc(sizeof(KtNode*) * uint64_t(capacity), list->pool));
    if (!grown) return false;
    if (list->count)
      std::memcpy(static_cast<void*>(grown), list->lights, sizeof(KtNode*) * size_t(list->count));
    list->lights = grown;
    list->capacity = capacity;
  }
  list->lights[list->count++] = light;
  return true;
}

}  // namespace

KtBBox LightInfluenceBox(const KtNode* light) {
  const LightData* data = LightDataOf(light);
  return data ? data->influence_box : kEverywhere;
}

LightTreeRef BuildLightTree(LightTree& tree, KtNode* const* lights, int32_t count, MemPool* scratch,
                            int32_t depth, KtBBox* box) {
  if (count < kLeafSize || depth >= kMaxDepth) return AppendLeaf(tree, lights, count, box);
  const Split split = ChooseSplit(lights, count, UnionOfLights(lights, count));
  MemPoolScope level(scratch);
  Partition p;
  if (!PartitionLights(lights, count, split, scratch, &p)) return AppendLeaf(tree, lights, count, box);
  FillEmptySides(p);
  if (p.above.empty()) return AppendLeaf(tree, lights, count, box);
  return BuildSplit(tree, p, scratch, depth, box);
}

bool LightBoxOverlapsSegment(const KtShaderGlobals* sg, const KtBBox& box) {
  return BBoxRayOverlap(&sg->ray_origin, &sg->ray_dir, &box, 0, float(sg->ray_length));
}

namespace {

// The walk with its box test inlined: a shading point asks it of every box it meets.
template <class Test>
bool Walk(const LightTree& tree, LightTreeRef r, LightListBuilder* list, const Test& test) {
  while (r >= 0) {
    const LightTreeNode& node = tree.nodes[size_t(r)];
    if (!test(node.box)) return true;
    if (!Walk(tree, node.first, list, test)) return false;
    r = node.next;
  }
  const LightTreeLeaf& leaf = tree.leaf(r);
  // A single light's own box is the leaf's.
  if (leaf.count > 1 && !test(leaf.box)) return true;
  KtNode* const* lights = tree.leafLights(r);
  const KtBBox* boxes = tree.leafBoxes(r);
  for (int32_t i = 0; i < leaf.count; ++i)
    if (test(boxes[i]) && !Append(list, lights[i])) return false;
  return true;
}

}  // namespace

bool QueryLightTree(const LightTree& tree, LightTreeRef r, LightListBuilder* list, const KtShaderGlobals* sg,
                    LightTreeQuery query) {
  if (query == LightTreeQuery::kSegment)
    return Walk(tree, r, list, [sg](const KtBBox& box) { return LightBoxOverlapsSegment(sg, box); });
  const KtPoint p = sg->point;
  return Walk(tree, r, list, [p](const KtBBox& box) { return BBoxInside(box, p); });
}

}  // namespace kivrel
