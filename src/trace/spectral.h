// One wavelength for a dispersive refraction sample: drawn from a fixed distribution over the
// visible range, and the colour that carries its share of white light.
#pragma once

#include "ki/types.h"

namespace kivrel {

struct WavelengthSample {
  float nm;      // in [380, 790)
  KtRGB weight;  // the wavelength's colour over its density: averages about white over xi
};

// The wavelength for xi in [0, 1), from the table of 10 nm bands.
WavelengthSample SampleWavelength(float xi);

// The normalised colour of a single wavelength: its chromaticity under the standard observer,
// turned into linear RGB and scaled so that white light is white on average.
KtRGB WavelengthColor(float nm);
// The same for a tristimulus value XYZ of the observer.
KtRGB TristimulusColor(const KtVector& xyz);

}  // namespace kivrel
