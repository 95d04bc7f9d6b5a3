// The bevel of cylinders and disks: a shading normal bent towards an edge direction within a
// band of the given width, as a rounded edge would bend it.
#pragma once

#include "shapes/simple_shape.h"

namespace kivrel {

// f runs from 0 at the edge to 1 at the inner side of the band; `angle` is the share of the
// edge direction at the edge itself.
inline KtVector BevelBlend(const KtVector& ng, const KtVector& edge, double f, float angle) {
  const double w = (1 - f) * (1 - double(angle)) + f;
  return {float(w * ng.x + (1 - w) * edge.x), float(w * ng.y + (1 - w) * edge.y),
          float(w * ng.z + (1 - w) * edge.z)};
}

}  // namespace kivrel
