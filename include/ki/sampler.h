/* Samplers: stratified sample loops for shaders. A sampler is a handle made once (usually at
 * a shader's initialisation) and shared by threads; each shading point iterates over it. */
#ifndef KI_SAMPLER_H
#define KI_SAMPLER_H

#include "ki/types.h"

KI_BEGIN_DECLS

typedef struct KtSampler KtSampler;

/* A sampler of samples x samples two-dimensional samples with the default seed. Null for
 * samples <= 0 (silently) and, with a warning, for dimensions other than 2. The caller owns
 * it and frees it with KiSamplerDestroy. */
KI_VISIBLE KtSampler* KiSampler(int samples, int dimensions);
/* The same with the caller's pattern seed. */
KI_VISIBLE KtSampler* KiSamplerSeeded(int seed, int samples, int dimensions);
/* Frees a sampler; null is accepted. */
KI_VISIBLE void KiSamplerDestroy(KtSampler* sampler);

KI_END_DECLS

#endif
