/*
 * Holds the process-wide context pointer; its release store and acquire load let readers see
 * everything written before publication.
 */
#include "context/render_context.h"

#include <atomic>

namespace kivrel {
namespace {
std::atomic<RenderContext*> g_context{nullptr};
}  // namespace

RenderContext* TheRenderContext() { return g_context.load(std::memory_order_acquire); }

void SetTheRenderContext(RenderContext* context) { g_context.store(context, std::memory_order_release); }

}  // namespace kivrel
