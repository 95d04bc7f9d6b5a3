// The centroid distributions of a point cloud: one sample per triangle with an area, and one
// per polygon whose vertex average lies on one of its triangles.
#include <cstdint>
#include <vector>

#include "math/matrix.h"
#include "math/vector.h"
#include "mesh/mesh_triangle.h"
#include "mesh/point_cloud.h"

namespace kivrel {
namespace {

// The weights (u, v) of the second and third corners of the point's projection on the triangle.
void Barycentrics(const KtPoint p[3], const KtPoint& x, float* u, float* v) {
  // Solves d = u*e1 + v*e2 by least squares, so a point off the plane gets its projection's
  // weights. With corners (0,0,0), (2,0,0), (0,2,0) and x = (0.5,1,0): a = c = 4, b = 0, d1 = 1,
  // d2 = 2, det = 16, giving u = 0.25, v = 0.5.
  const KtVector e1 = p[1] - p[0], e2 = p[2] - p[0], d = x - p[0];
  const double a = Dot(e1, e1), b = Dot(e1, e2), c = Dot(e2, e2), d1 = Dot(d, e1), d2 = Dot(d, e2);
  // Zero for a degenerate triangle; the weights then become -1 and fail the caller's inside test.
  const double det = a * c - b * b;
  *u = det != 0 ? float((c * d1 - b * d2) / det) : -1.0f;
  *v = det != 0 ? float((a * d2 - b * d1) / det) : -1.0f;
}

// `first` must be the polygon's lowest triangle, since the search below walks n - 2 consecutive
// triangles from it.
void PolygonSample(PointCloud* cloud, PointCloudGenerator* g, uint32_t first, std::vector<KtPoint>& corners) {
  MeshTriangle tri;
  if (!LoadMeshTriangle(cloud->mesh, first, &tri)) return;
  const uint32_t n = PolyMeshGetPolygon(&tri, nullptr, 0);
  if (n < 3) return;
  corners.resize(n);
  PolyMeshGetPolygon(&tri, corners.data(), cloud->key_time);
  KtPoint centroid{0, 0, 0};
  // Each corner is overwritten with its transformed position, so the fan areas below are in world
  // space too.
  for (KtPoint& c : corners) centroid = centroid + (c = TransformPoint(cloud->matrix, c));
  centroid = (1.0f / float(n)) * centroid;
  double area = 0;
  for (uint32_t k = 1; k + 1 < n; ++k) {
    const KtPoint fan[3] = {corners[0], corners[k], corners[k + 1]};
    area += TriangleArea(fan);
  }
  KtPoint p[3];
  for (uint32_t t = first; t < first + (n - 2) && LoadMeshTriangle(cloud->mesh, t, &tri); ++t) {
    WorldCorners(*cloud, tri, p);
    float u, v;
    Barycentrics(p, centroid, &u, &v);
    // Edges count as inside and the first match wins; a centroid outside every triangle yields no
    // sample.
    if (u >= 0 && v >= 0 && u + v <= 1) return g->gathered.push_back({centroid, t, u, v, float(area)});
  }
}

}  // namespace

void TriangleCentroids(PointCloud* cloud, PointCloudGenerator* g) {
  MeshTriangle tri;
  KtPoint p[3];
  for (uint32_t i = 0; i < cloud->mesh->num_triangles; ++i) {
    if (!LoadMeshTriangle(cloud->mesh, i, &tri)) continue;
    WorldCorners(*cloud, tri, p);
    const double area = TriangleArea(p);
    // Written negated so that a NaN area is skipped as well.
    if (!(area > 0)) continue;
    const KtPoint c = (1.0f / 3) * (p[0] + p[1] + p[2]);
    g->gathered.push_back({c, i, 1.0f / 3, 1.0f / 3, float(area)});
  }
}

void PolygonCentroids(PointCloud* cloud, PointCloudGenerator* g) {
  const PolyMesh* m = cloud->mesh;
  const MeshIndex index(m);
  // UINT32_MAX marks a face for which no triangle was seen.
  std::vector<uint32_t> lowest(m->num_polygons, UINT32_MAX);
  for (uint32_t t = 0; t < m->num_triangles; ++t) {
    const uint32_t f = index.triangleFace(t);
    // Triangles are visited in ascending order, so the first one seen is the lowest.
    if (f < lowest.size() && lowest[f] == UINT32_MAX) lowest[f] = t;
  }
  std::vector<KtPoint> corners;
  for (uint32_t f : lowest)
    if (f != UINT32_MAX) PolygonSample(cloud, g, f, corners);
}

}  // namespace kivrel
