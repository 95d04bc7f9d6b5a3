// The session's door to the renderer: start a render, watch it, stop it from another thread.
#include "context/render_context.h"
#include "core/call_gate.h"
#include "core/runtime.h"
#include "ki/msg.h"
#include "ki/session.h"
#include "render/render_setup.h"
#include "session/session.h"

using kivrel::TheRuntime;

KI_API int KiRender(int mode) {
  if (!TheRuntime().active.load() || kivrel::RefusedInForkedChild("KiRender()")) return KI_ERROR;
  // One render at a time, and none while the scene is being changed or the session closed.
  const kivrel::SessionGateHold hold("KiRender()", kivrel::GateHolder::kRender);
  if (!hold || !TheRuntime().active.load()) return KI_ERROR;
  // An unknown mode is refused rather than taken for one of the two: the host would get a render
  // it did not ask for.
  if (mode != KI_RENDER_MODE_IMAGE && mode != KI_RENDER_MODE_FREE) {
    KiMsgError("KiRender(): %d is no render mode", mode);
    return KI_ERROR;
  }
  return kivrel::RenderSetup(kivrel::TheRenderContext(), uint32_t(mode));
}

KI_API bool KiRendering() { return kivrel::RenderInProgress(); }

KI_API void KiRenderAbort() { kivrel::RequestRenderStop(kivrel::StopRequest::kAbort); }

KI_API void KiRenderInterrupt() { kivrel::RequestRenderStop(kivrel::StopRequest::kInterrupt); }

KI_API void KiRenderSetCallback(KtRenderCallback callback) {
  if (!TheRuntime().active.load()) return;
  if (kivrel::RenderContext* context = kivrel::TheRenderContext())
    kivrel::SetRenderCallback(context, callback);
}
