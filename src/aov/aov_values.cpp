// The typed writers and readers of one sample's AOV values. A write goes to the flat record,
// to the scratch row of the current depth, or to both, by the slot's depth flags; behind a
// matte object it only marks the slot written, unless the slot is always stored.
#include <algorithm>
#include <cstring>

#include "aov/aov_storage.h"
#include "aov/convert_value.h"

namespace kivrel {
namespace {

bool DepthAware(const AOVSlot* s) { return s->per_depth || s->blend; }

// A value as wide as its slot, the usual case, is copied at the width the writer knows.
template <uint32_t W>
void Store(uint8_t* destination, const AOVSlot* s, const uint8_t* value, uint8_t source_type) {
  if (source_type != s->type)
    ConvertAOVValue(destination, s->type, value, source_type);
  else if (const uint32_t size = AOVSlotSize(s->type); size >= W)
    std::memcpy(destination, value, W);
  else
    std::memcpy(destination, value, size);
}

template <uint32_t W>
bool WriteSlot(AOVSampleCursor* c, const AOVSlot* s, const uint8_t* value, uint8_t source_type) {
  const int32_t depth = c->depth;
  if (depth >= 1 && !DepthAware(s)) return false;
  const bool skip = c->matte && !s->always_store;
  bool stored = false;
  if (c->written && (depth < 0 || (depth == 0 && !s->blend))) {
    c->written[s->index] = 1;
    if (!skip) Store<W>(c->record + s->offset, s, value, source_type);
    stored = true;
  }
  if (c->deep_writer && depth >= 0 && depth < c->deep_capacity && DepthAware(s)) {
    c->max_depth = std::max(c->max_depth, depth);
    c->depth_used[size_t(depth)] = 1;
    if (!skip) {
      c->deep_flags[s->deep_index + uint64_t(depth) * c->deep_row_count] = 1;
      Store<W>(c->deep_rows.data() + uint64_t(depth) * c->deep_row_size + s->deep_offset, s, value,
               source_type);
    }
    stored = true;
  }
  return stored;
}

// The value goes to every slot of its name that can take it: one AOV output under two types
// has two slots, and each must see the write.
template <uint32_t W>
bool Write(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t source_type) {
  if (!c || !s || !v) return false;
  uint8_t value[16] = {};  // the conversion reads a whole 16-byte value
  std::memcpy(value, v, W);
  bool stored = WriteSlot<W>(c, s, value, source_type);
  for (const AOVSlot* t = s + s->ring_step; t != s; t += t->ring_step)
    if (t->type == s->type || AOVTypesCompatible(t->type, source_type))
      stored = WriteSlot<W>(c, t, value, source_type) || stored;
  return stored;
}

}  // namespace

const uint8_t* AOVDepthValueAt(const AOVSampleCursor* c, const AOVSlot* s) {
  if (c->deep_writer) {
    const int32_t d = c->depth;
    if (d > c->max_depth || d >= c->deep_capacity || !c->depth_used[size_t(d)] ||
        !c->deep_flags[s->deep_index + uint64_t(d) * c->deep_row_count])
      return nullptr;
    return c->deep_rows.data() + uint64_t(d) * c->deep_row_size + s->deep_offset;
  }
  // A stored row keeps the per-depth slots only; a blend-only slot has no value there.
  if (!c->deep_written || s->deep_index >= c->buffer->stored_row_count || !c->deep_written[s->deep_index])
    return nullptr;
  return c->deep_values + s->deep_offset;
}

uint8_t* AOVDepthRowValue(AOVSampleCursor* c, const AOVSlot* s) {
  if (!c || !s || !c->deep_writer || c->depth < 0 || !DepthAware(s)) return nullptr;
  return const_cast<uint8_t*>(AOVValueAt(c, s));
}

bool AOVGetValue(const AOVSampleCursor* c, const AOVSlot* s, void* out, uint32_t width) {
  const uint8_t* value = AOVValueAt(c, s);
  if (!value) return false;
  const uint32_t own = std::min(width, AOVSlotSize(s->type));
  std::memcpy(out, value, own);
  std::memset(static_cast<uint8_t*>(out) + own, 0, width - own);
  return true;
}

bool AOVSetIntValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t t) {
  return Write<4>(c, s, v, t);
}
bool AOVSetFltValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t t) {
  return Write<4>(c, s, v, t);
}
bool AOVSetPnt2Value(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t t) {
  return Write<8>(c, s, v, t);
}
bool AOVSetRGBValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t t) {
  return Write<12>(c, s, v, t);
}
bool AOVSetVec3Value(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t t) {
  return Write<12>(c, s, v, t);
}
bool AOVSetRGBAValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t t) {
  return Write<16>(c, s, v, t);
}
bool AOVSetPtrValue(AOVSampleCursor* c, const AOVSlot* s, const void* v, uint8_t t) {
  return Write<8>(c, s, v, t);
}

}  // namespace kivrel
