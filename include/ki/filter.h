/* Pixel filters: node types that turn the samples around an output pixel into the pixel's
 * value for one AOV output. */
#ifndef KI_FILTER_H
#define KI_FILTER_H

#include "ki/sample_iterator.h"
#include "ki/types.h"

/* What a filter type adds to its common methods. output_type gives the type of the filtered
 * value for an AOV of the input type, or KI_TYPE_NONE when the filter cannot take it.
 * filter_pixel computes the value of the pixel that the iterator is aimed at and writes it to
 * out in the output type. "params" is the node's parameter block. */
typedef struct KtFilterMethods {
  uint8_t (*output_type)(const KtNode* node, const void* params, uint8_t input_type);
  void (*filter_pixel)(const KtNode* node, const void* params, KtAOVSampleIterator* it, void* out,
                       uint8_t input_type);
} KtFilterMethods;

/* A filter's weight of a sample at offset (dx, dy) pixels from the pixel centre. */
typedef float (*KtFilterWeightFunc)(float dx, float dy, float width);

KI_BEGIN_DECLS

/* Makes the node's filter record, once: the filter reads its input depth by depth when
 * requires_depth is set; required_aovs is a null-terminated list of "TYPE name" strings that it
 * reads besides its input (kept by reference), or null; data is the type's own, returned by
 * KiFilterGetLocalData. A node that has a record keeps it unchanged. */
KI_VISIBLE void KiFilterInitialize(KtNode* node, bool requires_depth, const char** required_aovs, void* data);
/* Sets the filter's width in pixels, and with it its half width and pixel reach. */
KI_VISIBLE void KiFilterUpdate(KtNode* node, float width);
/* Frees the record; the type's own data is the type's to free. */
KI_VISIBLE void KiFilterDestroy(KtNode* node);
/* The data given to KiFilterInitialize; null for a node without a filter record. */
KI_VISIBLE void* KiFilterGetLocalData(const KtNode* node);

KI_END_DECLS

#endif
