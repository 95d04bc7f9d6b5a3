// The method tables of the built-in node types that the scene graph itself defines.
#pragma once

#include "ki/node_entry.h"

namespace kivrel {

extern const KtNodeMethods kOptionsMethods;
extern const KtNodeMethods kOverrideMethods;

}  // namespace kivrel
