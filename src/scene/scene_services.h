// What nodes need of the links, user parameters, node references and options of the scene
// graph, which keep their own records: freeing and copying them with the node.
#pragma once

#include "scene/link.h"
#include "scene/node_references.h"
#include "scene/user_params.h"

namespace kivrel {

// The global options block follows the one options node.
void SetOptionsData(void* values);

}  // namespace kivrel
