// Links between node parameters and the outputs of other nodes, and the queue of node
// references that scene files leave for when all nodes exist.
//
// A node's link table has one 32-byte slot per parameter, in declaration order. A link word
// is a source node pointer with a tag in its three low bits (4: a source component was
// chosen, held in the two lowest bits); a word below 8 is no link. In whole mode the second
// word is all bits set and the first word links the whole parameter; otherwise the four
// words link components 0 to 3. An ARRAY parameter keeps a KtList of element records in the
// first word of its slot (second word all bits set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ki/link.h"
#include "ki/node_entry.h"

namespace kivrel {

using LinkWord = uintptr_t;

constexpr LinkWord kLinkWholeMode = ~LinkWord(0);
constexpr LinkWord kLinkTagMask = 7;
constexpr LinkWord kLinkHasComponent = 4;
constexpr LinkWord kLinkComponentMask = 3;

struct LinkSlot {
  LinkWord word[4];
};
static_assert(sizeof(LinkSlot) == 32);

// One linked element of an ARRAY parameter: a slot and the element's index.
struct ElementLink {
  LinkSlot slot;
  uint32_t index;
};

inline bool LinkWordIsSet(LinkWord w) { return w > kLinkTagMask; }
inline KtNode* LinkWordNode(LinkWord w) {
  return LinkWordIsSet(w) ? reinterpret_cast<KtNode*>(w & ~kLinkTagMask) : nullptr;
}
inline int LinkWordComponent(LinkWord w) {
  return (w & kLinkHasComponent) ? int(w & kLinkComponentMask) : -1;
}

// The declaration named by a target selector (name, name[i], name.c, name[i].c), or null.
// name receives the interned name part in every case; component and index are -1 when
// absent.
const KtParamEntry* ParseParamSelector(const KtNodeEntry* entry, const char* text, KtString* name,
                                       int* component, int* index);
// The node named by a source text ("node" or "node.c"), or null; component -1 when absent.
KtNode* LookUpLinkSource(const KtString& text, int* component);
// The letter that names source component `component` (-1: none, giving "") of the source's
// output type, as a link names it: "rgba" for colours, "xyz" for vectors and points, "?" else.
void LinkComponentLetter(const KtNode* source, int component, char letter[2]);
// The core of both link calls and of reference resolution.
bool LinkNodeParam(KtNode* target, KtNode* src, const char* output, const char* input);
// The core of KiNodeGetLink.
KtNode* FindNodeLink(const KtNode* node, const char* input, int* comp);

// Clears every link of the node, element links included, whose source `gone` answers true
// for, marking the parameter modified and telling `dropped` (parameter index, source).
void NodeDropLinks(KtNode* node, const std::function<bool(const KtNode*)>& gone,
                   const std::function<void(uint32_t, const KtNode*)>& dropped);
// Bytes of a link table for nparams parameters.
inline size_t LinkTableBytes(uint32_t nparams) { return size_t(nparams) * sizeof(LinkSlot); }
// Frees the element lists of parameter i's slot (an ARRAY parameter) and resets the slot.
void NodeFreeElementLinks(KtNode* node, uint32_t i);
// Frees the whole link table with its element lists; the node has no links afterwards.
void NodeFreeLinks(KtNode* node);
// Gives dst a copy of src's link table (element lists deep-copied), nparams slots; dst's own
// table must be freed first. False, after the allocation message, when memory runs out.
bool NodeCopyLinks(KtNode* dst, const KtNode* src, uint32_t nparams);
// Lays the node's link table out for another entry, as a change of node type in place needs:
// the links of the common block and of "name" move to the parameters of the same name, the
// links of the old entry's own parameters are dropped. False, with the
// links dropped, when memory runs out.
bool NodeRelayLinks(KtNode* node, const KtNodeEntry* from, const KtNodeEntry* to);

}  // namespace kivrel
