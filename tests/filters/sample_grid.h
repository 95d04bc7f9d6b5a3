// A worker's sample buffer filled by hand: a layout of three slots (the sample position, one
// value of the type under test, Z), samples placed at chosen positions inside their pixels,
// and, when asked, stored deep blocks that keep the value and Z per depth.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "aov/sample_iterator.h"
#include "core/strings.h"
#include "filters/filter_record.h"
#include "ki.h"

namespace kivrel::testing {

class SampleGrid {
 public:
  // Pixels (x0, y0) to (x1, y1), spp samples each; with deep, the value and Z are per_depth.
  SampleGrid(uint8_t type, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t spp, bool deep = false) {
    Slot(ks::AA_offset, KI_TYPE_POINT2, 0, false);
    Slot(InternString("value"), type, 8, deep);
    Slot(ks::Z, KI_TYPE_FLOAT, 24, deep);
    layout_.record_size = 28;
    if (deep) layout_.stored_row_count = 2, layout_.stored_row_size = 20;
    AOVSampleBuffer& b = buffer_;
    b.slot_count = layout_.slots.size();
    b.record_size = layout_.record_size;
    b.stored_row_count = layout_.stored_row_count;
    b.stored_row_size = layout_.stored_row_size;
    b.samples_per_pixel = spp;
    b.x0 = x0, b.y0 = y0, b.x1 = x1, b.y1 = y1;
    b.row_cells = x1 - x0 + 1;
    const size_t samples = size_t(b.row_cells) * size_t(y1 - y0 + 1) * size_t(spp);
    b.records.assign(samples * b.record_size, 0);
    b.written.assign(samples * b.slot_count, 0);
    if (deep) b.deep_blocks.assign(samples, nullptr);
  }

  AOVLayout* layout() { return &layout_; }
  AOVSlot* value() { return &layout_.slots[1]; }
  AOVSlot* slot(int i) { return &layout_.slots[size_t(i)]; }

  // A sample at position p inside pixel (x, y), with the value (null: none) and Z.
  template <class T>
  void put(int32_t x, int32_t y, int32_t s, KtPoint2 p, const T* v, std::optional<float> z = std::nullopt) {
    const size_t o = ordinal(x, y, s);
    uint8_t* r = &buffer_.records[o * buffer_.record_size];
    uint8_t* w = &buffer_.written[o * buffer_.slot_count];
    std::memcpy(r, &p, sizeof p);
    w[0] = 1;
    if (v) std::memcpy(r + 8, v, sizeof(T)), w[1] = 1;
    if (z) std::memcpy(r + 24, &*z, 4), w[2] = 1;
  }

  // The stored depths of a sample: one (value, Z) pair per depth, every flag set.
  template <class T>
  void putDepths(int32_t x, int32_t y, int32_t s, const std::vector<std::pair<T, float>>& depths) {
    const size_t n = depths.size();
    auto& block = blocks_.emplace_back(4 + n * (2 + 20), 0);
    const int32_t last = int32_t(n) - 1;
    std::memcpy(block.data(), &last, 4);
    for (size_t d = 0; d < n; ++d) {
      block[4 + 2 * d] = block[4 + 2 * d + 1] = 1;
      uint8_t* row = block.data() + 4 + 2 * n + 20 * d;
      std::memcpy(row, &depths[d].first, sizeof(T));
      std::memcpy(row + 16, &depths[d].second, 4);
    }
    buffer_.deep_blocks[ordinal(x, y, s)] = block.data();
  }

  KtAOVSampleIterator iterator(int32_t radius, float half_width, int32_t x = 0, int32_t y = 0,
                               AOVSlot* bound = nullptr) {
    KtAOVSampleIterator it;
    AOVSampleIteratorInit(&it, &buffer_, &layout_, bound ? bound : value(), slot(0), radius, half_width, x,
                          y);
    return it;
  }
  // Aimed as the bucket worker aims it for the filter node.
  KtAOVSampleIterator iteratorFor(const KtNode* filter, int32_t x, int32_t y) {
    const FilterRecord* r = FilterRecordOf(filter);
    return iterator(r->radius, r->half_width, x, y);
  }

 private:
  void Slot(KtString name, uint8_t type, uint32_t offset, bool per_depth) {
    AOVSlot s;
    s.name = name;
    s.type = type;
    s.offset = offset;
    s.index = uint16_t(layout_.slots.size());
    s.per_depth = per_depth;
    if (per_depth) {
      s.deep_index = s.index - 1;
      s.deep_offset = s.deep_index ? 16 : 0;
    }
    layout_.slots.push_back(s);
  }
  size_t ordinal(int32_t x, int32_t y, int32_t s) const {
    const AOVSampleBuffer& b = buffer_;
    return (size_t(y - b.y0) * size_t(b.row_cells) + size_t(x - b.x0)) * size_t(b.samples_per_pixel) +
           size_t(s);
  }

  AOVLayout layout_;
  AOVSampleBuffer buffer_;
  std::vector<std::vector<uint8_t>> blocks_;
};

}  // namespace kivrel::testing
