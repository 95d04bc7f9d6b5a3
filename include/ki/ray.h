/* Rays: the record of every ray the renderer traces, and its type bits. */
#ifndef KI_RAY_H
#define KI_RAY_H

#include "ki/types.h"

KI_BEGIN_DECLS

/* Ray type bits; a ray may carry several. 128 and above are the host's own ray types. */
#define KI_RAY_CAMERA 0x01
#define KI_RAY_SHADOW 0x02
#define KI_RAY_REFLECTION 0x04
#define KI_RAY_REFRACTION 0x08
#define KI_RAY_SUBSURFACE 0x10
#define KI_RAY_DIFFUSE 0x20
#define KI_RAY_GLOSSY 0x40
#define KI_RAY_ALL 0xFF

/* A ray, owned by its caller (usually a local variable); it holds no memory of its own. */
typedef struct KtRay {
  uint16_t type; /* KI_RAY_* bits */
  uint8_t tid;   /* the tracing thread's record: its scratch pools and statistics */
  uint8_t depth; /* every bounce that led to this ray */
  uint8_t diffuse_depth;
  uint8_t glossy_depth;
  uint8_t reflection_depth;
  uint8_t refraction_depth;
  int32_t x, y;               /* the pixel of the sample the ray belongs to */
  float sx, sy;               /* the sample's screen position, [-1, 1] across the image */
  float px, py;               /* the sample's position inside its pixel (camera rays) */
  KtPoint origin;             /* world space */
  KtVector dir;               /* world space, unit length */
  double mindist;             /* hits at this distance or closer are ignored */
  double maxdist;             /* hits beyond it are ignored */
  const KtShaderGlobals* psg; /* the shading context that made the ray; null for camera rays */
  KtNode* light;              /* the light a shadow ray is aimed at */
  void* context_data;         /* carried unchanged into the contexts of the ray's hits */
  float weight;               /* a ray of weight 0 is not traced */
  float time;                 /* shutter time */
  KtVector dOdx, dOdy;        /* origin derivatives along screen x and y */
  KtVector dDdx, dDdy;        /* direction derivatives along screen x and y */
  KtString trace_set;         /* the objects the ray is restricted to; null or empty for none */
  uint8_t inclusive;          /* 1: only objects in the trace set; 0: only those not in it */
  uint16_t sample_index;      /* the pixel sample, which drives the samplers */
} KtRay;

/* Fills every field of a ray made from the shading context sg (which must not be null): its
 * depths grow by one for each bounce kind the type bits name (a shadow ray keeps them), and
 * its minimum distance keeps it off the surface it starts on. The position inside the pixel
 * (px, py) is the one field it leaves as it was, since only camera rays carry one. A null dir
 * makes a reflection or glossy ray (type bit 4 or 64) the mirror of the incoming ray kept
 * above the surface; of other rays it leaves dir as it was. */
KI_VISIBLE void KiMakeRay(KtRay* ray, uint32_t type, const KtPoint* origin, const KtVector* dir,
                          double maxdist, const KtShaderGlobals* sg);
/* Replaces the ray's direction and its differentials by the mirror of sg's incoming ray about
 * N; nothing else changes. */
KI_VISIBLE void KiReflectRay(KtRay* ray, const KtVector* N, const KtShaderGlobals* sg);
/* Replaces the ray's direction and its differentials by the refraction of sg's incoming ray
 * through N (facing the incoming side) from index n_from to n_to; n_to 0 or equal indices leave
 * the direction unbent. False on total internal reflection, which leaves the mirror direction
 * and its differentials. */
KI_VISIBLE bool KiRefractRay(KtRay* ray, const KtVector* N, const KtShaderGlobals* sg, float n_from,
                             float n_to);

KI_END_DECLS

#endif
