/* Output drivers: node types that receive the filtered pixels of each finished bucket (or, for
 * a raw driver, the unfiltered samples) and write them to a file or hand them to the host. */
#ifndef KI_DRIVER_H
#define KI_DRIVER_H

#include "ki/node_entry.h"
#include "ki/sample_iterator.h"
#include "ki/types.h"

/* The outputs bound to one driver, in the order of the output statements. */
typedef struct KtOutputIterator KtOutputIterator;

/* What a driver type adds to its common methods, in the order the render calls them. x and y
 * are a bucket's top-left pixel, width and height its size, thread the worker's index 0..127.
 * open and close run on the render's calling thread; needs_bucket, prepare_bucket and
 * write_bucket run on the workers under the driver's lock, process_bucket without it. A raw
 * driver gets the sample iterator and a null output iterator, a filtered driver the reverse. */
typedef struct KtDriverMethods {
  bool (*supports_pixel_type)(const KtNode* node, uint8_t pixel_type);
  /* The file-name extensions of the driver, without the dot, null-terminated; null, or an
   * empty first entry, for a driver that writes no file. */
  const char** (*extension)(void);
  void (*open)(KtNode* node, KtOutputIterator* outputs, KtBBox2 display_window, KtBBox2 data_window,
               int bucket_size);
  bool (*needs_bucket)(KtNode* node, int x, int y, int width, int height, int thread);
  void (*prepare_bucket)(KtNode* node, int x, int y, int width, int height, int thread);
  void (*process_bucket)(KtNode* node, KtOutputIterator* outputs, KtAOVSampleIterator* samples, int x, int y,
                         int width, int height, int thread);
  void (*write_bucket)(KtNode* node, KtOutputIterator* outputs, KtAOVSampleIterator* samples, int x, int y,
                       int width, int height);
  void (*close)(KtNode* node, KtOutputIterator* outputs);
} KtDriverMethods;

KI_BEGIN_DECLS

/* Makes (or rewrites) the node's driver record: several_outputs lets more than one output
 * statement name the driver; data is the type's own, returned by KiDriverGetLocalData. */
KI_VISIBLE void KiDriverInitialize(KtNode* node, bool several_outputs, void* data);
/* The same for a raw driver: required_aovs is a null-terminated list of "TYPE name" strings,
 * kept by reference while the node lives; deep asks for every depth of each sample. */
KI_VISIBLE void KiRawDriverInitialize(KtNode* node, const char** required_aovs, bool deep, void* data);
/* Frees the record; the type's own data is the type's to free. */
KI_VISIBLE void KiDriverDestroy(KtNode* node);
/* The data given to KiDriverInitialize; null for a node without a driver record. */
KI_VISIBLE void* KiDriverGetLocalData(const KtNode* node);

/* Advances to the next output and gives its AOV name, pixel type and the bucket's filtered
 * pixels (width x height values, row by row; null in open and close). Any out pointer may be
 * null. False at the end. */
KI_VISIBLE bool KiOutputIteratorGetNext(KtOutputIterator* it, KtString* name, int* pixel_type,
                                        const void** data);
/* Rewinds to before the first output. */
KI_VISIBLE void KiOutputIteratorReset(KtOutputIterator* it);

/* The render camera's world-to-camera and world-to-screen matrices at the render's shutter
 * time; the identity without a camera. */
KI_VISIBLE void KiDriverGetMatrices(KtMatrix world_to_camera, KtMatrix world_to_screen);
/* The driver type installed last whose extension list holds exactly this text; null when none
 * does, and outside a session. */
KI_VISIBLE const KtNodeEntry* KiFindDriverType(const char* extension);
/* The extension list of a driver type; null for a type that writes no file. */
KI_VISIBLE const char** KiDriverExtension(const KtNodeEntry* entry);

KI_END_DECLS

#endif
