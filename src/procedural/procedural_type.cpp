// procedural: a box given by the host that stands for nodes made on demand. Initialisation
// decides what expands the node (a plug-in library, a loader function, or a scene, OBJ or
// PLY file) and loads the library once per session; expansion waits for the first ray unless
// the node or the options ask for it now.
#include <cstddef>
#include <new>
#include <string>

#include "accel/accel.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "procedural/procedural.h"
#include "procedural/procedural_values.h"
#include "scene/node_jobs.h"
#include "scene/options.h"
#include "scene/param_decl.h"
#include "scene/plugin_libraries.h"
#include "scene/universe.h"
#include "shapes/shape_common.h"

namespace kivrel {
namespace {

// ---- The plug-in table ----

bool RunLoader(void* loader, KtProcMethods* m) {
  // The loader is kept as a bare pointer, so nothing checks its signature: it must really be a
  // function that takes a KtProcMethods pointer and returns int. Any nonzero result counts as
  // success.
  return reinterpret_cast<int (*)(KtProcMethods*)>(loader)(m) != 0;
}
// These three are the methods a plug-in has to supply. InitBounds, PluginInit and Cleanup are
// optional, so their callers here test them for null first.
bool Complete(const KtProcMethods& m) { return m.Init && m.NumNodes && m.GetNode; }
// A plug-in without PluginInit counts as initialised; one that has it gets the address of the
// table's own plugin_data to fill.
bool InitLibrary(KtProcMethods& m) { return !m.PluginInit || m.PluginInit(&m.plugin_data); }
void ForgetCleanup(KtProcMethods& m) { m.PluginCleanup = nullptr; }

const PluginKind<KtProcMethods> kProcKind{"ProcLoader", RunLoader, Complete, InitLibrary, ForgetCleanup};

// Built afresh for each load. The failure record and the lock are passed by address from the
// registry, so loads by path and loads by function share them.
PluginLibraries<KtProcMethods> Libraries(ProceduralRegistry* reg) {
  return PluginLibraries<KtProcMethods>(reg->handles, &reg->failed, &reg->lock, kProcKind);
}

// Without options the path is an empty string, never null. Otherwise the pointer belongs to the
// options' string and must not be kept beyond a change to it.
const char* SearchPath() { return g_options ? g_options->procedural_searchpath.c_str() : ""; }

void ReportLibrary(const char* name, const char* dso, const LibraryResult& r) {
  switch (r.status) {
    case LibraryStatus::kReady:
      if (r.fresh) KiMsgDebug("[proc] %s: successfully initialized plugin: %s", name, dso);
      break;
    case LibraryStatus::kOpenFailed:
      KiMsgError("[proc] %s: error reading dynamic library from %s: %s", name, dso, r.error.c_str());
      break;
    case LibraryStatus::kNoEntry:
      KiMsgError("[proc] %s: unable to get symbol from plugin dynamic library %s: %s", name, dso,
                 r.error.c_str());
      break;
    // No message is printed for this status; LoadLibrary still ends with a null table and turns
    // the source back to kNothing.
    case LibraryStatus::kLoaderFailed:
      break;
    case LibraryStatus::kBadVersion:
      KiMsgError("[proc] %s: plugin %s was compiled against non-compatible Kivrel %s", name, dso,
                 r.error.c_str());
      break;
    case LibraryStatus::kIncomplete:
      KiMsgError("[proc] %s: plugin %s does not set the Init, NumNodes and GetNode methods", name, dso);
      break;
    case LibraryStatus::kInitFailed:
      KiMsgError("[proc] %s: error in user init from plugin %s", name, dso);
      break;
    case LibraryStatus::kFailedBefore:
      KiMsgWarning("[proc] %s: plugin %s failed to load before -- nothing to expand", name, dso);
      break;
  }
}

// Opening a library and finding its entry symbol do not arise for a function pointer, so those
// statuses fall to the silent default, together with kLoaderFailed.
void ReportFunction(const char* name, const LibraryResult& r) {
  switch (r.status) {
    case LibraryStatus::kReady:
      if (r.fresh) KiMsgDebug("[proc] %s: successfully initialized function procedural", name);
      break;
    case LibraryStatus::kBadVersion:
      KiMsgError("[proc] %s: function procedural was compiled against non-compatible Kivrel %s", name,
                 r.error.c_str());
      break;
    case LibraryStatus::kIncomplete:
      KiMsgError("[proc] %s: function procedural does not set the Init, NumNodes and GetNode methods", name);
      break;
    case LibraryStatus::kInitFailed:
      KiMsgError("[proc] %s: error in user init from function procedural", name);
      break;
    case LibraryStatus::kFailedBefore:
      KiMsgWarning("[proc] %s: function procedural failed to load before -- nothing to expand", name);
      break;
    default:
      break;
  }
}

// ---- What expands the node ----

ProcSource FileSource(const char* dso) {
  if (CheckFileExtension(dso, "ksf", true)) return ProcSource::kKsf;
  if (CheckFileExtension(dso, "obj", true)) return ProcSource::kObj;
  if (CheckFileExtension(dso, "ply", false)) return ProcSource::kPly;
  // Here kNothing means only that the name is no known file type; ResolveSource then tries it as a
  // plug-in library.
  return ProcSource::kNothing;
}

void LoadLibrary(KtNode* node, const char* dso, Procedural* rec) {
  const char* name = NodeName(node);
  KiMsgDebug("[proc] %s: loading %s", name, dso);
  ProceduralRegistry* reg = TheLibraries().procedurals;
  // Without a registry the source stays at the kNothing that FileSource returned, so the node
  // simply has nothing to expand.
  if (!reg) return;
  rec->source = ProcSource::kLibrary;
  const LibraryResult r = Libraries(reg).load(reg->by_path, dso, SearchPath());
  ReportLibrary(name, dso, r);
  rec->methods = static_cast<KtProcMethods*>(r.table);
  // Keeps the rule that source is kLibrary only while methods points at a table.
  if (!rec->methods) rec->source = ProcSource::kNothing;
}

void LoadFunction(KtNode* node, void* loader, const char* dso, Procedural* rec) {
  const char* name = NodeName(node);
  KiMsgDebug("[proc] %s: loading via function ptr=%p", name, loader);
  ProceduralRegistry* reg = TheLibraries().procedurals;
  if (!reg) return;
  rec->source = ProcSource::kFunction;
  const LibraryResult r = Libraries(reg).loadFunction(reg->by_function, loader);
  ReportFunction(name, r);
  rec->methods = static_cast<KtProcMethods*>(r.table);
  // A function that fails to load ends the matter: "dso" is not tried in its place, even when it
  // is set.
  if (!rec->methods) {
    rec->source = ProcSource::kNothing;
    return;
  }
  // Comes after the failure return, so the message appears only when the function really is what
  // expands the node.
  if (*dso) KiMsgWarning("[proc] %s: both 'dso' and 'funcptr' are set, defaulting to 'funcptr'", name);
}

void ResolveSource(KtNode* node, const ProceduralValues* v, Procedural* rec) {
  const char* dso = v->dso.c_str();
  if (v->funcptr) {
    LoadFunction(node, v->funcptr, dso, rec);
    return;
  }
  if (!*dso) {
    KiMsgWarning("[proc] %s: nothing to load!", NodeName(node));
    return;
  }
  // For example, "trees.obj" gives kObj and touches no library, while a name with none of the
  // three extensions gives kNothing and goes to LoadLibrary, which sets kLibrary if the load
  // succeeds.
  rec->source = FileSource(dso);
  if (rec->source == ProcSource::kNothing) LoadLibrary(node, dso, rec);
}

bool Threaded() { return !g_options || g_options->enable_threaded_procedurals; }

// The plug-in may replace the host's box before anything is expanded.
void HostBounds(KtNode* node, ProceduralValues* v, Procedural* rec) {
  if (!rec->methods || !rec->methods->InitBounds) return;
  // Deferred, so the lock is taken only when the options turn threaded procedurals off. It is
  // recursive, so a thread that already holds it can enter again without deadlock.
  std::unique_lock<std::recursive_mutex> serial(ProceduralLock(), std::defer_lock);
  if (!Threaded()) serial.lock();
  // The plug-in works on a copy; min and max change only when it reports success, so a failed call
  // leaves the host's box as it was.
  KtBBox box = {v->min, v->max};
  if (rec->methods->InitBounds(node, &box, &rec->user_data)) {
    v->min = box.min;
    v->max = box.max;
  } else {
    KiMsgError("[proc] %s: error in user init bounds from %s", NodeName(node), v->dso.c_str());
    // Only the source is reset. The methods stay, so Finish can still call Cleanup for user data
    // that InitBounds may have set.
    rec->source = ProcSource::kNothing;
  }
}

// ---- Statistics ----

void CountInitialised(const Procedural* rec, bool expanded) {
  ThreadStats* s = GetThreadStats();
  if (!s) return;
  GeometryRecord& g = s->geometry[GeometryRecord::kProcs];
  StatAdd<uint32_t>(s, g.objects, 1);
  StatAdd<uint64_t>(s, g.init_memory, sizeof(Procedural));
  // A deferred node has no objects to count yet.
  if (expanded) CountProceduralObjects(rec);
}

bool ForceExpand() { return g_options && g_options->procedural_force_expand; }

// The object list is either the one in set.members, which is not freed here, or a separate block
// that is. The test reads the record, so it has to come before the delete.
void ReleaseRecord(Procedural* rec) {
  if (rec->set.objects != rec->set.members) KiFree(rec->set.objects);
  delete rec;
}

// ---- Methods ----

void Parameters(KtList* params, KtMetaDataStore* mds) {
  // Each offset must name a field of the type its declaration stores. With the defaults, an empty
  // "dso" and a null "funcptr", ResolveSource warns that there is nothing to load.
  KiNodeParamStr(params, offsetof(ProceduralValues, dso), "dso", "");
  KiNodeParamStr(params, offsetof(ProceduralValues, data), "data", "");
  KiNodeParamBool(params, offsetof(ProceduralValues, load_at_init), "load_at_init", false);
  KiNodeParamPnt(params, offsetof(ProceduralValues, min), "min", 0, 0, 0);
  KiNodeParamPnt(params, offsetof(ProceduralValues, max), "max", 0, 0, 0);
  KiNodeParamPtr(params, offsetof(ProceduralValues, userptr), "userptr", nullptr);
  KiNodeParamPtr(params, offsetof(ProceduralValues, funcptr), "funcptr", nullptr);
  DeclareHostPointer(mds, "funcptr");  // called as the loader
  DeclareShapeTypeMetadata(mds, int(sizeof(ProceduralValues)));
}

// Until ShapeCommonInit receives the record, this function owns it, so each early return after the
// allocation has to release it. From then on Finish does.
void ProceduralInitialize(KtNode* node, void* values) {
  auto* v = static_cast<ProceduralValues*>(values);
  auto* rec = new (std::nothrow) Procedural;
  if (!rec) {
    LogFailedAllocation(sizeof(Procedural));
    return;
  }
  // The order matters: HostBounds needs the methods found here, and the test for empty bounds
  // below must see the box that InitBounds may have replaced.
  ResolveSource(node, v, rec);
  HostBounds(node, v, rec);
  if (!v->load_at_init && !ForceExpand()) {
    // Only deferred expansion needs a box, since until then it is all the node can report as its
    // bounds. With load_at_init or forced expansion an empty box is not refused here, because
    // Bounds then answers from the objects.
    if (IsEmpty(KtBBox{v->min, v->max})) {
      ReleaseRecord(rec);
      KiMsgWarning("[proc] %s: empty bounds", NodeName(node));
      return;
    }
    ShapeCommonInit(node, KI_SHAPE_PROCEDURAL, rec, 0, 0, 0);
    CountInitialised(rec, false);
    return;
  }
  // The record is passed explicitly because ShapeCommonInit has not yet been given it.
  if (!ProceduralExpand(node, rec, v->dso.c_str(), v->data.c_str(), true)) {
    ReleaseRecord(rec);
    return;
  }
  ShapeCommonInit(node, KI_SHAPE_PROCEDURAL, rec, 0, 0, 0);
  CountInitialised(rec, true);
}

// A full rebuild updates the objects first, so that the procedural bounds what they became,
// and drops the accelerator together with the order it committed.
void Rebuild(KtNode* node, Procedural* rec) {
  KtShapeData* data = ShapeDataOf(node);
  // Only the value 1 asks for this work. LeaveOwner sets 1 on each procedural around a removed
  // child, but 2 on the root, which would not pass this test.
  if (!data || data->rebuild != 1 || !rec->loaded) return;
  std::vector<KtNode*> objects;
  {
    std::lock_guard<SpinLock> hold(rec->lock);
    // Copied so that the lock is not held across UpdateNode: MarkChildren and LeaveOwner take the
    // same lock, and LeaveOwner erases from the list being walked.
    objects = rec->objects;
  }
  for (KtNode* object : objects) UpdateNode(object);
  delete data->accel;
  data->accel = nullptr;
  ProceduralRefreshObjects(rec);
}

void Update(KtNode* node, void* values) {
  // Only the owner works on the kind data that an instance shares with it.
  Procedural* rec = ProceduralOf(node);
  if (!rec || NodeInstanceSource(node)) {
    ShapeCommonUpdate(node);
    return;
  }
  auto* v = static_cast<ProceduralValues*>(values);
  // Reached when load_at_init is set on a node whose initialisation left it unexpanded.
  if (v->load_at_init && !rec->loaded) {
    ProceduralExpand(node, rec, v->dso.c_str(), v->data.c_str(), true);
    return;
  }
  Rebuild(node, rec);
  ShapeCommonUpdate(node);
}

void Finish(KtNode* node) {
  Procedural* rec = ProceduralOf(node);
  if (!rec) return;
  const KtProcMethods* m = rec->methods;
  // For a record never loaded, Cleanup runs only if the plug-in has InitBounds or resume_at is not
  // negative. With no InitBounds and resume_at at -1, it is not called.
  if (!rec->loaded && m && m->Cleanup && (m->InitBounds || rec->resume_at >= 0)) m->Cleanup(rec->user_data);
  rec->user_data = nullptr;
  if (KtShapeData* data = ShapeDataOf(node)) {
    delete data->accel;
    data->accel = nullptr;
    // Cleared before the record is deleted, so that ProceduralOf returns null afterwards instead
    // of a dangling pointer.
    data->kind_data = nullptr;
  }
  ReleaseRecord(rec);
}

void Bounds(const KtNode* node, KtBBox* out, uint32_t) {
  Procedural* rec = ProceduralOf(node);
  const Universe* u = TheUniverse();
  // While a scene is being written, even an expanded procedural reports the box in its parameters
  // rather than the bounds of its objects.
  if (rec && rec->loaded && !(u && u->writing_scene)) {
    *out = ProceduralObjectBounds(rec);
    return;
  }
  const auto* v = static_cast<const ProceduralValues*>(node->values);
  *out = KtBBox{v->min, v->max};
}

// Fills the table slots for hits on the procedural itself, which are not expected: reaching one is
// a fatal error.
void Unreachable() { KiMsgFatal("reached code line in error: %s:%d (in %s)", "?", 0, "?"); }
void NoGeometry(const KtVector*, const KtMatrix*, const HitEntry*, const KtPoint*, KtVector*, KtVector*,
                KtVector*, KtVector*, uint8_t, float, HitData*) {
  Unreachable();
}
void NoUv(const KtNode*, uint32_t, float*, float*, float, float, HitData*) { Unreachable(); }
void* NoUserData(const KtNode*, uint32_t, MemPool*, float, float) {
  Unreachable();
  return nullptr;
}

uint32_t Contents(const KtNode* node, KtNode* const** objects) {
  Procedural* rec = ProceduralOf(node);
  // On 0 the output pointer is left unwritten, so a caller must look at the count first. Otherwise
  // it points into the record's own vector and holds only until that list changes.
  if (!rec || !rec->loaded) return 0;
  *objects = rec->objects.data();
  return uint32_t(rec->objects.size());
}

const KtCommonMethods kCommon = {Parameters, ProceduralInitialize, Update, Finish};

KtShapeMethods MakeShapeMethods() {
  KtShapeMethods m = {NoGeometry, Bounds, NoUv, NoUserData, ProceduralCreateAccel};
  m.contents = Contents;
  return m;
}
// The address of this table also identifies the node type, as IsProceduralNode compares against
// it, so there must be just one.
const KtShapeMethods kShape = MakeShapeMethods();

}  // namespace

Procedural* ProceduralOf(const KtNode* node) {
  const KtShapeData* data = ShapeDataOf(node);
  // The kind test has to precede the cast, because kind_data of another shape is not a Procedural.
  return data && data->kind == KI_SHAPE_PROCEDURAL ? static_cast<Procedural*>(data->kind_data) : nullptr;
}

// Goes by the node's type, not its record, so it is true also for a procedural whose
// initialisation kept none; NodeDestroying relies on this to find the children of such a node.
bool IsProceduralNode(const KtNode* node) {
  const KtNodeEntry* e = node ? node->getNodeEntry() : nullptr;
  return e && e->tmethods == &kShape;
}

std::recursive_mutex& ProceduralLock() {
  // One lock for the whole process, constructed on first use, which C++ makes thread-safe.
  static std::recursive_mutex lock;
  return lock;
}

// A const at namespace scope has internal linkage by default; this declaration makes the table
// visible to other source files.
extern const KtNodeMethods kProceduralMethods;
const KtNodeMethods kProceduralMethods = {&kCommon, &kShape};

}  // namespace kivrel
