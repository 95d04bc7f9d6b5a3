// The parameter block of a "procedural" node.
#pragma once

#include "ki/node_entry.h"
#include "ki/types.h"

namespace kivrel {

struct ProceduralValues {
  KtShapeValueHead head;
  KtString dso;       // a plug-in library, or a scene, OBJ or PLY file
  KtString data;      // text for the plug-in; files ignore it
  bool load_at_init;  // expand during initialisation instead of at the first ray
  KtPoint min, max;   // the host's box, in object space
  void* userptr;      // for plug-in code; never read here
  void* funcptr;      // a loader function with ProcLoader's signature; wins over "dso"
};

}  // namespace kivrel
