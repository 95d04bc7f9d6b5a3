// The four layers that carry AOV values from the code that computes them to the filters and
// drivers: the registry of the AOVs that exist this render, the layout of the slots that the
// outputs use, one worker's storage of the samples of a bucket, and the cursor through which
// the renderer writes a sample and readers read it back (depth by depth for transparent hits).
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ki/types.h"
#include "scene/param_types.h"

namespace kivrel {

struct MemPool;

// One registered AOV.
struct AOVEntry {
  uint8_t type = 0;
  uint32_t blend = 0;  // KI_AOV_BLEND_*
  uint8_t always_store = 0;
};

// The AOVs of the render, keyed by interned name handle; cleared by every render setup.
struct AOVRegistry {
  struct Hash {
    size_t operator()(const char* handle) const { return size_t(KtString::fromHandle(handle).hash()); }
  };
  std::unordered_map<const char*, AOVEntry, Hash> entries;
  std::vector<const char*> order;  // names in registration order, for the AOV iterator
  uint32_t lock = 0;               // spin lock word of registration
};

// Registers an AOV; another type for a registered name fails with a warning, and a blend mode
// on a type that cannot blend is dropped with one.
bool RegisterAOV(AOVRegistry* registry, KtString name, uint8_t type, uint32_t blend, uint8_t always_store);
void ClearAOVRegistry(AOVRegistry* registry);
// Empties the registry and registers the built-in AOVs in their fixed order.
void RegisterBuiltinAOVEntries(AOVRegistry* registry);
// The entry of a name, or null. Unlocked: for the render thread once registration is over.
const AOVEntry* FindAOVEntry(const AOVRegistry* registry, KtString name);
// The entry registered `position`-th, copied under the lock; false past the last.
bool AOVRegistryEntryAt(AOVRegistry* registry, size_t position, KtString* name, AOVEntry* entry);
// The name of a type code for messages; "(null)" where the type table has none.
const char* AOVTypeName(uint8_t type);

// One AOV stored in the samples under one type.
struct AOVSlot {
  KtString name;
  uint32_t offset = 0;       // in the flat per-sample record
  uint32_t deep_offset = 0;  // in a per-depth row (per_depth and blend slots)
  uint16_t index = 0;        // in the table; also of the written flag
  uint16_t deep_index = 0;   // of the per-depth written flag
  uint8_t type = 0;          // the type the output asks for
  uint8_t per_depth = 0;     // kept for every depth in the sample's deep block
  uint8_t blend = 0;         // composited by opacity over transparent depths
  uint8_t always_store = 0;  // stored even behind a matte object
  // The next slot of the same name, as a distance in the slot table; 0 when the name has one
  // slot. The slots of a name form a ring, so a write through any of them reaches them all.
  int32_t ring_step = 0;
};

struct AOVLayout {
  uint32_t record_size = 0;
  uint64_t deep_row_size = 0;     // bytes of one scratch row: per_depth and blend slots
  uint64_t deep_row_count = 0;    // flags of one scratch row
  uint64_t stored_row_size = 0;   // bytes of one stored deep row: per_depth slots only
  uint64_t stored_row_count = 0;  // flags of one stored deep row
  std::vector<AOVSlot> slots;
  std::vector<uint64_t> blend_slots;  // blend slots other than the four volume AOVs
};

// Bytes of a slot of the type: its value size rounded up to 4.
inline uint32_t AOVSlotSize(uint8_t type) { return (ParamTypeSize(type) + 3u) & ~3u; }
// Whether values of the type can be stored and output: INT, BOOL, FLOAT, RGB, RGBA, VECTOR,
// POINT, POINT2, POINTER and NODE.
bool IsAOVType(int type);
// Whether a slot of type `slot_type` can answer a request for type `requested`.
bool AOVTypesCompatible(uint8_t slot_type, uint8_t requested);
// Adds a slot, or merges its per_depth and blend flags into the slot of the same name and
// type; gives the slot's index.
uint32_t AddAOVSlot(AOVLayout* layout, const AOVSlot& slot);
// Adds the slots of a null-terminated list of "TYPE name" strings; *first_index (when given)
// gets the slot of the first string. False, with a warning, for a malformed string.
bool ParseRequiredAOVs(AOVLayout* layout, const AOVRegistry* registry, const char* const* list,
                       bool per_depth, int32_t* first_index);
// The words of a text split at white space.
std::vector<std::string_view> TokenizeAOVString(std::string_view text);
// Places every slot: flat slots first, then per_depth, then blend slots; links the slots of
// each name.
void FinalizeAOVLayout(AOVLayout* layout);
// The first slot of the name whose type answers the request; a slot of the name with another
// type, met before it, prints the process's one type-mismatch warning.
AOVSlot* FindAOVSlot(AOVLayout* layout, KtString name, uint8_t requested);

// The built-in AOVs, in registration order.
enum class BuiltinAOV : uint8_t {
  kRGBA,
  kA,
  kZ,
  kZBack,
  kOpacity,
  kVolume,
  kVolumeDirect,
  kVolumeIndirect,
  kVolumeOpacity,
  kID,
  kShader,
  kObject,
  kP,
  kPref,
  kN,
  kMotionVector,
  kCpuTime,
  kRayCount,
  kAAOffset,
  kCount
};
struct BuiltinAOVInfo {
  const char* name;
  uint8_t type;
  uint32_t blend;
  uint8_t always_store;
};
const BuiltinAOVInfo& BuiltinAOVOf(BuiltinAOV which);

// The slot of each built-in AOV, or null when no output uses it; set by the render run once
// the layout is final, read-only while the workers run.
struct BuiltinAOVSlots {
  AOVSlot* slot[size_t(BuiltinAOV::kCount)] = {};
  AOVSlot* operator[](BuiltinAOV which) const { return slot[size_t(which)]; }
};
// The AA_offset reference is always the POINT2 slot, which the render run adds to every layout.
void LookUpBuiltinAOVSlots(AOVLayout* layout, BuiltinAOVSlots* slots);

// One worker's samples of the bucket it renders: a flat record and the written flags of every
// sample, cells row by row, and a stored deep block per sample for per_depth slots.
struct AOVSampleBuffer {
  MemPool* pool = nullptr;  // stored deep blocks; only when stored_row_count > 0
  uint64_t slot_count = 0;
  uint64_t record_size = 0;
  uint64_t stored_row_count = 0, stored_row_size = 0;
  int32_t shift = 0;  // progressive passes: each cell covers 2^shift x 2^shift pixels
  int32_t samples_per_pixel = 1;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the bucket and its filter margin, inclusive
  int32_t row_cells = 0;
  std::vector<uint8_t> records;
  std::vector<uint8_t> written;
  uint64_t deep_blocks_bytes = 0;
  std::vector<uint8_t*> deep_blocks;  // one per sample, in the order of the flat records
  KtCritSec lock = nullptr;           // recursive; serialises allocation from the pool
};

// Builds a buffer for buckets of up to `pixels` pixels; false after an allocation error.
bool InitAOVSampleBuffer(AOVSampleBuffer* buffer, const AOVLayout& layout, uint64_t pixels,
                         int32_t samples_per_pixel, int32_t shift);
void DestroyAOVSampleBuffer(AOVSampleBuffer* buffer);
// Aims the buffer at a bucket's padded bounds: records and flags resized and cleared, deep
// blocks cleared, the pool rewound.
void ResetAOVSampleBuffer(AOVSampleBuffer* buffer, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// Bytes the buffer holds, for the statistics.
uint64_t AOVSampleBufferMemory(const AOVSampleBuffer& buffer);

// The position of a worker, or of a reader, in a sample buffer.
struct AOVSampleCursor {
  AOVSampleBuffer* buffer = nullptr;
  int32_t sample = -1;  // within the pixel
  int32_t depth = -1;   // -1 the camera sample; 0, 1, ... its transparent hits
  int32_t x = 0, y = 0;
  uint32_t ordinal = 0;
  uint8_t* record = nullptr;
  uint8_t* written = nullptr;  // null outside the buffer
  uint8_t* deep_block = nullptr;
  uint8_t* deep_values = nullptr;
  uint8_t* deep_written = nullptr;
  uint8_t active = 1;       // the AOV calls refuse an inactive cursor
  uint8_t matte = 0;        // behind a matte object only always_store slots take values
  uint8_t deep_writer = 0;  // the renderer's cursor: depths go to scratch rows
  int32_t deep_capacity = 0;
  int32_t max_depth = -1;
  uint64_t deep_row_size = 0, deep_row_count = 0;
  uint64_t blend_count = 0;
  std::vector<uint8_t> depth_used;
  std::vector<uint8_t> deep_flags;
  std::vector<uint8_t> deep_rows;
};

// The renderer's cursor of a bucket; with a layout, a deep writer with L + 2 scratch rows (at
// least 1) for L = max(GI_refraction_depth, auto_transparency_depth).
void InitAOVSampleCursor(AOVSampleCursor* cursor, AOVSampleBuffer* buffer, const AOVLayout* layout,
                         int32_t depth_limit);
// A reading cursor over the buffer (no scratch rows).
void InitAOVReadingCursor(AOVSampleCursor* cursor, AOVSampleBuffer* buffer);

void BeginPixel(AOVSampleCursor* cursor, int32_t x, int32_t y);
// Leaves the depths of the sample just done: back to the camera sample, and a deep writer's
// scratch rows cleared.
void LeaveSampleDepths(AOVSampleCursor* cursor);
// Steps to the next sample of the pixel; false past the last. Inline, since the filters step
// through every sample of every pixel within their reach.
inline bool NextSample(AOVSampleCursor* c) {
  c->matte = 0;
  c->sample += 1;
  if (c->sample >= c->buffer->samples_per_pixel) {
    c->depth = -1;
    c->written = nullptr;
    return false;
  }
  if (c->sample > 0 && c->written) {
    c->ordinal += 1;
    c->record += c->buffer->record_size;
    c->written += c->buffer->slot_count;
  }
  if (c->depth >= 0 || (c->deep_writer && c->max_depth >= 0)) LeaveSampleDepths(c);
  return true;
}
void AOVSampleCursorSetDepth(AOVSampleCursor* cursor, int32_t depth);
void DiscardDepth(AOVSampleCursor* cursor);
void MoveDepthRow(AOVSampleCursor* cursor, int32_t from, int32_t to);
// Copies the used scratch rows of the current sample into a stored deep block from the
// buffer's pool, in depth order.
void StoreDeepRows(AOVSampleCursor* cursor);
// The slot's value in the renderer's scratch row of the current depth, when a write stored it
// there; else null.
uint8_t* AOVDepthRowValue(AOVSampleCursor* c, const AOVSlot* s);

// Writers: the value as type `source_type`, converted to the slot's type when they differ.
bool AOVSetIntValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type);
bool AOVSetFltValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type);
bool AOVSetPnt2Value(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type);
bool AOVSetRGBValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type);
bool AOVSetVec3Value(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type);
bool AOVSetRGBAValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type);
bool AOVSetPtrValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type);
// Readers: copy their own width from the slot at the cursor's depth; false when not written.
// Bytes of the width beyond the slot's own read as zero.
bool AOVGetValue(const AOVSampleCursor* c, const AOVSlot* s, void* out, uint32_t width);
// The address of the slot's value at a depth of the cursor's sample, or null when not written.
const uint8_t* AOVDepthValueAt(const AOVSampleCursor* c, const AOVSlot* s);
// The address of the slot's value at the cursor's sample and depth, or null when not written.
// The camera sample's flat record is read inline: the filters read it for every sample.
[[gnu::always_inline]] inline const uint8_t* AOVValueAt(const AOVSampleCursor* c, const AOVSlot* s) {
  if (!c || !s) return nullptr;
  if (c->depth >= 0 && (s->per_depth || s->blend)) return AOVDepthValueAt(c, s);
  if (!c->written || !c->written[s->index]) return nullptr;
  return c->record + s->offset;
}

}  // namespace kivrel
