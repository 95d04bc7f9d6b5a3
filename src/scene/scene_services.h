// What nodes need of the links, user parameters and node references of the scene graph,
// which keep their own records: freeing and copying them with the node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ki/node_entry.h"

namespace kivrel {

struct Universe;
struct NodeReferenceQueue;

void NodeFreeElementLinks(KtNode* node, uint32_t i);
void NodeFreeLinks(KtNode* node);
bool NodeCopyLinks(KtNode* dst, const KtNode* src, uint32_t nparams);

void NodeFreeUserParams(KtNode* node);
bool NodeCopyUserParams(KtNode* dst, const KtNode* src);
size_t NodeUserParamBytes(const KtNode* node);

NodeReferenceQueue* NodeReferenceQueueCreate(Universe* universe);
void NodeReferenceQueueDestroy(NodeReferenceQueue* queue);
void DropNodeReferences(NodeReferenceQueue* queue, const KtNode* target);

// The global options block follows the one options node.
void SetOptionsData(void* values);

// One slot of a node's link table: four link words; "no link" is a first word of 0 with a
// second word of all bits set.
struct LinkSlotWords {
  uintptr_t word[4];
};
static_assert(sizeof(LinkSlotWords) == 32);

}  // namespace kivrel
