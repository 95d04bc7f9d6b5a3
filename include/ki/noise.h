/* Procedural noise for shaders and plug-ins: gradient noise on the integer lattice, its
 * periodic variants, fractal sums of it, cell noise that is constant over each unit cell, and
 * cellular (nearest feature point) noise.
 *
 * Every call is a pure function of its arguments: nothing is allocated and any thread may call
 * any of them at any time. A coordinate belongs to the cell below it at a negative integer
 * (-2.0 lies in cell -3, 2.0 in cell 2); a coordinate of magnitude 2^24 or more is taken as
 * integral, and one beyond the range of 32-bit integers, or NaN, as the cell -2^31. */
#ifndef KI_NOISE_H
#define KI_NOISE_H

#include "ki/types.h"

KI_BEGIN_DECLS

/* Gradient noise in two, three and four dimensions (the fourth coordinate is t): 0 at every
 * lattice point, roughly within [-1, 1], with continuous first and second derivatives.
 * KiPerlin2(x, y) equals KiPerlin3(x, y, 0). */
KI_VISIBLE float KiPerlin2(KtPoint2 p);
KI_VISIBLE float KiPerlin3(KtPoint p);
KI_VISIBLE float KiPerlin4(KtPoint p, float t);

/* Gradient noise that repeats after the given whole number of cells on each axis; a period
 * below 1 counts as 1. Its values differ from those of the plain functions. */
KI_VISIBLE float KiPeriodicPerlin2(KtPoint2 p, int px, int py);
KI_VISIBLE float KiPeriodicPerlin3(KtPoint p, int px, int py, int pz);
KI_VISIBLE float KiPeriodicPerlin4(KtPoint p, float t, int px, int py, int pz, int pt);

/* Fractal sums of the gradient noise: octave k is taken at the point times lacunarity^k with
 * weight lacunarity^-k (the sum is not normalised). With distortion above 0 each octave's
 * lookup point is first moved by distortion times three noise samples at fixed offsets. The
 * fourth coordinate t is never scaled. A lacunarity of 0 or less with two or more octaves is
 * replaced by 1, with a warning the first time for each dimension; octaves of 0 or less
 * give 0. */
KI_VISIBLE float KiNoise2(KtPoint2 p, int octaves, float distortion, float lacunarity);
KI_VISIBLE float KiNoise3(KtPoint p, int octaves, float distortion, float lacunarity);
KI_VISIBLE float KiNoise4(KtPoint p, float t, int octaves, float distortion, float lacunarity);

/* The same sums as vectors: component k is the sum at the point moved by a fixed offset,
 * (0, 0, 0), (0, 3.33, 0) and (0, 3.33, 7.77); component 0 is the scalar sum. */
KI_VISIBLE KtPoint2 KiVNoise2(KtPoint2 p, int octaves, float distortion, float lacunarity);
KI_VISIBLE KtVector KiVNoise3(KtPoint p, int octaves, float distortion, float lacunarity);
KI_VISIBLE KtVector KiVNoise4(KtPoint p, float t, int octaves, float distortion, float lacunarity);

/* A pseudo-random value in [0, 1), or a vector of such values, for the unit cell of the point;
 * the same on every run and machine. KiCellNoise2(x, y) equals KiCellNoise3(x, y, 0). */
KI_VISIBLE float KiCellNoise2(KtPoint2 p);
KI_VISIBLE float KiCellNoise3(KtPoint p);
KI_VISIBLE float KiCellNoise4(KtPoint p, float t);
KI_VISIBLE KtPoint2 KiVCellNoise2(KtPoint2 p);
KI_VISIBLE KtVector KiVCellNoise3(KtPoint p);
KI_VISIBLE KtVector KiVCellNoise4(KtPoint p, float t);

/* Cellular noise: the n nearest points of a random set of feature points whose mean nearest
 * distance is about 1. F[k] receives the distance to the (k+1)-th nearest and delta[k] the
 * vector from p to it, both summed over the octaves with weight lacunarity^-k at the point
 * times lacunarity^k; ID[k] receives its identifier in the first octave. jitter is how far a
 * feature point may lie from its cube's corner (1: anywhere in the cube). Any output may be
 * null; each given one holds n entries. n below 1 writes nothing. At most five points are
 * searched: entries from the sixth on are set to 0. With octaves of 0 or less F and delta are
 * zeroed and ID is left as it is. */
KI_VISIBLE void KiCellular(KtPoint p, int n, int octaves, float lacunarity, float jitter, float* F,
                           KtVector* delta, uint32_t* ID);

KI_END_DECLS

#endif
