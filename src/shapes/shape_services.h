// The check of a box given ahead of time against the box the geometry really fills.
#pragma once

#include <cstdint>

#include "ki/types.h"

struct KtNode;
struct KtArray;

namespace kivrel {

// Compares the given box with the actual one, warns when it is too small or wastefully large
// (unless silent) and counts a very poor one. Returns the recommended padding for the tag
// "disp", 0 for any other tag.
float CheckBoundsEfficiency(KtString tag, const char* name, const KtBBox* given, const KtBBox* actual,
                            bool silent, float padding);

}  // namespace kivrel
