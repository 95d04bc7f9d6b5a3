// The packet tests of the point kinds: four spheres, disks or quads against one ray. A loader
// reads a packet's centres and sizes (stored, or blended between the two keys of a motion
// packet, with the radius from the packet or from the record's splat); three small kernels test
// the lanes and record the hits. Each kernel's primitive id is the packet slot.
#pragma once

#include <cmath>
#include <cstdint>

#include "accel/hit_list.h"
#include "accel/ray.h"
#include "ki/ray.h"
#include "math/simd.h"
#include "points/points.h"
#include "trace/trace.h"

namespace kivrel::points_isect {

// What every packet of one accelerator call shares: the ray in lanes, its unit direction and
// length, and the slot the ray leaves from when it starts on this very object.
struct RayLanes {
  FloatSIMD ox, oy, oz, dx, dy, dz;
  FloatSIMD ux, uy, uz;  // d / |d|
  FloatSIMD inv_len;     // 1 / |d|
  uint32_t self;         // the origin slot on this object, else ~0
  const IsectRay* ray;
  ObjectRef* obj;
  HitList* hits;

  RayLanes(const IsectRay& r, ObjectRef* o, HitList* h)
      : ox(r.origin.x),
        oy(r.origin.y),
        oz(r.origin.z),
        dx(r.dir.x),
        dy(r.dir.y),
        dz(r.dir.z),
        ray(&r),
        obj(o),
        hits(h) {
    const float len = std::sqrt(r.dir.x * r.dir.x + r.dir.y * r.dir.y + r.dir.z * r.dir.z);
    const float inv = 1.0f / len;
    ux = FloatSIMD(r.dir.x * inv);
    uy = FloatSIMD(r.dir.y * inv);
    uz = FloatSIMD(r.dir.z * inv);
    inv_len = FloatSIMD(inv);
    self = r.origin_ref && r.origin_ref->sameAs(*o) ? r.self_prim : ~0u;
  }
};

// One packet's particles in lanes: centre, radius (half width), and for quads half height and
// rotation in half turns.
struct Lanes {
  FloatSIMD x, y, z, r, h, q;
};

// The stored packets.
inline void Load(const Points4& p, const PointsData&, Lanes& l) {
  l.x = FloatSIMD::load(p.x), l.y = FloatSIMD::load(p.y), l.z = FloatSIMD::load(p.z),
  l.r = FloatSIMD::load(p.r);
}
inline void Load(const Points4r& p, const PointsData& d, Lanes& l) {
  l.x = FloatSIMD::load(p.x), l.y = FloatSIMD::load(p.y), l.z = FloatSIMD::load(p.z);
  l.r = FloatSIMD::load(d.radius_splat[0]);
}
inline void Load(const Sprite4& p, const PointsData&, Lanes& l) {
  l.x = FloatSIMD::load(p.x), l.y = FloatSIMD::load(p.y), l.z = FloatSIMD::load(p.z),
  l.r = FloatSIMD::load(p.r);
  l.h = FloatSIMD::load(p.h), l.q = FloatSIMD::load(p.q);
}

// The two keys of a motion packet blended at the fraction f of key interval k.
struct Blend {
  FloatSIMD w0, w1;
  uint32_t interval;
  FloatSIMD at(const float* a, const float* b) const {
    return FloatSIMD::load(a) * w0 + FloatSIMD::load(b) * w1;
  }
};
inline void LoadCentres(const float* x0, const float* y0, const float* z0, const float* x1, const float* y1,
                        const float* z1, const Blend& b, Lanes& l) {
  l.x = b.at(x0, x1), l.y = b.at(y0, y1), l.z = b.at(z0, z1);
}
inline void Load(const MotionPoints4& p, const PointsData&, const Blend& b, Lanes& l) {
  LoadCentres(p.x0, p.y0, p.z0, p.x1, p.y1, p.z1, b, l);
  l.r = b.at(p.r0, p.r1);
}
inline void Load(const MotionPoints4r& p, const PointsData& d, const Blend& b, Lanes& l) {
  LoadCentres(p.x0, p.y0, p.z0, p.x1, p.y1, p.z1, b, l);
  l.r = b.at(d.radius_splat[b.interval], d.radius_splat[b.interval + 1]);
}
// The half height is blended as stored and the rotation as a plain number.
inline void Load(const MotionSprite4& p, const PointsData&, const Blend& b, Lanes& l) {
  LoadCentres(p.x0, p.y0, p.z0, p.x1, p.y1, p.z1, b, l);
  l.r = b.at(p.r0, p.r1), l.h = b.at(p.h0, p.h1), l.q = b.at(p.q0, p.q1);
}

// Lanes that are not 0; a point of size 0 would be hit by a ray through its centre.
inline MaskSIMD NonZero(FloatSIMD v) { return !(v == FloatSIMD(0.0f)); }

// Padding repeats a packet's last point: a hit lane naming the previous lane's point ends it.
inline bool IsPadding(const PointsData& d, uint32_t slot, uint32_t lane) {
  return lane > 0 && d.prim_index[slot] == d.prim_index[slot - 1];
}

// Balls of radius r: two surface hits, or one volume segment when the record has a step size.
// motion: the step is tripled for rays that are only shadow rays.
inline void SpherePacket(const PointsData& d, const RayLanes& ray, const Lanes& l, uint32_t packet,
                         bool motion) {
  const FloatSIMD wx = l.x - ray.ox, wy = l.y - ray.oy, wz = l.z - ray.oz;
  const FloatSIMD b = wx * ray.ux + wy * ray.uy + wz * ray.uz;
  const FloatSIMD ex = wx - b * ray.ux, ey = wy - b * ray.uy, ez = wz - b * ray.uz;
  const FloatSIMD disc = l.r * l.r - (ex * ex + ey * ey + ez * ez);
  const int hit = ((FloatSIMD(0.0f) <= disc) & NonZero(l.r)).BitVector();
  if (!hit) return;
  const FloatSIMD s = sqrt(disc);
  alignas(16) float tn[4], tf[4];
  ((b - s) * ray.inv_len).store(tn);
  ((b + s) * ray.inv_len).store(tf);
  for (uint32_t j = 0; j < 4; ++j) {
    if (!((hit >> j) & 1)) continue;
    const uint32_t slot = packet * 4 + j;
    if (IsPadding(d, slot, j)) return;
    if (d.step_size > 0) {
      const float step = motion && ray.ray->type == KI_RAY_SHADOW ? 3 * d.step_size : d.step_size;
      AddVolumeIsection(ray.hits, ray.ray->tid, ray.ray, ray.obj, slot, tn[j], tf[j], 1.0f / step);
    } else if (slot == ray.self) {
      // The ray leaves this very sphere: only the root of larger magnitude can be ahead of it.
      RecordSurfaceHit(ray.hits, ray.ray, ray.obj, slot, std::fabs(tf[j]) < std::fabs(tn[j]) ? tn[j] : tf[j],
                       0, 0);
    } else {
      RecordSurfaceHit(ray.hits, ray.ray, ray.obj, slot, tn[j], 0, 0);
      RecordSurfaceHit(ray.hits, ray.ray, ray.obj, slot, tf[j], 0, 0);
    }
  }
}

// Disks of radius r through their centre, facing the ray's origin; u is the radial distance
// over the radius. The direction is not normalised, so t is in the ray's own units.
inline void DiskPacket(const PointsData& d, const RayLanes& ray, const Lanes& l, uint32_t packet, bool) {
  const FloatSIMD wx = l.x - ray.ox, wy = l.y - ray.oy, wz = l.z - ray.oz;
  const FloatSIMD t = (wx * wx + wy * wy + wz * wz) / (ray.dx * wx + ray.dy * wy + ray.dz * wz);
  const FloatSIMD qx = t * ray.dx - wx, qy = t * ray.dy - wy, qz = t * ray.dz - wz;
  const FloatSIMD rho2 = qx * qx + qy * qy + qz * qz, r2 = l.r * l.r;
  const int hit = ((rho2 <= r2) & NonZero(l.r)).BitVector();
  if (!hit) return;
  alignas(16) float ts[4], us[4];
  t.store(ts);
  sqrt(rho2 / r2).store(us);
  for (uint32_t j = 0; j < 4; ++j) {
    if (!((hit >> j) & 1)) continue;
    const uint32_t slot = packet * 4 + j;
    if (slot == ray.self) continue;
    if (IsPadding(d, slot, j)) return;
    RecordSurfaceHit(ray.hits, ray.ray, ray.obj, slot, ts[j], us[j], 0);
  }
}

// sin(pi a) by a parabola through the circle, within about 0.001.
inline FloatSIMD SinHalfTurns(FloatSIMD a) {
  const FloatSIMD round = (a + FloatSIMD(25165824.0f)) - FloatSIMD(25165824.0f);  // nearest even integer
  const FloatSIMD x = a - round;
  const FloatSIMD beta = x - abs(x) * x;
  return (FloatSIMD(3.58413839f) * abs(beta) + FloatSIMD(3.10396528f)) * beta;
}

// Rectangles 2r wide and 2h high through their centre, facing the ray's origin, upright against
// the object's y axis and turned in their plane by the rotation.
inline void QuadPacket(const PointsData& d, const RayLanes& ray, const Lanes& l, uint32_t packet, bool) {
  const FloatSIMD wx = ray.ox - l.x, wy = ray.oy - l.y, wz = ray.oz - l.z;
  const FloatSIMD ww = wx * wx + wy * wy + wz * wz;
  const FloatSIMD t = FloatSIMD(0.0f) - ww / (wx * ray.dx + wy * ray.dy + wz * ray.dz);
  const FloatSIMD inv_w = FloatSIMD(1.0f) / sqrt(ww);
  const FloatSIMD nx = wx * inv_w, ny = wy * inv_w, nz = wz * inv_w;
  const FloatSIMD mx = t * ray.dx + wx, my = t * ray.dy + wy, mz = t * ray.dz + wz;
  const FloatSIMD inv_h = FloatSIMD(1.0f) / sqrt(nx * nx + nz * nz);
  const FloatSIMD e1x = nz * inv_h, e1z = FloatSIMD(0.0f) - nx * inv_h;
  const FloatSIMD e2x = ny * e1z, e2y = sqrt(FloatSIMD(1.0f) - ny * ny), e2z = FloatSIMD(0.0f) - ny * e1x;
  const FloatSIMD s = SinHalfTurns(l.q), c = SinHalfTurns(l.q + FloatSIMD(0.5f));
  const FloatSIMD ax = c * e1x + s * e2x, ay = s * e2y, az = c * e1z + s * e2z;
  const FloatSIMD bx = c * e2x - s * e1x, by = c * e2y, bz = c * e2z - s * e1z;
  const FloatSIMD a = mx * ax + my * ay + mz * az, b = mx * bx + my * by + mz * bz;
  // A quad without extent, or whose half height is not finite (aspect 0), is never hit.
  const MaskSIMD sized = NonZero(l.r) & NonZero(l.h) & (abs(l.h) < FloatSIMD(INFINITY));
  const int hit = ((abs(a) <= l.r) & (abs(b) <= l.h) & sized).BitVector();
  if (!hit) return;
  alignas(16) float ts[4], us[4], vs[4];
  t.store(ts);
  ((a * FloatSIMD(0.5f)) / l.r + FloatSIMD(0.5f)).store(us);
  ((b * FloatSIMD(0.5f)) / l.h + FloatSIMD(0.5f)).store(vs);
  for (uint32_t j = 0; j < 4; ++j) {
    if (!((hit >> j) & 1)) continue;
    const uint32_t slot = packet * 4 + j;
    if (slot == ray.self) continue;
    if (IsPadding(d, slot, j)) return;
    RecordSurfaceHit(ray.hits, ray.ray, ray.obj, slot, ts[j], us[j], vs[j]);
  }
}

}  // namespace kivrel::points_isect
