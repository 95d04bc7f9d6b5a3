/* Volume plug-ins and volume data: the records a volume library fills and receives, and the
 * calls by which shaders sample a volume's channels and a library reports where a ray crosses
 * its data. Sampling works only inside volume marching (a volume context) on a "volume"
 * shape; everywhere else it answers false. */
#ifndef KI_VOLUME_H
#define KI_VOLUME_H

#include "plugin.h"
#include "shader_globals.h"
#include "types.h"

/* One volume of a library, zeroed before the library sees it. */
typedef struct KtVolumeData {
  void* plugin_data;   /* the library's own data for this volume */
  KtBBox bounds;       /* in object space */
  float reported_step; /* the step between samples that the library recommends */
} KtVolumeData;

/* What a library's RayExtents receives and hands back, untouched, to KiVolumeAddIntersection;
 * opaque to the library. */
typedef struct KtVolumeIntersectionInfo {
  const void* ray;      /* the object-space ray */
  void* hits;           /* the ray's hit collector */
  void* object;         /* the volume object as the accelerator reached it */
  float sample_density; /* samples per unit length: 1 / the volume's step */
  float t_scale;        /* from distances along the unit direction to ray distances */
} KtVolumeIntersectionInfo;

/* The entry of a volume library: fills the table and returns true. Write it as
 *   KI_VOLUME_PLUGIN_LOADER {
 *     methods->Init = ...; strcpy(methods->version, KI_PLUGIN_VERSION); return true;
 *   } */
typedef bool (*KtVolumePluginLoader)(KtVolumeMethods* methods);
#define KI_VOLUME_PLUGIN_LOADER KI_API bool VolumePluginLoader(KtVolumeMethods* methods)

KI_BEGIN_DECLS

/* The value of a channel of the volume at the current sample point, converted to the asked
 * type; interp 0 closest, 1 trilinear, 2 tricubic (the rest is the library's). False, with the
 * output untouched, outside a volume context, on another shape, or when the library has no
 * such channel or its type does not convert. */
KI_VISIBLE bool KiVolumeSampleFltFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      float* value);
KI_VISIBLE bool KiVolumeSampleRGBFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      KtRGB* value);
KI_VISIBLE bool KiVolumeSampleRGBAFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                       KtRGBA* value);
KI_VISIBLE bool KiVolumeSampleVecFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      KtVector* value);
KI_VISIBLE bool KiVolumeSamplePntFunc(const char* channel, const KtShaderGlobals* sg, int interp,
                                      KtPoint* value);
KI_VISIBLE bool KiVolumeSamplePnt2Func(const char* channel, const KtShaderGlobals* sg, int interp,
                                       KtPoint2* value);
KI_VISIBLE bool KiVolumeSampleFltFuncKtString(KI_REF(KtString) channel, const KtShaderGlobals* sg, int interp,
                                              float* value);
KI_VISIBLE bool KiVolumeSampleRGBFuncKtString(KI_REF(KtString) channel, const KtShaderGlobals* sg, int interp,
                                              KtRGB* value);
KI_VISIBLE bool KiVolumeSampleRGBAFuncKtString(KI_REF(KtString) channel, const KtShaderGlobals* sg,
                                               int interp, KtRGBA* value);
KI_VISIBLE bool KiVolumeSampleVecFuncKtString(KI_REF(KtString) channel, const KtShaderGlobals* sg, int interp,
                                              KtVector* value);
KI_VISIBLE bool KiVolumeSamplePntFuncKtString(KI_REF(KtString) channel, const KtShaderGlobals* sg, int interp,
                                              KtPoint* value);
KI_VISIBLE bool KiVolumeSamplePnt2FuncKtString(KI_REF(KtString) channel, const KtShaderGlobals* sg,
                                               int interp, KtPoint2* value);

/* Reports one extent [t0, t1] of the ray inside the volume, in the library's distances along
 * the unit object-space direction; nothing when info is null or t0 > t1. */
KI_VISIBLE void KiVolumeAddIntersection(const KtVolumeIntersectionInfo* info, float t0, float t1);

KI_END_DECLS

#endif
