/* The samples around one output pixel, as a pixel filter or a raw output driver reads them. The
 * iterator is bound to one AOV (the one being filtered, or a raw driver's first AOV); it walks
 * the camera samples of the pixel and of its neighbours within the filter's reach, gives each
 * sample's offset from the pixel centre and the values of the bound AOV and of any other AOV of
 * the same sample, flat or depth by depth. It belongs to the render; callers never free it. */
#ifndef KI_SAMPLE_ITERATOR_H
#define KI_SAMPLE_ITERATOR_H

#include "ki/types.h"

typedef struct KtAOVSampleIterator KtAOVSampleIterator;

/* For each type X with value type T: Get reads the bound AOV, which must have exactly that
 * type; GetAOV reads the named AOV of the same sample under any compatible type, without
 * conversion. Both give a zero value when the sample has none at the current depth. */
#define KI_SAMPLE_ITERATOR_FAMILY(X, T)                                                       \
  KI_VISIBLE T KiAOVSampleIteratorGet##X(const KtAOVSampleIterator* it);                      \
  KI_VISIBLE T KiAOVSampleIteratorGetAOV##X(const KtAOVSampleIterator* it, const char* name); \
  KI_VISIBLE T KiAOVSampleIteratorGetAOV##X##KtString(const KtAOVSampleIterator* it, KI_REF(KtString) name);

#define KI_SAMPLE_ITERATOR_TYPES(F) \
  F(Bool, bool)                     \
  F(Int, int)                       \
  F(Flt, float)                     \
  F(RGB, KtRGB)                     \
  F(RGBA, KtRGBA)                   \
  F(Vec, KtVector)                  \
  F(Pnt, KtPoint)                   \
  F(Pnt2, KtPoint2)                 \
  F(Ptr, const void*)

KI_BEGIN_DECLS

/* Aims the iterator at pixel (x, y), which may lie in the margin around the bucket. */
KI_VISIBLE void KiAOVSampleIteratorInitPixel(KtAOVSampleIterator* it, int x, int y);
/* Restarts the walk of the current pixel. */
KI_VISIBLE void KiAOVSampleIteratorReset(KtAOVSampleIterator* it);
/* Steps to the next sample within reach; false at the end of the walk. */
KI_VISIBLE bool KiAOVSampleIteratorGetNext(KtAOVSampleIterator* it);
/* Steps to the next stored depth of the current sample (the first call to depth 0); false when
 * the bound AOV has no value there. */
KI_VISIBLE bool KiAOVSampleIteratorGetNextDepth(KtAOVSampleIterator* it);
/* The current sample's offset from the pixel centre, in pixels. */
KI_VISIBLE KtPoint2 KiAOVSampleIteratorGetOffset(const KtAOVSampleIterator* it);
/* The weight factor of the current sample; 1 for every sample that the iterator walks. */
KI_VISIBLE float KiAOVSampleIteratorGetInvDensity(const KtAOVSampleIterator* it);
/* The current depth; -1 is the camera sample itself. */
KI_VISIBLE int KiAOVSampleIteratorGetDepth(const KtAOVSampleIterator* it);
/* Whether the bound AOV, or the named one under a compatible type, is written at the current
 * sample and depth. */
KI_VISIBLE bool KiAOVSampleIteratorHasValue(const KtAOVSampleIterator* it);
KI_VISIBLE bool KiAOVSampleIteratorHasAOVValue(const KtAOVSampleIterator* it, const char* name, uint8_t type);

KI_SAMPLE_ITERATOR_TYPES(KI_SAMPLE_ITERATOR_FAMILY)

KI_END_DECLS

#endif
