// Point clouds asked for from probe hits on meshes that a free render has prepared.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ki.h"

namespace kivrel::testing {

inline KtArray* CloudUInts(const std::vector<uint32_t>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_UINT, v.data());
}

inline KtNode* CloudMesh(const std::vector<uint32_t>& nsides, const std::vector<uint32_t>& vidxs,
                         const std::vector<KtPoint>& vlist) {
  KtNode* n = KiNode("polymesh");
  KiNodeSetArray(n, "nsides", CloudUInts(nsides));
  KiNodeSetArray(n, "vidxs", CloudUInts(vidxs));
  KiNodeSetArray(n, "vlist", KiArrayConvert(uint32_t(vlist.size()), 1, KI_TYPE_POINT, vlist.data()));
  return n;
}

// An n x n grid of quads over [0, size]^2 in the plane z = 0, facing +z.
inline KtNode* CloudGrid(uint32_t n, float size) {
  std::vector<KtPoint> p;
  for (uint32_t j = 0; j <= n; ++j)
    for (uint32_t i = 0; i <= n; ++i)
      p.push_back({size * float(i) / float(n), size * float(j) / float(n), 0});
  std::vector<uint32_t> nsides(n * n, 4), vidxs;
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t a = j * (n + 1) + i;
      vidxs.insert(vidxs.end(), {a, a + 1, a + n + 2, a + n + 1});
    }
  return CloudMesh(nsides, vidxs, p);
}

// The context of a hit straight down onto the plane z = 0 at (x, y); the caller destroys it.
inline KtShaderGlobals* CloudProbe(float x, float y) {
  KtShaderGlobals* from = KiShaderGlobals();
  KtShaderGlobals* hit = KiShaderGlobals();
  KtRay ray;
  const KtPoint o{x, y, 5};
  const KtVector d{0, 0, -1};
  KiMakeRay(&ray, KI_RAY_CAMERA, &o, &d, 1e30, from);
  const bool found = KiTraceProbe(&ray, hit);
  KiShaderGlobalsDestroy(from);
  if (found) return hit;
  KiShaderGlobalsDestroy(hit);
  return nullptr;
}

// Every sample of the cloud of the mesh under (x, y).
inline std::vector<KtPointCloudSample> CloudSamples(float x, float y, int distribution, float spacing) {
  std::vector<KtPointCloudSample> out;
  KtShaderGlobals* sg = CloudProbe(x, y);
  if (!sg) return out;
  KtPointCloudIterator* it = KiPointCloudIteratorCreate(sg, distribution, spacing);
  while (!KiPointCloudIteratorFinished(it)) out.push_back(KiPointCloudIteratorGetNext(it));
  KiPointCloudIteratorDestroy(it);
  KiShaderGlobalsDestroy(sg);
  return out;
}

inline double AreaSum(const std::vector<KtPointCloudSample>& samples) {
  double a = 0;
  for (const KtPointCloudSample& s : samples) a += s.area;
  return a;
}

}  // namespace kivrel::testing
