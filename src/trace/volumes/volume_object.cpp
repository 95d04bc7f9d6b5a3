// Volume objects along a ray: what each keeps for the whole ray, and a shading at one step.
#include "trace/volumes/volume_object.h"

#include <cstring>

#include "context/render_context.h"
#include "math/matrix.h"
#include "math/vector.h"
#include "sampling/sampler.h"
#include "scene/node_queries.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/object_rules.h"
#include "trace/sample_site.h"
#include "trace/shader_calls.h"
#include "trace/shading_point.h"
#include "trace/shape_record.h"

namespace kivrel {
namespace {

// Inheritance is searched only when the segment's own node has a non-empty shader array. Otherwise
// the universe's default shader is used, and null without a universe, which ShadeVolumeSample
// treats as a clear volume.
KtNode* VolumeShader(const VolumeIsection* segment) {
  const KtArray* shaders = ShapeHead(segment->robj.node)->shader;
  if (shaders && shaders->nelements) return FindInheritedShader(&segment->robj, segment->prim);
  const Universe* universe = TheUniverse();
  return universe ? universe->default_shader : nullptr;
}

// Null when the shape type has no such hook or the thread has no record, since the hook is handed
// that thread's sample pool.
void* UserDataContext(const KtShaderGlobals* sg, const VolumeIsection* segment) {
  const KtShapeMethods* methods = ShapeMethodsOf(segment->robj.node);
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  if (!methods || !methods->userDataContext || !record) return nullptr;
  return methods->userDataContext(segment->robj.node, segment->prim, record->sample_pool, 0, 0);
}

}  // namespace

void PrepareVolumeObject(KtShaderGlobals* sg, const KtRay* ray, VolumeIsection* segment, VolumeObject* v) {
  // Only the pointer is kept: AimAtVolume reads the node, primitive and hit reference through it,
  // so the segment must outlive v.
  v->segment = segment;
  // The segment's chain becomes shared with the context's hit reference.
  segment->robj.capacity = 0;
  const ObjectPath path{segment->robj.node, segment->robj.parents, segment->robj.depth};
  ComposeObjectMatrixAtTime(&path, &v->object_to_world, &v->world_to_object, sg->time);
  v->shader = VolumeShader(segment);
  v->user_data_context = UserDataContext(sg, segment);
  // A matte volume still dims what lies behind it, but the march takes no emission or scattering
  // from it.
  v->matte =
      (ray->type & KI_RAY_CAMERA) && EffectiveFlag(segment->robj, CommonParam::kMatte, KI_SHAPE_FLAG_MATTE);
  // Needs object_to_world from above. A unit direction scaled by 2 with density 4 gives a step of
  // 0.5; a matrix that collapses the direction gives 0, which VolumeSteps does not march.
  v->step = Length(TransformVector(v->object_to_world, ray->dir)) / segment->sample_density;
}

void AimAtVolume(KtShaderGlobals* sg, const VolumeObject& v) {
  std::memcpy(sg->object_to_world, v.object_to_world, sizeof(KtMatrix));
  std::memcpy(sg->world_to_object, v.world_to_object, sizeof(KtMatrix));
  sg->object = v.segment->robj.node;
  sg->prim_id = v.segment->prim;
  HitData* hd = sg->hit_data;
  hd->hit_ref = v.segment->robj;
  hd->user_data_context = v.user_data_context;
}

void ShadeVolumeSample(KtShaderGlobals* sg, const VolumeObject& v) {
  // Relies on the matrices of the latest AimAtVolume and on the point the caller has set.
  sg->object_point = TransformPoint(sg->world_to_object, sg->point);
  sg->volume_incoming = {1, 1, 1};
  sg->volume_added = {0, 0, 0};
  sg->out_opacity = {0, 0, 0};
  sg->out.RGBA = {0, 0, 0, 0};
  HitData* hd = sg->hit_data;
  // Overlapping volumes share one hit data, so without this reset a volume would be summed with
  // its predecessor's coefficients.
  hd->volume_attenuation = hd->volume_emission = hd->volume_scattering = hd->volume_absorption = {0, 0, 0};
  hd->volume_anisotropy = 0;
  hd->volume_set = hd->absorption_set = 0;
  sg->context_kind = KI_CTX_VOLUME;
  // Without a shader (no universe) the volume is clear.
  if (!v.shader) {
    // Otherwise the march would read the zeroed out as a transmittance of 0, and the volume would
    // be opaque.
    hd->volume_set = 1;
    return;
  }
  // The volume road of evaluation: wait for the node, count a volume call, run it as the
  // context's shader.
  ShaderEvaluate(v.shader, sg);
}

// For a stretch [0, 2] with step 1, a jitter of 0.25 gives [0, 0.75], [0.75, 1.75] and [1.75, 2].
float VolumeStepJitter(const KtShaderGlobals* sg) {
  SampleSite site;
  return SampleSiteOf(sg, &site) ? StratifiedSample1D(site, 0, 1, kVolumeStepSeed, true) : 0.0f;
}

VolumeContextSave::VolumeContextSave(KtShaderGlobals* sg)
    : sg_(sg),
      ray_origin_(sg->ray_origin),
      point_(sg->point),
      object_point_(sg->object_point),
      dp_dx_(sg->dp_dx),
      dp_dy_(sg->dp_dy),
      ray_length_(sg->ray_length),
      object_(sg->object),
      prim_id_(sg->prim_id),
      hit_ref_(sg->hit_data->hit_ref),
      user_data_context_(sg->hit_data->user_data_context) {
  std::memcpy(object_to_world_, sg->object_to_world, sizeof(KtMatrix));
  std::memcpy(world_to_object_, sg->world_to_object, sizeof(KtMatrix));
}

// Restores through the context's current hit data pointer, so that must still be the record the
// constructor read.
VolumeContextSave::~VolumeContextSave() {
  std::memcpy(sg_->object_to_world, object_to_world_, sizeof(KtMatrix));
  std::memcpy(sg_->world_to_object, world_to_object_, sizeof(KtMatrix));
  sg_->ray_origin = ray_origin_;
  sg_->point = point_;
  sg_->object_point = object_point_;
  sg_->dp_dx = dp_dx_;
  sg_->dp_dy = dp_dy_;
  sg_->ray_length = ray_length_;
  sg_->object = object_;
  sg_->prim_id = prim_id_;
  sg_->hit_data->hit_ref = hit_ref_;
  sg_->hit_data->user_data_context = user_data_context_;
}

}  // namespace kivrel
