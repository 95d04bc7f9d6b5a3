// The "procedural" shape: a box that stands for nodes made on demand, by a plug-in library,
// by a loader function the host hands over, or by reading a scene, OBJ or PLY file. The
// first ray into the box expands it (or initialisation does, when asked), and its objects are
// then traced through a list or hierarchy over them, the procedural entering the chain of
// enclosing nodes of every hit.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/spin_lock.h"
#include "ki/plugin.h"
#include "shapes/list_aggregate.h"
#include "trace/shape_record.h"

namespace kivrel {

class Accel;

// What expands a procedural.
enum class ProcSource : uint32_t { kNothing = 0, kLibrary = 1, kFunction = 2, kKsf = 3, kObj = 4, kPly = 5 };

// The objects as the accelerators see them: a list aggregate's set whose members are entered
// through the procedural.
struct ProceduralObjects : ListAggregate {
  void intersectLeaf(uint32_t first, uint32_t count, const LeafRay& leaf) const;
};

struct Procedural {
  ProcSource source = ProcSource::kNothing;
  KtProcMethods* methods = nullptr;  // null for files
  void* user_data = nullptr;         // the plug-in's data for this node
  uint8_t loaded = 0;                // the expansion has run, successfully or not
  // Where a stop cut an expansion at the first ray short: the next one goes on from node
  // `resume_at` of `resume_count`, with the plug-in's data as it was (-1: nothing to go on with).
  int32_t resume_at = -1;
  int32_t resume_count = 0;
  uint32_t num_objects = 0;
  uint32_t num_keys = 1;
  std::vector<KtNode*> objects;  // adopted shapes with shape data, in adoption order
  std::vector<KtNode*> others;   // adopted shaders and lights
  SpinLock lock;                 // guards objects and others; held only for list accesses
  ProceduralObjects set{};       // over objects, once expanded
};

// The kind data of a procedural node, or null.
Procedural* ProceduralOf(const KtNode* node);
// Whether the node is of the built-in "procedural" type (initialised or not).
bool IsProceduralNode(const KtNode* node);

// Expands the node: makes or reads its nodes, adopts them and sorts them into objects and
// others. True when it succeeded and brought an object or a light (while the scene is being
// written: when it succeeded).
bool ProceduralExpand(KtNode* node, Procedural* record, const char* file_or_library, const char* data,
                      bool at_init);
// The createAccel slot: expands at the first ray when initialisation did not, then chooses the
// accelerator over the objects.
Accel* ProceduralCreateAccel(KtNode* node, uint8_t tid);
// Appends the objects and then the other nodes that the procedural made, each once; how many.
// 0 for a node without a procedural record.
uint32_t ProceduralCollectNodes(const KtShapeData* data, std::vector<KtNode*>& out);
// The objects again from what a rebuild left: the accelerator's view is reset to adoption
// order and the common key count checked again.
void ProceduralRefreshObjects(Procedural* record);

// Serialises plug-in code while "enable_threaded_procedurals" is off. Recursive, since an
// expansion may expand nested procedurals at once, and alive as long as the library.
std::recursive_mutex& ProceduralLock();

// The procedural's box from its objects, as the bounds method gives it.
KtBBox ProceduralObjectBounds(Procedural* record);

// The statistics of a procedural's object list.
void CountProceduralObjects(const Procedural* record);

// Installs the scene graph's hooks into procedurals: the inheritance marks on children, the
// collection of contents for the writer, and the clean-up when nodes are destroyed.
void InstallProceduralHooks();

}  // namespace kivrel
