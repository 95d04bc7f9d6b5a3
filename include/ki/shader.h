/* Shaders: the method table of a shader type, the calls that run a shader on a shading
 * context and read its inputs, and the calls that make and adjust contexts. */
#ifndef KI_SHADER_H
#define KI_SHADER_H

#include "ki/params.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

/* What a shader type adds to its common methods: evaluate writes the shader's result into
 * sg->out (and, for surfaces, sg->out_opacity). It runs on every render thread at once and
 * writes only the context it is given. */
typedef struct KtShaderMethods {
  void (*evaluate)(KtNode* node, KtShaderGlobals* sg);
} KtShaderMethods;

KI_BEGIN_DECLS

/* A context of its own for a host or plug-in: every field zero except identity matrices,
 * hemisphere_lighting 1 and a white out_opacity; tid 0 and no hit data. Free it with
 * KiShaderGlobalsDestroy (null is accepted). */
KI_VISIBLE KtShaderGlobals* KiShaderGlobals(void);
/* Releases a context of KiShaderGlobals. */
KI_VISIBLE void KiShaderGlobalsDestroy(KtShaderGlobals* sg);
/* size bytes (rounded up to 8) of scratch memory of the context's thread, reclaimed at the end
 * of the current sample; null when the thread has no scratch pool (before the first render). */
KI_VISIBLE void* KiShaderGlobalsQuickAlloc(const KtShaderGlobals* sg, uint32_t size);

/* The trace set of rays made from the context; a null name means none. Unset keeps
 * `inclusive`. */
KI_VISIBLE void KiShaderGlobalsSetTraceSet(KtShaderGlobals* sg, const char* name, bool inclusive);
KI_VISIBLE void KiShaderGlobalsSetTraceSetKtString(KtShaderGlobals* sg, KI_REF(KtString) name,
                                                   bool inclusive);
KI_VISIBLE void KiShaderGlobalsUnsetTraceSet(KtShaderGlobals* sg);

/* The coefficients a volume shader gives at a volume sample. Absorption and scattering keep
 * the attenuation equal to their sum once an absorption has been set. Contexts without hit
 * data are refused. */
KI_VISIBLE void KiShaderGlobalsSetVolumeAttenuation(KtShaderGlobals* sg, KI_REF(KtRGB) c);
KI_VISIBLE void KiShaderGlobalsSetVolumeEmission(KtShaderGlobals* sg, KI_REF(KtRGB) c);
KI_VISIBLE void KiShaderGlobalsSetVolumeAbsorption(KtShaderGlobals* sg, KI_REF(KtRGB) c);
KI_VISIBLE void KiShaderGlobalsSetVolumeScattering(KtShaderGlobals* sg, KI_REF(KtRGB) c, float g);

/* Runs a shader node on the context; the result is in sg->out. */
KI_VISIBLE void KiShaderEvaluate(KtNode* node, KtShaderGlobals* sg);

/* The value of parameter `index` of a shader node at the shading point: the stored value, or
 * what the linked shaders give there (the context's out is kept). */
KI_VISIBLE uint8_t KiShaderEvalParamFuncByte(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE int32_t KiShaderEvalParamFuncInt(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE uint32_t KiShaderEvalParamFuncUInt(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE bool KiShaderEvalParamFuncBool(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE const char* KiShaderEvalParamFuncStr(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE void* KiShaderEvalParamFuncPtr(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE const KtMatrix* KiShaderEvalParamFuncMtx(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE int32_t KiShaderEvalParamFuncEnum(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE float KiShaderEvalParamFuncFlt(KtShaderGlobals* sg, const KtNode* node, int index);
/* With "enable_fast_opacity" on, reading "opacity" runs its links as an opacity-only
 * evaluation (KI_CTX_FAST_OPACITY). */
KI_VISIBLE KtRGB KiShaderEvalParamFuncRGB(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE KtRGBA KiShaderEvalParamFuncRGBA(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE KtVector KiShaderEvalParamFuncVec(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE KtPoint KiShaderEvalParamFuncPnt(KtShaderGlobals* sg, const KtNode* node, int index);
KI_VISIBLE KtPoint2 KiShaderEvalParamFuncPnt2(KtShaderGlobals* sg, const KtNode* node, int index);
/* With element links, a copy in the thread's scratch memory (valid until the end of the
 * sample) whose linked elements hold their shaders' values; the node's array is unchanged. */
KI_VISIBLE KtArray* KiShaderEvalParamFuncArray(KtShaderGlobals* sg, const KtNode* node, int index);

KI_END_DECLS

#endif
