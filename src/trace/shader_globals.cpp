// Shading contexts that are not made from a hit: the host's own, and the ray context of a ray
// that left the scene or crosses a volume; their hit data records, scratch memory, trace sets
// and volume coefficients.
#include "trace/shader_globals.h"

#include <cstring>

#include "context/render_context.h"
#include "core/mem_pool.h"
#include "core/strings.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/shader.h"
#include "scene/options.h"
#include "scene/universe.h"
#include "trace/hit_data.h"
#include "trace/shading_point.h"

namespace kivrel {

void ShaderGlobalsReset(KtShaderGlobals* sg) {
  std::memset(static_cast<void*>(sg), 0, sizeof *sg);
  // The fields from here on are those whose neutral value is not zero: a zero matrix would
  // collapse every point to the origin, and a zero opacity would mean fully transparent.
  KiM4Identity(sg->object_to_world);
  KiM4Identity(sg->world_to_object);
  sg->hemisphere_lighting = 1;
  sg->context_kind = KI_CTX_SURFACE;
  sg->out_opacity = {1, 1, 1};
}

void SetUpHitData(KtShaderGlobals* sg, HitData* hd, MemPool* pool) {
  std::memset(static_cast<void*>(hd), 0, sizeof *hd);
  // Reads sg->object, so the context's object must be set before this call.
  hd->hit_ref.node = sg->object;
  hd->hit_ref.pool = pool;
  hd->texture_lookups.pool = pool;
  hd->texture_handles.pool = pool;
  hd->volume_throughput = {1, 1, 1};
  const KtShaderGlobals* parent = sg->parent_context;
  // The parent must be in the context by now. Without a parent, or with one that has no hit data,
  // the record keeps its zeros and the full throughput of 1 set above.
  if (parent && parent->hit_data) {
    const HitData* from = parent->hit_data;
    hd->split_index = from->split_index;
    hd->split_count = from->split_count;
    hd->stats_mode = from->stats_mode;
    hd->volume_throughput = from->volume_throughput;
    hd->wavelength = from->wavelength;
  }
  sg->hit_data = hd;
}

void ShaderGlobalsEnsureHitData(KtShaderGlobals* sg) {
  MemPool* pool = SamplePoolOf(sg->tid);
  auto* hd = pool ? static_cast<HitData*>(MemPoolAlloc(sizeof(HitData), pool)) : nullptr;
  // When the thread has no pool or the pool gives no memory, sg->hit_data stays as it was, null
  // after a reset, and the volume setters below then do nothing.
  if (hd) SetUpHitData(sg, hd, pool);
}

void AllLights(KtShaderGlobals* sg) {
  // Cleared first, so each early return leaves an empty list, not a stale one.
  sg->lights = nullptr;
  sg->light_count = 0;
  const Universe* universe = TheUniverse();
  if (!universe || (g_options && g_options->ignore_lights) || universe->lights.empty()) return;
  // Borrowed from the universe's own vector, not copied: the pointer holds only while that vector
  // is not resized, and the list must not be written through it.
  sg->lights = const_cast<KtNode**>(universe->lights.data());
  sg->light_count = int32_t(universe->lights.size());
}

void CopyRayToContext(KtShaderGlobals* sg, const KtRay* ray) {
  // RayFromContext casts back to signed, so a pixel left of or above the image survives the trip:
  // -1 becomes 4294967295 here and -1 again in the next ray.
  sg->pixel_x = uint32_t(ray->x);
  sg->pixel_y = uint32_t(ray->y);
  sg->sample_x = ray->sx;
  sg->sample_y = ray->sy;
  sg->sample_index = ray->sample_index;
  sg->ray_type = ray->type;
  sg->depth = ray->depth;
  sg->reflection_depth = ray->reflection_depth;
  sg->refraction_depth = ray->refraction_depth;
  sg->diffuse_depth = ray->diffuse_depth;
  sg->glossy_depth = ray->glossy_depth;
  sg->time = ray->time;
  sg->tid = ray->tid;
  sg->context_data = ray->context_data;
  // The parent is borrowed and must outlive this context's use of it.
  sg->parent_context = const_cast<KtShaderGlobals*>(ray->psg);
}

void ShaderGlobalsFromRay(KtShaderGlobals* sg, const KtRay* ray) {
  // The order matters: the reset wipes everything and sets a surface kind, so it comes first, and
  // the copy supplies the thread index and parent that ShaderGlobalsEnsureHitData needs at the
  // end.
  ShaderGlobalsReset(sg);
  CopyRayToContext(sg, ray);
  sg->ray_origin = ray->origin;
  sg->ray_dir = ray->dir;
  // There is no hit to measure to, so the length is the ray's full reach.
  sg->ray_length = ray->maxdist;
  sg->context_kind = KI_CTX_RAY;
  AllLights(sg);
  sg->ddir_dx = ray->dDdx;
  sg->ddir_dy = ray->dDdy;
  ShaderGlobalsEnsureHitData(sg);
}

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE KtShaderGlobals* KiShaderGlobals(void) {
  // The caller owns the context and returns it with KiShaderGlobalsDestroy. It starts without hit
  // data and with thread index 0.
  auto* sg = static_cast<KtShaderGlobals*>(KiMalloc(sizeof(KtShaderGlobals)));
  if (sg) ShaderGlobalsReset(sg);
  return sg;
}

KI_VISIBLE void KiShaderGlobalsDestroy(KtShaderGlobals* sg) { KiFree(sg); }

KI_VISIBLE void* KiShaderGlobalsQuickAlloc(const KtShaderGlobals* sg, uint32_t size) {
  const ThreadShadingRecord* record = sg ? ThreadRecord(sg->tid) : nullptr;
  // The memory belongs to the thread's shading pool, so the caller does not free it. Null comes
  // back for a null context or a thread without a record or pool.
  return record && record->shading_pool ? MemPoolAlloc(size, record->shading_pool) : nullptr;
}

KI_VISIBLE void KiShaderGlobalsSetTraceSet(KtShaderGlobals* sg, const char* name, bool inclusive) {
  KiShaderGlobalsSetTraceSetKtString(sg, KtString(name), inclusive);
}

KI_VISIBLE void KiShaderGlobalsSetTraceSetKtString(KtShaderGlobals* sg, const KtString& name,
                                                   bool inclusive) {
  if (!sg) return;
  sg->trace_set = name;
  sg->inclusive = inclusive;
}

KI_VISIBLE void KiShaderGlobalsUnsetTraceSet(KtShaderGlobals* sg) {
  // Only the name is cleared; the inclusive flag keeps its last value.
  if (sg) sg->trace_set = KtString();
}

KI_VISIBLE void KiShaderGlobalsSetVolumeAttenuation(KtShaderGlobals* sg, const KtRGB& c) {
  if (!sg || !sg->hit_data) return;
  // Sets the sum directly. A later call that sets absorption, or scattering once absorption is
  // set, replaces it with the sum of the parts.
  sg->hit_data->volume_attenuation = c;
  sg->hit_data->volume_set = 1;
}

KI_VISIBLE void KiShaderGlobalsSetVolumeEmission(KtShaderGlobals* sg, const KtRGB& c) {
  if (!sg || !sg->hit_data) return;
  sg->hit_data->volume_emission = c;
  sg->hit_data->volume_set = 1;
}

namespace {
void AttenuationFromParts(HitData* hd) {
  hd->volume_attenuation = {hd->volume_scattering.r + hd->volume_absorption.r,
                            hd->volume_scattering.g + hd->volume_absorption.g,
                            hd->volume_scattering.b + hd->volume_absorption.b};
}
}  // namespace

KI_VISIBLE void KiShaderGlobalsSetVolumeAbsorption(KtShaderGlobals* sg, const KtRGB& c) {
  if (!sg || !sg->hit_data) return;
  HitData* hd = sg->hit_data;
  hd->volume_absorption = c;
  hd->absorption_set = 1;
  // Scattering not yet given is still zero from SetUpHitData, so the attenuation is then the
  // absorption alone.
  AttenuationFromParts(hd);
  hd->volume_set = 1;
}

KI_VISIBLE void KiShaderGlobalsSetVolumeScattering(KtShaderGlobals* sg, const KtRGB& c, float g) {
  if (!sg || !sg->hit_data) return;
  HitData* hd = sg->hit_data;
  hd->volume_scattering = c;
  hd->volume_anisotropy = g;
  // Both orders end the same: absorption 0.2 and scattering 0.3 give 0.5 whichever comes first.
  // Until absorption is set the attenuation is left alone, so one given directly is kept.
  if (hd->absorption_set) AttenuationFromParts(hd);
  hd->volume_set = 1;
}

KI_END_DECLS
