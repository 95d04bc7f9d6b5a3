/* Samplers: stratified sample loops for shaders. A sampler is a handle made once (usually at
 * a shader's initialisation) and shared by threads; each shading point iterates over it. */
#ifndef KI_SAMPLER_H
#define KI_SAMPLER_H

#include "ki/shader_globals.h"
#include "ki/types.h"

KI_BEGIN_DECLS

/* The pattern seed of the light loop's samples, and the pattern kind of the sampler loops
 * (correlated multi-jittered), for hosts that draw from the same patterns. */
#define KI_SAMPLING_LIGHT_SEED 3
#define KI_DEFAULT_GI_PATTERN 13

typedef struct KtSampler KtSampler;
/* One loop over a sampler at one shading point; it lives until the current camera sample ends. */
typedef struct KtSamplerIterator KtSamplerIterator;

/* A sampler of samples x samples two-dimensional samples with the default seed. Null for
 * samples <= 0 (silently) and, with a warning, for dimensions other than 2. The caller owns
 * it and frees it with KiSamplerDestroy. */
KI_VISIBLE KtSampler* KiSampler(int samples, int dimensions);
/* The same with the caller's pattern seed. */
KI_VISIBLE KtSampler* KiSamplerSeeded(int seed, int samples, int dimensions);
/* Frees a sampler; null is accepted. */
KI_VISIBLE void KiSamplerDestroy(KtSampler* sampler);
/* A loop over the sampler at the shading point: samples x samples samples, or one inside an
 * enclosing split loop. Null for a null sampler or context, before the first render, and when
 * the thread's scratch pool cannot supply it. */
KI_VISIBLE KtSamplerIterator* KiSamplerIterator(const KtSampler* sampler, const KtShaderGlobals* sg);
/* Writes the next sample (as many floats as the sampler has dimensions); false when the loop
 * is done, and for a null iterator. */
KI_VISIBLE bool KiSamplerGetSample(KtSamplerIterator* iterator, float* sample);
/* The number of samples the loop yields, and its reciprocal; 0 for a null iterator. */
KI_VISIBLE int KiSamplerGetSampleCount(const KtSamplerIterator* iterator);
KI_VISIBLE float KiSamplerGetSampleInvCount(const KtSamplerIterator* iterator);

KI_END_DECLS

#endif
