// Prepared mesh records built by hand, as triangle preparation leaves them (faces ordered
// quads, triangles, polygons; polygons fanned from their first corner), a shape node to hang
// them on for hit recording, and a brute-force ray search in double precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "accel/hit_list.h"
#include "accel/ray.h"
#include "ki/memory.h"
#include "ki/node_entry.h"
#include "mesh/polymesh.h"
#include "mesh/triangle_lookup.h"
#include "scene/node.h"

namespace kivrel::testing {

using Faces = std::vector<std::vector<uint32_t>>;

// The record points into its neighbours here: vlist into points, tri_corners into corners and
// node.values at head. The object must stay where it is, which is why copying is off, and the
// vectors must not grow once those pointers are set.
struct TestMesh {
  PolyMesh mesh{};
  std::vector<KtPoint> points;  // the keys one after another
  std::vector<uint8_t> corners;
  KtShapeValueHead head{};
  KtNode node{};

  TestMesh() {
    // Every bit is set, so neither a side nor a kind of ray is masked out by the shape's own
    // values.
    head.sidedness = 0xFF;
    head.visibility = 0xFF;
    head.flags = KI_SHAPE_FLAG_OPAQUE;
    node.values = &head;
    node.entry_index = 0xFFFFFFFFu;
  }
  ~TestMesh() {
    // Only the four index arrays are freed by hand; those a mesh has no use for are null, which
    // delete accepts. The other tables belong to the vectors.
    for (PackedIdxArray* a : {mesh.vidxs, mesh.nidxs, mesh.ngon_tri_base, mesh.ngon_tri_face}) delete a;
  }
  TestMesh(const TestMesh&) = delete;
  TestMesh& operator=(const TestMesh&) = delete;

  // The reference holds the address of this object's node and is valid only as long as the
  // TestMesh lives.
  ObjectRef ref() { return ObjectRef{&node, nullptr, 0, 0, nullptr}; }
};

// Picks the packing from the highest corner number m in the largest face: two bits for m = 3, four
// bits up to 15, one byte up to 255, two bytes above. A hexagon has m = 5 and gets mode 2; 300
// corners give m = 299 and mode 4.
inline uint32_t TriCornersMode(uint32_t largest) {
  const uint32_t m = largest - 1;
  return m < 3 ? 0 : m == 3 ? 1 : m < 16 ? 2 : m < 256 ? 3 : 4;
}

// Slot s is three times the polygon triangle's number plus 0, 1 or 2. The packed modes OR their
// bits in, so the table must start as zeros and each slot may be written only once.
inline void PutLocalCorner(std::vector<uint8_t>& table, uint32_t mode, uint32_t s, uint32_t value) {
  switch (mode) {
    case 1:
      // The first slot takes the highest bits: slot 5 lands in byte 1, shifted left by 4.
      table[s / 4] |= uint8_t(value << (6 - 2 * (s % 4)));
      break;
    case 2:
      // Even slots take the upper half of the byte, so slot 7 is the lower half of byte 3.
      table[s / 2] |= uint8_t(value << (s % 2 ? 0 : 4));
      break;
    case 3:
      table[s] = uint8_t(value);
      break;
    case 4:
      // Low byte first: 299 is stored as 43, then 1.
      table[2 * s] = uint8_t(value);
      table[2 * s + 1] = uint8_t(value >> 8);
      break;
  }
}

// keys[k] holds the vertex positions of key k.
inline std::unique_ptr<TestMesh> MakePreparedMesh(Faces faces,
                                                  const std::vector<std::vector<KtPoint>>& keys) {
  auto t = std::make_unique<TestMesh>();
  PolyMesh& m = t->mesh;
  // Quads go to the front, then triangles ahead of polygons in what is left. Both steps are
  // stable, so faces of one kind keep their given order. The list was taken by value and can be
  // reordered freely.
  std::stable_partition(faces.begin(), faces.end(), [](const auto& f) { return f.size() == 4; });
  std::stable_partition(std::find_if(faces.begin(), faces.end(), [](const auto& f) { return f.size() != 4; }),
                        faces.end(), [](const auto& f) { return f.size() == 3; });
  uint32_t quads = 0, tris = 0, triangles = 0, corners = 0, largest = 0, ngon_tris = 0;
  bool uniform = true;
  for (const auto& f : faces) {
    const uint32_t n = uint32_t(f.size());
    quads += n == 4;
    tris += n == 3;
    triangles += n - 2;
    corners += n;
    largest = std::max(largest, n);
    if (n >= 5) ngon_tris += n - 2;
    uniform = uniform && n == faces[0].size();
  }
  m.num_polygons = uint32_t(faces.size());
  m.num_vertices = uint32_t(keys[0].size());
  m.num_keys = uint8_t(keys.size());
  m.num_triangles = triangles;
  m.num_quads = quads;
  m.prep_state = kMeshTriangulated;
  // Zero marks a mesh of mixed sizes, whose faces must be told apart by the two start numbers
  // below.
  m.face_size = uniform ? uint16_t(largest) : 0;
  if (uniform) {
    // Polygons alone start at triangle 0. Triangles alone or quads alone put both starts at the
    // end.
    m.first_tri_triangle = m.first_ngon_triangle = largest >= 5 ? 0 : triangles;
  } else {
    // Two triangles per quad, then one per triangle: 2 quads, 1 triangle and a hexagon give starts
    // of 4 and 5.
    m.first_tri_triangle = 2 * quads;
    m.first_ngon_triangle = 2 * quads + tris;
  }
  for (const auto& k : keys) t->points.insert(t->points.end(), k.begin(), k.end());
  // Taken only after all keys are appended, because a growing vector may move its storage.
  m.vlist = t->points.data();
  m.vidxs = CreatePackedIdxArray(corners, m.num_vertices - 1, false);
  if (ngon_tris) {
    m.tri_corners_mode = uint8_t(TriCornersMode(largest));
    // Room for three corners of two bytes per triangle, the widest packing, plus eight spare
    // bytes; narrower modes use just the front part. The zeros are what PutLocalCorner() needs.
    t->corners.assign(6 * ngon_tris + 8, 0);
    m.tri_corners = t->corners.data();
    m.ngon_tri_base = CreatePackedIdxArray(ngon_tris, corners, false);
    m.ngon_tri_face = CreatePackedIdxArray(ngon_tris, m.num_polygons, false);
  }
  // c is the first corner of the current face, and j counts the triangles of polygons only, since
  // quads and triangles have no table entries.
  uint32_t c = 0, j = 0;
  for (uint32_t face = 0; face < faces.size(); ++face) {
    const auto& f = faces[face];
    for (uint32_t i = 0; i < f.size(); ++i) m.vidxs->set(c + i, f[i]);
    if (f.size() >= 5)
      for (uint32_t k = 0; k + 2 < f.size(); ++k, ++j) {
        // A fan from the face's first corner: a hexagon gives 0 1 2, 0 2 3, 0 3 4 and 0 4 5.
        const uint32_t local[3] = {0, k + 1, k + 2};
        for (uint32_t i = 0; i < 3; ++i) PutLocalCorner(t->corners, m.tri_corners_mode, 3 * j + i, local[i]);
        m.ngon_tri_base->set(j, c);
        m.ngon_tri_face->set(j, face);
      }
    // Advanced last, because the table entries above need the corner where this face begins.
    c += uint32_t(f.size());
  }
  return t;
}

// The triangle's corners at a key, through the mesh's own lookups.
inline void TriangleAt(const PolyMesh& m, uint32_t t, uint32_t key, KtPoint out[3]) {
  uint32_t c[3];
  PolyMeshTriangleCorners(&m, t, c);
  // The keys lie one after another, so vertex v of key k is at k * num_vertices + v. The product
  // is formed in 64 bits to keep it from wrapping.
  for (int i = 0; i < 3; ++i) out[i] = m.vlist[uint64_t(key) * m.num_vertices + m.vidxs->get(c[i])];
}

// The defaults mean a miss: any finite distance is smaller than infinity, and the triangle number
// matches none.
struct Exact {
  double t = INFINITY;
  uint32_t prim = 0xFFFFFFFFu;
};

// Two-sided ray-triangle distance in double precision; infinity for a miss.
inline double ExactDistance(const double o[3], const double d[3], const KtPoint v[3]) {
  const double a[3] = {v[0].x, v[0].y, v[0].z}, b[3] = {v[1].x, v[1].y, v[1].z},
               c[3] = {v[2].x, v[2].y, v[2].z};
  const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
               e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  // Solves for the distance and two barycentric coordinates with cross products. The determinant
  // is zero when the ray is parallel to the plane or the triangle has no area; its sign is not
  // tested, so both sides count.
  const double p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
  const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
  if (det == 0) return INFINITY;
  const double s[3] = {o[0] - a[0], o[1] - a[1], o[2] - a[2]};
  const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
  const double q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
  const double v2 = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
  // Points exactly on an edge are hits, so a ray through a shared edge may hit both neighbours.
  if (u < 0 || v2 < 0 || u + v2 > 1) return INFINITY;
  // Measured in lengths of d, and negative when the triangle lies behind the origin; the caller
  // has to discard that.
  return (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
}

// The nearest triangle beyond mindist at key 0.
inline Exact BruteForce(const PolyMesh& m, const KtPoint& origin, const KtVector& dir, double mindist = 0) {
  const double o[3] = {origin.x, origin.y, origin.z}, d[3] = {dir.x, dir.y, dir.z};
  Exact best;
  for (uint32_t t = 0; t < m.num_triangles; ++t) {
    KtPoint v[3];
    TriangleAt(m, t, 0, v);
    const double s = ExactDistance(o, d, v);
    // Both comparisons are strict: a hit exactly at mindist is skipped, and of two equally near
    // triangles the one with the lower number stays.
    if (s > mindist && s < best.t) best = {s, t};
  }
  return best;
}

// A closed, irregular ball: rings of quads between two poles of triangle fans, every vertex
// pushed in or out along its radius, so no quad is planar and no two faces are alike. Some
// pairs of quads of the equator become hexagons to bring polygons in.
inline void BumpyBall(uint32_t rings, uint32_t segments, uint32_t seed, std::vector<KtPoint>& verts,
                      Faces& faces, float bump = 0.15f, bool with_polygons = false) {
  // The seed fixes the sequence, and the vertices draw from it in order: north pole, rings from
  // the top, south pole. One more draw anywhere changes every vertex after it.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  const double pi = 3.14159265358979323846;
  verts.clear();
  faces.clear();
  verts.push_back({0, 0, 1.0f + bump * u(rng)});
  for (uint32_t r = 1; r < rings; ++r)
    for (uint32_t s = 0; s < segments; ++s) {
      const double th = pi * r / rings, ph = 2 * pi * s / segments;
      const double rad = 1.0 + bump * u(rng);
      verts.push_back({float(rad * std::sin(th) * std::cos(ph)), float(rad * std::sin(th) * std::sin(ph)),
                       float(rad * std::cos(th))});
    }
  verts.push_back({0, 0, -1.0f - bump * u(rng)});
  // The south pole is the last vertex. With 4 rings and 8 segments there are 3 * 8 vertices
  // between the poles, so it is number 25.
  const uint32_t south = uint32_t(verts.size() - 1);
  // Rings count from 1, as ring 0 is the pole. The segment wraps around, which closes the ball:
  // with 8 segments, at(2, 9) is at(2, 1) = 10.
  auto at = [&](uint32_t r, uint32_t s) { return 1 + (r - 1) * segments + s % segments; };
  for (uint32_t s = 0; s < segments; ++s) faces.push_back({0, at(1, s), at(1, s + 1)});
  for (uint32_t r = 1; r + 1 < rings; ++r)
    for (uint32_t s = 0; s < segments; ++s) {
      const uint32_t a = at(r, s), b = at(r + 1, s), c = at(r + 1, s + 1), d = at(r, s + 1);
      // The test on s + 1 keeps a pair from reaching across the seam, where its second quad would
      // be segment 0 again.
      if (with_polygons && r == rings / 2 && s % 4 == 0 && s + 1 < segments) {
        // Two neighbouring quads become one hexagon over the same outline.
        faces.push_back({a, b, c, at(r + 1, s + 2), at(r, s + 2), d});
        // Skips the second quad, which the hexagon already covers. With 8 segments, hexagons start
        // at 0 and 4 and quads remain at 2, 3, 6 and 7.
        ++s;
        continue;
      }
      faces.push_back({a, b, c, d});
    }
  // The segments are named in reverse compared with the north fan, so that these triangles face
  // outward too.
  for (uint32_t s = 0; s < segments; ++s) faces.push_back({south, at(rings - 1, s + 1), at(rings - 1, s)});
}

inline IsectRay MakeMeshRay(KtPoint origin, KtVector dir, float time = 0) {
  IsectRay r;
  r.origin = origin;
  r.dir = dir;
  r.time = time;
  // Runs last because it works from the direction set above. The direction is used as given, not
  // normalized, so distances count in its lengths.
  ComputeReciprocals(&r);
  return r;
}

// A grid of n x n quads over [0, 1]^2 at height k^2 in key k: positions per key and faces.
struct MovingGridGeometry {
  Faces faces;
  std::vector<std::vector<KtPoint>> keys;

  // Heights of 0, 1, 4 and so on are not linear in time, so blending the wrong pair of keys shows:
  // halfway between keys 1 and 2 the height is 2.5, while a straight line from key 0 to key 2
  // would give 3.
  MovingGridGeometry(uint32_t n, uint32_t count) : keys(count) {
    for (uint32_t k = 0; k < count; ++k)
      for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x)
          keys[k].push_back({float(x) / float(n), float(y) / float(n), float(k * k)});
    for (uint32_t y = 0; y < n; ++y)
      for (uint32_t x = 0; x < n; ++x) {
        // The quad's lowest corner; a row holds n + 1 vertices. For n = 2 the face at x = 1, y = 1
        // is 4, 5, 8, 7, counter-clockwise seen from above.
        const uint32_t a = y * (n + 1) + x;
        faces.push_back({a, a + 1, a + n + 2, a + n + 1});
      }
  }
};

}  // namespace kivrel::testing
