// The work areas of polygon triangulation. Triangle preparation sizes them once for the
// largest face of a mesh and hands them to every call, so triangulating millions of faces
// allocates nothing.
#pragma once

#include <cstdint>

#include "ki/types.h"

namespace kivrel {

struct TriangulationBuffers {
  TriangulationBuffers() = default;
  ~TriangulationBuffers();
  TriangulationBuffers(const TriangulationBuffers&) = delete;
  TriangulationBuffers& operator=(const TriangulationBuffers&) = delete;

  // Room for polygons of up to n corners; false, after the allocation message, when the
  // memory cannot be had (the buffers then hold nothing).
  bool reserve(uint32_t n);

  KtPoint* points = nullptr;      // the caller's gather area: the corners' positions
  uint32_t* triangles = nullptr;  // the caller's output area: 3 (n - 2) local corners
  KtPoint2* plane = nullptr;      // the corners projected into the polygon's plane
  uint32_t* before = nullptr;     // the ring of corners not yet clipped off
  uint32_t* after = nullptr;
  uint32_t capacity = 0;

 private:
  void* block_ = nullptr;
};

}  // namespace kivrel
