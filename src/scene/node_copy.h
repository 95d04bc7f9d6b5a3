// Operations that rewrite a whole node: a copy of another node (a clone, or an instance that
// becomes a copy of its target), a reset to the defaults, and the in-place change of a
// "nurbs" node into a "polymesh".
#pragma once

#include "scene/node.h"

namespace kivrel {

// dst becomes a node of src's type holding src's values; it keeps its own name, flags of its
// own making and user parameters. As an instance it also keeps its "matrix" and shares the
// arrays marked "_skip_copy_on_instance". A null src does nothing.
void NodeCopyContents(KtNode* dst, const KtNode* src, bool as_instance);
// A new unnamed node of src's type with deep copies of its values and user parameters, those
// an instance reads from its source included; the clone is an instance of nothing. Null for
// the options node or without a session.
KtNode* NodeClone(const KtNode* src);
// Every parameter back to its default (the name leaves the name map), no links, no user
// parameters.
void NodeReset(KtNode* node);
// The node becomes a node of the target type in place, keeping its common parameters with
// their flags and links; the target's own parameters start from their defaults. The node was
// created with room for both types (NodeEntryConversionTarget).
void ConvertNodeInPlace(KtNode* node, KtNodeEntry* target);
// A "nurbs" node becomes a "polymesh" and keeps its "smoothing".
void ConvertNodeToPolymesh(KtNode* node);

}  // namespace kivrel
