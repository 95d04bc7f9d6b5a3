// Reading a point cloud: the exported iterator, which recomputes each sample's position,
// reference position and normal from its mesh triangle.
#include <cstdint>

#include "ki/memory.h"
#include "ki/point_cloud.h"
#include "math/vector.h"
#include "mesh/mesh_triangle.h"
#include "mesh/point_cloud.h"
#include "scene/options.h"

struct KtPointCloudIterator {
  uint32_t index;
  kivrel::PointCloud* cloud;
};

namespace kivrel {
namespace {

// A normal by the inverse transpose of the cloud's matrix, for row vectors.
KtVector ToWorldNormal(const KtMatrix inv, const KtVector& n) {
  return {n.x * inv[0][0] + n.y * inv[0][1] + n.z * inv[0][2],
          n.x * inv[1][0] + n.y * inv[1][1] + n.z * inv[1][2],
          n.x * inv[2][0] + n.y * inv[2][1] + n.z * inv[2][2]};
}

KtPoint Blend(const KtPoint p[3], float u, float v) { return (1 - u - v) * p[0] + u * p[1] + v * p[2]; }

// Smooth normals, brought into world space, when the mesh has them and smoothing is not
// ignored; else the face normal of the world positions.
KtVector SampleNormal(const PointCloud& cloud, const MeshTriangle& tri, const KtPoint world[3], float u,
                      float v) {
  const bool smooth = HasPackedNormals(cloud.mesh) && !(g_options && g_options->ignore_smoothing);
  if (!smooth) return Normalize(TriangleFaceNormal(world));
  KtVector n[3];
  TriangleGetVertexNormals(tri, KeyBlendOf(cloud.mesh, kKeyAtTime, cloud.key_time), n);
  return Normalize(ToWorldNormal(cloud.inverse, (1 - u - v) * n[0] + u * n[1] + v * n[2]));
}

KtPointCloudSample ReadSample(const PointCloud& cloud, const PointCloudSample& s) {
  KtPointCloudSample out{};
  out.primitive = s.primitive;
  out.u = s.u;
  out.v = s.v;
  out.area = s.area;
  MeshTriangle tri;
  if (!LoadMeshTriangle(cloud.mesh, s.primitive, &tri)) return out;
  KtPoint p[3];
  WorldCorners(cloud, tri, p);
  out.position = Blend(p, s.u, s.v);
  out.normal = SampleNormal(cloud, tri, p, s.u, s.v);
  if (cloud.pref) {
    PrefCorners(cloud, tri, p);
    out.pref = Blend(p, s.u, s.v);
  }
  return out;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KtPointCloudIterator* KiPointCloudIteratorCreate(const KtShaderGlobals* sg, int distribution, float spacing) {
  PointCloud* cloud = PointCloudCreate(sg, distribution, spacing);
  if (!cloud) return nullptr;
  auto* iter = static_cast<KtPointCloudIterator*>(KiMalloc(sizeof(KtPointCloudIterator)));
  if (iter) *iter = {0, cloud};
  return iter;
}

void KiPointCloudIteratorDestroy(KtPointCloudIterator* iter) { KiFree(iter); }

uint32_t KiPointCloudGetSampleCount(const KtPointCloudIterator* iter) {
  return iter && iter->cloud ? iter->cloud->count : 0;
}

bool KiPointCloudIteratorFinished(const KtPointCloudIterator* iter) {
  return !iter || !iter->cloud || iter->index >= iter->cloud->count;
}

KtPointCloudSample KiPointCloudIteratorGetNext(KtPointCloudIterator* iter) {
  if (KiPointCloudIteratorFinished(iter)) return KtPointCloudSample{};
  return ReadSample(*iter->cloud, iter->cloud->samples[iter->index++]);
}
