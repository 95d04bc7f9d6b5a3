// What the output statements of a render become: the slot layout, one record per valid
// statement, the drivers with the outputs each receives, the cameras the statements name, the
// filter margin of the buckets and, per camera pass, the groups of outputs that one walk over
// the samples can filter together. Made and destroyed by the render run; drivers read it
// through output iterators, filters through the worker's filtered buffers.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "aov/aov_storage.h"
#include "ki/types.h"

struct KtNode;

namespace kivrel {

struct RenderContext;

struct OutputRecord {
  uint8_t raw = 0;         // the driver receives samples, not filtered pixels
  int32_t slot = -1;       // of the output's AOV
  int32_t raw_slot = 0;    // raw outputs: the slot of the driver's first required AOV
  uint8_t pixel_type = 0;  // what the driver receives; KI_TYPE_NONE for a raw statement
  KtNode* filter = nullptr;
  KtNode* driver = nullptr;
  KtNode* camera = nullptr;
};

// Outputs whose filters are weighted alike, filtered in one walk; a filter that is not
// weighted has a group of its own.
struct FilterGroup {
  std::vector<int32_t> outputs;
  std::vector<int32_t> slots;
  std::vector<uint8_t> pixel_types;
  KtNode* filter = nullptr;
  KtNode* driver = nullptr;
};

struct OutputRegistry {
  AOVLayout layout;
  std::vector<OutputRecord> outputs;
  // Driver node -> its outputs; the order of listing, opening, delivery and closing.
  std::map<KtNode*, std::vector<uint32_t>> drivers;
  std::vector<FilterGroup> filter_groups;  // of the current camera pass
  std::vector<KtNode*> cameras;            // distinct cameras of valid outputs, first use first
  int32_t filter_reach = 0;                // pixels by which a bucket is padded
  float circular_reach_sq = 0;             // squared largest half width of circular filters
  float square_reach = 0;                  // largest half width of square filters
  RenderContext* context = nullptr;
  BuiltinAOVSlots builtin;  // the built-in slots, once the layout is final
};

// One filtered pixel buffer per output record, for a bucket's own pixels.
struct FilteredOutputSet {
  struct Entry {
    uint8_t* buffer = nullptr;  // element_size x pixels bytes, or null for a raw output
    uint64_t element_size = 0;
  };
  std::vector<Entry> entries;
  uint32_t pixels = 0;
};

// Bytes per filtered pixel of the type; 0 for types a buffer cannot hold.
uint64_t FilteredElementSize(uint8_t pixel_type);
// Builds the set for the registry's outputs; false after an allocation error.
bool InitFilteredOutputSet(FilteredOutputSet* set, const OutputRegistry& registry, uint32_t pixels);
void DestroyFilteredOutputSet(FilteredOutputSet* set);
uint64_t FilteredOutputSetMemory(const FilteredOutputSet& set);

}  // namespace kivrel

// The outputs of one driver, as the driver sees them.
struct KtOutputIterator {
  kivrel::OutputRegistry* registry = nullptr;
  kivrel::FilteredOutputSet* outputs = nullptr;  // null in open and close
  const std::vector<uint32_t>* list = nullptr;   // the driver's output indices
  int32_t position = -1;
};
