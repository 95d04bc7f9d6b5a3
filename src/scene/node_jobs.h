// Node initialisation and update, once each, from any number of threads; the batch jobs
// that render setup runs over all nodes; and the release of what initialisation made.
//
// The state byte moves 0 -> 1 -> 2 by the claim of initialisation, 2 -> 4 -> 3 by the claim of
// the update, 3 -> 2 when render setup starts a new pass, and back to 0 in NodeFinish. Every
// move is a compare-and-swap or a release store, read with acquire loads, so a thread that
// sees a state sees everything the thread that made it wrote.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/batch_job.h"
#include "scene/node.h"

namespace kivrel {

struct Universe;

// A node whose update is running on one thread; the others wait for 3.
constexpr uint8_t kNodeUpdating = 4;

inline uint8_t NodeStateOf(const KtNode* node) { return node->state.load(std::memory_order_acquire); }

// The claim: the thread that moves the state from 0 to 1 applies the node's overrides, runs
// its initialize method and publishes 2; any other thread returns once the state is 2 or
// more.
void InitializeNode(KtNode* node);
// Whether the calling thread holds the node's initialisation claim: a node whose
// initialisation needs that node to be initialised first would wait on itself.
bool InitializingOnThisThread(const KtNode* node);
// Initialises the node if needed, then updates it once (the update of a node in state 3 is
// done): the "shader_gamma" conversion of colours set since the last update, the update
// method, the modified flags cleared. Returns when the state is 3.
void UpdateNode(KtNode* node);
// The common light update that a plug-in light type with the full light head gets before its
// own update, which cannot call it; the lights set it at session begin.
void SetPluginLightUpdate(void (*update)(KtNode* light));
// Undoes initialisation: the type's finish method (not for an instance of a shape, whose
// private data belongs to its source, and never for the options), the shape's place in the
// root's object list, state 0. A node below state 2 is left alone.
void NodeFinish(KtNode* node);
// Replays the override registered for the node's name; nothing when there is none.
void ApplyNodeOverrides(Universe* universe, KtNode* node);
// Whether a render has reached the given render state (4: the update phase).
bool RenderPhaseReached(int state);

// Items are the nodes of the universe when the job is made: procedural expansion may add
// nodes on other workers while the job runs, and those are initialised by their expander.
// The node `except`, when given, is left out: its owner does it after the job.
class NodeJob : public BatchJob {
 public:
  explicit NodeJob(Universe* universe, const KtNode* except = nullptr);
  uint32_t size() const { return uint32_t(nodes_.size()); }

 protected:
  std::vector<KtNode*> nodes_;
};

class NodeInitializationJob : public NodeJob {
 public:
  explicit NodeInitializationJob(Universe* universe, const KtNode* except = nullptr);
  ~NodeInitializationJob() override;
  void run(uint32_t slot, uint32_t item) override;
  // Run by the scheduler's workers: an instance whose target is not ready is put off as a
  // task instead of waiting. In list order on one thread, instances just go in turn.
  void setParallel() { parallel_ = true; }
  // Returns once every instance put off until its target was ready has been initialised.
  void waitDeferred();

 private:
  friend struct DeferredInstance;
  void defer(KtNode* instance);
  void deferredDone();

  bool parallel_ = false;
  std::atomic<uint32_t> deferred_{0};
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
};

class NodeUpdateJob : public NodeJob {
 public:
  using NodeJob::NodeJob;
  void run(uint32_t slot, uint32_t item) override;
};

// The owner's side of both jobs: submit, wait for the items and the deferred instances.
// Without a running scheduler the nodes are done in list order on the calling thread. The
// node `except` is not touched (render setup does the scene root after every other node).
void InitializeAllNodes(Universe* universe, const KtNode* except = nullptr);
void UpdateAllNodes(Universe* universe, const KtNode* except = nullptr);

}  // namespace kivrel
