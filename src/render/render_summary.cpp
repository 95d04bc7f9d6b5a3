// The scene and settings summaries of render setup.
#include <mutex>

#include "context/render_context.h"
#include "ki/msg.h"
#include "render/render_setup.h"
#include "scene/node_entry.h"
#include "scene/options.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

// Only exactly 1 drops the "s": 0 gives "0 lights", and a negative AA count such as -3 gives "-3
// AA samples".
const char* Plural(int32_t n) { return n == 1 ? "" : "s"; }

// A ray kind with samples and a depth: shown when both are at least 1, else the one that
// turns it off.
void SamplesAndDepth(const char* label, int32_t samples, int32_t depth) {
  // Samples are tested first when naming the cause, so samples 2 with depth 0 reads "disabled by
  // depth", while 0 and 0 reads "disabled by samples".
  if (samples >= 1 && depth >= 1)
    KiMsgInfo("%ssamples %2d / depth %2d", label, samples, depth);
  else
    KiMsgInfo("%s<disabled by %s>", label, samples >= 1 ? "depth" : "samples");
}

void SamplesOnly(const char* label, int32_t samples) {
  if (samples >= 1)
    KiMsgInfo("%ssamples %2d", label, samples);
  else
    KiMsgInfo("%s<disabled>", label);
}

}  // namespace

void PrintSceneSummary(Universe* universe, const OptionsData& options) {
  int32_t lights = 0;
  // With lights ignored the count stays 0 and the list is not read, so a scene holding only lights
  // prints no summary.
  if (!options.ignore_lights) {
    // The lock covers just the size read and is released before anything is printed.
    std::lock_guard<SpinLock> hold(universe->lights_lock);
    lights = int32_t(universe->lights.size());
  }
  const auto objects = int32_t(universe->shape_count.load());
  // Leaves before the indentation changes, so the tab calls below stay paired.
  if (lights == 0 && objects == 0) return;
  KiMsgInfo(" ");
  KiMsgInfo("there are %d light%s and %d object%s:", lights, Plural(lights), objects, Plural(objects));
  KiMsgTab(1);
  for (uint32_t i = 0; i < NodeEntrySlotCount(); ++i) {
    const KtNodeEntry* e = NodeEntryAt(i);
    if (!e || e->type == 0 || e->type == KI_NODE_OPTIONS) continue;
    // The count is loaded once into n, so the value tested is the value printed even if it changes
    // meanwhile.
    if (const uint32_t n = e->count.load(std::memory_order_relaxed))
      KiMsgInfo("%6d %s", int(n), e->name.c_str());
  }
  KiMsgTab(-1);
}

void PrintSettingsSummary(const RenderContext& c, const OptionsData& o) {
  KiMsgInfo(" ");
  // The count in use; 0 is shown as asked, though it renders as 1.
  const int32_t aa = o.AA_samples == 0 ? 0 : c.aa_samples;
  // Compares sizes only; the region's position plays no part.
  if (c.region_width == c.xres && c.region_height == c.yres)
    KiMsgInfo("rendering image at %d x %d, %d AA sample%s", c.xres, c.yres, aa, Plural(aa));
  else
    KiMsgInfo("rendering image at %d x %d (%d x %d region), %d AA sample%s", c.xres, c.yres, c.region_width,
              c.region_height, aa, Plural(aa));
  // Two steps in here and one back at the end make the net step left for the render run.
  KiMsgTab(2);
  // A clamp of 1e30 or more counts as no clamp.
  if (o.AA_sample_clamp >= 1e30f)
    KiMsgInfo("AA sample clamp   <disabled>");
  else
    KiMsgInfo("AA sample clamp   %.4g", double(o.AA_sample_clamp));
  SamplesAndDepth("diffuse           ", o.GI_diffuse_samples, o.GI_diffuse_depth);
  SamplesAndDepth("glossy            ", o.GI_glossy_samples, o.GI_glossy_depth);
  // Depth alone decides here, and the sample count shown is a fixed 1.
  if (o.GI_reflection_depth >= 1)
    KiMsgInfo("reflection        samples %2d / depth %2d", 1, o.GI_reflection_depth);
  else
    KiMsgInfo("reflection        <disabled>");
  SamplesAndDepth("refraction        ", o.GI_refraction_samples, o.GI_refraction_depth);
  SamplesAndDepth("volume indirect   ", o.volume_indirect_samples, o.GI_volume_depth);
  KiMsgInfo("total                          depth %2d", o.GI_total_depth);
  SamplesOnly("bssrdf            ", o.sss_bssrdf_samples);
  SamplesOnly("single scatter    ", o.GI_single_scatter_samples);
  KiMsgInfo("transparency      depth %d / threshold %.4g / fast opacity %s", o.auto_transparency_depth,
            double(o.auto_transparency_threshold), o.enable_fast_opacity ? "on" : "off");
  KiMsgTab(-1);
}

}  // namespace kivrel
