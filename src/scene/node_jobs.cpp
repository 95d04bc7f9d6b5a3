#include "scene/node_jobs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/call_gate.h"
#include "core/runtime.h"
#include "core/scheduler.h"
#include "core/simple_hash.h"
#include "core/spin_lock.h"
#include "core/strings.h"
#include "core/work_scheduler.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/msg.h"
#include "math/color.h"
#include "scene/metadata_store.h"
#include "scene/override.h"
#include "scene/param_storage.h"
#include "scene/param_values.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

// Another thread holds the claim; it finishes without waiting for anything, so a spin is short.
// The wait is for the state that the claim ends in: a node that changes its type within its
// claim (a NURBS surface becoming a mesh) passes through its earlier state on the way. A claim
// whose method failed gives the node back in that earlier state for good; the failure stops
// the render, which ends the wait as well, and a later render claims the node again.
bool ClaimFailed(const KtNode* node, NodeState before) {
  const RenderState* render = TheRuntime().render;
  return NodeStateOf(node) == uint8_t(before) && render && render->failed.load(std::memory_order_acquire);
}
void WaitInitialized(const KtNode* node) {
  while (NodeStateOf(node) < uint8_t(NodeState::kInitialized) && !ClaimFailed(node, NodeState::kCreated))
    CpuPause();
}
void WaitUpdated(const KtNode* node) {
  while (NodeStateOf(node) != uint8_t(NodeState::kUpdated) && !ClaimFailed(node, NodeState::kInitialized))
    CpuPause();
}

// Runs a node method under a claim; when it throws, the claim is given back as `before`
// before the exception goes on to the thread's own handler.
template <class Method>
void RunClaimed(KtNode* node, NodeState before, Method&& method) {
  // A node's initialise and update may change the scene also during a render.
  const SceneWriteScope scope;
  try {
    method();
  } catch (...) {
    node->state.store(uint8_t(before), std::memory_order_release);
    throw;
  }
}

float ShaderGamma(const Universe* u) {
  static const KtString kShaderGamma("shader_gamma");
  const KtParamEntry* p =
      u && u->options ? NodeEntryFindParam(u->options->getNodeEntry(), kShaderGamma) : nullptr;
  return p && p->type == KI_TYPE_FLOAT ? ParamRead(u->options, u->options->getNodeEntry(), p).FLT : 1.0f;
}

bool IsColor(int type) { return type == KI_TYPE_RGB || type == KI_TYPE_RGBA; }

void GammaArray(KtArray* array, float gamma) {
  if (!array || !array->data || !IsColor(array->type)) return;
  const uint64_t n = uint64_t(array->nelements) * array->nkeys;
  if (array->type == KI_TYPE_RGB) {
    auto* c = static_cast<KtRGB*>(array->data);
    for (uint64_t i = 0; i < n; ++i) KiColorGamma(&c[i], 1.0f / gamma);
  } else {
    auto* c = static_cast<KtRGBA*>(array->data);
    for (uint64_t i = 0; i < n; ++i) ColorPow(&c[i].r, gamma);
  }
}

void GammaParam(KtNode* node, const KtNodeEntry* e, const KtParamEntry* p, float gamma) {
  bool linear = false;
  if (MetaDataGetBool(e->metadata, p->name, ks::always_linear, &linear) && linear) return;
  void* at = ParamAddress(node, e, p);
  if (p->type == KI_TYPE_RGB)
    KiColorGamma(static_cast<KtRGB*>(at), 1.0f / gamma);
  else if (p->type == KI_TYPE_RGBA)
    KiRGBAGamma(static_cast<KtRGBA*>(at), 1.0f / gamma);
  else if (p->type == KI_TYPE_ARRAY)
    GammaArray(ParamArray(node, e, p), gamma);
}

// Colours given since the last update are raised to "shader_gamma", each exactly once: the
// gamma-pending mark goes with the conversion, whatever else marks the parameter modified.
void ConvertPendingColors(KtNode* node, const KtNodeEntry* e) {
  if (e->type != KI_NODE_SHADER || !(node->param_flags[e->nparams] & kParamModified)) return;
  const float gamma = ShaderGamma(TheUniverse());
  if (gamma == 1.0f) return;
  for (uint32_t i = 0; i < e->nparams; ++i) {
    const KtParamEntry* p = &e->params[i];
    const bool colour = IsColor(p->type) || (p->type == KI_TYPE_ARRAY && IsColor(p->array_type));
    if (colour && (node->param_flags[i] & kParamGammaPending)) GammaParam(node, e, p, gamma);
  }
}

// A host may read a parameter of the options while a render updates them, and the read looks
// at the parameter's flag byte, so the bits go in single atomic steps.
void ClearUpdateFlags(KtNode* node, const KtNodeEntry* e) {
  for (uint32_t i = 0; i < e->nparams; ++i)
    std::atomic_ref<uint8_t>(node->param_flags[i])
        .fetch_and(uint8_t(~(kParamModified | kParamGammaPending)), std::memory_order_relaxed);
  std::atomic_ref<uint8_t>(node->param_flags[e->nparams])
      .fetch_and(uint8_t(~kParamModified), std::memory_order_relaxed);
}

void RemoveFromObjects(Universe* u, KtNode* node) {
  if (!u) return;
  std::lock_guard<SpinLock> hold(u->objects_lock);
  auto it = std::find(u->objects.begin(), u->objects.end(), node);
  if (it == u->objects.end()) return;
  u->objects.erase(it);
  u->touchObjectList();
}

bool IsInstanceNode(const KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  return e && e->name == ks::ginstance;
}

KtNode* InstanceTarget(const KtNode* instance) {
  const KtNodeEntry* e = instance->getNodeEntry();
  const KtParamEntry* p = NodeEntryFindParam(e, ks::node);
  return p && (p->type == KI_TYPE_NODE || p->type == KI_TYPE_POINTER) ? ParamRead(instance, e, p).NODE
                                                                      : nullptr;
}

// The node of an instance cycle that starts first, or null when following uninitialised
// instance targets from the instance does not come back to it.
KtNode* CycleLeader(KtNode* instance) {
  KtNode* leader = instance;
  KtNode* at = InstanceTarget(instance);
  for (uint32_t steps = 0; at && steps < 1u << 20; ++steps) {
    if (at == instance) return leader;
    if (!IsInstanceNode(at) || NodeStateOf(at) >= uint8_t(NodeState::kInitialized)) return nullptr;
    leader = std::min(leader, at);
    at = InstanceTarget(at);
  }
  return nullptr;
}

// An instance may start when its target is initialised, has no target, or can never be
// initialised first because the targets lead back to the instance. Of a cycle one node starts,
// its initialisation reports the cycle, and the others follow it as their targets become
// ready; so no two of them ever wait for each other.
bool InstanceReady(KtNode* instance) {
  KtNode* target = InstanceTarget(instance);
  if (!target || NodeStateOf(target) >= uint8_t(NodeState::kInitialized)) return true;
  if (target == instance) return true;
  KtNode* leader = CycleLeader(instance);
  if (!leader) return false;
  if (leader != instance) return false;
  KiMsgError("[ginstance] %s: detected instance cycle (%s -> %s)", NodeName(instance), NodeName(instance),
             NodeName(target));
  return true;
}

}  // namespace

namespace {
std::atomic<void (*)(KtNode*)> g_plugin_light_update{nullptr};
}  // namespace

void SetPluginLightUpdate(void (*update)(KtNode* light)) {
  g_plugin_light_update.store(update, std::memory_order_release);
}

bool RenderPhaseReached(int state) {
  Runtime& rt = TheRuntime();
  return rt.render && rt.render->state.load(std::memory_order_acquire) >= state;
}

namespace {

// The nodes whose initialisation the calling thread has claimed, as a chain of the scopes on
// its stack, innermost first: one initialisation may need others (an instance its target, a
// procedural its contents). Nothing is allocated for it, so a thread that starts or ends short
// of memory has nothing to make or to release.
struct InitializingScope;
thread_local const InitializingScope* t_innermost = nullptr;

struct InitializingScope {
  explicit InitializingScope(const KtNode* claimed) : node(claimed), outer(t_innermost) {
    t_innermost = this;
  }
  ~InitializingScope() { t_innermost = outer; }
  InitializingScope(const InitializingScope&) = delete;
  InitializingScope& operator=(const InitializingScope&) = delete;

  const KtNode* node;
  const InitializingScope* outer;
};

}  // namespace

bool InitializingOnThisThread(const KtNode* node) {
  for (const InitializingScope* s = t_innermost; s; s = s->outer)
    if (s->node == node) return true;
  return false;
}

void InitializeNode(KtNode* node) {
  uint8_t expected = uint8_t(NodeState::kCreated);
  if (node->state.compare_exchange_strong(expected, uint8_t(NodeState::kInitializing),
                                          std::memory_order_acq_rel)) {
    const InitializingScope claimed(node);
    const KtNodeEntry* e = node->getNodeEntry();
    RunClaimed(node, NodeState::kCreated, [&] {
      ApplyNodeOverrides(TheUniverse(), node);
      if (e->cmethods->initialize) e->cmethods->initialize(node, node->values);
    });
    node->state.store(uint8_t(NodeState::kInitialized), std::memory_order_release);
    return;
  }
  if (expected == uint8_t(NodeState::kInitializing)) WaitInitialized(node);
}

void UpdateNode(KtNode* node) {
  if (NodeStateOf(node) == uint8_t(NodeState::kUpdated)) return;
  InitializeNode(node);
  uint8_t expected = uint8_t(NodeState::kInitialized);
  if (!node->state.compare_exchange_strong(expected, kNodeUpdating, std::memory_order_acq_rel)) {
    WaitUpdated(node);
    return;
  }
  // The node's entry is read after the claim: an instance takes its target's type while it
  // is initialised.
  const KtNodeEntry* e = node->getNodeEntry();
  RunClaimed(node, NodeState::kInitialized, [&] {
    ConvertPendingColors(node, e);
    if (e->light_head && !e->builtin)
      if (auto common = g_plugin_light_update.load(std::memory_order_acquire)) common(node);
    if (e->cmethods->update) e->cmethods->update(node, node->values);
  });
  ClearUpdateFlags(node, e);
  node->state.store(uint8_t(NodeState::kUpdated), std::memory_order_release);
}

void NodeFinish(KtNode* node) {
  if (NodeStateOf(node) < uint8_t(NodeState::kInitialized)) return;
  const SceneWriteScope scope;
  const KtNodeEntry* e = node->getNodeEntry();
  switch (e->type) {
    case KI_NODE_OPTIONS:
      break;
    case KI_NODE_SHAPE:
      if (!NodeInstanceSource(node) && e->cmethods->finish) e->cmethods->finish(node);
      if (NodeLocalData(node)) RemoveFromObjects(TheUniverse(), node);
      if (auto release = TheShapeValueHooks().release_record) release(node);
      break;
    default:
      if (e->cmethods->finish) e->cmethods->finish(node);
      break;
  }
  node->state.store(uint8_t(NodeState::kCreated), std::memory_order_release);
}

NodeJob::NodeJob(Universe* universe, const KtNode* except) : nodes_(UniverseNodeSnapshot(universe)) {
  if (except) std::erase(nodes_, except);
}

NodeInitializationJob::NodeInitializationJob(Universe* universe, const KtNode* except)
    : NodeJob(universe, except) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&cond_, nullptr);
}

NodeInitializationJob::~NodeInitializationJob() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

// A scheduler task that keeps coming back until its instance may be initialised. Once every
// item of the job has run, nothing else will initialise a plain target that was not among
// its nodes, so the task does it itself.
struct DeferredInstance {
  NodeInitializationJob* job;
  KtNode* instance;

  // A target that is no instance and still waits after every item ran was not among the
  // job's nodes; an instance target has a task of its own that will initialise it.
  static bool TargetLeftBehind(const DeferredInstance* task) {
    KtNode* target = InstanceTarget(task->instance);
    return !IsInstanceNode(target) && task->job->remaining() == 0 && task->job->finished();
  }

  static void Run(void* self, uint32_t, uint32_t) {
    auto* task = static_cast<DeferredInstance*>(self);
    KtNode* instance = task->instance;
    if (NodeStateOf(instance) != uint8_t(NodeState::kCreated) || InstanceReady(instance)) {
      InitializeNode(instance);
    } else if (TargetLeftBehind(task)) {
      InitializeNode(InstanceTarget(instance));
      InitializeNode(instance);
    } else if (TheScheduler().submit(Run, task)) {
      return;
    } else {
      InitializeNode(instance);
    }
    NodeInitializationJob* job = task->job;
    delete task;
    job->deferredDone();
  }
};

void NodeInitializationJob::run(uint32_t, uint32_t item) {
  KtNode* node = nodes_[item];
  if (NodeStateOf(node) != uint8_t(NodeState::kCreated)) return;
  if (parallel_ && IsInstanceNode(node) && !InstanceReady(node))
    defer(node);
  else
    InitializeNode(node);
}

void NodeInitializationJob::defer(KtNode* instance) {
  deferred_.fetch_add(1, std::memory_order_acq_rel);
  auto* task = new DeferredInstance{this, instance};
  if (!TheScheduler().submit(DeferredInstance::Run, task)) {
    delete task;
    InitializeNode(instance);
    deferredDone();
  }
}

void NodeInitializationJob::deferredDone() {
  pthread_mutex_lock(&mutex_);
  if (deferred_.fetch_sub(1, std::memory_order_acq_rel) == 1) pthread_cond_broadcast(&cond_);
  pthread_mutex_unlock(&mutex_);
}

void NodeInitializationJob::waitDeferred() {
  pthread_mutex_lock(&mutex_);
  while (deferred_.load(std::memory_order_acquire) != 0) pthread_cond_wait(&cond_, &mutex_);
  pthread_mutex_unlock(&mutex_);
}

void NodeUpdateJob::run(uint32_t, uint32_t item) {
  KtNode* node = nodes_[item];
  if (node->proc_owner) UpdateNode(node->proc_owner);
  UpdateNode(node);
}

namespace {

bool SchedulerRuns() { return TheScheduler().started() && TheScheduler().threadCount() > 0; }

}  // namespace

void InitializeAllNodes(Universe* u, const KtNode* except) {
  NodeInitializationJob job(u, except);
  if (!SchedulerRuns()) {
    for (uint32_t i = 0; i < job.size(); ++i) job.run(0, i);
    return;
  }
  job.setParallel();
  job.reset(job.size());
  if (TheScheduler().submitJob(&job)) job.waitFinished();
  job.waitDeferred();
}

void UpdateAllNodes(Universe* u, const KtNode* except) {
  NodeUpdateJob job(u, except);
  if (!SchedulerRuns()) {
    for (uint32_t i = 0; i < job.size(); ++i) job.run(0, i);
    return;
  }
  job.reset(job.size());
  if (TheScheduler().submitJob(&job)) job.waitFinished();
}

}  // namespace kivrel
