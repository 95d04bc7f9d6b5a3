// The core's share of the session, and the render-state test that any thread may run.
#include "core/runtime.h"

#include <sys/time.h>

#include <mutex>

#include "ki/thread.h"

namespace kivrel {

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

uint64_t WallClockMicros() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

bool RenderInProgress() {
  Runtime& rt = TheRuntime();
  std::lock_guard<SpinLock> hold(rt.render_lock);
  return rt.universe_active && rt.render && rt.render->state.load(std::memory_order_acquire) > 0;
}

bool RequestRenderStop(StopRequest request, StopCause cause) {
  Runtime& rt = TheRuntime();
  RenderState* render = nullptr;
  {
    std::lock_guard<SpinLock> hold(rt.render_lock);
    if (!rt.universe_active || !rt.render || rt.render->state.load(std::memory_order_acquire) <= 0)
      return false;
    render = rt.render;
  }
  // The render lock is never held across the abort lock.
  bool taken = false;
  KiCritSecEnter(&render->abort_lock);
  if (render->abort_flag.load(std::memory_order_relaxed) == 0 &&
      render->state.load(std::memory_order_acquire) > 0) {
    render->stop_cause.store(int32_t(cause), std::memory_order_relaxed);
    render->abort_flag.store(int32_t(request), std::memory_order_release);
    taken = true;
  }
  KiCritSecLeave(&render->abort_lock);
  return taken;
}

void FailRender() {
  Runtime& rt = TheRuntime();
  std::lock_guard<SpinLock> hold(rt.render_lock);
  if (!rt.render) return;
  rt.render->failed.store(true, std::memory_order_release);
  // A stop request that wins the flag meanwhile changes nothing: the failed mark decides the
  // render's result, and the flag only has to stop the work.
  int32_t none = 0;
  if (rt.render->abort_flag.compare_exchange_strong(none, int32_t(StopRequest::kAbort),
                                                    std::memory_order_acq_rel))
    rt.render->stop_cause.store(int32_t(StopCause::kFailure), std::memory_order_relaxed);
}

StopCause RenderStopCause() {
  const RenderState* r = TheRuntime().render;
  if (!r || r->abort_flag.load(std::memory_order_acquire) == 0) return StopCause::kNone;
  return StopCause(r->stop_cause.load(std::memory_order_relaxed));
}

}  // namespace kivrel
