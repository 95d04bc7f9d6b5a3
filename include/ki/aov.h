/* AOVs: named, typed values recorded for every camera sample besides the beauty colour. Shaders
 * and plug-ins declare them, ask whether the render outputs them, and write or read the values
 * of the camera sample being shaded. Every call with a name comes twice: with a C string,
 * interned on each call, and with an interned KtString. */
#ifndef KI_AOV_H
#define KI_AOV_H

#include "ki/params.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

/* Blend modes: an AOV with KI_AOV_BLEND_OPACITY is composited over the transparent layers of a
 * sample by their opacity (FLOAT, RGB and RGBA only). */
#define KI_AOV_BLEND_NONE 0
#define KI_AOV_BLEND_OPACITY 1

/* Set writes the value into the current camera sample of the context, converting it to the
 * type that the output asks for, and returns false when the render does not output the AOV
 * under a compatible type or the context does not descend from a camera sample. Get copies the
 * stored value and returns false, leaving *value alone, when it is not written. Non-finite RGB
 * and RGBA values are replaced by the options' error colour. */
#define KI_AOV_FAMILY(X, T)                                                                         \
  KI_VISIBLE bool KiAOVSet##X(const KtShaderGlobals* sg, const char* name, T value);                \
  KI_VISIBLE bool KiAOVSet##X##KtString(const KtShaderGlobals* sg, KI_REF(KtString) name, T value); \
  KI_VISIBLE bool KiAOVGet##X(const KtShaderGlobals* sg, const char* name, T* value);               \
  KI_VISIBLE bool KiAOVGet##X##KtString(const KtShaderGlobals* sg, KI_REF(KtString) name, T* value);

#define KI_AOV_TYPES(F) \
  F(Bool, bool)         \
  F(Int, int)           \
  F(Flt, float)         \
  F(RGB, KtRGB)         \
  F(RGBA, KtRGBA)       \
  F(Vec, KtVector)      \
  F(Pnt, KtPoint)       \
  F(Pnt2, KtPoint2)     \
  F(Ptr, void*)

KI_BEGIN_DECLS

/* Declares an AOV of the type (KI_TYPE_*) and blend mode for the next render. Registering a name
 * again with the same type succeeds and changes nothing; another type fails with a warning.
 * False without an open session. */
#ifdef __cplusplus
KI_VISIBLE bool KiAOVRegister(const char* name, int type, uint32_t blend_mode = KI_AOV_BLEND_NONE);
#else
KI_VISIBLE bool KiAOVRegister(const char* name, int type, uint32_t blend_mode);
#endif

/* Whether the current render outputs the AOV under a type compatible with the given one; false
 * outside a render. */
KI_VISIBLE bool KiAOVEnabled(const char* name, uint8_t type);
KI_VISIBLE bool KiAOVEnabledKtString(KI_REF(KtString) name, uint8_t type);

KI_AOV_TYPES(KI_AOV_FAMILY)

KI_END_DECLS

#endif
