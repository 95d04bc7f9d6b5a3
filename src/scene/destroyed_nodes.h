// Nodes that the host destroyed while others may still name them. A destroyed node's values go
// at once, but its bare record is kept, so that its address is not reused, until the next
// render setup or scene write drops every reference to it that a parameter, an array element
// or a link still holds, each with a warning naming both nodes, and frees the records.
#pragma once

#include "ki/node_entry.h"

namespace kivrel {

struct Universe;

// Keeps the record of a node whose values and links are already released; `name` is the name
// it had, for the warnings.
void KeepDestroyedNode(Universe* universe, KtNode* node, KtString name);
// Drops the references to the kept nodes and frees them. One pass over every parameter of
// every node, made only when a node was destroyed since the last one.
void DropDestroyedReferences(Universe* universe);
// Frees the kept records without looking at other nodes (session end).
void FreeDestroyedNodes(Universe* universe);

}  // namespace kivrel
