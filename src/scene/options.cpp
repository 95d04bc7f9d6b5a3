// options: the one node that configures the session and every render. Its value block is
// OptionsData, which the renderer reads through g_options.
#include "scene/options.h"

#include <climits>
#include <cstddef>

#include "core/list.h"
#include "core/runtime.h"
#include "core/strings.h"
#include "ki/array.h"
#include "scene/builtin_methods.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/scene_services.h"

namespace kivrel {

// Describes the options node type: its parameters with their defaults, their places in
// OptionsData, and the method table through which the node system drives it. Parameters records
// the block's size, lets six functions append entries through a Declarer, and then stores the
// older names as metadata. Every entry carries the byte offset of its field, which makes a
// parameter and its field the same storage. Initialize sets the two fields that have no parameter,
// and Update copies abort_on_error to the render state. SetOptionsData points g_options at the
// block or clears it.
OptionsData* g_options = nullptr;

namespace {

// The position in a list is the enumeration's value, so the order must follow the enum class in
// options.h: "auto" is at 2, as is PinThreads::kAuto. The closing null marks the end, since Enum
// passes no length.
const char* kPinThreads[] = {"off", "on", "auto", nullptr};
// "spiral" is at 6, the value of BucketScanning::kSpiral, which DeclareImage uses as the default.
// A name put in the middle would shift all that follow it.
const char* kBucketScanning[] = {"top",   "bottom", "left",    "right", "random",
                                 "woven", "spiral", "hilbert", "list",  nullptr};
const char* kAutoTransparencyMode[] = {"always", "shadow-only", "never", nullptr};
const char* kBumpSpace[] = {"world", "object", nullptr};

// Declares into the list that the type's parameters method receives; each declaration takes
// the next index and the position of its field in OptionsData.
class Declarer {
 public:
  explicit Declarer(KtList* params) : params_(params) {}

  void Int(const char* name, size_t offset, int32_t d) {
    add(name, KI_TYPE_INT, offset, [&](auto& v) { v.INT = d; });
  }
  void Flt(const char* name, size_t offset, float d) {
    add(name, KI_TYPE_FLOAT, offset, [&](auto& v) { v.FLT = d; });
  }
  void Bool(const char* name, size_t offset, bool d) {
    add(name, KI_TYPE_BOOLEAN, offset, [&](auto& v) { v.BOOL = d; });
  }
  void Rgb(const char* name, size_t offset, float r, float g, float b) {
    add(name, KI_TYPE_RGB, offset, [&](auto& v) { v.RGB = {r, g, b}; });
  }
  void Str(const char* name, size_t offset) {
    add(name, KI_TYPE_STRING, offset, [](auto& v) { v.STR = ks::empty; });
  }
  void Node(const char* name, size_t offset) {
    // The value is left as KtParamValue constructs it, so the default of a node parameter is
    // whatever that constructor sets.
    add(name, KI_TYPE_NODE, offset, [](auto&) {});
  }
  void Enum(const char* name, size_t offset, int32_t d, const char** list) {
    // A refused name gives no entry, hence the test. The entry keeps the list by pointer, so the
    // list must live as long as the entry does; the ones above are static.
    if (KtParamEntry* e = add(name, KI_TYPE_ENUM, offset, [&](auto& v) { v.INT = d; })) e->enum_list = list;
  }
  // An empty array of the element type; the declaration owns it.
  void Array(const char* name, size_t offset, uint8_t element_type) {
    // Checked before the allocation, so a refused name leaves no array to free.
    if (!CheckParamDeclaration(params_, name)) return;
    KtParamValue v;
    v.ARRAY = KiArrayAllocate(0, 1, element_type);
    KtParamEntry* e = make(name, KI_TYPE_ARRAY, offset, v);
    // Without an entry nothing owns the array, so it is freed here.
    if (!e) {
      KiArrayDestroy(v.ARRAY);
      return;
    }
    // The entry's own type says only that it is an array; the element type has to be recorded
    // separately.
    e->array_type = element_type;
  }

 private:
  // Holds the steps the scalar types share, while fill writes the one KtParamValue member that
  // fits the type. Returns null when the name is refused or no entry could be made; neither case
  // uses up an index.
  template <class Fill>
  KtParamEntry* add(const char* name, uint16_t type, size_t offset, Fill fill) {
    if (!CheckParamDeclaration(params_, name)) return nullptr;
    KtParamValue v;
    fill(v);
    return make(name, type, offset, v);
  }

  KtParamEntry* make(const char* name, uint16_t type, size_t offset, const KtParamValue& v) {
    // The index is the list's size before the entry is added: with three entries listed, the next
    // one gets index 3. The position comes from offsetof, so the order of declarations need not
    // follow the order of fields.
    KtParamEntry* e = MakeParamEntry(name, type, uint16_t(ListSize(params_)), &v, int(offset));
    if (e) ListAdd(params_, e);
    return e;
  }

  KtList* params_;
};

// The parameter's name and the position of its field: they are spelled alike.
#define KI_OPTION(field) #field, offsetof(OptionsData, field)

// KI_OPTION supplies two arguments, so the first line calls Int("AA_samples",
// offsetof(OptionsData, AA_samples), 1). Renaming a field therefore also renames the parameter
// that scene files use.
void DeclareSampling(Declarer& d) {
  d.Int(KI_OPTION(AA_samples), 1);
  d.Int(KI_OPTION(AA_seed), 1);
  d.Flt(KI_OPTION(AA_sample_clamp), 1e30f);
  d.Bool(KI_OPTION(AA_sample_clamp_affects_aovs), false);
  d.Int(KI_OPTION(threads), 0);
  d.Enum(KI_OPTION(pin_threads), int32_t(PinThreads::kAuto), kPinThreads);
  d.Bool(KI_OPTION(abort_on_error), true);
  d.Rgb(KI_OPTION(error_color_bad_texture), 1, 0, 0);
  d.Rgb(KI_OPTION(error_color_bad_pixel), 0, 0, 1);
  d.Rgb(KI_OPTION(error_color_bad_shader), 1, 0, 1);
  d.Array(KI_OPTION(outputs), KI_TYPE_STRING);
}

void DeclareImage(Declarer& d) {
  d.Int(KI_OPTION(xres), 320);
  d.Int(KI_OPTION(yres), 240);
  // All four bounds start at INT_MIN, which keeps 0 and small negative positions distinct from a
  // bound that was never set.
  d.Int(KI_OPTION(region_min_x), INT_MIN);
  d.Int(KI_OPTION(region_min_y), INT_MIN);
  d.Int(KI_OPTION(region_max_x), INT_MIN);
  d.Int(KI_OPTION(region_max_y), INT_MIN);
  d.Flt(KI_OPTION(aspect_ratio), 1);
  d.Int(KI_OPTION(bucket_size), 64);
  d.Enum(KI_OPTION(bucket_scanning), int32_t(BucketScanning::kSpiral), kBucketScanning);
  d.Array(KI_OPTION(buckets), KI_TYPE_POINT2);
}

void DeclareIgnores(Declarer& d) {
  d.Bool(KI_OPTION(ignore_textures), false);
  d.Bool(KI_OPTION(ignore_shaders), false);
  d.Bool(KI_OPTION(ignore_atmosphere), false);
  d.Bool(KI_OPTION(ignore_lights), false);
  d.Bool(KI_OPTION(ignore_shadows), false);
  d.Bool(KI_OPTION(ignore_direct_lighting), false);
  d.Bool(KI_OPTION(ignore_subdivision), false);
  d.Bool(KI_OPTION(ignore_displacement), false);
  d.Bool(KI_OPTION(ignore_bump), false);
  d.Bool(KI_OPTION(ignore_motion_blur), false);
  d.Bool(KI_OPTION(ignore_dof), false);
  d.Bool(KI_OPTION(ignore_smoothing), false);
  d.Bool(KI_OPTION(ignore_sss), false);
  d.Array(KI_OPTION(ignore_list), KI_TYPE_STRING);
  d.Bool(KI_OPTION(enable_fast_opacity), false);
  d.Enum(KI_OPTION(auto_transparency_mode), int32_t(AutoTransparencyMode::kAlways), kAutoTransparencyMode);
  d.Int(KI_OPTION(auto_transparency_depth), 10);
  d.Flt(KI_OPTION(auto_transparency_threshold), 0.99f);
}

void DeclareTextures(Declarer& d) {
  d.Int(KI_OPTION(texture_max_open_files), 0);
  d.Flt(KI_OPTION(texture_max_memory_MB), 1024);
  d.Bool(KI_OPTION(texture_per_file_stats), false);
  d.Str(KI_OPTION(texture_searchpath));
  d.Bool(KI_OPTION(texture_automip), true);
  d.Int(KI_OPTION(texture_autotile), 64);
  d.Bool(KI_OPTION(texture_accept_untiled), true);
  d.Bool(KI_OPTION(texture_accept_unmipped), true);
  d.Int(KI_OPTION(texture_failure_retries), 0);
  d.Bool(KI_OPTION(texture_conservative_lookups), true);
  // The defaults are exact binary fractions, 1/64 here and 1/32 for the diffuse blur, so they read
  // back without rounding.
  d.Flt(KI_OPTION(texture_glossy_blur), 0.015625f);
  d.Flt(KI_OPTION(texture_diffuse_blur), 0.03125f);
  d.Flt(KI_OPTION(texture_sss_blur), 0);
  d.Flt(KI_OPTION(texture_max_sharpen), 1.5f);
}

void DeclareScene(Declarer& d) {
  d.Node(KI_OPTION(camera));
  d.Node(KI_OPTION(background));
  d.Int(KI_OPTION(background_visibility), 255);
  d.Node(KI_OPTION(atmosphere));
  d.Flt(KI_OPTION(bump_multiplier), 1);
  d.Enum(KI_OPTION(bump_space), int32_t(BumpSpace::kObject), kBumpSpace);
  d.Flt(KI_OPTION(luminaire_bias), 1e-6f);
  d.Flt(KI_OPTION(low_light_threshold), 0.001f);
  d.Bool(KI_OPTION(shadow_terminator_fix), true);
  d.Bool(KI_OPTION(shadows_obey_light_linking), false);
  d.Bool(KI_OPTION(skip_background_atmosphere), false);
  d.Int(KI_OPTION(sss_bssrdf_samples), 0);
  d.Bool(KI_OPTION(sss_use_autobump), false);
  d.Int(KI_OPTION(volume_indirect_samples), 2);
  d.Flt(KI_OPTION(reference_time), 0);
  d.Bool(KI_OPTION(CCW_points), true);
  d.Int(KI_OPTION(max_subdivisions), 999);
  d.Str(KI_OPTION(procedural_searchpath));
  d.Str(KI_OPTION(shader_searchpath));
  d.Bool(KI_OPTION(preserve_scene_data), false);
  d.Bool(KI_OPTION(curved_motionblur), true);
  d.Flt(KI_OPTION(texture_gamma), 1);
  d.Flt(KI_OPTION(light_gamma), 1);
  d.Flt(KI_OPTION(shader_gamma), 1);
}

void DeclareRayDepths(Declarer& d) {
  d.Int(KI_OPTION(GI_diffuse_depth), 0);
  d.Int(KI_OPTION(GI_glossy_depth), 0);
  d.Int(KI_OPTION(GI_reflection_depth), 2);
  d.Int(KI_OPTION(GI_refraction_depth), 2);
  d.Int(KI_OPTION(GI_volume_depth), 0);
  d.Int(KI_OPTION(GI_total_depth), 10);
  d.Int(KI_OPTION(GI_diffuse_samples), 2);
  d.Int(KI_OPTION(GI_single_scatter_samples), 5);
  d.Int(KI_OPTION(GI_glossy_samples), 2);
  d.Int(KI_OPTION(GI_refraction_samples), 2);
  d.Flt(KI_OPTION(GI_falloff_start_dist), 1e12f);
  d.Flt(KI_OPTION(GI_falloff_stop_dist), 1e12f);
  d.Bool(KI_OPTION(enable_displacement_derivs), true);
  d.Bool(KI_OPTION(enable_threaded_procedurals), true);
  d.Bool(KI_OPTION(enable_procedural_cache), true);
  d.Bool(KI_OPTION(procedural_force_expand), false);
  d.Bool(KI_OPTION(parallel_node_init), false);
}

#undef KI_OPTION

// Older names that scenes still use; a lookup by one of them warns that it is deprecated.
constexpr struct {
  // Must be spelled as in the declarations above. These are plain strings, so renaming a field
  // does not change them and the compiler does not notice.
  const char* param;
  const char* synonym;
} kSynonyms[] = {
    {"luminaire_bias", "fixture_threshold"},
    {"ignore_textures", "ignore_tmaps"},
    {"ignore_atmosphere", "ignore_atm_shaders"},
    {"shadow_terminator_fix", "shadow_term_fix"},
    {"error_color_bad_texture", "error_color_bad_map"},
    {"error_color_bad_pixel", "error_color_bad_pix"},
    {"texture_gamma", "TM_tgamma"},
    {"light_gamma", "TM_lgamma"},
    {"shader_gamma", "TM_sgamma"},
    {"GI_diffuse_samples", "GI_hemi_samples"},
    {"GI_glossy_samples", "GI_specular_samples"},
    {"auto_transparency_depth", "GI_transparency_depth"},
    {"auto_transparency_threshold", "GI_opacity_threshold"},
};

// Passes a default KtString where the synonym loop in Parameters passes a parameter's name, so the
// value is not attached to any one parameter.
void SetEntryInt(KtMetaDataStore* mds, KtString name, int32_t value) {
  KtParamValue v;
  v.INT = value;
  MetaDataStoreSet(mds, KtString(), name, KI_TYPE_INT, &v);
}

void Parameters(KtList* params, KtMetaDataStore* mds) {
  // Both sizes come from sizeof, so they follow the structure when a field is added.
  SetEntryInt(mds, ks::_struct_size, int32_t(sizeof(OptionsData)));
  SetEntryInt(mds, ks::_base_struct_size, int32_t(sizeof(OptionsData)));
  Declarer d(params);
  // The groups declare 11 + 10 + 18 + 14 + 24 + 17 = 94 parameters, which is kOptionsParamCount; a
  // new parameter must raise that constant too. The order of these calls also fixes the indices.
  DeclareSampling(d);
  DeclareImage(d);
  DeclareIgnores(d);
  DeclareTextures(d);
  DeclareScene(d);
  DeclareRayDepths(d);
  // The synonym is stored under the current parameter's name, so a second row for the same
  // parameter would write to the same key.
  for (const auto& s : kSynonyms) {
    KtParamValue v;
    v.STR = KtString(s.synonym);
    MetaDataStoreSet(mds, KtString(s.param), ks::_synonym, KI_TYPE_STRING, &v);
  }
}

void Initialize(KtNode*, void* values) {
  // The cast fits because every offset declared above was taken from this structure.
  auto* options = static_cast<OptionsData*>(values);
  options->threads_private = 0;
  options->sample_pattern = kOptionsSamplePattern;
}

// The message calls read "abort_on_error" from the render state, which knows no options.
void Update(KtNode*, void* values) {
  // With no render state there is nothing to update. Relaxed order is enough, as the flag
  // publishes no other data. A changed parameter reaches the message calls only once this has run.
  if (RenderState* render = TheRuntime().render)
    render->abort_on_error.store(static_cast<const OptionsData*>(values)->abort_on_error,
                                 std::memory_order_relaxed);
}

// Node finishing never calls it for the options, and there is nothing to release.
void Finish(KtNode*) {}

// The order matters: Initialize and Update have the same signature, so the compiler would accept
// them swapped.
const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};

}  // namespace

const KtNodeMethods kOptionsMethods = {&kCommon, nullptr};

}  // namespace kivrel

namespace kivrel {

// Takes the pointer without owning the block. Null is allowed, and OptionsCamera then answers null
// for g_options.
void SetOptionsData(void* values) { g_options = static_cast<OptionsData*>(values); }

}  // namespace kivrel
