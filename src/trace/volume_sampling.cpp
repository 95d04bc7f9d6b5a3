// The calls by which shaders read a volume library's channels at the sample point of volume
// marching, and by which a library reports the extents of a ray inside its data.
#include "accel/hit_list.h"
#include "accel/ray.h"
#include "ki/params.h"
#include "ki/shader_globals.h"
#include "ki/volume.h"
#include "trace/trace.h"
#include "trace/volume_shape.h"

namespace kivrel {
namespace {

// What a library answered: up to four numbers and their parameter type.
struct Sampled {
  // The zeros matter: Unpack fills only the numbers that the type has, and Triple relies on the
  // rest being 0.
  float c[4] = {0, 0, 0, 0};
  uint8_t type = KI_TYPE_NONE;

  bool scalar() const { return type == KI_TYPE_FLOAT; }
  bool colour() const { return type == KI_TYPE_RGB || type == KI_TYPE_RGBA; }
  bool spatial() const { return type == KI_TYPE_VECTOR || type == KI_TYPE_POINT; }
  bool planar() const { return type == KI_TYPE_POINT2; }
};

// The numbers of a returned value in order; false for a type that converts to nothing.
bool Unpack(const KtParamValue& v, uint8_t type, Sampled* out) {
  // The type is kept because the converters choose by it: the same three numbers are averaged for
  // a colour but not for a vector.
  out->type = type;
  switch (type) {
    case KI_TYPE_FLOAT:
      out->c[0] = v.FLT;
      return true;
    case KI_TYPE_RGB:
      out->c[0] = v.RGB.r, out->c[1] = v.RGB.g, out->c[2] = v.RGB.b;
      return true;
    case KI_TYPE_RGBA:
      out->c[0] = v.RGBA.r, out->c[1] = v.RGBA.g, out->c[2] = v.RGBA.b, out->c[3] = v.RGBA.a;
      return true;
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      out->c[0] = v.VEC.x, out->c[1] = v.VEC.y, out->c[2] = v.VEC.z;
      return true;
    case KI_TYPE_POINT2:
      out->c[0] = v.PNT2.x, out->c[1] = v.PNT2.y;
      return true;
    default:
      return false;
  }
}

// Asks the library behind the context's volume object; false outside volume marching, on
// another shape, without a library, or when the library has no such value.
bool SampleVolume(const KtString& channel, const KtShaderGlobals* sg, int interp, Sampled* out) {
  // The library reads its sample point from sg, so the call is refused in any context other than
  // volume marching, before the object is looked at.
  if (!sg || sg->context_kind != KI_CTX_VOLUME) return false;
  const VolumeShape* shape = VolumeShapeOf(sg->object);
  const KtVolumeMethods* m = shape ? shape->methods : nullptr;
  if (!m) return false;
  // Left unset on purpose: Unpack reads it only after the library reports success. The type starts
  // as NONE, so a library that succeeds without setting a type is treated as having no value.
  KtParamValue value;
  uint8_t type = KI_TYPE_NONE;
  // The KtString entry is preferred when the library has one. Otherwise the plain C string entry
  // is used, and a library with neither gives false.
  const bool got =
      m->SampleKtString
          ? m->SampleKtString(m->library_data, &shape->volume, &channel, sg, interp, &value, &type)
          : m->Sample &&
                m->Sample(m->library_data, &shape->volume, channel.c_str(), sg, interp, &value, &type);
  return got && Unpack(value, type, out);
}

// The first three numbers as a triple: a scalar spread over all three, a planar point with 0.
void Triple(const Sampled& s, float* x, float* y, float* z) {
  // A scalar 0.5 becomes (0.5, 0.5, 0.5) and a planar (0.2, 0.7) becomes (0.2, 0.7, 0). The fourth
  // number of an RGBA is dropped here, and ToRGBA picks it up itself.
  if (s.scalar()) {
    *x = *y = *z = s.c[0];
    return;
  }
  *x = s.c[0], *y = s.c[1], *z = s.c[2];
}

// A colour gives the plain mean of its three channels without alpha: (0.2, 0.4, 0.9) gives 0.5. A
// vector, point or planar point gives its first number.
bool ToFloat(const Sampled& s, float* out) {
  *out = s.colour() ? (s.c[0] + s.c[1] + s.c[2]) / 3.0f : s.c[0];
  return true;
}

template <class T>
bool ToTriple(const Sampled& s, T* out) {
  float a, b, c;
  Triple(s, &a, &b, &c);
  *out = T{a, b, c};
  return true;
}

bool ToRGBA(const Sampled& s, KtRGBA* out) {
  float a, b, c;
  Triple(s, &a, &b, &c);
  *out = KtRGBA{a, b, c, s.type == KI_TYPE_RGBA ? s.c[3] : 1.0f};
  return true;
}

// This is the one converter that can fail: a vector or point is refused and not cut down to two
// numbers. A colour passes with its red and green, and a scalar fills both.
bool ToPoint2(const Sampled& s, KtPoint2* out) {
  if (s.spatial()) return false;
  *out = s.scalar() ? KtPoint2{s.c[0], s.c[0]} : KtPoint2{s.c[0], s.c[1]};
  return true;
}

// The value converted into `value`, which stays untouched on any failure.
template <class T, bool (*Convert)(const Sampled&, T*)>
bool Sample(const KtString& channel, const KtShaderGlobals* sg, int interp, T* value) {
  // The output pointer is tested before the library is called, so a null one costs no lookup. The
  // result goes through a local so that a refused conversion cannot leave `value` half written.
  Sampled s;
  if (!value || !SampleVolume(channel, sg, interp, &s)) return false;
  T converted;
  if (!Convert(s, &converted)) return false;
  *value = converted;
  return true;
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE bool KiVolumeSampleFltFuncKtString(const KtString& channel, const KtShaderGlobals* sg, int interp,
                                              float* value) {
  return Sample<float, ToFloat>(channel, sg, interp, value);
}
KI_VISIBLE bool KiVolumeSampleRGBFuncKtString(const KtString& channel, const KtShaderGlobals* sg, int interp,
                                              KtRGB* value) {
  return Sample<KtRGB, ToTriple<KtRGB>>(channel, sg, interp, value);
}
KI_VISIBLE bool KiVolumeSampleRGBAFuncKtString(const KtString& channel, const KtShaderGlobals* sg, int interp,
                                               KtRGBA* value) {
  return Sample<KtRGBA, ToRGBA>(channel, sg, interp, value);
}
KI_VISIBLE bool KiVolumeSampleVecFuncKtString(const KtString& channel, const KtShaderGlobals* sg, int interp,
                                              KtVector* value) {
  return Sample<KtVector, ToTriple<KtVector>>(channel, sg, interp, value);
}
KI_VISIBLE bool KiVolumeSamplePntFuncKtString(const KtString& channel, const KtShaderGlobals* sg, int interp,
                                              KtPoint* value) {
  return Sample<KtPoint, ToTriple<KtPoint>>(channel, sg, interp, value);
}
KI_VISIBLE bool KiVolumeSamplePnt2FuncKtString(const KtString& channel, const KtShaderGlobals* sg, int interp,
                                               KtPoint2* value) {
  return Sample<KtPoint2, ToPoint2>(channel, sg, interp, value);
}

// The C string forms wrap the name and call the KtString forms, so both give the same answer. A
// library that has only the plain entry gets the characters back through c_str().
KI_VISIBLE bool KiVolumeSampleFltFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      float* value) {
  return KiVolumeSampleFltFuncKtString(KtString(channel), sg, interp, value);
}
KI_VISIBLE bool KiVolumeSampleRGBFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      KtRGB* value) {
  return KiVolumeSampleRGBFuncKtString(KtString(channel), sg, interp, value);
}
KI_VISIBLE bool KiVolumeSampleRGBAFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                       KtRGBA* value) {
  return KiVolumeSampleRGBAFuncKtString(KtString(channel), sg, interp, value);
}
KI_VISIBLE bool KiVolumeSampleVecFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      KtVector* value) {
  return KiVolumeSampleVecFuncKtString(KtString(channel), sg, interp, value);
}
KI_VISIBLE bool KiVolumeSamplePntFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      KtPoint* value) {
  return KiVolumeSamplePntFuncKtString(KtString(channel), sg, interp, value);
}
KI_VISIBLE bool KiVolumeSamplePnt2Func(const char* channel, const KtShaderGlobals* sg, int interp,
                                       KtPoint2* value) {
  return KiVolumeSamplePnt2FuncKtString(KtString(channel), sg, interp, value);
}

KI_VISIBLE void KiVolumeAddIntersection(const KtVolumeIntersectionInfo* info, float t0, float t1) {
  // An interval of zero length is accepted; only a reversed one is dropped. The order is tested on
  // the library's own numbers, before scaling.
  if (!info || !info->ray || !info->hits || !info->object || t0 > t1) return;
  // The info carries untyped pointers and the casts are unchecked, so a library must pass on the
  // info it was given and not build its own.
  const auto* ray = static_cast<const IsectRay*>(info->ray);
  // Both ends are scaled by the same factor: with t_scale 0.5, an extent from 2 to 6 is stored as
  // 1 to 3. The hit is filed under the thread id of the ray.
  AddVolumeIsection(static_cast<HitList*>(info->hits), ray->tid, ray, static_cast<ObjectRef*>(info->object),
                    0, t0 * info->t_scale, t1 * info->t_scale, info->sample_density);
}

KI_END_DECLS
