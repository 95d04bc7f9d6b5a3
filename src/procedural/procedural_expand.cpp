// Expansion: the nodes a procedural stands for are asked of its plug-in or read from its
// file, adopted (the procedural becomes their parent and they are initialised), and sorted
// into its objects and its other nodes. A scene file named by several procedurals is read
// once: the later ones get an instance of the first and copies of the file's lights.
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/call_gate.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "core/strings.h"
#include "ki/msg.h"
#include "ksf/parser.h"
#include "procedural/ksf_file_cache.h"
#include "procedural/mesh_files.h"
#include "procedural/procedural.h"
#include "procedural/procedural_values.h"
#include "scene/node_copy.h"
#include "scene/node_jobs.h"
#include "scene/node_references.h"
#include "scene/options.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "shapes/shape_common.h"

namespace kivrel {
namespace {

bool IsCode(ProcSource s) { return s == ProcSource::kLibrary || s == ProcSource::kFunction; }

bool WritingScene() {
  const Universe* u = TheUniverse();
  return u && u->writing_scene;
}

// How the adoption loop ended.
enum class Adoption { kWhole, kStopped, kPaused, kOutOfMemory };

int TypeOf(const KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  return e ? e->type : KI_NODE_UNDEFINED;
}

// One expansion's state, from the first node asked for to the end.
class Expansion {
 public:
  Expansion(KtNode* node, Procedural* rec, const char* file, const char* data, bool at_init)
      : node_(node), rec_(rec), file_(file ? file : ""), data_(data ? data : ""), at_init_(at_init) {}

  bool run() {
    int count = 0, first = 0;
    if (rec_->resume_at >= 0) {
      count = rec_->resume_count;
      first = std::exchange(rec_->resume_at, -1);
    } else if (!gather(&count)) {
      return false;
    }
    if (count != 0) {
      switch (adopt(count, first)) {
        case Adoption::kWhole:
          break;
        case Adoption::kStopped:
          return true;
        case Adoption::kPaused:
          paused_ = true;
          return false;
        case Adoption::kOutOfMemory:
          return false;
      }
    }
    complete();
    return true;
  }

  // Reached on every path, failures included.
  bool end(bool ok) {
    if (paused_ || rec_->resume_at >= 0) return false;
    const KtProcMethods* m = rec_->methods;
    if (m && m->Cleanup && (ok || m->InitBounds)) {
      m->Cleanup(rec_->user_data);
      rec_->user_data = nullptr;
    }
    rec_->loaded = 1;
    if (ok && !served_ && !RenderAborted())
      KiMsgDebug("[proc] %s: loaded %d nodes (%lu objects, %d shaders)", NodeLabel(node_).c_str(), walked_,
                 (unsigned long)rec_->objects.size(), shaders_);
    if (entry_) entry_->mutex.unlock();
    if (WritingScene()) return ok;
    return ok && (lights_ > 0 || rec_->num_objects != 0);
  }

 private:
  // The node count: the plug-in's, or the length of the list a file gave.
  bool gather(int* count) {
    switch (rec_->source) {
      case ProcSource::kNothing:
        return false;
      case ProcSource::kLibrary:
      case ProcSource::kFunction:
        return askPlugin(count);
      default:
        break;
    }
    if (!readFile()) return false;
    *count = int(list_->size());
    return true;
  }

  bool askPlugin(int* count) {
    const KtProcMethods* m = rec_->methods;
    if (!m->Init(node_, &rec_->user_data)) {
      KiMsgError("[proc] %s: error in user init from %s", NodeLabel(node_).c_str(), file_.c_str());
      return false;
    }
    *count = m->NumNodes(rec_->user_data);
    return true;
  }

  // A file that an enclosing procedural already names would include itself without end.
  bool namedAbove() const {
    const KtString file(file_.c_str());
    for (const KtNode* p = node_->proc_owner; p; p = p->proc_owner) {
      const KtNodeEntry* e = p->getNodeEntry();
      if (e && e->name == ks::procedural && static_cast<const ProceduralValues*>(p->values)->dso == file)
        return true;
    }
    return false;
  }

  bool readFile() {
    const std::string label = NodeLabel(node_);
    const char* name = label.c_str();
    KiMsgDebug("[proc] %s: loading %s", name, file_.c_str());
    if (!data_.empty()) KiMsgWarning("[proc] %s: user data will be ignored", name);
    if (namedAbove()) {
      KiMsgError("[proc] %s: %s is already being expanded by an enclosing procedural", name, file_.c_str());
      return false;
    }
    list_ = &created_;
    switch (rec_->source) {
      case ProcSource::kObj:
        return ReadObjMeshes(file_.c_str(), created_);
      case ProcSource::kPly:
        return ReadPlyMesh(file_.c_str(), created_);
      default:
        return readScene();
    }
  }

  uint32_t sceneMask() const { return KI_NODE_SHAPE | KI_NODE_SHADER | (at_init_ ? KI_NODE_LIGHT : 0u); }

  bool loadScene() {
    KsfContext context;
    context.universe = TheUniverse();
    context.created = &created_;
    context.run_to_end = true;
    context.procedural = node_;
    return KsfLoad(context, file_.c_str(), sceneMask());
  }

  bool readScene() {
    KsfFileCache* cache = TheKsfFileCache();
    if (!cache || (g_options && !g_options->enable_procedural_cache)) return loadScene();
    const KtString key(file_.c_str());
    std::unique_lock<std::mutex> map_lock(cache->lock);
    auto it = cache->map.find(key.handle());
    if (it != cache->map.end()) {
      KsfFileCacheEntry* entry = it->second.get();
      map_lock.unlock();
      return reuse(entry);
    }
    auto fresh = std::make_unique<KsfFileCacheEntry>();
    entry_ = fresh.get();
    entry_->mutex.lock();
    cache->map.emplace(key.handle(), std::move(fresh));
    map_lock.unlock();
    return firstRead();
  }

  // Waits for the expansion that reads the file, then takes its result.
  bool reuse(KsfFileCacheEntry* entry) {
    { std::lock_guard<std::mutex> wait(entry->mutex); }
    if (!entry->ok) {
      KsfFileCacheCount(KsfCount::kFailedReused);
      return false;
    }
    KsfFileCacheCount(KsfCount::kReused);
    list_ = &entry->nodes;
    served_ = entry;
    return true;
  }

  bool firstRead() {
    entry_->ok = loadScene();
    if (!entry_->ok) {
      KsfFileCacheCount(KsfCount::kFailed);
      return false;
    }
    entry_->nodes.push_back(node_);
    for (KtNode* n : created_)
      if (n && TypeOf(n) == KI_NODE_LIGHT) entry_->nodes.push_back(n);
    KsfFileCacheCount(KsfCount::kLoaded);
    return true;
  }

  KtNode* take(int i) {
    if (IsCode(rec_->source)) return rec_->methods->GetNode(rec_->user_data, i);
    KtNode* n = (*list_)[size_t(i)];
    return n && served_ ? fromCache(n) : n;
  }

  // A cached light is copied; the procedural that read the file is instanced, at its own
  // place alone.
  KtNode* fromCache(KtNode* n) {
    if (TypeOf(n) == KI_NODE_LIGHT) return NodeClone(n);
    KtNode* instance = NodeCreate(TheUniverse(), ks::ginstance);
    if (!instance) return nullptr;
    KtParamValue target;
    target.NODE = n;
    NodeSetParamValue(instance, ks::node, KI_TYPE_NODE, &target);
    KtParamValue own;
    own.BOOL = false;
    NodeSetParamValue(instance, ks::inherit_xform, KI_TYPE_BOOLEAN, &own);
    instance->instance_source |= kLowBit;
    return instance;
  }

  // A stop ends a plug-in's walk between two nodes, so neither a count of billions nor a list
  // without end (a negative count) holds a stopped render. At the first ray the walk pauses
  // there and the next render goes on with it, so that the stop changes nothing that render
  // shows; at initialisation it ends, keeping the nodes adopted so far. A file's list, read
  // whole already, is walked to its end. Memory that runs out ends any walk: the allocation
  // error is already logged, and a list without end would otherwise take all the machine has.
  Adoption adopt(int count, int first) {
    const uint64_t failures = AllocationFailuresOnThisThread();
    for (int i = first; count < 0 || i < count; ++i) {
      if (IsCode(rec_->source) && RenderAborted()) return stopAt(i, count);
      if (AllocationFailuresOnThisThread() != failures || StopIfMemoryRanOut()) return Adoption::kOutOfMemory;
      if (i == std::numeric_limits<int>::max()) {
        KiMsgError("[proc] %s: more than %d nodes -- the rest are ignored", NodeLabel(node_).c_str(), i);
        break;
      }
      KtNode* n = take(i);
      if (!n && count < 0) break;
      ++walked_;
      if (n) adoptOne(n);
    }
    return Adoption::kWhole;
  }

  Adoption stopAt(int i, int count) {
    if (at_init_) return Adoption::kStopped;
    rec_->resume_at = i;
    rec_->resume_count = count;
    return Adoption::kPaused;
  }

  void inherit(KtNode* child) const {
    const KtNodeEntry* pe = node_->getNodeEntry();
    for (uint32_t i = 0; i < pe->nparams; ++i)
      if (node_->param_flags[i] & (kParamSet | kParamInherited)) NodeMarkInheritedParam(child, node_, int(i));
  }

  // Initialised once, by whichever thread claims it; in the update phase also updated. The
  // instances served from one cache entry initialise in parallel: each copies the values of
  // the procedural that read the file under that procedural's pool mutex. No lock of the entry
  // is held here: an expansion at the first ray holds its own procedural's pool mutex, pool
  // mutexes are shared by address, and one expansion waiting for the entry while another,
  // holding the entry, waited for a mutex the first holds would never end.
  bool bringUp(KtNode* child) const {
    if (WritingScene()) return true;
    InitializeNode(child);
    if (RenderPhaseReached(4)) UpdateNode(child);
    return ShapeDataOf(child) != nullptr;
  }

  void adoptOne(KtNode* child) {
    // A node that another procedural owns is refused before anything marks it.
    if (child->proc_owner) {
      KiMsgWarning("[proc] %s: node %s is already included in procedural node %s -- ignoring",
                   NodeLabel(node_).c_str(), NodeLabel(child).c_str(), NodeLabel(child->proc_owner).c_str());
      return;
    }
    const int type = TypeOf(child);
    if (type == KI_NODE_SHAPE) inherit(child);
    child->proc_owner = node_;
    const bool has_data = bringUp(child);
    if (type == KI_NODE_SHAPE && has_data) {
      std::lock_guard<SpinLock> hold(rec_->lock);
      rec_->objects.push_back(child);
    } else if (type == KI_NODE_SHADER || type == KI_NODE_LIGHT) {
      std::lock_guard<SpinLock> hold(rec_->lock);
      rec_->others.push_back(child);
      ++(type == KI_NODE_SHADER ? shaders_ : lights_);
    }
  }

  void complete() {
    Universe* u = TheUniverse();
    if (rec_->source != ProcSource::kKsf && u && u->references) ResolveNodeReferences(u->references);
    if (WritingScene()) return;
    ProceduralRefreshObjects(rec_);
  }

  KtNode* node_;
  Procedural* rec_;
  std::string file_, data_;
  bool at_init_;
  bool paused_ = false;  // a stop paused the walk
  std::vector<KtNode*> created_;
  std::vector<KtNode*>* list_ = nullptr;
  KsfFileCacheEntry* entry_ = nullptr;   // the cache entry this expansion reads
  KsfFileCacheEntry* served_ = nullptr;  // the entry that serves the nodes from the cache
  int walked_ = 0, shaders_ = 0, lights_ = 0;
};

bool Threaded() { return !g_options || g_options->enable_threaded_procedurals; }

}  // namespace

bool ProceduralExpand(KtNode* node, Procedural* rec, const char* file_or_library, const char* data,
                      bool at_init) {
  // What a procedural makes joins the scene also when it expands at the first ray.
  const SceneWriteScope scope;
  Expansion expansion(node, rec, file_or_library, data, at_init);
  std::unique_lock<std::recursive_mutex> serial(ProceduralLock(), std::defer_lock);
  if (!Threaded() && IsCode(rec->source)) serial.lock();
  // An aborted render starts no expansion.
  const bool ok = !RenderAborted() && expansion.run();
  return expansion.end(ok);
}

}  // namespace kivrel
