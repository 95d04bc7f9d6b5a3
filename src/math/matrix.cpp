// The exported KiM4 family and the checked inverse. Single precision throughout, one rounded
// operation at a time: the singularity of a matrix is decided by a determinant of exactly 0.
#include "math/matrix.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace kivrel {

namespace {

// Builds, combines, applies and inverts 4x4 matrices that act on row vectors, so a translation
// sits in row 3. The inverses and the determinant start from CofactorsOf, and WriteInverse turns
// its result into the inverse. M4Invert refuses a determinant of exactly 0, KiM4Invert does not
// test it, and M4MakeInvertible alters its input until M4Invert succeeds.
constexpr float kDegreesToRadians = 0.017453292f;

// All sixteen cofactors, C[i][j] = (-1)^(i+j) times the minor without row i and column j, from
// the 2x2 minors of rows 2-3 (for cofactor rows 0 and 1) and of rows 0-1 (for rows 2 and 3).
struct Cofactors {
  float c[4][4];
  float det;  // row 0 times its cofactors
};

Cofactors CofactorsOf(const KtMatrix m) {
  // d[ab]: rows 2 and 3, columns a and b; e[ab]: rows 0 and 1.
  float d01 = m[2][0] * m[3][1] - m[2][1] * m[3][0], d02 = m[2][0] * m[3][2] - m[2][2] * m[3][0];
  float d03 = m[2][0] * m[3][3] - m[2][3] * m[3][0], d12 = m[2][1] * m[3][2] - m[2][2] * m[3][1];
  float d13 = m[2][1] * m[3][3] - m[2][3] * m[3][1], d23 = m[2][2] * m[3][3] - m[2][3] * m[3][2];
  float e01 = m[0][0] * m[1][1] - m[0][1] * m[1][0], e02 = m[0][0] * m[1][2] - m[0][2] * m[1][0];
  float e03 = m[0][0] * m[1][3] - m[0][3] * m[1][0], e12 = m[0][1] * m[1][2] - m[0][2] * m[1][1];
  float e13 = m[0][1] * m[1][3] - m[0][3] * m[1][1], e23 = m[0][2] * m[1][3] - m[0][3] * m[1][2];
  Cofactors r;
  auto& c = r.c;
  // Each cofactor expands its 3x3 minor along the row left over in its own pair: c[0][0] runs
  // along row 1 with the minors of rows 2 and 3.
  c[0][0] = (m[1][1] * d23 - m[1][2] * d13) + m[1][3] * d12;
  c[0][1] = -((m[1][0] * d23 - m[1][2] * d03) + m[1][3] * d02);
  c[0][2] = (m[1][0] * d13 - m[1][1] * d03) + m[1][3] * d01;
  c[0][3] = -((m[1][0] * d12 - m[1][1] * d02) + m[1][2] * d01);
  c[1][0] = -((m[0][1] * d23 - m[0][2] * d13) + m[0][3] * d12);
  c[1][1] = (m[0][0] * d23 - m[0][2] * d03) + m[0][3] * d02;
  c[1][2] = -((m[0][0] * d13 - m[0][1] * d03) + m[0][3] * d01);
  c[1][3] = (m[0][0] * d12 - m[0][1] * d02) + m[0][2] * d01;
  c[2][0] = (m[3][1] * e23 - m[3][2] * e13) + m[3][3] * e12;
  c[2][1] = -((m[3][0] * e23 - m[3][2] * e03) + m[3][3] * e02);
  c[2][2] = (m[3][0] * e13 - m[3][1] * e03) + m[3][3] * e01;
  c[2][3] = -((m[3][0] * e12 - m[3][1] * e02) + m[3][2] * e01);
  c[3][0] = -((m[2][1] * e23 - m[2][2] * e13) + m[2][3] * e12);
  c[3][1] = (m[2][0] * e23 - m[2][2] * e03) + m[2][3] * e02;
  c[3][2] = -((m[2][0] * e13 - m[2][1] * e03) + m[2][3] * e01);
  c[3][3] = (m[2][0] * e12 - m[2][1] * e02) + m[2][2] * e01;
  r.det = ((m[0][0] * c[0][0] + m[0][1] * c[0][1]) + m[0][2] * c[0][2]) + m[0][3] * c[0][3];
  return r;
}

// The adjugate (the transposed cofactors) times 1/det.
void WriteInverse(const Cofactors& cf, KtMatrix out) {
  float inv_det = 1.0f / cf.det;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = cf.c[j][i] * inv_det;
}

// Turns axis a towards axis b: with a = 0 and b = 1, 90 degrees takes (1, 0, 0) to (0, 1, 0), up
// to rounding of the angle.
void Rotation(KtMatrix out, float degrees, int a, int b) {
  float theta = degrees * kDegreesToRadians;
  float c = std::cos(theta), s = std::sin(theta);
  KiM4Identity(out);
  out[a][a] = c;
  out[b][b] = c;
  out[a][b] = s;
  out[b][a] = -s;
}

constexpr float kTinyEntry = std::bit_cast<float>(0x2EDBE6FDu);  // 9.99999875e-11
// Two floats above kTinyEntry, so a zero entry nudged once no longer counts as tiny and is scaled
// on the next attempt.
constexpr float kNudge = std::bit_cast<float>(0x2EDBE6FFu);      // 1.00000001e-10
constexpr float kOneUlpUp = std::bit_cast<float>(0x3F800001u);   // the next float above 1

}  // namespace

bool M4Invert(const KtMatrix m, KtMatrix minv) {
  // The cofactors are complete before minv is written, so both arguments may be the same matrix.
  // On failure minv keeps its contents.
  Cofactors cf = CofactorsOf(m);
  if (cf.det == 0.0f) return false;
  WriteInverse(cf, minv);
  return true;
}

// Changes m itself, even when it was invertible to begin with, because the diagonal is adjusted
// before the first inversion. On success minv is the inverse of the adjusted m; after five
// failures m stays altered and minv is unwritten.
bool M4MakeInvertible(KtMatrix m, KtMatrix minv) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int k = 0; k < 3; ++k) {
      float& entry = m[k][k];
      // Adding moves a zero entry, which scaling could not; scaling changes a larger entry only in
      // its last bits, where adding 1e-10 to 1.0f would round away.
      entry = std::fabs(entry) < kTinyEntry ? entry + kNudge : entry * kOneUlpUp;
    }
    if (M4Invert(m, minv)) return true;
  }
  return false;
}

}  // namespace kivrel

using kivrel::CofactorsOf;

extern "C" {

void KiM4Identity(KtMatrix out) { std::memcpy(out, KI_M4_IDENTITY, sizeof(KtMatrix)); }

void KiM4Translation(KtMatrix out, const KtVector* t) {
  KiM4Identity(out);
  out[3][0] = t->x;
  out[3][1] = t->y;
  out[3][2] = t->z;
}

void KiM4Scaling(KtMatrix out, const KtVector* s) {
  KiM4Identity(out);
  out[0][0] = s->x;
  out[1][1] = s->y;
  out[2][2] = s->z;
}

void KiM4RotationX(KtMatrix out, float degrees) { kivrel::Rotation(out, degrees, 1, 2); }
void KiM4RotationY(KtMatrix out, float degrees) { kivrel::Rotation(out, degrees, 0, 2); }
void KiM4RotationZ(KtMatrix out, float degrees) { kivrel::Rotation(out, degrees, 0, 1); }

void KiM4Frame(KtMatrix out, const KtPoint* origin, const KtVector* u, const KtVector* v, const KtVector* w) {
  if (!out) return;
  const KtVector* axes[3] = {u, v, w};
  for (int r = 0; r < 3; ++r) {
    // The axes become columns, so a row vector multiplied by this matrix yields its dot products
    // with u, v and w.
    for (int c = 0; c < 3; ++c) out[r][c] = (&axes[c]->x)[r];
    out[r][3] = 0.0f;
  }
  for (int c = 0; c < 3; ++c) out[3][c] = KiV3Dot(*origin, *axes[c]);
  out[3][3] = 1.0f;
}

void KiM4PointByMatrixMult(KtPoint* out, const KtMatrix m, const KtPoint* p) {
  *out = kivrel::TransformPoint(m, *p);
}

// Keeps the fourth coordinate and does not divide by it. The local result lets out and p be the
// same array.
void KiM4HPointByMatrixMult(float out[4], const KtMatrix m, const float p[4]) {
  float r[4];
  for (int c = 0; c < 4; ++c) r[c] = ((p[0] * m[0][c] + p[1] * m[1][c]) + p[2] * m[2][c]) + p[3] * m[3][c];
  std::memcpy(out, r, sizeof(r));
}

void KiM4VectorByMatrixMult(KtVector* out, const KtMatrix m, const KtVector* v) {
  *out = kivrel::TransformVector(m, *v);
}

// Multiplies by the transpose of the upper 3x3, taking rows of m where the row-vector product
// takes columns. Given an inverse matrix, this is how normals are transformed.
void KiM4VectorByMatrixTMult(KtVector* out, const KtMatrix m, const KtVector* v) {
  KtVector r;
  for (int i = 0; i < 3; ++i) (&r.x)[i] = (m[i][0] * v->x + m[i][1] * v->y) + m[i][2] * v->z;
  *out = r;
}

// With row vectors the product applies a first and then b. It is built in a local so that out may
// be a or b.
void KiM4Mult(KtMatrix out, const KtMatrix a, const KtMatrix b) {
  if (!out) return;
  KtMatrix r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r[i][j] = ((a[i][0] * b[0][j] + a[i][1] * b[1][j]) + a[i][2] * b[2][j]) + a[i][3] * b[3][j];
  std::memcpy(out, r, sizeof(KtMatrix));
}

void KiM4Copy(KtMatrix out, const KtMatrix in) {
  // Null arguments are ignored, and copying a matrix onto itself is skipped because memcpy must
  // not be given overlapping ranges.
  if (out && in && out != in) std::memcpy(out, in, sizeof(KtMatrix));
}

void KiM4Transpose(const KtMatrix in, KtMatrix out) {
  if (in == out) {
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) std::swap(out[i][j], out[j][i]);
    return;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = in[j][i];
}

bool KiM4IsIdentity(const KtMatrix m) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (!(m[i][j] == KI_M4_IDENTITY[i][j])) return false;
  return true;
}

// Stricter than the zero test in M4Invert: a uniform scale of 0.002 has a determinant near 8e-9
// and counts as singular here, yet M4Invert inverts it.
bool KiM4IsSingular(const KtMatrix m) { return std::fabs(KiM4Determinant(m)) < 1e-8f; }

// Blends entry by entry, so a mix of two rotations is in general not a rotation. Values of t
// outside [0, 1] extrapolate.
void KiM4Lerp(KtMatrix out, const KtMatrix a, const KtMatrix b, float t) {
  float u = 1.0f - t;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = a[i][j] * u + b[i][j] * t;
}

void KiM4Berp(const KtMatrix a, const KtMatrix b, const KtMatrix c, KtMatrix out, float u, float v) {
  // The weights are barycentric: u = 0.25 and v = 0.25 leave 0.5 for a.
  float w = 1.0f - (u + v);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = (a[i][j] * w + b[i][j] * u) + c[i][j] * v;
}

// A determinant of 0 makes the reciprocal infinite, and out then holds infinities or NaN; M4Invert
// reports that case instead.
void KiM4Invert(const KtMatrix in, KtMatrix out) { kivrel::WriteInverse(CofactorsOf(in), out); }

float KiM4Determinant(const KtMatrix m) { return CofactorsOf(m).det; }

}  // extern "C"
