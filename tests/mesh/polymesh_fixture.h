// Meshes made through the public calls and initialised as a render initialises them, with
// every message kept.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "ki.h"
#include "mesh/polymesh.h"
#include "scene/log_capture.h"
#include "scene/node_jobs.h"
#include "scene/universe.h"
#include "trace/shape_record.h"

namespace kivrel::testing {

inline KtArray* UInts(std::initializer_list<uint32_t> v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, std::vector<uint32_t>(v).data());
}
inline KtArray* Points(const std::vector<KtPoint>& p, uint8_t keys = 1) {
  return KiArrayConvert(uint32_t(p.size() / keys), keys, KI_TYPE_POINT, p.data());
}
// The (nx + 1) x (ny + 1) points of a unit grid of quads at height z.
inline std::vector<KtPoint> Grid(uint32_t nx, uint32_t ny, float z = 0) {
  std::vector<KtPoint> p;
  for (uint32_t j = 0; j <= ny; ++j)
    for (uint32_t i = 0; i <= nx; ++i) p.push_back({float(i), float(j), z});
  return p;
}
inline std::vector<uint32_t> GridQuads(uint32_t nx, uint32_t ny) {
  std::vector<uint32_t> v;
  for (uint32_t j = 0; j < ny; ++j)
    for (uint32_t i = 0; i < nx; ++i) {
      const uint32_t a = j * (nx + 1) + i;
      v.insert(v.end(), {a, a + 1, a + nx + 2, a + nx + 1});
    }
  return v;
}
inline KtArray* UIntVector(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}
// A mesh node of the given faces over the given points.
inline KtNode* Mesh(const char* name, KtArray* nsides, KtArray* vidxs, KtArray* vlist) {
  KtNode* n = KiNode("polymesh");
  KiNodeSetStr(n, "name", name);
  if (nsides) KiNodeSetArray(n, "nsides", nsides);
  KiNodeSetArray(n, "vidxs", vidxs);
  KiNodeSetArray(n, "vlist", vlist);
  return n;
}
inline void Init(KtNode* n) { InitializeNode(n); }
inline const PolyMesh* Rec(const KtNode* n) { return PolyMeshOf(n); }

using MeshTest = LoggedTest;

}  // namespace kivrel::testing
