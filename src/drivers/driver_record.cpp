// The driver record that every driver node keeps, the output iterator through which a driver
// reaches its outputs, and the lookups of driver types by file extension.
#include "drivers/driver_record.h"

#include <cstring>
#include <new>

#include "aov/output_registry.h"
#include "ki/camera.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/thread.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/options.h"

namespace kivrel {

namespace {

// Every lookup of a record goes through this type test, which keeps another node type's local data
// from being cast to a DriverRecord.
const KtNodeEntry* DriverEntryOf(const KtNode* node) {
  const KtNodeEntry* entry = node ? NodeEntryAt(node->entry_index) : nullptr;
  return entry && entry->type == KI_NODE_DRIVER ? entry : nullptr;
}

// The type is tested here as well, because KiFindDriverType passes in whatever each table slot
// holds, including null and entries of other node types.
const KtDriverMethods* DriverMethodsOfEntry(const KtNodeEntry* entry) {
  return entry && entry->type == KI_NODE_DRIVER ? static_cast<const KtDriverMethods*>(entry->tmethods)
                                                : nullptr;
}

// The list must end with a null pointer, since KiFindDriverType walks it until it meets one.
const char** ExtensionsOfEntry(const KtNodeEntry* entry) {
  const KtDriverMethods* m = DriverMethodsOfEntry(entry);
  return m && m->extension ? m->extension() : nullptr;
}

// The node's record, made on the first call; null (after the allocation message) when it
// cannot be made. Only a driver gets one: the local data of any other node is another kind of
// record, which a driver record would replace and which could never be found again.
DriverRecord* MakeDriverRecord(KtNode* node) {
  if (!DriverEntryOf(node)) return nullptr;
  // A repeated initialisation keeps the record with its lock and bucket flags; the callers then
  // overwrite the remaining fields.
  if (DriverRecord* existing = DriverRecordOf(node)) return existing;
  void* block = KiMalloc_func(sizeof(DriverRecord), nullptr, 0, nullptr);  // logs a failure
  if (!block) return nullptr;
  // The block is raw memory, so placement new is what applies the member defaults. KiDriverDestroy
  // mirrors this with an explicit destructor call and KiFree.
  auto* record = new (block) DriverRecord();
  KiCritSecInit(&record->lock);
  // Attached last, so the node never points to a record whose lock is not yet set up.
  KiNodeSetLocalData(node, record);
  return record;
}

void SetIdentity(KtMatrix m) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = i == j ? 1.0f : 0.0f;
}

}  // namespace

DriverRecord* DriverRecordOf(const KtNode* node) {
  return DriverEntryOf(node) ? static_cast<DriverRecord*>(NodeLocalData(node)) : nullptr;
}

const KtDriverMethods* DriverMethodsOf(const KtNode* node) {
  return DriverMethodsOfEntry(DriverEntryOf(node));
}

bool IsFileDriver(const KtNode* node) {
  const char** list = ExtensionsOfEntry(DriverEntryOf(node));
  return list && list[0] && list[0][0] != '\0';
}

}  // namespace kivrel

using namespace kivrel;

extern "C" {

// Clearing required_aovs marks the driver as not raw, even if an earlier call had made it raw.
void KiDriverInitialize(KtNode* node, bool several_outputs, void* data) {
  DriverRecord* record = MakeDriverRecord(node);
  if (!record) return;
  record->local_data = data;
  record->required_aovs = nullptr;
  record->deep = 0;
  record->multiple_outputs = several_outputs;
}

// The array is kept by pointer and not copied, so it must outlive the record. A raw driver is
// always marked as taking several outputs.
void KiRawDriverInitialize(KtNode* node, const char** required_aovs, bool deep, void* data) {
  DriverRecord* record = MakeDriverRecord(node);
  if (!record) return;
  record->local_data = data;
  record->required_aovs = required_aovs;
  record->deep = deep;
  record->multiple_outputs = 1;
}

// The driver's own local_data is not released here. A driver that owns it must fetch and free it
// first, because the record that holds the pointer is gone afterwards.
void KiDriverDestroy(KtNode* node) {
  DriverRecord* record = DriverRecordOf(node);
  if (!record) return;
  KiCritSecClose(&record->lock);
  record->~DriverRecord();
  KiFree(record);
  // Clearing the pointer makes a second call find no record and return.
  KiNodeSetLocalData(node, nullptr);
}

void* KiDriverGetLocalData(const KtNode* node) {
  const DriverRecord* record = DriverRecordOf(node);
  return record ? record->local_data : nullptr;
}

// The position starts at -1 and is advanced before reading. With two outputs it goes 0, 1, then 2
// with a false result, and further calls stay at 2 until a reset. Callers may pass null for any
// value they do not need.
bool KiOutputIteratorGetNext(KtOutputIterator* it, KtString* name, int* pixel_type, const void** data) {
  if (!it || !it->list || !it->registry) return false;
  if (it->position + 1 >= int32_t(it->list->size())) {
    it->position = int32_t(it->list->size());
    return false;
  }
  // The list holds indices into the registry, and the same index selects both the output's
  // description and its buffer.
  const uint32_t index = (*it->list)[size_t(++it->position)];
  const OutputRecord& o = it->registry->outputs[index];
  const auto& slots = it->registry->layout.slots;
  const bool has_slot = o.slot >= 0 && size_t(o.slot) < slots.size();
  if (name) *name = has_slot ? slots[size_t(o.slot)].name : KtString();
  if (pixel_type) *pixel_type = o.pixel_type;
  // The result is still true when no buffer exists, so callers must test the data pointer
  // themselves.
  if (data)
    *data = it->outputs && index < it->outputs->entries.size() ? it->outputs->entries[index].buffer : nullptr;
  return true;
}

void KiOutputIteratorReset(KtOutputIterator* it) {
  if (it) it->position = -1;
}

// Either matrix may be null when not wanted. Without options or a camera, the requested ones
// become the identity.
void KiDriverGetMatrices(KtMatrix world_to_camera, KtMatrix world_to_screen) {
  KtNode* camera = g_options ? g_options->camera : nullptr;
  if (!camera) {
    if (world_to_camera) SetIdentity(world_to_camera);
    if (world_to_screen) SetIdentity(world_to_screen);
    return;
  }
  // Both matrices are taken at the start of the shutter, so a moving camera is described by that
  // one moment.
  const float t = KiNodeGetFlt(camera, "shutter_start");
  if (world_to_screen) KiWorldToScreenMatrix(camera, t, world_to_screen);
  if (world_to_camera) {
    // The file header's camera looks down +z.
    KiWorldToCameraMatrix(camera, t, world_to_camera);
    // Column 2 produces the resulting z: a point at camera z -5 comes out at 5, while x and y
    // stay. The screen matrix is not touched.
    for (int row = 0; row < 4; ++row) world_to_camera[row][2] = -world_to_camera[row][2];
  }
}

// The comparison is exact, so case matters and a leading dot is not stripped. The search does not
// stop at a match: when two types list the same extension, the one in the later slot wins.
const KtNodeEntry* KiFindDriverType(const char* extension) {
  if (!extension || !TheRuntime().active.load(std::memory_order_acquire)) return nullptr;
  const KtNodeEntry* found = nullptr;
  for (uint32_t i = 0, n = NodeEntrySlotCount(); i < n; ++i) {
    const KtNodeEntry* entry = NodeEntryAt(i);
    const char** list = ExtensionsOfEntry(entry);
    for (; list && *list; ++list)
      if (std::strcmp(*list, extension) == 0) found = entry;
  }
  return found;
}

const char** KiDriverExtension(const KtNodeEntry* entry) { return ExtensionsOfEntry(entry); }

}  // extern "C"
