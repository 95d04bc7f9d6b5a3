// Decomposition, repair, interpolation and recomposition of transforms.
#include "math/transform.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "math/scalar.h"

namespace kivrel {

namespace {

template <class T>
using Mat3 = std::array<std::array<T, 3>, 3>;

// Cofactors C[i][j] of a 3x3 matrix and its determinant (row 0 times its cofactors).
template <class T>
Mat3<T> Cofactors3(const Mat3<T>& a, T& det) {
  Mat3<T> c;
  for (int i = 0; i < 3; ++i) {
    int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
    for (int j = 0; j < 3; ++j) {
      int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      // Cyclic indices carry the sign of the cofactor.
      c[i][j] = a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1];
    }
  }
  det = (a[0][0] * c[0][0] + a[0][1] * c[0][1]) + a[0][2] * c[0][2];
  return c;
}

Mat3<float> FromRows(const float* s) {
  Mat3<float> m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = s[3 * i + j];
  return m;
}

// One step of the polar iteration: the mean of A and its inverse transposed, which converges
// to the orthogonal factor of A.
Mat3<double> PolarStep(const Mat3<double>& a) {
  double det;
  Mat3<double> c = Cofactors3(a, det);
  double inv_det = 1.0 / det;
  Mat3<double> next;
  // The inverse is C^T / det, so its transpose is C / det.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) next[i][j] = 0.5 * (a[i][j] + c[i][j] * inv_det);
  return next;
}

double ChangeMeasure(const Mat3<double>& old_a, const Mat3<double>& new_a) {
  double e = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) e = std::max(e, std::fabs((old_a[i][j] - new_a[i][j]) * old_a[i][j]));
  return e;
}

Mat3<double> OrthogonalFactor(Mat3<double> a) {
  const double tolerance = double(1e-14f);
  for (int step = 1;; ++step) {
    Mat3<double> next = PolarStep(a);
    bool go_on = step < 100 && ChangeMeasure(a, next) > tolerance;
    a = next;
    if (!go_on) return a;
  }
}

// The unit quaternion of a rotation matrix applied to row vectors.
void QuaternionOf(const Mat3<double>& r, float* q) {
  double tr = r[0][0] + r[1][1] + r[2][2];
  if (tr >= 0.0) {
    double s = std::sqrt(tr + 1.0), f = 0.5 / s;
    q[0] = float((r[1][2] - r[2][1]) * f);
    q[1] = float((r[2][0] - r[0][2]) * f);
    q[2] = float((r[0][1] - r[1][0]) * f);
    q[3] = float(s / 2.0);
    return;
  }
  int i = r[0][0] < r[1][1] ? 1 : 0;
  if (r[2][2] > r[i][i]) i = 2;
  int j = (i + 1) % 3, k = (j + 1) % 3;
  double s = std::sqrt(r[i][i] - (r[j][j] + r[k][k]) + 1.0);
  double f = s != 0.0 ? 0.5 / s : 0.0;
  q[i] = float(s / 2.0);
  q[3] = float((r[j][k] - r[k][j]) * f);
  q[j] = float((r[i][j] + r[j][i]) * f);
  q[k] = float((r[i][k] + r[k][i]) * f);
}

Mat3<float> RotationOf(const float* q) {
  float x = q[0], y = q[1], z = q[2], w = q[3];
  return {{{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w)},
           {2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w)},
           {2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y)}}};
}

// Writes S*R into the upper 3x3 of out, the last column (0, 0, 0, 1) and row 3 = (T, 1).
void Compose(const Mat3<float>& s, const Mat3<float>& r, const float* t, KtMatrix& out) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = (s[i][0] * r[0][j] + s[i][1] * r[1][j]) + s[i][2] * r[2][j];
    out[i][3] = 0.0f;
    out[3][i] = t[i];
  }
  out[3][3] = 1.0f;
}

// t*b + (1 - t)*a for every float of the record; the quaternion is renormalised afterwards.
DecomposedTransform Blend(const DecomposedTransform& a, const DecomposedTransform& b, float t) {
  const float u = 1.0f - t;
  DecomposedTransform r;
  auto mix = [t, u](const float* x, const float* y, float* out, int n) {
    for (int k = 0; k < n; ++k) out[k] = t * y[k] + u * x[k];
  };
  mix(a.rotation, b.rotation, r.rotation, 4);
  mix(a.stretch, b.stretch, r.stretch, 9);
  mix(a.translation, b.translation, r.translation, 3);
  float* q = r.rotation;
  float length = std::sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]);
  for (int k = 0; k < 4; ++k) q[k] /= length;
  return r;
}

bool IsFiniteFloat(float x) { return !IsNan(x) && !IsInf(x); }

}  // namespace

void DecomposeMatrix(DecomposedTransform* out, const KtMatrix* m) {
  const KtMatrix& in = *m;
  for (int i = 0; i < 3; ++i) out->translation[i] = in[3][i];
  Mat3<double> a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = in[j][i];
  a = OrthogonalFactor(a);
  double det;
  Cofactors3(a, det);
  if (det < 0.0)
    for (auto& row : a)
      for (double& v : row) v = -v;
  Mat3<double> r;  // the rotation is the transpose of the orthogonal factor
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
  QuaternionOf(r, out->rotation);
  Mat3<double> s;  // S = R * m3^T
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s[i][j] = (r[i][0] * in[j][0] + r[i][1] * in[j][1]) + r[i][2] * in[j][2];
  // Off-diagonal pairs that disagree in sign are noise around 0.
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      double mean = s[i][j] * s[j][i] > 0.0 ? (s[i][j] + s[j][i]) / 2.0 : 0.0;
      s[i][j] = s[j][i] = mean;
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out->stretch[3 * i + j] = float(s[i][j]);
}

void QuatTranslationToMatrix(const DecomposedTransform* d, KtMatrix* out) {
  Compose(FromRows(d->stretch), RotationOf(d->rotation), d->translation, *out);
}

void InterpolateDecomposedMatrix(const DecomposedTransform* a, const DecomposedTransform* b, KtMatrix* out,
                                 float t) {
  DecomposedTransform d = Blend(*a, *b, t);
  QuatTranslationToMatrix(&d, out);
}

bool InterpolateDecomposed(const DecomposedTransform* a, const DecomposedTransform* b, KtMatrix* out,
                           KtMatrix* out_inverse, float t) {
  DecomposedTransform d = Blend(*a, *b, t);
  Mat3<float> s = FromRows(d.stretch);
  Mat3<float> r = RotationOf(d.rotation);
  Compose(s, r, d.translation, *out);

  // The inverse is R^T * S^-1 with row 3 = -T * (R^T * S^-1), formed from the stored rows.
  float det;
  Mat3<float> c = Cofactors3(s, det);
  float inv_det = 1.0f / det;
  Mat3<float> s_inv;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s_inv[i][j] = c[j][i] * inv_det;
  KtMatrix& inv = *out_inverse;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      inv[i][j] = (r[0][i] * s_inv[0][j] + r[1][i] * s_inv[1][j]) + r[2][i] * s_inv[2][j];
    inv[i][3] = 0.0f;
  }
  const float* tr = d.translation;
  for (int j = 0; j < 3; ++j) inv[3][j] = -((tr[0] * inv[0][j] + tr[1] * inv[1][j]) + tr[2] * inv[2][j]);
  inv[3][3] = 1.0f;
  return det != 0.0f;
}

void InvertSymmetric3x3(const float* s, float* out) {
  float det;
  Mat3<float> c = Cofactors3(FromRows(s), det);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[3 * i + j] = c[j][i] / det;
}

bool SanitizeDecomposed(DecomposedTransform* d) {
  bool sound = true;
  for (float& t : d->translation)
    if (!IsFiniteFloat(t)) {
      t = 0.0f;
      sound = false;
    }
  const float* q = d->rotation;
  float norm = ((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3];
  if (!(std::fabs(norm - 1.0f) < 0.001f)) {
    d->rotation[0] = d->rotation[1] = d->rotation[2] = 0.0f;
    d->rotation[3] = 1.0f;
    sound = false;
  }
  float inv[9];
  InvertSymmetric3x3(d->stretch, inv);
  float product = inv[0] * inv[1] * inv[2] * inv[4] * inv[5] * inv[8];
  if (!IsFiniteFloat(product)) {
    for (int k = 0; k < 9; ++k) d->stretch[k] = k % 4 == 0 ? 1e-10f : 0.0f;
    return false;
  }
  return sound;
}

}  // namespace kivrel
