// The level of a base edge: a cubic approximation of the edge's limit curve, measured by its
// length or by how far it bends, in object space or in pixels through the dicing camera. Both
// faces of an edge read the same level, so they agree about the points along it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mesh/subdiv/adaptive.h"
#include "mesh/subdiv/subdiv_weights.h"

namespace kivrel {
namespace {

using Vec = float[3];

// Row i holds the weights of the four control points for the coefficient of t^(3 - i), the order
// that Eval and EvalTangent read.
constexpr float kBezier[4][4] = {{-1, 3, -3, 1}, {3, -6, 3, 0}, {-3, 3, 0, 0}, {1, 0, 0, 0}};
constexpr float kBSpline[4][4] = {{-1.0f / 6, 0.5f, -0.5f, 1.0f / 6},
                                  {0.5f, -1, 0.5f, 0},
                                  {-0.5f, 0, 0.5f, 0},
                                  {1.0f / 6, 2.0f / 3, 1.0f / 6, 0}};

// Scratch of `count` floats: on the stack for the usual strides, else on the heap.
class Floats {
 public:
  // Up to 64 floats, four records of stride 16, stay inline. The initialiser resizes heap_, so
  // heap_ must stay declared before data_. The zero fill matters: BezierEnd adds into this storage
  // without clearing it.
  explicit Floats(uint64_t count) : data_(count <= kInline ? inline_ : (heap_.resize(count), heap_.data())) {
    std::fill(data_, data_ + count, 0.0f);
  }
  // data_ may point into the object's own inline_, so a copied pointer would refer to the other
  // object's storage.
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;
  float* data() { return data_; }

 private:
  static constexpr uint64_t kInline = 64;
  float inline_[kInline];
  std::vector<float> heap_;
  float* data_;
};

float Length(float x, float y, float z) { return std::sqrt(x * x + y * y + z * z); }

void Eval(const float Q[4][3], float t, float* out) {
  for (int c = 0; c < 3; ++c) out[c] = ((Q[0][c] * t + Q[1][c]) * t + Q[2][c]) * t + Q[3][c];
}

void EvalTangent(const float Q[4][3], float t, float* out) {
  for (int c = 0; c < 3; ++c) out[c] = (3 * Q[0][c] * t + 2 * Q[1][c]) * t + Q[2][c];
}

float Distance(const float* a, const float* b) { return Length(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// A distance in pixels: its angle seen from the camera, at the midpoint of a and b.
float Measured(const float* a, const float* b, const AdaptiveView* view) {
  const float d = Distance(a, b);
  if (!view) return d;
  // With a view the points are already in camera space, so the camera is the origin and the length
  // of the midpoint is its distance.
  const float m[3] = {0.5f * a[0] + 0.5f * b[0], 0.5f * a[1] + 0.5f * b[1], 0.5f * a[2] + 0.5f * b[2]};
  return d / Length(m[0], m[1], m[2]) * view->pixel_scale;
}

// The bits of n, at most max_level.
int LevelOfCount(uint64_t n, uint8_t max_level) {
  // For n = 5 the loop goes 5, 2, 1 and gives level 3. Uncapped, 2^level is greater than n: a
  // count of 4 also gives 3, hence 8 pieces.
  if (max_level == 0 || n == 0) return 0;
  int level = 1;
  while (level < max_level && n > 1) {
    n /= 2;
    ++level;
  }
  return level;
}

int LengthLevel(const float Q[4][3], uint8_t max_level, const AdaptiveView* view, float t0, float t1,
                float threshold) {
  // The length is the sum of four chords at equal parameter steps, each scaled by its own distance
  // when there is a view.
  const float dt = (t1 - t0) * 0.25f;
  float t = t0, a[3], b[3];
  Eval(Q, t, a);
  float length = 0;
  for (int span = 0; span < 4; ++span) {
    t += dt;
    Eval(Q, t, b);
    length += Measured(a, b, view);
    for (int c = 0; c < 3; ++c) a[c] = b[c];
  }
  // Rounds to the nearest count: length 10 at threshold 4 gives 2.5, then 3, and so level 2. Below
  // half a threshold the level is 0.
  const float ratio = std::floor(length / threshold + 0.5f);
  if (!std::isfinite(ratio) || !(ratio >= 1)) return 0;
  // Beyond the integers every level is wanted: the ratio saturates instead of wrapping.
  if (ratio >= 2147483648.0f) return max_level;
  return LevelOfCount(uint64_t(ratio), max_level);
}

int FlatnessLevel(const float Q[4][3], uint8_t max_level, const AdaptiveView* view, float t0, float t1,
                  float threshold) {
  // Follows both end tangents to mid-span and compares where they arrive, A and B, with the
  // chord's midpoint M. On a straight, evenly parametrised span all three coincide. For (t, t^2)
  // over [0, 1], A and B are (0.5, 0), M is (0.5, 0.5) and both distances are 0.5. Each halving
  // divides that by four, so threshold 0.1 passes 0.5 and 0.125, stops at 0.03125 and gives level
  // 2.
  float P[3], R[3], D0[3], D1[3];
  Eval(Q, t0, P);
  Eval(Q, t1, R);
  EvalTangent(Q, t0, D0);
  EvalTangent(Q, t1, D1);
  const float h = t1 - t0;
  float A[3], B[3], M[3];
  for (int c = 0; c < 3; ++c) {
    A[c] = P[c] + (h * 0.5f) * D0[c];
    B[c] = R[c] + (h * -0.5f) * D1[c];
    M[c] = 0.5f * P[c] + 0.5f * R[c];
  }
  float d1 = Distance(M, A), d2 = Distance(M, B);
  if (view) {
    d1 = d1 / Length(0.5f * A[0] + 0.5f * M[0], 0.5f * A[1] + 0.5f * M[1], 0.5f * A[2] + 0.5f * M[2]) *
         view->pixel_scale;
    d2 = d2 / Length(0.5f * M[0] + 0.5f * B[0], 0.5f * M[1] + 0.5f * B[1], 0.5f * M[2] + 0.5f * B[2]) *
         view->pixel_scale;
  }
  // Written as negated comparisons so that a NaN distance ends the recursion as flat.
  if (!(d1 >= threshold) && !(d2 >= threshold)) return 0;
  if (max_level <= 1) return 1;
  const float tm = 0.5f * t0 + 0.5f * t1;
  const uint8_t below = uint8_t(max_level - 1);
  // Each half is followed only if the tangent at its own outer end deviates by more than the
  // threshold; exact equality costs this one split and no more.
  const int l1 = d1 > threshold ? FlatnessLevel(Q, below, view, t0, tm, threshold) : 0;
  const int l2 = d2 > threshold ? FlatnessLevel(Q, below, view, tm, t1, threshold) : 0;
  // The edge is divided evenly at a single level, so the more curved half decides for both.
  return std::max(l1, l2) + 1;
}

// Reads four corners, so f must be a quad. A missing v also yields 0, so callers pass a vertex
// that the face holds.
uint32_t CornerIn(const SubdivMesh& m, uint32_t f, uint32_t v) {
  const uint32_t o = m.face_offsets[f];
  for (uint32_t c = 0; c < 4; ++c)
    if (m.face_vertices[o + c] == v) return c;
  return 0;
}

// Negative when the edge has no second face.
int32_t FaceAcross(const SubdivMesh& m, uint32_t edge, int32_t f) {
  const SubdivEdge& e = m.edges[edge];
  return e.face0 == f ? e.face1 : e.face0;
}

uint32_t OtherEnd(const SubdivEdge& e, uint32_t v) { return e.vertex0 == v ? e.vertex1 : e.vertex0; }

bool SmoothExtraordinary(const SubdivMesh& m, uint32_t x) {
  if (m.valence[x] == 4 || m.linear || m.sharp_count[x] >= 2) return false;
  // With fewer than two sharp edges, semi-sharp ones can still make a crease, unless their mean
  // sharpness is below 1. The divisor is not zero here: sharp_count is at most 1 and the sum at
  // least 2.
  if (!m.semi_sharp_count.empty() && m.sharp_count[x] + m.semi_sharp_count[x] >= 2)
    return m.semi_sharp_sum[x] / float(m.semi_sharp_count[x]) < 1;
  return true;
}

void Copy(const SubdivMesh& m, const float* from, float* to) {
  for (uint32_t c = 0; c < m.stride; ++c) to[c] = from[c];
}

// 2 a - b: the reflection that stands in for a missing neighbour along the line.
void Reflect(const SubdivMesh& m, const float* a, const float* b, float* to) {
  for (uint32_t c = 0; c < m.stride; ++c) to[c] = 2 * a[c] - b[c];
}

// The vertex that continues the line through the edge beyond `end`, across the face on side
// `side` of f; the reflection of `inner` when there is no face there.
void LineNeighbour(const SubdivMesh& m, uint32_t f, uint32_t side, uint32_t end, bool ends_at, float* out,
                   const float* inner) {
  const uint32_t across_edge = m.face_edges[m.face_offsets[f] + side];
  const int32_t g = FaceAcross(m, across_edge, int32_t(f));
  if (g < 0) return Reflect(m, m.vertex(end), inner, out);
  const uint32_t c = CornerIn(m, uint32_t(g), end);
  // Two sides of g meet at `end`: side c leaves it and side c + 3 arrives. Neighbours wind alike,
  // so a side that arrives at `end` in f leaves it in g. The shared side is therefore c when
  // ends_at is true, and the continuation is the other one.
  const uint32_t s = ends_at ? (c + 3) % 4 : c;
  Copy(m, m.vertex(OtherEnd(m.edges[m.face_edges[m.face_offsets[g] + s]], end)), out);
}

// The limit point of x and a third of its limit tangent toward y, around the ring of x
// starting with the edge.
void BezierEnd(const SubdivMesh& m, uint32_t edge, uint32_t x, uint32_t y, float* end, float* inner) {
  const uint32_t n = m.valence[x];
  double ew[256], fw[256];
  ComputeLimitWeights(ew, fw, n);
  const uint32_t k = m.stride;
  Floats scratch(4 * uint64_t(k));
  float *pos = scratch.data(), *tan = pos + k, *S = tan + k, *E = S + k;
  const SubdivEdge& first = m.edges[edge];
  // Starts in the face where the edge runs out of x, so the walk turns the same way round
  // whichever end is asked for.
  int32_t g = first.face0 >= 0 && m.face_vertices[m.face_offsets[first.face0] + first.corner0] == x
                  ? first.face0
                  : first.face1;
  uint32_t e = edge;
  // The weights of the limit position add up to 1. For n = 5 both are 0.04; a step adds (0.5 * 4 +
  // 2) * 0.04 + 0.04 = 0.2, and five steps make 1.
  const float wp = 2.0f / float(n * (n + 5)), wx = (float(n) - 3) / float(n * (n + 5));
  for (uint32_t step = 0; step < n; ++step) {
    int32_t next = -1;
    uint32_t other = e;
    if (g >= 0) {
      const uint32_t o = m.face_offsets[g], ye = OtherEnd(m.edges[e], x);
      // Looks for the other side of g that touches x; the walk leaves g across it.
      for (uint32_t s = 0; s < 4; ++s) {
        const SubdivEdge& se = m.edges[m.face_edges[o + s]];
        if ((se.vertex0 == x || se.vertex1 == x) && OtherEnd(se, x) != ye) {
          other = m.face_edges[o + s];
          next = FaceAcross(m, other, g);
          break;
        }
      }
    }
    // An open border breaks the ring. The partial sums are overwritten: the end becomes x itself
    // and the tangent the straight line to y. A negative g also ends here, before it is used as an
    // index below.
    if (next < 0) {
      Copy(m, m.vertex(x), pos);
      for (uint32_t c = 0; c < k; ++c) tan[c] = m.vertex(y)[c] - m.vertex(x)[c];
      break;
    }
    const uint32_t* q = &m.face_vertices[m.face_offsets[g]];
    const float* xv = m.vertex(x);
    const float* yv = m.vertex(OtherEnd(m.edges[e], x));
    for (uint32_t c = 0; c < k; ++c) {
      S[c] = m.vertex(q[0])[c] + m.vertex(q[1])[c] + m.vertex(q[2])[c] + m.vertex(q[3])[c];
      E[c] = xv[c] + yv[c];
      pos[c] += (0.5f * S[c] + E[c]) * wp + wx * xv[c];
      tan[c] += E[c] * float(ew[step]) + S[c] * float(fw[step]);
    }
    e = other;
    g = next;
  }
  for (uint32_t c = 0; c < k; ++c) {
    end[c] = pos[c];
    // The derivative of a cubic Bezier at its end is three times the step to the next control
    // point.
    inner[c] = pos[c] + tan[c] / 3;
  }
}

void Transform(const KtMatrix m, float* p) {
  // Points are row vectors with the translation in row 3. The inputs are saved first because p is
  // overwritten in place.
  const float x = p[0], y = p[1], z = p[2];
  for (int c = 0; c < 3; ++c) p[c] = x * m[0][c] + y * m[1][c] + z * m[2][c] + m[3][c];
}

}  // namespace

bool ComputeEdgeLimitCurve(const SubdivMesh& mesh, uint32_t edge, float* out) {
  const SubdivEdge& e = mesh.edges[edge];
  const uint32_t f = uint32_t(e.face0);
  const uint32_t c0 = CornerIn(mesh, f, e.vertex0), c1 = CornerIn(mesh, f, e.vertex1);
  // Names the ends in the winding order of face0, so that a is followed by b there. Corners 3 and
  // 0 count as forward, since (3 + 1) % 4 is 0.
  const bool forward = (c0 + 1) % 4 == c1;
  const uint32_t a = forward ? e.vertex0 : e.vertex1, b = forward ? e.vertex1 : e.vertex0;
  const uint32_t ca = forward ? c0 : c1, cb = forward ? c1 : c0;
  const uint32_t k = mesh.stride;
  float* p[4] = {out, out + k, out + 2 * k, out + 3 * k};
  if (!SmoothExtraordinary(mesh, a) && !SmoothExtraordinary(mesh, b)) {
    // The middle points come first: LineNeighbour reflects them where the surface ends.
    Copy(mesh, mesh.vertex(a), p[1]);
    Copy(mesh, mesh.vertex(b), p[2]);
    LineNeighbour(mesh, f, (ca + 3) % 4, a, true, p[0], p[2]);
    LineNeighbour(mesh, f, cb, b, false, p[3], p[1]);
    return false;
  }
  // One extraordinary end puts both ends in Bezier form, because a single basis must serve all
  // four points. Each call fills its end point and the inner point beside it.
  BezierEnd(mesh, edge, a, b, p[0], p[1]);
  BezierEnd(mesh, edge, b, a, p[3], p[2]);
  return true;
}

int CurveSubdivLevel(const float Q[4][3], uint8_t max_level, int metric, const AdaptiveView* view, float t0,
                     float t1, float threshold) {
  if (metric == kMetricEdgeLength) return LengthLevel(Q, max_level, view, t0, t1, threshold);
  return FlatnessLevel(Q, max_level, view, t0, t1, threshold);
}

uint8_t EdgeSubdivLevel(const SubdivMesh& mesh, uint32_t edge, uint8_t max_level, int metric,
                        const AdaptiveView* view, const KtMatrix* object_to_world, float threshold) {
  Floats points(4 * uint64_t(mesh.stride));
  const bool bezier = ComputeEdgeLimitCurve(mesh, edge, points.data());
  float P[4][3];
  for (int i = 0; i < 4; ++i) {
    // Only the first three floats of a record, the position, are measured.
    for (int c = 0; c < 3; ++c) P[i][c] = points.data()[uint64_t(i) * mesh.stride + c];
    // Moving the control points moves the whole curve, since the transforms are affine and the
    // weights of either basis sum to 1. World comes before camera; the division by distance waits
    // until lengths are measured.
    if (object_to_world) Transform(*object_to_world, P[i]);
    if (view) Transform(view->world_to_camera, P[i]);
  }
  const float(*B)[4] = bezier ? kBezier : kBSpline;
  float Q[4][3];
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c)
      Q[i][c] = B[i][0] * P[0][c] + B[i][1] * P[1][c] + B[i][2] * P[2][c] + B[i][3] * P[3][c];
  return uint8_t(CurveSubdivLevel(Q, max_level, metric, view, 0, 1, threshold));
}

}  // namespace kivrel
