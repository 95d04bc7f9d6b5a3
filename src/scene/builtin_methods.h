// The method tables of the node types that the scene graph itself brings; session begin
// installs them with the other built-in types.
#pragma once

#include "ki/node_entry.h"

namespace kivrel {

extern const KtNodeMethods kOptionsMethods;
extern const KtNodeMethods kOverrideMethods;

}  // namespace kivrel
