// The constant objects of the public interface.
#include "ki/math.h"

extern "C" {

// Supplies the shared zero, identity, axis, box and colour values; in matrix.cpp KiM4Identity
// copies the identity and KiM4IsIdentity compares against it.
const KtMatrix KI_M4_IDENTITY = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
const KtMatrix KI_M4_ZERO = {};
const KtVector KI_V3_ZERO = {0, 0, 0};
const KtVector KI_V3_X = {1, 0, 0};
const KtVector KI_V3_Z = {0, 0, 1};
const KtVector KI_V3_NEGZ = {0, 0, -1};
const KtPoint KI_P3_ZERO = {0, 0, 0};
const KtPoint2 KI_P2_ZERO = {0, 0};
const KtBBox KI_BBOX_ZERO = {{0, 0, 0}, {0, 0, 0}};
const KtBBox KI_BBOX_UNIT = {{0, 0, 0}, {1, 1, 1}};
const KtRGB KI_RGB_BLACK = {0, 0, 0};
const KtRGB KI_RGB_WHITE = {1, 1, 1};
const KtRGB KI_RGB_RED = {1, 0, 0};
const KtRGB KI_RGB_50GREY = {0.5f, 0.5f, 0.5f};
// The alpha is 0 here too, whereas the grey below has an alpha of 1.
const KtRGBA KI_RGBA_BLACK = {0, 0, 0, 0};
const KtRGBA KI_RGBA_50GREY = {0.5f, 0.5f, 0.5f, 1};

}  // extern "C"
