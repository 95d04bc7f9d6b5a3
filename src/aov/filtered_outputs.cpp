// Each worker's filtered pixel buffers: one per output record, sized for a bucket's own
// pixels in the type that the output's filter gives.
#include <new>

#include "aov/aov_storage.h"
#include "aov/output_registry.h"
#include "ki/filter.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_types.h"

namespace kivrel {

namespace {

// The type that the output's filter makes of its AOV's values.
uint8_t FilteredType(const OutputRecord& o, const OutputRegistry& registry) {
  const KtNodeEntry* entry = o.filter ? o.filter->getNodeEntry() : nullptr;
  const auto* methods =
      entry && entry->type == KI_NODE_FILTER ? static_cast<const KtFilterMethods*>(entry->tmethods) : nullptr;
  // The slot index is checked because a record starts with -1, which must not reach the slot
  // array.
  const bool has_slot = o.slot >= 0 && size_t(o.slot) < registry.layout.slots.size();
  if (!methods || !methods->output_type || !has_slot) return o.pixel_type;
  return methods->output_type(o.filter, KiNodeGetParams(o.filter),
                              registry.layout.slots[size_t(o.slot)].type);
}

}  // namespace

// A result of 0 makes InitFilteredOutputSet leave the output without a buffer.
uint64_t FilteredElementSize(uint8_t pixel_type) {
  return IsAOVType(pixel_type) ? ParamTypeSize(pixel_type) : 0;
}

bool InitFilteredOutputSet(FilteredOutputSet* set, const OutputRegistry& registry, uint32_t pixels) {
  // Releasing the old buffers first lets a set be built again for another size; the entries must
  // therefore hold buffers from KiMalloc_func or null.
  DestroyFilteredOutputSet(set);
  set->pixels = pixels;
  set->entries.resize(registry.outputs.size());
  bool complete = true;
  for (size_t i = 0; i < registry.outputs.size(); ++i) {
    const OutputRecord& o = registry.outputs[i];
    FilteredOutputSet::Entry& e = set->entries[i];
    // A raw output keeps its entry, with a null buffer and size 0, so that entry i still belongs
    // to output i.
    if (o.raw) continue;
    e.element_size = FilteredElementSize(FilteredType(o, registry));
    // A 12-byte element over 64 x 64 = 4096 pixels takes 49152 bytes. The product is formed in 64
    // bits.
    const uint64_t bytes = e.element_size * uint64_t(pixels);
    if (bytes == 0) continue;
    e.buffer = static_cast<uint8_t*>(KiMalloc_func(bytes, nullptr, 0, nullptr));  // logs a failure
    // The loop goes on after a failure, so the other outputs still get their buffers. The set
    // isn't released here: the caller that receives false still has to destroy it.
    complete = complete && e.buffer;
  }
  return complete;
}

void DestroyFilteredOutputSet(FilteredOutputSet* set) {
  for (FilteredOutputSet::Entry& e : set->entries) KiFree(e.buffer);
  set->entries.clear();
  set->pixels = 0;
}

uint64_t FilteredOutputSetMemory(const FilteredOutputSet& set) {
  uint64_t bytes = 0;
  // An entry whose allocation failed has a size but no buffer, so the buffer decides what is
  // counted.
  for (const FilteredOutputSet::Entry& e : set.entries)
    if (e.buffer) bytes += e.element_size * set.pixels;
  return bytes;
}

}  // namespace kivrel
