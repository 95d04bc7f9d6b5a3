/* Tracing: a ray through the scene, shaded front to back, and the nearest surface alone. */
#ifndef KI_TRACE_H
#define KI_TRACE_H

#include "ki/ray.h"
#include "ki/types.h"

KI_BEGIN_DECLS

/* What a trace composited along a ray; owned by the caller. */
typedef struct KtTraceResult {
  KtRGB color;          /* composited colour, times the ray's weight */
  KtRGB opacity;        /* composited opacity; for shadow rays, how much is blocked */
  float alpha;          /* composited alpha, the mean of its three channels */
  KtPoint point;        /* the nearest composited surface; (1e30, 1e30, 1e30) for none */
  uint32_t prim;        /* its primitive */
  const KtNode* object; /* its shape; null for none */
  double z;             /* its distance along the ray; the ray's maxdist for none */
} KtTraceResult;

/* Traces the ray, shades its surfaces front to back through transparency, the atmosphere and
 * the background. True when at least one surface was composited; a ray that shows only the
 * background gives false with the background in the result. A ray of weight 0, one beyond the
 * depth limits, and any ray before the first render or with a thread index above 127 give
 * false and a cleared result. Shadow rays give their shadow opacity. */
KI_VISIBLE bool KiTrace(const KtRay* ray, KtTraceResult* result);
/* Whether the ray hits a surface. With a context, fills it for the nearest hit without running
 * a shader; a context that had no hit data has none afterwards. What the filled context keeps
 * lives until the end of the current sample. */
KI_VISIBLE bool KiTraceProbe(const KtRay* ray, KtShaderGlobals* sg);
/* The result of a ray that is known to leave the scene: the background and the atmosphere. */
KI_VISIBLE void KiTraceBackground(const KtRay* ray, KtTraceResult* result);

KI_END_DECLS

#endif
