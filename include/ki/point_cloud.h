/* Point clouds over polygon meshes: samples spread over the mesh under a shading point, each
 * standing for a part of the surface. A mesh has one cloud, built by the first request with
 * that request's distribution and spacing and kept for the mesh's life; every thread that asks
 * while it is being built helps build it, and none returns before it is complete. */
#ifndef KI_POINT_CLOUD_H
#define KI_POINT_CLOUD_H

#include "ki/shader_globals.h"
#include "ki/types.h"

/* Distributions: blue noise with a minimum spacing (in the mesh's "Pref" positions when it
 * has them), one sample per triangle at its centroid, one per polygon at its vertex average. */
#define KI_POINTCLOUD_BLUE_NOISE 0
#define KI_POINTCLOUD_TRIANGLE_CENTROIDS 1
#define KI_POINTCLOUD_POLYGON_CENTROIDS 2

/* One sample: the world position and unit normal recomputed from the mesh, the blend of the
 * "Pref" points ((0, 0, 0) without them), its triangle with the weights u and v of the second
 * and third vertices, and the area it stands for. */
typedef struct KtPointCloudSample {
  KtPoint pref;
  KtPoint position;
  KtVector normal;
  uint32_t primitive;
  float u;
  float v;
  float area;
} KtPointCloudSample;

typedef struct KtPointCloudIterator KtPointCloudIterator;

KI_BEGIN_DECLS

/* An iterator over the cloud of the mesh being shaded, creating the cloud at the first request;
 * null when the context's object is not a polygon mesh, or when the render was aborted before
 * any cloud existed. The caller destroys the iterator; the cloud stays with the mesh. */
KI_VISIBLE KtPointCloudIterator* KiPointCloudIteratorCreate(const KtShaderGlobals* sg, int distribution,
                                                            float spacing);
/* Frees the iterator; null is ignored. */
KI_VISIBLE void KiPointCloudIteratorDestroy(KtPointCloudIterator* iter);
/* The cloud's sample count; 0 for a null iterator. */
KI_VISIBLE uint32_t KiPointCloudGetSampleCount(const KtPointCloudIterator* iter);
/* Whether every sample has been read; true for a null iterator. */
KI_VISIBLE bool KiPointCloudIteratorFinished(const KtPointCloudIterator* iter);
/* The next sample; an all-zero sample, without advancing, when the iterator is null or finished. */
KI_VISIBLE KtPointCloudSample KiPointCloudIteratorGetNext(KtPointCloudIterator* iter);

KI_END_DECLS

#endif
