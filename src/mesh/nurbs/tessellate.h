// The tessellation of a B-spline surface into a regular grid of vertices: positions and unit
// normals per motion key, knot-space (u, v) and interpolated user-data channels per vertex.
#pragma once

#include <cstdint>
#include <span>

#include "mesh/nurbs/knot_vector.h"

namespace kivrel {

// A surface ready for evaluation. Control point (i, j), i along u, is point j * n_u + i of a
// key's block of `points` (x, y, z each).
struct NurbsSurface {
  const KnotVector* u;
  const KnotVector* v;
  uint32_t keys;
  const float* points;
};

// One user-data channel: `stride` floats per control point in, per vertex out.
struct NurbsChannel {
  uint32_t stride;
  const float* values;
  float* out;
};

// Where the grid goes: vertex (i, j) of res_u x res_v is number j * res_u + i. Positions and
// normals hold keys blocks of 3 floats a vertex, uvs 2 floats a vertex; normals may be null.
struct NurbsGrid {
  uint32_t res_u, res_v;
  float* positions;
  float* normals;
  float* uvs;
};

// Whether the control net of the first key is flat and straight-edged within 0.001, so that
// one quad through its corners shows the surface.
bool NurbsNetIsFlat(const NurbsSurface& s);

// Evaluates the grid. With `ccw` the normal is dP/du x dP/dv, else dP/dv x dP/du. Channels
// are evaluated with the last key's normals deciding where a degenerate vertex is sampled.
// False, after the allocation message, when the sample tables cannot be had.
bool TessellateNurbs(const NurbsSurface& s, bool ccw, std::span<const NurbsChannel> channels,
                     const NurbsGrid& grid);

}  // namespace kivrel
