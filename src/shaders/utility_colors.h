// The base colours of the utility shader: one geometric or diagnostic quantity of the shading
// point each, with the helpers that turn identities and measures into colours.
#pragma once

#include <cstdint>

#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

enum UtilityColorMode : int32_t {
  kColorInput,
  kColorNg,
  kColorNs,
  kColorN,
  kColorBary,
  kColorUV,
  kColorU,
  kColorV,
  kColorDpdu,
  kColorDpdv,
  kColorP,
  kColorPrims,
  kColorUniformId,
  kColorWire,
  kColorPolywire,
  kColorObj,
  kColorEdgeLength,
  kColorFloatGrid,
  kColorReflectLine,
  kColorBadUVs,
  kColorNLights,
  kColorId,
  kColorBumpDiff,
  kColorPixelError,
};

// A 32-bit hash as a colour of bright, fairly saturated hue.
KtRGB HashColor(uint32_t h);

// The colour of x on a ramp: n ascending thresholds, each with its colour, linear in between.
KtRGB Ramp(float x, const float* thresholds, const KtRGB* colors, int n);

// The base colour of every mode but the "color" input, which the shader reads itself; an
// unknown mode gives grey 0.5.
KtRGB UtilityBaseColor(int32_t mode, const KtShaderGlobals* sg);

}  // namespace kivrel
