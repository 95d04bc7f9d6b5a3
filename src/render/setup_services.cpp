#include "render/setup_services.h"

#include "context/render_context.h"
#include "core/work_scheduler.h"
#include "ki/msg.h"
#include "scene/options.h"
#include "scene/universe.h"

namespace kivrel {

// Seam: the message bank comes with the messages between shaders, which lay out its header and
// 64 slots in the pool. Until then a thread has no bank, and message calls find none.
MessageBank* CreateMessageBank(MemPool*) { return nullptr; }

// Seam: the holders come with the pattern builders (multi-jittered, seed 79 for positions and
// 35 for the lens, aa_per_axis points a side). Until then both stay null.
void MakeImagePatterns(RenderContext* context) { FreeImagePatterns(context); }
void FreeImagePatterns(RenderContext* context) {
  context->image_pattern = nullptr;
  context->lens_pattern = nullptr;
}

// Seam: the stratum tables come with the pixel dither.
void BuildStratumTables(int32_t) {}
void FreeStratumTables() {}

// Seam: the pattern cache comes with the samplers; its settings are the options' AA_seed, the
// AA count (aa_samples when above 0, else 1) and the options' sample_pattern.
SamplingManager* CreateSamplingManager(const OptionsData&, int32_t) { return nullptr; }
void DestroySamplingManager(SamplingManager*) {}

// Seam: the registry comes with the AOV storage; it registers RGBA, A, Z, ZBack, opacity,
// volume, volume_direct, volume_indirect, volume_opacity, ID, shader, object, P, Pref, N,
// motionvector, cputime, raycount and AA_offset, in that order.
void RegisterBuiltinAOVs(RenderContext*) {}

// Seam: influence boxes come with the lights (one task per light whose kind asks for it).
void SubmitLightInfluenceTasks(Universe*) {}
// Seam: without influence boxes no reach is known to be finite, so no tree is built.
bool LightHasFiniteReach(const KtNode*) { return false; }
// Seam: the tree comes with the lights.
void BuildLightTree(Universe* universe, uint32_t) { FreeLightTree(universe); }
void FreeLightTree(Universe* universe) { universe->light_tree = nullptr; }

// Seam: the texture system comes with texture access. It sets "max_open_files", then
// "searchpath" (environment names expanded), "max_memory_MB", "automip", "autotile",
// "autoscanline" 1, "accept_untiled", "accept_unmipped", "failure_retries" and "gray_to_rgb" 1,
// and clears the per-thread handles.
void ApplyTextureSettings(const OptionsData&, int32_t) {}

// Seam: the statistics report comes with the render run, whose figures it prints.
void PrintStatisticsReport() {}

// Seam: the camera passes come with the render run. Image mode cannot render until then, and
// says so rather than pretend.
int32_t RenderRun(RenderContext*) {
  KiMsgTab(-1);
  KiMsgError("[render] cannot render an image: this library has no render run yet");
  return -1;
}

}  // namespace kivrel
