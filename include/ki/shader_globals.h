/* The shading context: where a shading point is, how it was reached, what the light loop looks
 * at and what the shader produced. Shaders read the fields directly. */
#ifndef KI_SHADER_GLOBALS_H
#define KI_SHADER_GLOBALS_H

#include "ki/params.h"
#include "ki/types.h"

KI_BEGIN_DECLS

/* The tracer's private record of a shading point; shaders never read it. */
typedef struct HitData HitData;

/* What kind of point a context describes. */
#define KI_CTX_SURFACE 0
#define KI_CTX_VOLUME 1
#define KI_CTX_RAY 2
#define KI_CTX_AUTOBUMP 3
#define KI_CTX_FAST_OPACITY 4

struct KtShaderGlobals {
  uint32_t pixel_x, pixel_y;   /* the pixel of the sample */
  float sample_x, sample_y;    /* its screen position: x from -1 (left), y from 1 (top) */
  uint16_t sample_index;       /* the pixel sample */
  uint16_t light_sample_index; /* within the current light */
  uint16_t light_sample_count; /* of the current light */
  uint16_t ray_type;           /* KI_RAY_* bits of the incoming ray */
  float light_sample_weight;   /* Monte-Carlo weight of the current light sample */
  uint32_t layer_index;        /* surfaces composited in front of this one along the ray */
  KtPoint ray_origin;
  KtVector ray_dir;  /* unit length at surface hits */
  double ray_length; /* to the point; a ray context's maximum distance */
  uint8_t tid;       /* the thread's records: pools and statistics */
  uint8_t depth;
  uint8_t reflection_depth;
  uint8_t refraction_depth;
  uint8_t diffuse_depth;
  uint8_t glossy_depth;
  uint8_t hemisphere_lighting;            /* 1: lights wholly below the surface may skip themselves */
  float time;                             /* shutter time of the sample */
  uint32_t prim_id;                       /* the primitive within object */
  KtNode* object;                         /* the shape that was hit; null in a ray context */
  KtNode* parent_object;                  /* its innermost enclosing aggregate, procedural or instance */
  KtNode* shader;                         /* the shader being evaluated */
  struct KtShaderGlobals* parent_context; /* the context that made the incoming ray */
  void* context_data;                     /* carried unchanged from the parent context through the ray */
  KtPoint object_point;                   /* the point in object space */
  KtPoint point;                          /* the point in world space */
  KtVector dp_dx, dp_dy;                  /* change of point per screen step */
  KtVector normal;                        /* unit shading normal, smoothed and bumped */
  KtVector normal_facing;                 /* normal, turned towards the incoming ray */
  KtVector geo_normal;                    /* unit geometric normal */
  KtVector geo_normal_facing;
  KtVector normal_unbumped;
  float bary_u, bary_v;     /* hit coordinates of the primitive */
  float u, v;               /* surface coordinates */
  KtMatrix object_to_world; /* of object at time */
  KtMatrix world_to_object;
  KtNode** lights; /* the lights that may reach the point; null for none */
  KtNode* light;   /* of the current light sample */
  int32_t light_count;
  float light_distance;
  KtVector light_dir;
  KtRGB light_radiance; /* after filters and shadows */
  KtRGB light_radiance_unoccluded;
  KtRGB light_shadow;
  KtRGB volume_incoming;     /* radiance entering a volume step from behind */
  KtRGB volume_added;        /* radiance a volume shader adds within the step */
  float footprint_area;      /* of the pixel on the surface */
  KtVector dp_du, dp_dv;     /* surface derivatives, world space */
  KtVector ddir_dx, ddir_dy; /* change of ray_dir per screen step */
  KtVector dn_dx, dn_dy;     /* change of normal per screen step */
  float du_dx, du_dy, dv_dx, dv_dy;
  KtParamValue out;            /* the shader's output, read by its output type */
  KtRGB out_opacity;           /* white unless the shader writes it */
  uint8_t inclusive;           /* trace-set mode of rays made from the context */
  uint8_t unshadowed_lighting; /* 1: light samples without shadow rays */
  uint8_t context_kind;        /* KI_CTX_* */
  KtString trace_set;          /* of rays made from the context; null for none */
  HitData* hit_data;
};

KI_END_DECLS

#endif
