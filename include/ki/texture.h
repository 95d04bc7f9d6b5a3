/* Texture access: filtered lookups of image files at a shading point, by name or through a
 * handle made once per file, and queries of a texture file's description. Every call reads
 * the options' texture settings ("ignore_textures", "texture_gamma", the blurs by ray kind)
 * when it is made. */
#ifndef KI_TEXTURE_H
#define KI_TEXTURE_H

#include "ki/shader_globals.h"
#include "ki/types.h"

KI_BEGIN_DECLS

/* How a lookup filters and wraps; KiTextureParamsSetDefaults gives the defaults noted here. */
typedef struct KtTextureParams {
  int32_t filter;         /* 0 closest, 1 bilinear, 2 bicubic, 3 smart bicubic (default) */
  int32_t mipmode;        /* 0 the library's default, 1 none, 2 one level, 3 trilinear, 4 anisotropic */
  int32_t mipmap_bias;    /* filter widths are scaled by 2 to this power; default 0 */
  uint8_t single_channel; /* look up one channel and return it as grey */
  uint8_t start_channel;  /* first channel looked up */
  float fill;             /* value of channels the file lacks; default 1 */
  uint8_t flip_s, flip_t; /* mirror s or t before scaling */
  uint8_t swap_st;        /* s from v and t from u */
  float scale_s, scale_t; /* default 1 */
  int32_t wrap_s, wrap_t; /* 0 periodic (default), 1 black, 2 clamp, 3 mirror, other: the file's own */
  float width_s, width_t; /* filter width multipliers; default 1 */
  float blur_s, blur_t;   /* additional blur; default 0 */
} KtTextureParams;

/* A texture file resolved once and then looked up without a name search. Owned by the caller
 * and usable by any number of threads until destroyed; a handle whose lookup failed answers
 * the error colour from then on, without a message. */
typedef struct KtTextureHandle KtTextureHandle;

/* Writes the defaults; a null pointer does nothing. */
KI_VISIBLE void KiTextureParamsSetDefaults(KtTextureParams* params);

/* A filtered lookup of the file at the context's (u, 1 - v). success, when not null, receives
 * whether it worked; without it a failure is logged. A failure gives the options'
 * "error_color_bad_texture" with alpha 1; "ignore_textures" gives (0.5, 0.5, 0.5, 1). */
KI_VISIBLE KtRGBA KiTextureAccess(const KtShaderGlobals* sg, const char* filename,
                                  const KtTextureParams* params, bool* success);

/* Null for a null or empty name. */
KI_VISIBLE KtTextureHandle* KiTextureHandleCreate(const char* filename);
/* Null is ignored. */
KI_VISIBLE void KiTextureHandleDestroy(KtTextureHandle* handle);
/* As KiTextureAccess, through the handle. */
KI_VISIBLE KtRGBA KiTextureHandleAccess(const KtShaderGlobals* sg, KtTextureHandle* handle,
                                        const KtTextureParams* params, bool* success);

/* Forgets the file, so that the next lookup reads it again. */
KI_VISIBLE void KiTextureInvalidate(const char* filename);

/* Queries of the file's first subimage; false (or null) when it cannot be read, after the
 * image library's message, and always with "ignore_textures". */
KI_VISIBLE bool KiTextureGetResolution(const char* filename, unsigned int* width, unsigned int* height);
KI_VISIBLE bool KiTextureGetNumChannels(const char* filename, unsigned int* num_channels);
/* The interned name of the channel, or null. */
KI_VISIBLE const char* KiTextureGetChannelName(const char* filename, unsigned int channel_index);
/* 1 signed integer, 2 unsigned integer, 4 floating-point pixels; false for other pixel types. */
KI_VISIBLE bool KiTextureGetFormat(const char* filename, unsigned int* format);
/* 8, 16, 32 or 64; false for other pixel types. */
KI_VISIBLE bool KiTextureGetBitDepth(const char* filename, unsigned int* bit_depth);
/* The world-to-screen and world-to-camera matrices stored in the file. */
KI_VISIBLE bool KiTextureGetMatrices(const char* filename, KtMatrix world_to_screen,
                                     KtMatrix world_to_camera);
/* Reads one MIP level into the caller's buffer (width x height x channels floats when
 * use_float, else bytes), bottom row first. */
KI_VISIBLE bool KiTextureLoad(KI_REF(KtString) filename, bool use_float, unsigned int miplevel, void* image);

KI_END_DECLS

#endif
