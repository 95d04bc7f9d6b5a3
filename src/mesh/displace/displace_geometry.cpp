/*
 * Measures the undisplaced surface around a vertex for its displacement shader, and carries a
 * mesh's normals over to its displaced shape. The first half accumulates: processItem in
 * displace_mesh.cpp calls add for each entry of a wedge, then finish, and starts the next wedge
 * with a fresh object. The second half runs once per mesh, from FinishMesh, while the old and the
 * new positions both still exist. It expresses the turn of each triangle as a unit quaternion and
 * applies that to the normals at the triangle's corners.
 */
#include "mesh/displace/displace_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ki/memory.h"
#include "ki/shader_globals.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "mesh/displace/displace.h"
#include "mesh/polymesh.h"
#include "scene/packed_idx_reader.h"

namespace kivrel {

namespace {

double Length3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void CrossD(const KtVector& a, const KtVector& b, double out[3]) {
  out[0] = double(a.y) * b.z - double(a.z) * b.y;
  out[1] = double(a.z) * b.x - double(a.x) * b.z;
  out[2] = double(a.x) * b.y - double(a.y) * b.x;
}

// The world area of the triangle's polygon at the key: a quad's from its diagonals, any other
// polygon's as the sum of the triangles of a fan.
double PolygonArea(const MeshIndex& index, const MeshTriangle& t, uint32_t key, const KtMatrix m) {
  const PolyMesh* mesh = index.mesh;
  const uint32_t n = PolyMeshGetPolygon(&t, nullptr, 0);
  const KtPoint* vl = mesh->vlist + uint64_t(key) * mesh->num_vertices;
  auto corner = [&](uint32_t i) { return TransformPoint(m, vl[index.vidxs[t.first_corner + i]]); };
  double c[3];
  if (n == 4) {
    // Half the length of the diagonals' cross product is the area: for a unit square the diagonals
    // are (1,1,0) and (-1,1,0), their cross product is (0,0,2) and the area is 1.
    CrossD(corner(2) - corner(0), corner(3) - corner(1), c);
    return 0.5 * Length3(c);
  }
  double area = 0;
  const KtPoint p0 = corner(0);
  for (uint32_t i = 1; i + 1 < n; ++i) {
    CrossD(corner(i) - p0, corner(i + 1) - p0, c);
    area += 0.5 * Length3(c);
  }
  return area;
}

}  // namespace

void WedgeMeasures::add(const MeshIndex& index, const MeshTriangle& t, uint32_t vertex, uint32_t key,
                        const KtMatrix m, bool footprint) {
  const PolyMesh* mesh = index.mesh;
  ++count_;
  area_ += PolygonArea(index, t, key, m);
  // Without uvs the area still counts, while the derivatives stay zero and the footprint keeps its
  // inverted start values, which SetDerivatives recognises.
  if (!mesh->uvlist || !mesh->uvidxs || !mesh->num_uvs) return;
  const PackedIdxReader uvidxs(mesh->uvidxs);
  const KtPoint* vl = mesh->vlist + uint64_t(key) * mesh->num_vertices;
  KtPoint p[3];
  KtPoint2 uv[3];
  for (int i = 0; i < 3; ++i) {
    p[i] = TransformPoint(m, vl[t.vertices[i]]);
    uv[i] = mesh->uvlist[uvidxs[t.corners[i]]];
  }
  const double s1 = double(uv[1].x) - uv[0].x, s2 = double(uv[2].x) - uv[0].x;
  const double t1 = double(uv[1].y) - uv[0].y, t2 = double(uv[2].y) - uv[0].y;
  // Solves e1 = s1 * dpdu + t1 * dpdv and e2 = s2 * dpdu + t2 * dpdv by Cramer's rule. The
  // determinant d is zero when the triangle has no area in uv space, where no solution exists, so
  // such a triangle adds nothing to the derivatives.
  const double d = s1 * t2 - s2 * t1;
  if (d != 0) {
    const KtVector e1 = p[1] - p[0], e2 = p[2] - p[0];
    const double a[3] = {e1.x, e1.y, e1.z}, b[3] = {e2.x, e2.y, e2.z};
    for (int j = 0; j < 3; ++j) {
      dpdu_[j] += (t2 * a[j] - t1 * b[j]) / d;
      dpdv_[j] += (s1 * b[j] - s2 * a[j]) / d;
    }
  }
  if (!footprint) return;
  const uint32_t c = t.vertices[0] == vertex ? 0 : t.vertices[1] == vertex ? 1 : 2;
  // The footprint spans half of both uv edges that leave the vertex. With the vertex at uv (0.2,
  // 0.2) and the others at (0.4, 0.2) and (0.2, 0.6), it becomes {0, 0, 0.1, 0.2}, stored as min
  // u, min v, max u, max v relative to the vertex.
  for (const uint32_t o : {(c + 1) % 3, (c + 2) % 3}) {
    const float du = 0.5f * (uv[o].x - uv[c].x), dv = 0.5f * (uv[o].y - uv[c].y);
    fp_[0] = std::fmin(fp_[0], du);
    fp_[1] = std::fmin(fp_[1], dv);
    fp_[2] = std::fmax(fp_[2], du);
    fp_[3] = std::fmax(fp_[3], dv);
  }
}

void WedgeMeasures::finish(KtShaderGlobals* sg, float footprint[4]) const {
  // With no entries the divisor is 1, so the averages come out as zero instead of NaN.
  const double n = count_ ? double(count_) : 1.0;
  sg->footprint_area = float(area_ / n);
  sg->dp_du = {float(dpdu_[0] / n), float(dpdu_[1] / n), float(dpdu_[2] / n)};
  sg->dp_dv = {float(dpdv_[0] / n), float(dpdv_[1] / n), float(dpdv_[2] / n)};
  std::copy(fp_, fp_ + 4, footprint);
}

namespace {

struct Quat {
  KtVector v;
  float w;
};

// The rotation taking unit a to unit b through their half-way vector h (a . b >= 0).
Quat HalfWay(const KtVector& a, const KtVector& h) { return {Cross(a, h), Dot(a, h)}; }

Quat Mul(const Quat& p, const Quat& q) {  // p after q
  return {p.w * q.v + q.w * p.v + Cross(p.v, q.v), p.w * q.w - Dot(p.v, q.v)};
}

// Both arguments must be unit vectors. Exactly opposite ones have no half-way vector, so a half
// turn (w = 0) about an axis perpendicular to a is used; crossing a with the coordinate axis of
// its smallest component keeps that product well away from zero.
Quat Rotation(const KtVector& a, const KtVector& b) {
  const KtVector s = a + b;
  if (Dot(s, s) == 0) {
    const float x = std::fabs(a.x), y = std::fabs(a.y), z = std::fabs(a.z);
    const KtVector axis = x <= y && x <= z ? KtVector{1, 0, 0}
                          : z < y          ? KtVector{0, 0, 1}
                                           : KtVector{0, 1, 0};
    return {Normalize(Cross(a, axis)), 0};
  }
  const KtVector h = Normalize(s);
  if (Dot(a, b) >= 0) return HalfWay(a, h);
  // An obtuse turn is made of two equal ones, a to h and then h to b, so that HalfWay gets angles
  // of at most 90 degrees. For 120 degrees between a and b, both steps turn by 60.
  return Mul(HalfWay(h, Normalize(h + b)), HalfWay(a, Normalize(a + h)));
}

// Equals q v q^-1 for a unit quaternion, without building a matrix. A quarter turn about z has v =
// (0, 0, 0.707) and w = 0.707; for (1, 0, 0), t is (0, 1.414, 0) and the result is (0, 1, 0).
KtVector Rotate(const Quat& q, const KtVector& v) {
  const KtVector t = 2.0f * Cross(q.v, v);
  return v + q.w * t + Cross(q.v, t);
}

KtVector UnitNormal(const KtPoint& p0, const KtPoint& p1, const KtPoint& p2) {
  return Normalize(Cross(p1 - p0, p2 - p0));
}

}  // namespace

void CarryNormals(PolyMesh* mesh, const KtPoint* displaced) {
  const uint64_t nn = mesh->num_normals, nv = mesh->num_vertices;
  // The sums need memory of their own because nlist is read until the last triangle is done. The
  // extra byte keeps the size above zero; if the allocation fails, the normals stay as they are.
  auto* sums = static_cast<KtVector*>(KiMalloc(nn * mesh->num_keys * sizeof(KtVector) + 1));
  if (!sums) return;
  std::memset(static_cast<void*>(sums), 0, nn * mesh->num_keys * sizeof(KtVector));
  const MeshIndex index(mesh);
  const PackedIdxReader nidxs(mesh->nidxs);
  for (uint32_t t = 0; t < mesh->num_triangles; ++t) {
    MeshTriangle tri;
    TriangleLoadIndices(index, t, &tri);
    for (uint32_t k = 0; k < mesh->num_keys; ++k) {
      const KtPoint* before = mesh->vlist + k * nv;
      const KtPoint* after = displaced + k * nv;
      const KtVector cross = Cross(after[tri.vertices[1]] - after[tri.vertices[0]],
                                   after[tri.vertices[2]] - after[tri.vertices[0]]);
      const float w = 0.5f * Length(cross);
      // Written as a negation so that a NaN area is skipped along with a zero one; neither gives a
      // direction to rotate to.
      if (!(w > 0)) continue;
      const Quat r =
          Rotation(UnitNormal(before[tri.vertices[0]], before[tri.vertices[1]], before[tri.vertices[2]]),
                   Normalize(cross));
      for (int i = 0; i < 3; ++i) {
        const uint32_t slot = nidxs[tri.corners[i]];
        sums[k * nn + slot] = sums[k * nn + slot] + w * Rotate(r, mesh->nlist[k * nn + slot]);
      }
    }
  }
  for (uint64_t i = 0; i < nn * mesh->num_keys; ++i) {
    // A slot that no displaced triangle reaches keeps its normal rather than becoming zero.
    if (!(Dot(sums[i], sums[i]) > 0)) continue;
    const KtVector n = Normalize(sums[i]);
    // The normal of a triangle that had no area before displacement may not be a number, so a NaN
    // result is never stored over a usable normal.
    if (!std::isnan(n.x) && !std::isnan(n.y) && !std::isnan(n.z)) mesh->nlist[i] = n;
  }
  KiFree(sums);
}

}  // namespace kivrel
