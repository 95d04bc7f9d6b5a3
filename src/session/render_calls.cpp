// The session's door to the renderer: start a render, watch it, stop it from another thread.
#include "core/runtime.h"
#include "ki/msg.h"
#include "ki/session.h"
#include "session/session.h"

using kivrel::TheRuntime;

KI_API int KiRender(int mode) {
  if (!TheRuntime().active.load()) return KI_ERROR;
  // The renderer joins the session with the render setup; until it is installed, nothing
  // can be rendered and the call fails loudly rather than pretend.
  KiMsgError("KiRender: no renderer is installed in this library");
  return KI_ERROR;
}

KI_API bool KiRendering() { return kivrel::RenderInProgress(); }

KI_API void KiRenderAbort() { kivrel::RequestRenderStop(kivrel::StopRequest::kAbort); }

KI_API void KiRenderInterrupt() { kivrel::RequestRenderStop(kivrel::StopRequest::kInterrupt); }

KI_API void KiRenderSetCallback(KtRenderCallback callback) {
  if (TheRuntime().active.load()) kivrel::TheSession().render_callback = callback;
}
