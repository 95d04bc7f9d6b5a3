// The parameters that the installer adds to every camera, light and shape type, after the
// type's own and before "name".
#pragma once

#include <cstdint>

#include "ki/node_entry.h"

namespace kivrel {

// Appends the common parameters of the kind to the list, each only when the type did not
// declare one of that name, and sets the kind's common metadata in the store. With
// structure layout (light and shape types) each value goes to its field of the kind's value
// head; otherwise every offset is -1.
void DeclareCommonParams(int type, KtList* params, KtMetaDataStore* mds, bool structure);

// The names of the kind's common parameters in declaration order, and their number; 0 for a
// kind without common parameters.
int CommonParamNames(int type, const char* const** names);

// Index of "shader" among the common shape parameters.
constexpr int kShapeCommonShader = 7;
constexpr int kShapeCommonVisibility = 0;

}  // namespace kivrel
