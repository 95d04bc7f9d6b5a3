// The one view of the reflectance benchmarks: a shading point facing +z seen from above at an
// angle, and its 1024 sample pairs.
#pragma once

#include "ki/shader_globals.h"
#include "math/vector.h"

namespace kivrel::bench {

inline constexpr int kCount = 1024;
inline const KtVector kN = {0, 0, 1};
inline const KtVector kView = Normalize(KtVector{0.5f, 0.2f, 0.8f});

inline KtShaderGlobals Surface() {
  KtShaderGlobals sg = {};
  sg.normal = sg.normal_facing = sg.normal_unbumped = kN;
  sg.geo_normal = sg.geo_normal_facing = kN;
  sg.ray_dir = -kView;
  return sg;
}

inline float U(int i) { return (i + 0.5f) / kCount; }
inline float V(int i) { return float((i * 613) % kCount) / kCount; }

}  // namespace kivrel::bench
