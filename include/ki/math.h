/* Small math for hosts, plug-ins and shaders: constants, vectors, boxes, 4x4 matrices, colours
 * and the fast exponential.
 *
 * Matrices are applied to row vectors (a point p becomes (p, 1)*M, so row 3 is the translation),
 * angles are in degrees, and the result comes first except for KiM4Invert and KiM4Transpose,
 * which take their input first. Every call is a pure function that any thread may make. */
#ifndef KI_MATH_H
#define KI_MATH_H

#include "types.h"

/* Tolerances and sentinels used across the interface. */
#define KI_EPSILON 1e-4f
#define KI_BIG 1e12f
#define KI_INFINITE 1e30f /* stands for an unbounded value in parameters */
#define KI_SQRT3 1.7320508075688772f
#define KI_ONEOVERPI 0.31830988618379067f

/* The IEEE special values in single and double precision. */
#define KI_FLOAT_POSITIVE_INFINITY (__builtin_inff())
#define KI_FLOAT_NEGATIVE_INFINITY (-__builtin_inff())
#define KI_FLOAT_NAN (__builtin_nanf(""))
#define KI_DOUBLE_POSITIVE_INFINITY (__builtin_inf())
#define KI_DOUBLE_NEGATIVE_INFINITY (-__builtin_inf())
#define KI_DOUBLE_NAN (__builtin_nan(""))

KI_BEGIN_DECLS

/* Constant objects. KI_BBOX_ZERO is the box with all six bounds 0; KI_RGBA_BLACK has alpha 0. */
extern KI_VISIBLE const KtMatrix KI_M4_IDENTITY;
extern KI_VISIBLE const KtMatrix KI_M4_ZERO;
extern KI_VISIBLE const KtVector KI_V3_ZERO;
extern KI_VISIBLE const KtVector KI_V3_X;    /* (1, 0, 0) */
extern KI_VISIBLE const KtVector KI_V3_Z;    /* (0, 0, 1) */
extern KI_VISIBLE const KtVector KI_V3_NEGZ; /* (0, 0, -1) */
extern KI_VISIBLE const KtPoint KI_P3_ZERO;
extern KI_VISIBLE const KtPoint2 KI_P2_ZERO;
extern KI_VISIBLE const KtBBox KI_BBOX_ZERO;
extern KI_VISIBLE const KtBBox KI_BBOX_UNIT; /* (0, 0, 0) to (1, 1, 1) */
extern KI_VISIBLE const KtRGB KI_RGB_BLACK;
extern KI_VISIBLE const KtRGB KI_RGB_WHITE;
extern KI_VISIBLE const KtRGB KI_RGB_RED;
extern KI_VISIBLE const KtRGB KI_RGB_50GREY;
extern KI_VISIBLE const KtRGBA KI_RGBA_BLACK;  /* (0, 0, 0, 0) */
extern KI_VISIBLE const KtRGBA KI_RGBA_50GREY; /* (0.5, 0.5, 0.5, 1) */

/* Vectors, in single precision (KiV3Length takes the C library's sqrtf: link with -lm). */
static inline float KiV3Dot(KtVector a, KtVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static inline float KiV3Length(KtVector v) { return __builtin_sqrtf(KiV3Dot(v, v)); }

/* Boxes. With d = max - min per axis: the surface area 2(dz dy + (dy + dz) dx) and the volume
 * dz (dy dx), in single precision; a box with min above max on an axis gives no error. */
KI_VISIBLE float KiBBoxArea(KtBBox b);
KI_VISIBLE float KiBBoxVolume(KtBBox b);
/* The midpoint (min + max) / 2 of each axis. */
KI_VISIBLE KtPoint KiBBoxCenter(KtBBox b);
/* Every corner coordinate blended as a*(1 - t) + b*t: t = 0 gives a and t = 1 gives b exactly. */
KI_VISIBLE KtBBox KiBBoxLerp(float t, KtBBox a, KtBBox b);
/* The smallest box holding both boxes: the lesser min and the greater max of each axis. */
KI_VISIBLE KtBBox KiBBoxUnion(KtBBox a, KtBBox b);
/* The smallest box holding the three vertices. */
KI_VISIBLE KtBBox KiBBoxTriangle(KtPoint p0, KtPoint p1, KtPoint p2);
/* Whether p lies in the box; inclusive, so a point on the boundary is inside. */
KI_VISIBLE bool KiBBoxInside(KtBBox b, KtPoint p);

/* Matrices. */
/* The identity; the identity with (t, 1) as row 3; the diagonal (s.x, s.y, s.z, 1). */
KI_VISIBLE void KiM4Identity(KtMatrix out);
KI_VISIBLE void KiM4Translation(KtMatrix out, const KtVector* t);
KI_VISIBLE void KiM4Scaling(KtMatrix out, const KtVector* s);
/* Rotations about an axis by an angle in degrees. About X and Z they turn +y to +z and +x to +y;
 * about Y they turn +x to +z. */
KI_VISIBLE void KiM4RotationX(KtMatrix out, float degrees);
KI_VISIBLE void KiM4RotationY(KtMatrix out, float degrees);
KI_VISIBLE void KiM4RotationZ(KtMatrix out, float degrees);
/* The frame with u, v, w as columns 0 to 2, then translated by the origin; null out is ignored. */
KI_VISIBLE void KiM4Frame(KtMatrix out, const KtPoint* origin, const KtVector* u, const KtVector* v,
                          const KtVector* w);
/* (p, 1)*M without division by w. */
KI_VISIBLE void KiM4PointByMatrixMult(KtPoint* out, const KtMatrix m, const KtPoint* p);
/* p*M with all four components. */
KI_VISIBLE void KiM4HPointByMatrixMult(float out[4], const KtMatrix m, const float p[4]);
/* (v, 0)*M: the upper 3x3 only. */
KI_VISIBLE void KiM4VectorByMatrixMult(KtVector* out, const KtMatrix m, const KtVector* v);
/* v times the transpose of the upper 3x3, as normals are transformed by an inverse. */
KI_VISIBLE void KiM4VectorByMatrixTMult(KtVector* out, const KtMatrix m, const KtVector* v);
/* out = a*b; out may be a or b; null out is ignored. */
KI_VISIBLE void KiM4Mult(KtMatrix out, const KtMatrix a, const KtMatrix b);
/* Copies unless out and in are the same matrix or either is null. */
KI_VISIBLE void KiM4Copy(KtMatrix out, const KtMatrix in);
/* in and out may be the same matrix. */
KI_VISIBLE void KiM4Transpose(const KtMatrix in, KtMatrix out);
/* True only when every element equals the identity's exactly. */
KI_VISIBLE bool KiM4IsIdentity(const KtMatrix m);
/* True when the absolute determinant is below 1e-8. */
KI_VISIBLE bool KiM4IsSingular(const KtMatrix m);
/* a*(1 - t) + b*t element by element. */
KI_VISIBLE void KiM4Lerp(KtMatrix out, const KtMatrix a, const KtMatrix b, float t);
/* a*(1 - (u + v)) + b*u + c*v element by element. */
KI_VISIBLE void KiM4Berp(const KtMatrix a, const KtMatrix b, const KtMatrix c, KtMatrix out, float u,
                         float v);
/* The full inverse, without a singularity check: test KiM4IsSingular first where a singular
 * matrix can occur, or its infinities and NaNs reach out. */
KI_VISIBLE void KiM4Invert(const KtMatrix in, KtMatrix out);
/* The determinant, by cofactors. */
KI_VISIBLE float KiM4Determinant(const KtMatrix m);

/* Colours and small numeric functions. */
/* Raises r, g and b to the power 1/gamma in place (an approximation above the exponent 1/3);
 * components below 1e-6 keep their value. A gamma of 1 leaves the colour untouched. */
KI_VISIBLE void KiColorGamma(KtRGB* color, float gamma);
/* The same on r, g and b; alpha is never changed. */
KI_VISIBLE void KiRGBAGamma(KtRGBA* color, float gamma);
/* Interpolates the ramp of count colours at ascending positions; (1, 0, 1) without colours, the
 * first colour at or below the first position (and for NaN), the last at or above the last. */
KI_VISIBLE KtRGB KiColorHeatMap(const KtRGB* colors, const float* positions, KtUInt32 count, float value);
KI_VISIBLE bool KiRGBCorrupted(const KtRGB* color);   /* r, g or b is NaN or infinite */
KI_VISIBLE bool KiRGBACorrupted(const KtRGBA* color); /* any of the four is NaN or infinite */
KI_VISIBLE bool KiV3Exists(const KtVector* v);        /* x, y and z are all finite */
KI_VISIBLE bool KiIsFinite(float x);                  /* neither infinite nor NaN */
/* value*255 (or 65535) plus 0.5, or with dither plus a hash of pixel (x, y) and channel in [0, 1),
 * truncated and clamped to the range; NaN gives 0. */
KI_VISIBLE KtByte KiQuantize8bit(int x, int y, int channel, float value, bool dither);
KI_VISIBLE uint16_t KiQuantize16bit(int x, int y, int channel, float value, bool dither);
/* A fast e^x; the argument is clamped to [-72, 72], so the result is never 0 or infinite, and
 * NaN gives NaN. Within 392 units in the last place of expf. */
KI_VISIBLE float fast_exp(float x);

KI_END_DECLS

#endif
