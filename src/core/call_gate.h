// The gate between a render, or the session's end, and the calls that change the scene or the
// session. KiRender and KiEnd hold it whole for as long as they run. Every exported call that
// changes nodes, links, node types, metadata, plug-ins or scene files passes it shared, and
// is turned back while it is held, with an error that names the call: so a host thread, the
// render callback, or a driver's or a shader's method that makes such a call during a render
// changes nothing, and a render starts only once the calls under way on other threads are
// done. Reads never come here, so the path of a sample takes no lock and no atomic for it.
//
// The render's own code that may change the scene (the initialise, update and finish methods
// of nodes, procedural expansion) runs in a SceneWriteScope, and the calls made inside it
// pass; so does a call made inside another call that passed, on the same thread.
#pragma once

#include <cstdint>

#include "core/memory.h"

namespace kivrel {

// Who holds the gate whole; the refusal says which.
enum class GateHolder : uint32_t { kNone = 0, kRender = 1, kSessionEnd = 2 };

// Taken by an exported call that changes the scene or the session. False, with the error
// "<call>: a render is already in progress" (or "...: the session is being closed") logged,
// while the gate is held by another than this thread's own render work.
class SceneCallGuard {
 public:
  explicit SceneCallGuard(const char* call) noexcept;
  ~SceneCallGuard();
  SceneCallGuard(const SceneCallGuard&) = delete;
  SceneCallGuard& operator=(const SceneCallGuard&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  int stripe_ = -1;  // the reader count to give back; -1 when the call passed by this thread's depth
  bool admitted_ = false;
};

// Where the render's own code changes the scene: the calls made inside pass the gate.
class SceneWriteScope {
 public:
  SceneWriteScope() noexcept;
  ~SceneWriteScope();
  SceneWriteScope(const SceneWriteScope&) = delete;
  SceneWriteScope& operator=(const SceneWriteScope&) = delete;
};

// The whole gate, for KiRender and KiEnd. False, with the error logged, when another holds it
// or when this thread is inside a call that passed it (which the holder would wait for); else
// it waits until the calls under way on other threads have left. The session's end lets the
// calls it makes itself pass; a render does not, so its callback and its drivers' and shaders'
// methods are refused like any other thread.
class SessionGateHold {
 public:
  SessionGateHold(const char* call, GateHolder holder) noexcept;
  ~SessionGateHold();
  SessionGateHold(const SessionGateHold&) = delete;
  SessionGateHold& operator=(const SessionGateHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  GateHolder holder_;
  bool held_ = false;
};

// True, with the refusal logged, while a render or the session's end holds the gate: for the
// calls that drive whole sessions of their own and so cannot pass it shared.
bool RefusedWhileGateHeld(const char* call);

// The edge of an exported call that changes the scene: the guard, then f under NoThrow.
template <class R, class F>
R SceneCall(const char* where, R refused, F&& f) noexcept {
  const SceneCallGuard guard(where);
  if (!guard) return refused;
  return NoThrow(where, refused, static_cast<F&&>(f));
}
template <class F>
bool SceneCall(const char* where, F&& f) noexcept {
  const SceneCallGuard guard(where);
  return guard && NoThrow(where, static_cast<F&&>(f));
}

}  // namespace kivrel
