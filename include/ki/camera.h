/* Cameras: node types that turn a screen position, a lens sample and a time into a ray. Every
 * camera type shares the common camera parameters and a record that the library builds from
 * them (the camera-to-world matrix of each motion key, the shutter, the exposure); the type
 * adds only its projection. */
#ifndef KI_CAMERA_H
#define KI_CAMERA_H

#include "ki/shader_globals.h"
#include "ki/types.h"

/* One camera sample. Screen x runs over the screen window across the image; screen y over the
 * window's y range times yres / xres x the options' aspect ratio, upwards. The steps are the
 * screen size of one sample footprint, for derivatives. The lens sample lies in [0, 1)^2; the
 * relative time is the motion-key position of the sample time, in [0, 0.999999]. */
typedef struct KtCameraInput {
  float sx, sy;
  float dsx, dsy;
  float lensx, lensy;
  float relative_time;
} KtCameraInput;

/* The ray of a camera sample, in camera space (looking down -z with +y up). Callers preset it
 * to zeros with direction (0, 0, -1) and weight 1, and a generator writes only what it changes;
 * weight 0 means that no ray leaves the camera for the sample. */
typedef struct KtCameraOutput {
  KtPoint origin;
  KtVector dir;
  KtVector dOdx, dOdy;
  KtVector dDdx, dDdy;
  float weight;
} KtCameraOutput;

/* What a camera type adds to its common methods. createRay fills the output for the input;
 * createRayLegacy, when set, is called instead and makes screen projections assume a
 * perspective camera of the record's field of view. projectPoint gives the screen position of
 * a camera-space point at the relative time, false when the point has no image; sg may be
 * null. */
typedef struct KtCameraMethods {
  void (*createRayLegacy)(const KtNode* node, const KtCameraInput* input, KtCameraOutput* output,
                          uint32_t tid);
  void (*createRay)(const KtNode* node, const KtCameraInput* input, KtCameraOutput* output, uint32_t tid);
  bool (*projectPoint)(const KtNode* node, const KtShaderGlobals* sg, const KtPoint* p, KtPoint2* screen,
                       float relative_time);
} KtCameraMethods;

KI_BEGIN_DECLS

/* Makes the node's camera record, once, and fills it from the common parameters; data is the
 * type's own, returned by KiCameraGetLocalData. */
KI_VISIBLE void KiCameraInitialize(KtNode* node, void* data);
/* Rebuilds the record from the common parameters; plane_distance measures the clip distances
 * along the view axis. */
KI_VISIBLE void KiCameraUpdate(KtNode* node, bool plane_distance);
/* Frees the record; the type's own data is the type's to free. */
KI_VISIBLE void KiCameraDestroy(KtNode* node);
/* The data given to KiCameraInitialize; null for a node without a camera record. */
KI_VISIBLE void* KiCameraGetLocalData(const KtNode* node);

/* The camera's matrices at an absolute time (row vectors); the identity for a null node, a node
 * that is not a camera or one without a record. */
KI_VISIBLE void KiCameraToWorldMatrix(const KtNode* node, float time, KtMatrix out);
KI_VISIBLE void KiWorldToCameraMatrix(const KtNode* node, float time, KtMatrix out);
KI_VISIBLE void KiWorldToScreenMatrix(const KtNode* node, float time, KtMatrix out);

/* The shutter of the options' camera; the end is the start when the shutter is instant or
 * motion blur is ignored. 0 without a camera. */
KI_VISIBLE float KiCameraGetShutterStart(void);
KI_VISIBLE float KiCameraGetShutterEnd(void);

/* Calls the camera type's ray generator as it is, without completing the derivatives. */
KI_VISIBLE void KiCameraCreateRayDeprecated(const KtNode* node, const KtCameraInput* input,
                                            KtCameraOutput* output, uint32_t tid);

KI_END_DECLS

#endif
