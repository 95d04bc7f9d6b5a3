// A volume object as the marches see it: what stays fixed along the ray (matrices, shader,
// user data, matte, step), the context aimed at it, and one shading of it at a sample point.
// Camera rays, shadow rays and deep samples all shade volumes through these.
#pragma once

#include "accel/hit_list.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/types.h"

namespace kivrel {

struct VolumeObject {
  VolumeIsection* segment;
  KtMatrix object_to_world;
  KtMatrix world_to_object;
  KtNode* shader;           // null: nothing to shade
  void* user_data_context;  // the shape's record for user-data lookups
  float step;               // ray distance between samples; not positive: not marchable
  bool matte;
};

// The jitter seed of the steps of every march.
inline constexpr uint32_t kVolumeStepSeed = 43;

// Fills v for the segment at the context's time. Matte applies to camera rays only.
void PrepareVolumeObject(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* segment, VolumeObject* v);
// Points the context at the volume: its matrices, object, primitive, hit reference and user data.
void AimAtVolume(KtShaderGlobals* sg, const VolumeObject& v);
// Runs the volume's shader at the context's point (the context aimed at it): white incoming
// light, black opacity, the coefficients cleared first. The shader answers in the hit data's
// coefficients (volume_set) or, the older way, in out and volume_added.
void ShadeVolumeSample(KtShaderGlobals* sg, const VolumeObject& v);
// The step jitter of the context's sample, in [0, 1); 0 on a thread without patterns.
float VolumeStepJitter(const KtShaderGlobals* sg);

// The fields of a context that a march changes, put back when it ends.
class VolumeContextSave {
 public:
  explicit VolumeContextSave(KtShaderGlobals* sg);
  ~VolumeContextSave();
  VolumeContextSave(const VolumeContextSave&) = delete;
  VolumeContextSave& operator=(const VolumeContextSave&) = delete;

 private:
  KtShaderGlobals* sg_;
  KtMatrix object_to_world_, world_to_object_;
  KtPoint ray_origin_, point_, object_point_;
  KtVector dp_dx_, dp_dy_;
  double ray_length_;
  KtNode* object_;
  uint32_t prim_id_;
  ObjectRef hit_ref_;
  void* user_data_context_;
};

}  // namespace kivrel
