// The body of KiRender: the checks of an image render, the threads, AA and sampling settings,
// the per-thread records, the summaries, node initialisation and update, the lights, and the
// teardown that every call ends with. Runs on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "context/render_context.h"
#include "ki/session.h"

namespace kivrel {

struct OptionsData;
struct RenderState;
struct Universe;

// The session's render context: made at session begin over the universe and the core's
// render state, destroyed at session end with everything the renders left in it. Null when
// it cannot be allocated.
RenderContext* RenderContextCreate(Universe* universe, RenderState* run);
void RenderContextDestroy(RenderContext* context);

// User processor time of the process in microseconds.
uint64_t ProcessCpuMicros();

// The host's render callback as it is now: a host may replace it while a render runs, and
// each stage of the render reads it afresh.
inline KtRenderCallback CurrentRenderCallback(RenderContext* context) {
  return std::atomic_ref<KtRenderCallback>(context->render_callback).load(std::memory_order_acquire);
}
inline void SetRenderCallback(RenderContext* context, KtRenderCallback callback) {
  std::atomic_ref<KtRenderCallback>(context->render_callback).store(callback, std::memory_order_release);
}

// At session end, after a last render that only prepared the scene: releases what that render
// left for the calls made after it, brings the scene root up to date and prints the statistics.
void FinishFreeRender(RenderContext* context);

// Runs one render in the mode and returns its result (KI_SUCCESS, KI_RENDER_*, KI_ERROR).
int32_t RenderSetup(RenderContext* context, uint32_t mode);

// The message of a render stopped by an abort is printed once in the life of the process, by
// setup or by the render run, whichever stops first; true for the caller that prints it.
bool TakeAbortMessage();
// The warning that a stopped render or its setup gives once: "%s:  received abort signal" for a
// stop that the host or a signal asked for, and the error's part for one that an error asked for.
void WarnStopped(const char* what);

// The thread count for the option's value: every logical processor for values below 1, at
// most the 128 worker slots (with the warning "too many threads, max allowed is %d").
int32_t ResolveThreadCount(int32_t requested, int32_t logical_cpus);

// The AA count of a render: AA_samples with 0 made 1, within the range the stratum tables and
// the progressive strides cover (-15 .. 255).
int32_t ResolveAASamples(int32_t option);

// The open-file limit of the texture cache: the option when set, else max(soft - 512, soft / 2).
int32_t TextureOpenFiles(int32_t option, int64_t soft_limit);

// The summaries that setup prints: the scene's lights and objects by type (first render), and
// the resolution and sampling settings (every render). The second leaves the log one
// indentation step deeper, for the render run to take back.
void PrintSceneSummary(Universe* universe, const OptionsData& options);
void PrintSettingsSummary(const RenderContext& context, const OptionsData& options);

}  // namespace kivrel
