// The options node's value block: the configuration of the session and of every render. The
// renderer reads these fields directly; the node's parameters and the fields are one storage,
// so a write through either side reads back unchanged on the other.
#pragma once

#include <atomic>
#include <cstdint>

#include "ki/params.h"
#include "ki/sampler.h"

namespace kivrel {

// Values of the "bucket_scanning" enumeration.
enum class BucketScanning : uint8_t {
  kTop,
  kBottom,
  kLeft,
  kRight,
  kRandom,
  kWoven,
  kSpiral,
  kHilbert,
  kList
};
// Values of "pin_threads", "auto_transparency_mode" and "bump_space".
enum class PinThreads : uint8_t { kOff, kOn, kAuto };
enum class AutoTransparencyMode : uint8_t { kAlways, kShadowOnly, kNever };
enum class BumpSpace : uint8_t { kWorld, kObject };

// Field names are the parameter names. BOOL and ENUM fields take one byte, as in every value
// structure; the two private bytes are set by the type's initialize and by no parameter.
struct OptionsData {
  KtString name;
  int32_t AA_samples;
  int32_t AA_seed;
  float AA_sample_clamp;
  bool AA_sample_clamp_affects_aovs;
  int32_t threads;
  uint8_t threads_private;  // cleared by initialize
  uint8_t pin_threads;
  bool abort_on_error;
  KtRGB error_color_bad_texture;
  KtRGB error_color_bad_pixel;
  KtRGB error_color_bad_shader;
  KtArray* outputs;
  int32_t xres;
  int32_t yres;
  int32_t region_min_x;
  int32_t region_min_y;
  int32_t region_max_x;
  int32_t region_max_y;
  float aspect_ratio;
  int32_t bucket_size;
  uint8_t bucket_scanning;
  KtArray* buckets;
  bool ignore_textures;
  bool ignore_shaders;
  bool ignore_atmosphere;
  bool ignore_lights;
  bool ignore_shadows;
  bool ignore_direct_lighting;
  bool ignore_subdivision;
  bool ignore_displacement;
  bool ignore_bump;
  bool ignore_motion_blur;
  bool ignore_dof;
  bool ignore_smoothing;
  bool ignore_sss;
  KtArray* ignore_list;
  bool enable_fast_opacity;
  uint8_t auto_transparency_mode;
  int32_t auto_transparency_depth;
  float auto_transparency_threshold;
  int32_t texture_max_open_files;
  float texture_max_memory_MB;
  bool texture_per_file_stats;
  KtString texture_searchpath;
  bool texture_automip;
  int32_t texture_autotile;
  bool texture_accept_untiled;
  bool texture_accept_unmipped;
  int32_t texture_failure_retries;
  bool texture_conservative_lookups;
  float texture_glossy_blur;
  float texture_diffuse_blur;
  float texture_sss_blur;
  float texture_max_sharpen;
  KtNode* camera;
  KtNode* background;
  int32_t background_visibility;
  KtNode* atmosphere;
  float bump_multiplier;
  uint8_t bump_space;
  float luminaire_bias;
  float low_light_threshold;
  bool shadow_terminator_fix;
  bool shadows_obey_light_linking;
  bool skip_background_atmosphere;
  int32_t sss_bssrdf_samples;
  bool sss_use_autobump;
  int32_t volume_indirect_samples;
  float reference_time;
  bool CCW_points;
  int32_t max_subdivisions;
  KtString procedural_searchpath;
  KtString shader_searchpath;
  bool preserve_scene_data;
  bool curved_motionblur;
  float texture_gamma;
  float light_gamma;
  float shader_gamma;
  int32_t GI_diffuse_depth;
  int32_t GI_glossy_depth;
  int32_t GI_reflection_depth;
  int32_t GI_refraction_depth;
  int32_t GI_volume_depth;
  int32_t GI_total_depth;
  int32_t GI_diffuse_samples;
  int32_t GI_single_scatter_samples;
  int32_t GI_glossy_samples;
  int32_t GI_refraction_samples;
  uint8_t sample_pattern;  // selector of the two-dimensional sample pattern; set by initialize
  float GI_falloff_start_dist;
  float GI_falloff_stop_dist;
  bool enable_displacement_derivs;
  bool enable_threaded_procedurals;
  bool enable_procedural_cache;
  bool procedural_force_expand;
  bool parallel_node_init;
};

// The pattern selector that initialize stores in sample_pattern.
constexpr uint8_t kOptionsSamplePattern = KI_DEFAULT_GI_PATTERN;

// The number of parameters the options type declares itself; installation adds "name".
constexpr uint32_t kOptionsParamCount = 94;

// The options node's value block while an options node exists, else null. Node creation sets
// it when it makes the options node and node destruction clears it.
extern OptionsData* g_options;

// The options' camera as a host thread may read it while a render runs: the render makes a
// pass per camera that its outputs name and moves the options' camera from one to the next.
inline KtNode* OptionsCamera(OptionsData* o) {
  return o ? std::atomic_ref<KtNode*>(o->camera).load(std::memory_order_acquire) : nullptr;
}
// Writes the camera only when it changes, so that a render with one camera never writes it.
inline void SetOptionsCamera(OptionsData* o, KtNode* camera) {
  std::atomic_ref<KtNode*> field(o->camera);
  if (field.load(std::memory_order_relaxed) != camera) field.store(camera, std::memory_order_release);
}

}  // namespace kivrel
