#include "trace/directions.h"

#include <algorithm>
#include <cmath>

#include "ki/shading.h"
#include "math/fast_math.h"

namespace kivrel {
namespace {

constexpr float kInv2Pi = 0.15915494f;
constexpr float kInvPi = 0.31830987f;
constexpr float kBallScale = 0.35355338f;       // 1 / (2 sqrt 2)
constexpr float kBallSlopeScale = 0.17677669f;  // 1 / (4 sqrt 2)
constexpr float kSixth = 0.16666667f, kFiveSixths = 0.8333333f;

// Both screen axes of a derivative rule at once.
template <class F>
void BothAxes(MappedUV& m, const KtVector& dDdx, const KtVector& dDdy, F rule) {
  rule(dDdx, m.dudx, m.dvdx);
  rule(dDdy, m.dudy, m.dvdy);
}

// Points whose direction is (anti-)parallel to the mapping's axis have no azimuth; there the
// derivatives are zero.
struct Azimuthal {
  float r, xn, yn;  // 1 / (a^2 + b^2) and the unit azimuth (a, b) * sqrt(r)
};
Azimuthal AzimuthOf(float a, float b) {
  const float r = 1.0f / (a * a + b * b), root = std::sqrt(r);
  return {r, a * root, b * root};
}

}  // namespace

KtVector ReflectSafe(const KtVector& I, const KtVector& N, const KtVector& Ng) {
  const KtVector R = Reflect(I, N);
  const float side = Dot(N, Ng), rside = Dot(R, Ng);
  const bool same_side = side >= 0.0f ? rside >= 0.0f : rside <= 0.0f;
  return same_side ? R : Reflect(I, Ng);
}

MappedUV MapMirroredBall(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy) {
  const float x = dir.x, y = dir.y, z = dir.z;
  // A direction a rounding step longer than 1 must not take the root of a negative number.
  const float s = std::sqrt(std::max(1.0f - z, 0.0f)) * kBallScale;
  const float xy2 = x * x + y * y;
  MappedUV m{};
  if (xy2 > 0.0f) {
    const float k = 1.0f / std::sqrt(xy2);
    m.u = 0.5f + x * k * s;
    m.v = 0.5f + y * k * s;
  } else {
    m.u = 0.5f + s;
    m.v = 0.5f - s;
  }
  if (dDdx && xy2 > 0.0f) {
    const Azimuthal az = AzimuthOf(x, y);
    const float root = std::sqrt(az.r), lift = std::sqrt(std::max(1.0f + z, 0.0f));
    BothAxes(m, *dDdx, *dDdy, [&](const KtVector& D, float& du, float& dv) {
      const float a = (D.x * y - D.y * x) * az.r, b = -D.z * root * lift * kBallSlopeScale;
      du = az.yn * a * s + az.xn * b;
      dv = az.yn * b - az.xn * a * s;
    });
  }
  return m;
}

MappedUV MapAngular(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy) {
  const float x = dir.x, y = dir.y, z = dir.z;
  const float R = fast_acosf(z) * kInv2Pi;
  const float xy2 = x * x + y * y;
  MappedUV m{};
  if (xy2 > 0.0f) {
    const Azimuthal az = AzimuthOf(x, y);
    m.u = 0.5f - az.xn * R;
    m.v = 0.5f + az.yn * R;
    if (dDdx) {
      const float root = std::sqrt(az.r);
      BothAxes(m, *dDdx, *dDdy, [&](const KtVector& D, float& du, float& dv) {
        const float a = (D.x * y - D.y * x) * az.r, b = -D.z * root * kInv2Pi;
        du = -az.xn * b - az.yn * a * R;
        dv = az.yn * b - az.xn * a * R;
      });
    }
  } else {
    m.u = m.v = 0.5f - R;
  }
  return m;
}

namespace {

// An approximation of atan2(-x, z) from the arc tangent polynomial on [-1, 1].
float LatLongAzimuth(float x, float z) {
  using fast_detail::kHalfPi;
  using fast_detail::kPi;
  if (z == 0.0f) return x == 0.0f ? 0.0f : (x > 0.0f ? -kHalfPi : kHalfPi);
  if (std::fabs(x) <= std::fabs(z)) {
    float phi = fast_atanf(-x / z);
    if (z < 0.0f) phi += x <= 0.0f ? kPi : -kPi;
    return phi;
  }
  return (x <= 0.0f ? kHalfPi : -kHalfPi) - fast_atanf(z / -x);
}

}  // namespace

MappedUV MapLatLong(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy) {
  const float x = dir.x, y = dir.y, z = dir.z;
  MappedUV m{};
  m.u = 0.5f + LatLongAzimuth(x, z) * kInv2Pi;
  m.v = 1.0f - fast_acosf(y) * kInvPi;
  const float xz2 = x * x + z * z;
  if (dDdx && xz2 > 0.0f) {
    // The derivatives of the mapping itself: d atan2(-x, z) = (x dz - z dx) / (x^2 + z^2), and
    // d(1 - acos(y) / pi) = dy / (pi sqrt(1 - y^2)), with 1 - y^2 = x^2 + z^2 on the unit sphere.
    const float r = 1.0f / xz2, root = std::sqrt(r);
    BothAxes(m, *dDdx, *dDdy, [&](const KtVector& D, float& du, float& dv) {
      du = (D.z * x * r - D.x * z * r) * kInv2Pi;
      dv = D.y * root * kInvPi;
    });
  }
  return m;
}

namespace {

// One face of the vertical cross: u = u0 + su (c_u / M) / 6, v = v0 + sv (c_v / M) / 8, with
// M the magnitude of the dominant component m.
struct CubeFace {
  int m;  // component index of the dominant axis
  float u0;
  int cu;
  float su;
  float v0;
  int cv;
  float sv;
};

constexpr CubeFace kFaces[6] = {
    {0, kFiveSixths, 2, 1, 0.625f, 1, 1},  // +x
    {0, kSixth, 2, -1, 0.625f, 1, 1},      // -x
    {1, 0.5f, 0, 1, 0.875f, 2, 1},         // +y
    {1, 0.5f, 0, 1, 0.375f, 2, -1},        // -y
    {2, 0.5f, 0, 1, 0.125f, 1, -1},        // +z
    {2, 0.5f, 0, 1, 0.625f, 1, 1},         // -z
};

float Component(const KtVector& v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// The face of the component of largest magnitude. A tie between x and y goes to x: the z
// face would give coordinates outside it, and a division by zero when z is 0.
const CubeFace& FaceOf(const KtVector& d) {
  const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
  if (ax >= ay && ax > az) return kFaces[d.x >= 0.0f ? 0 : 1];
  if (ay > ax && ay > az) return kFaces[d.y >= 0.0f ? 2 : 3];
  return kFaces[d.z >= 0.0f ? 4 : 5];
}

// d(c / M) = dc / M - c dM / M^2, with dM the derivative of |m|.
float QuotientDerivative(const KtVector& dir, const KtVector& D, int c, int m, float M) {
  const float dM = Component(dir, m) >= 0.0f ? Component(D, m) : -Component(D, m);
  return Component(D, c) / M - Component(dir, c) * dM / (M * M);
}

}  // namespace

MappedUV MapCubic(const KtVector& dir, const KtVector* dDdx, const KtVector* dDdy) {
  const CubeFace& f = FaceOf(dir);
  const float M = std::fabs(Component(dir, f.m));
  MappedUV m{};
  m.u = f.u0 + f.su * (Component(dir, f.cu) / M) / 6.0f;
  m.v = f.v0 + f.sv * (Component(dir, f.cv) / M) * 0.125f;
  if (dDdx) {
    BothAxes(m, *dDdx, *dDdy, [&](const KtVector& D, float& du, float& dv) {
      du = f.su * QuotientDerivative(dir, D, f.cu, f.m, M) / 6.0f;
      dv = f.sv * QuotientDerivative(dir, D, f.cv, f.m, M) * 0.125f;
    });
  }
  return m;
}

}  // namespace kivrel

using namespace kivrel;

namespace {

void WriteUV(const MappedUV& m, float* u, float* v) {
  *u = m.u;
  *v = m.v;
}

void WriteDerivs(const MappedUV& m, float* dudx, float* dudy, float* dvdx, float* dvdy) {
  *dudx = m.dudx;
  *dudy = m.dudy;
  *dvdx = m.dvdx;
  *dvdy = m.dvdy;
}

// The twins of the mappings that write derivatives only when they are asked for.
template <MappedUV (*Map)(const KtVector&, const KtVector*, const KtVector*)>
void MapWithOptionalDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy, float* u,
                           float* v, float* dudx, float* dudy, float* dvdx, float* dvdy) {
  const MappedUV m = Map(*dir, dDdx, dDdx ? dDdy : nullptr);
  WriteUV(m, u, v);
  if (dDdx) WriteDerivs(m, dudx, dudy, dvdx, dvdy);
}

}  // namespace

void KiReflect(const KtVector* I, const KtVector* N, KtVector* R) { *R = Reflect(*I, *N); }

void KiReflectSafe(const KtVector* I, const KtVector* N, const KtVector* Ng, KtVector* R) {
  *R = ReflectSafe(*I, *N, *Ng);
}

bool KiRefract(const KtVector* I, const KtVector* N, KtVector* T, float n1, float n2) {
  if (n1 == n2 || n2 == 0.0f) {
    *T = *I;
    return true;
  }
  const float eta = n1 / n2, c = Dot(*I, *N);
  const float k = 1.0f - (1.0f - c * c) * (eta * eta);
  if (k < 0.0f) return false;
  *T = eta * (*I - c * *N) - std::sqrt(k) * *N;
  return true;
}

float KiFresnelWeight(KtVector N, KtVector I, float reflectance) {
  return SchlickWeight(Dot(N, I), reflectance);
}

void KiFresnelWeightRGB(const KtVector* N, const KtVector* I, const KtRGB* reflectance, KtRGB* out) {
  const float d = Dot(*N, *I);
  *out = {SchlickWeight(d, reflectance->r), SchlickWeight(d, reflectance->g),
          SchlickWeight(d, reflectance->b)};
}

void KiFaceForward(KtVector* N, KtVector I) {
  if (Dot(I, *N) > 0.0f) *N = -*N;
}

void KiMappingMirroredBall(const KtVector* dir, float* u, float* v) {
  WriteUV(MapMirroredBall(*dir, nullptr, nullptr), u, v);
}
void KiMappingMirroredBallDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy, float* u,
                                 float* v, float* dudx, float* dudy, float* dvdx, float* dvdy) {
  MapWithOptionalDerivs<MapMirroredBall>(dir, dDdx, dDdy, u, v, dudx, dudy, dvdx, dvdy);
}

void KiMappingAngularMap(const KtVector* dir, float* u, float* v) {
  WriteUV(MapAngular(*dir, nullptr, nullptr), u, v);
}
void KiMappingAngularMapDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy, float* u,
                               float* v, float* dudx, float* dudy, float* dvdx, float* dvdy) {
  MapWithOptionalDerivs<MapAngular>(dir, dDdx, dDdy, u, v, dudx, dudy, dvdx, dvdy);
}

void KiMappingLatLong(const KtVector* dir, float* u, float* v) {
  WriteUV(MapLatLong(*dir, nullptr, nullptr), u, v);
}
void KiMappingLatLongDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy, float* u,
                            float* v, float* dudx, float* dudy, float* dvdx, float* dvdy) {
  MapWithOptionalDerivs<MapLatLong>(dir, dDdx, dDdy, u, v, dudx, dudy, dvdx, dvdy);
}

void KiMappingCubicMap(const KtVector* dir, float* u, float* v) {
  WriteUV(MapCubic(*dir, nullptr, nullptr), u, v);
}
void KiMappingCubicMapDerivs(const KtVector* dir, const KtVector* dDdx, const KtVector* dDdy, float* u,
                             float* v, float* dudx, float* dudy, float* dvdx, float* dvdy) {
  const MappedUV m = MapCubic(*dir, dDdx, dDdy);
  WriteUV(m, u, v);
  WriteDerivs(m, dudx, dudy, dvdx, dvdy);
}
