/* User data at a shading point: the user parameters of the object being shaded (or constant
 * ones of the nodes that enclose it), read as a constant, the value of the hit primitive, or
 * interpolated over its vertices, and the screen derivatives of interpolated values. */
#ifndef KI_USER_DATA_H
#define KI_USER_DATA_H

#include "ki/params.h"
#include "ki/shader_globals.h"
#include "ki/types.h"
#include "ki/user_params.h"

KI_BEGIN_DECLS

/* The user parameter of that name for the shading point, or null. */
KI_VISIBLE const KtUserParamEntry* KiUserGetParameterFunc(const char* name, const KtShaderGlobals* sg);
KI_VISIBLE const KtUserParamEntry* KiUserGetParameterFuncKtString(KI_REF(KtString) name,
                                                                  const KtShaderGlobals* sg);

/* The value at the shading point of a user parameter of exactly that type; false when there is
 * none, its type differs or it cannot be read (out may then be cleared or partly written). */
#define KI_USER_DATA_VALUE(X, T)                                                           \
  KI_VISIBLE bool KiUserGet##X##Func(const char* name, const KtShaderGlobals* sg, T* out); \
  KI_VISIBLE bool KiUserGet##X##FuncKtString(KI_REF(KtString) name, const KtShaderGlobals* sg, T* out);

#define KI_USER_DATA_VALUE_TYPES(F) \
  F(Bool, bool)                     \
  F(Byte, uint8_t)                  \
  F(Int, int)                       \
  F(UInt, unsigned)                 \
  F(Flt, float)                     \
  F(Vec, KtVector)                  \
  F(Pnt, KtPoint)                   \
  F(Pnt2, KtPoint2)                 \
  F(RGB, KtRGB)                     \
  F(RGBA, KtRGBA)                   \
  F(Str, const char*)               \
  F(Ptr, void*)                     \
  F(Node, KtNode*)                  \
  F(Array, KtArray*)                \
  F(Matrix, KtMatrix)

/* The change of an interpolated user parameter per screen step in x and in y; zero for
 * constant and uniform ones. False as for the value queries, and for a primitive that is
 * neither a point nor a triangle. */
#define KI_USER_DATA_DERIVATIVES(X, T)                                                                       \
  KI_VISIBLE bool KiUserGetDxyDerivatives##X##Func(const char* name, const KtShaderGlobals* sg, T* dx,       \
                                                   T* dy);                                                   \
  KI_VISIBLE bool KiUserGetDxyDerivatives##X##FuncKtString(KI_REF(KtString) name, const KtShaderGlobals* sg, \
                                                           T* dx, T* dy);

#define KI_USER_DATA_DERIVATIVE_TYPES(F) \
  F(Flt, float)                          \
  F(Vec, KtVector)                       \
  F(Pnt, KtPoint)                        \
  F(Pnt2, KtPoint2)                      \
  F(RGB, KtRGB)                          \
  F(RGBA, KtRGBA)                        \
  F(Array, KtArray*)                     \
  F(Matrix, KtMatrix)

KI_USER_DATA_VALUE_TYPES(KI_USER_DATA_VALUE)
KI_USER_DATA_DERIVATIVE_TYPES(KI_USER_DATA_DERIVATIVES)

KI_END_DECLS

#endif
