/* Messages between shaders: named, typed values that a shader sets and any shader that runs
 * later on the same thread in the same camera sample reads back. A bank holds 64 messages;
 * strings, pointers and arrays are kept by reference, so the setter keeps them alive. */
#ifndef KI_MESSAGES_H
#define KI_MESSAGES_H

#include "ki/params.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

typedef struct KtMessageIterator KtMessageIterator;

/* For each type X with value type T: get copies the value and returns true when a message of
 * that name and type exists; set writes it (false, after an error, when the name holds
 * another type); unset removes it, and the last message takes its place. A null context, or
 * one made before the first render, gives false. A name of another type is an error; the
 * 65th name of a bank is fatal. */
#define KI_MESSAGE_FAMILY(X, T)                                                                              \
  KI_VISIBLE bool KiMessageGet##X##Func(const KtShaderGlobals* sg, const char* name, T* value);              \
  KI_VISIBLE bool KiMessageGet##X##FuncKtString(const KtShaderGlobals* sg, KI_REF(KtString) name, T* value); \
  KI_VISIBLE bool KiMessageSet##X##Func(const KtShaderGlobals* sg, const char* name, T value);               \
  KI_VISIBLE bool KiMessageSet##X##FuncKtString(const KtShaderGlobals* sg, KI_REF(KtString) name, T value);  \
  KI_VISIBLE bool KiMessageUnset##X##Func(const KtShaderGlobals* sg, KI_REF(KtString) name);

#define KI_MESSAGE_TYPES(F) \
  F(Bool, bool)             \
  F(Byte, uint8_t)          \
  F(Int, int)               \
  F(UInt, unsigned)         \
  F(Flt, float)             \
  F(RGB, KtRGB)             \
  F(RGBA, KtRGBA)           \
  F(Vec, KtVector)          \
  F(Pnt, KtPoint)           \
  F(Pnt2, KtPoint2)         \
  F(Str, const char*)       \
  F(Ptr, void*)             \
  F(Array, KtArray*)

KI_BEGIN_DECLS

KI_MESSAGE_TYPES(KI_MESSAGE_FAMILY)

/* Walks the names and types of the context's current bank; made in the thread's scratch
 * memory, it needs no release. Null without a bank. */
KI_VISIBLE KtMessageIterator* KiMessageIterator(const KtShaderGlobals* sg);
/* The next message's name and type code (each written when its pointer is given); false for a
 * null iterator or at the end. */
KI_VISIBLE bool KiMessageIteratorGetNext(KtMessageIterator* it, KtString* name, int* type);

KI_END_DECLS

#endif
