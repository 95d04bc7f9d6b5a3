// What the file drivers share beyond the image-file core: the header attributes that users
// write into an EXR file.
#pragma once

#include "drivers/image_output.h"

struct KtArray;

namespace kivrel {

// Adds each string of the list as one header attribute, in list order; a malformed string is
// skipped with its warning.
void AddCustomAttributes(const KtNode* node, const KtArray* list, OIIO::ImageSpec* spec);

}  // namespace kivrel
