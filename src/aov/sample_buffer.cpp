// A worker's samples of one bucket and the cursor that walks them: flat records cell by cell,
// written flags beside them, scratch rows for the transparent depths of the sample being
// traced, and the stored deep blocks that keep those rows for the outputs that want depth.
#include <algorithm>
#include <cstring>
#include <new>

#include "aov/aov_storage.h"
#include "core/mem_pool.h"
#include "core/memory.h"
#include "ki/msg.h"
#include "ki/thread.h"

namespace kivrel {
namespace {

// Sizes a zero-filled array; false (after the message) when the memory is not there.
template <class T>
bool Assign(std::vector<T>& v, uint64_t count, T value = T()) {
  try {
    v.assign(count, value);
    return true;
  } catch (const std::bad_alloc&) {
    // The empty array matters to AimAtCell, which compares against its size and so finds no room
    // for any record.
    v.clear();
    LogFailedAllocation(count * sizeof(T));
    return false;
  }
}

// Sets aside capacity only; the size stays as it was until ResetAOVSampleBuffer assigns the
// elements.
template <class T>
bool Reserve(std::vector<T>& v, uint64_t count) {
  try {
    v.reserve(count);
    return true;
  } catch (const std::bad_alloc&) {
    LogFailedAllocation(count * sizeof(T));
    return false;
  }
}

// Every chunk is kept for the next bucket; allocation starts over at the first.
void RewindPool(MemPool* pool) {
  if (!pool) return;
  pool->mark_top = -1;
  pool->current = pool->first;
  pool->first->cursor = pool->first->start;
}

bool InsideBuffer(const AOVSampleBuffer& b, int32_t x, int32_t y) {
  // Both corners are inclusive, and row_cells of 0 marks a bucket that holds no samples.
  return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1 && b.row_cells > 0;
}

// Places the cursor on sample 0 of its pixel's cell.
void AimAtCell(AOVSampleCursor* c) {
  const AOVSampleBuffer& b = *c->buffer;
  c->record = nullptr;
  c->written = nullptr;
  c->ordinal = 0;
  if (!InsideBuffer(b, c->x, c->y)) return;
  // With x0 = 16, y0 = 0, shift 1 and 8 cells per row, pixel (19, 5) lies in cell 2 x 8 + 1 = 17.
  // At 4 samples per pixel its first ordinal is 68.
  const int64_t cell = int64_t((c->y - b.y0) >> b.shift) * b.row_cells + ((c->x - b.x0) >> b.shift);
  const uint64_t ordinal = uint64_t(cell) * uint64_t(b.samples_per_pixel);
  // A cell beyond the arrays leaves record and written null, which the flat write, ReadStoredDepth
  // and StoreDeepRows take as no sample.
  if ((ordinal + 1) * b.slot_count > b.written.size() || (ordinal + 1) * b.record_size > b.records.size())
    return;
  c->ordinal = uint32_t(ordinal);
  c->record = const_cast<uint8_t*>(b.records.data()) + ordinal * b.record_size;
  c->written = const_cast<uint8_t*>(b.written.data()) + ordinal * b.slot_count;
}

// Scratch rows for depths 0 .. rows - 1; what they hold stays.
bool GrowScratchRows(AOVSampleCursor* c, int32_t rows) {
  try {
    c->depth_used.resize(size_t(rows), 0);
    c->deep_flags.resize(size_t(rows) * c->deep_row_count, 0);
    c->deep_rows.resize(size_t(rows) * c->deep_row_size, 0);
  } catch (const std::bad_alloc&) {
    LogFailedAllocation(uint64_t(rows) * (1 + c->deep_row_count + c->deep_row_size));
    return false;
  }
  // The capacity rises only after all three arrays have grown, so it never admits a row that one
  // of them lacks.
  c->deep_capacity = rows;
  return true;
}

// A reading cursor finds the depth in the sample's stored block, when there is one.
void ReadStoredDepth(AOVSampleCursor* c, int32_t d) {
  const AOVSampleBuffer& b = *c->buffer;
  c->deep_written = nullptr;
  c->deep_values = nullptr;
  c->deep_block = nullptr;
  c->max_depth = -1;
  const uint64_t index = c->ordinal;
  if (!c->written || c->sample < 0 || c->sample >= b.samples_per_pixel || index >= b.deep_blocks.size())
    return;
  uint8_t* block = b.deep_blocks[index];
  if (!block) return;
  int32_t last;
  std::memcpy(&last, block, 4);
  c->deep_block = block;
  c->max_depth = last;
  // max_depth is already set here, so a reader that asks for too great a depth still learns the
  // last one; the null deep_written makes the value absent.
  if (d > last) return;
  // A block holds the last depth in 4 bytes, then the flags of all rows, then the values of all
  // rows. With last = 2, 3 flags and 20 value bytes per row, depth 1 has its flags at byte 7 and
  // its values at 4 + 9 + 20 = 33.
  c->deep_written = block + 4 + uint64_t(d) * b.stored_row_count;
  c->deep_values = block + 4 + uint64_t(last + 1) * b.stored_row_count + uint64_t(d) * b.stored_row_size;
}

}  // namespace

bool InitAOVSampleBuffer(AOVSampleBuffer* buffer, const AOVLayout& layout, uint64_t pixels,
                         int32_t samples_per_pixel, int32_t shift) {
  AOVSampleBuffer& b = *buffer;
  if (b.pool || b.lock) DestroyAOVSampleBuffer(buffer);  // a buffer built again starts afresh
  b.slot_count = layout.slots.size();
  b.record_size = layout.record_size;
  b.stored_row_count = layout.stored_row_count;
  b.stored_row_size = layout.stored_row_size;
  b.shift = shift;
  b.samples_per_pixel = samples_per_pixel;
  b.x0 = b.y0 = b.x1 = b.y1 = b.row_cells = 0;
  bool ok = true;
  const uint64_t samples = pixels * uint64_t(samples_per_pixel);
  if (b.stored_row_count) {
    b.deep_blocks_bytes = samples * sizeof(uint8_t*);
    ok = Assign<uint8_t*>(b.deep_blocks, samples, nullptr);
    b.pool = MemPoolCreate(std::max<uint64_t>(4096, b.stored_row_size * samples));
    ok = ok && b.pool;
  }
  // A cell covers 4^shift pixels: at shift 1 and 4 samples per pixel, 4096 pixels give 1024 x 4 =
  // 4096 records. This is a reservation and no limit, as a later assign can still grow the arrays.
  const uint64_t cells = (pixels >> (2 * shift)) * uint64_t(samples_per_pixel);
  ok = Reserve(b.records, cells * b.record_size) && ok;
  ok = Reserve(b.written, cells * b.slot_count) && ok;
  if (!ok) {
    DestroyAOVSampleBuffer(buffer);  // a buffer that failed keeps nothing, not even its lock
    return false;
  }
  KiCritSecInitRecursive(&b.lock);
  return true;
}

// Cursors keep raw pointers into the buffer's arrays and blocks, so none may be read through after
// this until it is aimed again.
void DestroyAOVSampleBuffer(AOVSampleBuffer* buffer) {
  MemPoolDestroy(buffer->pool);
  if (buffer->lock) KiCritSecClose(&buffer->lock);
  *buffer = AOVSampleBuffer{};
}

void ResetAOVSampleBuffer(AOVSampleBuffer* buffer, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  AOVSampleBuffer& b = *buffer;
  b.x0 = x0, b.y0 = y0, b.x1 = x1, b.y1 = y1;
  const int32_t stride = 1 << b.shift;
  // The inclusive width is rounded up to whole cells: x from 0 to 4 at shift 1 gives (4 + 2) >> 1
  // = 3 cells for 5 pixels.
  b.row_cells = x1 < x0 || y1 < y0 ? 0 : (x1 - x0 + stride) >> b.shift;
  const int32_t rows = b.row_cells ? (y1 - y0 + stride) >> b.shift : 0;
  const uint64_t samples = uint64_t(rows) * uint64_t(b.row_cells) * uint64_t(b.samples_per_pixel);
  // A bucket whose arrays cannot be had keeps no samples: every cursor finds it empty.
  if (!Assign<uint8_t>(b.records, samples * b.record_size) ||
      !Assign<uint8_t>(b.written, samples * b.slot_count))
    b.row_cells = 0;
  if (b.stored_row_count && !Assign<uint8_t*>(b.deep_blocks, b.row_cells ? samples : 0, nullptr))
    b.row_cells = 0;
  b.deep_blocks_bytes = b.deep_blocks.size() * sizeof(uint8_t*);
  // The pool hands the old blocks' memory out again, so no pointer to them may remain in
  // deep_blocks; the assign above has already removed them.
  RewindPool(b.pool);
}

uint64_t AOVSampleBufferMemory(const AOVSampleBuffer& b) {
  return b.records.capacity() + b.written.capacity() + b.deep_blocks.capacity() * sizeof(uint8_t*) +
         (b.pool ? b.pool->total_bytes : 0);
}

void InitAOVSampleCursor(AOVSampleCursor* c, AOVSampleBuffer* buffer, const AOVLayout* layout,
                         int32_t depth_limit) {
  InitAOVReadingCursor(c, buffer);
  if (!layout) return;
  c->deep_writer = 1;
  c->deep_row_size = layout->deep_row_size;
  c->deep_row_count = layout->deep_row_count;
  c->blend_count = layout->blend_slots.size();
  // A negative transparency depth still leaves the row of the first hit.
  const int64_t rows = std::max<int64_t>(int64_t(depth_limit) + 2, 1);
  // Clearing first makes the resize fill every row with zeros; otherwise flags from an earlier use
  // would survive.
  c->depth_used.clear();
  c->deep_flags.clear();
  c->deep_rows.clear();
  // A depth limit of 10 gives 12 rows. At most 1 << 20 are made in advance, and
  // AOVSampleCursorSetDepth adds more when a greater depth is reached.
  if (!GrowScratchRows(c, int32_t(std::min<int64_t>(rows, 1 << 20)))) c->deep_capacity = 0;
}

void InitAOVReadingCursor(AOVSampleCursor* c, AOVSampleBuffer* buffer) {
  c->buffer = buffer;
  c->sample = c->depth = -1;
  c->x = c->y = 0;
  c->ordinal = 0;
  c->record = c->written = nullptr;
  c->deep_block = c->deep_values = c->deep_written = nullptr;
  c->active = 1;
  c->matte = 0;
  // With this at 0 the depth functions look in stored blocks; InitAOVSampleCursor sets it to 1
  // afterwards, so its call to this function has to come first.
  c->deep_writer = 0;
  c->deep_capacity = 0;
  c->max_depth = -1;
  c->deep_row_size = c->deep_row_count = c->blend_count = 0;
}

void BeginPixel(AOVSampleCursor* c, int32_t x, int32_t y) {
  c->x = x;
  c->y = y;
  AimAtCell(c);
  c->sample = -1;
  // Depth -1 also defeats the shortcut in AOVSampleCursorSetDepth, which could otherwise go on
  // serving the block of the previous pixel.
  c->depth = -1;
  c->deep_written = nullptr;
}

void LeaveSampleDepths(AOVSampleCursor* c) {
  if (c->depth >= 0) {
    c->depth = -1;
    c->deep_written = nullptr;
  }
  if (c->deep_writer && c->max_depth >= 0) {
    // Clearing stops at max_depth, so whatever marks a row must raise max_depth too, as WriteSlot
    // and MoveDepthRow do. The value bytes stay, since a cleared flag already hides them.
    const size_t rows = size_t(std::min(c->max_depth + 1, c->deep_capacity));
    std::fill_n(c->depth_used.begin(), rows, uint8_t(0));
    std::fill_n(c->deep_flags.begin(), rows * c->deep_row_count, uint8_t(0));
    c->max_depth = -1;
  }
}

void AOVSampleCursorSetDepth(AOVSampleCursor* c, int32_t d) {
  if (!c->deep_writer && d >= 0) {
    // The block is looked up once per depth; repeated calls for the same depth keep the pointers
    // already found.
    if (d == c->depth && c->deep_block) return;
    c->depth = d;
    ReadStoredDepth(c, d);
    return;
  }
  c->depth = d;
  if (d < 0) {
    c->deep_written = nullptr;
    return;
  }
  // Doubling keeps regrowth rare: depth 12 makes 24 rows, and depth 0 still makes 1. If growth
  // fails, the depth stays set but WriteSlot stores no row for it.
  if (c->deep_writer && d >= c->deep_capacity) GrowScratchRows(c, std::max(2 * d, d + 1));
}

void DiscardDepth(AOVSampleCursor* c) {
  if (!c->deep_writer || c->max_depth < 0 || c->depth < 0 || c->depth >= c->deep_capacity) return;
  const size_t d = size_t(c->depth);
  c->depth_used[d] = 0;
  std::fill_n(c->deep_flags.begin() + ptrdiff_t(d * c->deep_row_count), c->deep_row_count, uint8_t(0));
  // Writes at depth 0 also reach the flat record, so its flags have to go with the row.
  if (d == 0 && c->written) std::memset(c->written, 0, c->buffer->slot_count);
}

void MoveDepthRow(AOVSampleCursor* c, int32_t from, int32_t to) {
  if (!c->deep_writer || from < 0 || to < 0) return;
  c->max_depth = std::max(c->max_depth, to);
  const int32_t depth = c->depth;
  // Visiting the target depth grows the scratch rows when needed; the second call restores the
  // cursor's own depth.
  AOVSampleCursorSetDepth(c, to);
  AOVSampleCursorSetDepth(c, depth);
  if (to >= c->deep_capacity || from >= c->deep_capacity) return;
  // These pointers are taken after the growth above, because a resize may move the arrays.
  uint8_t* rows = c->deep_rows.data();
  uint8_t* flags = c->deep_flags.data();
  const uint64_t size = c->deep_row_size, count = c->deep_row_count;
  std::memmove(rows + uint64_t(to) * size, rows + uint64_t(from) * size, size);
  std::memset(rows + uint64_t(from) * size, 0, size);
  std::memmove(flags + uint64_t(to) * count, flags + uint64_t(from) * count, count);
  std::memset(flags + uint64_t(from) * count, 0, count);
  c->depth_used[size_t(to)] = 1;
}

// Packs the used scratch rows into one block and closes the gaps: used depths 0, 2 and 3 are
// stored as 0, 1 and 2.
void StoreDeepRows(AOVSampleCursor* c) {
  AOVSampleBuffer& b = *c->buffer;
  const uint64_t index = c->ordinal;
  if (!c->deep_writer || !b.stored_row_count || !c->written || index >= b.deep_blocks.size()) return;
  const int32_t last_row = std::min(c->max_depth, c->deep_capacity - 1);
  int32_t used = 0;
  for (int32_t d = 0; d <= last_row; ++d) used += c->depth_used[size_t(d)] ? 1 : 0;
  // Without a block the sample reads back as having no depths, with max_depth -1.
  if (used == 0) return;
  const uint64_t count = b.stored_row_count, size = b.stored_row_size;
  // The lock covers the pool alone; the copying below needs none, as the new block isn't yet
  // listed in deep_blocks.
  KiCritSecEnter(&b.lock);
  auto* block = static_cast<uint8_t*>(MemPoolAlloc(4 + uint64_t(used) * (count + size), b.pool));
  KiCritSecLeave(&b.lock);
  if (!block) return;
  const int32_t last = used - 1;
  std::memcpy(block, &last, 4);
  uint8_t* flags = block + 4;
  uint8_t* values = flags + uint64_t(used) * count;
  for (int32_t d = 0; d <= last_row; ++d) {
    if (!c->depth_used[size_t(d)]) continue;
    // Only the first count flags and size bytes of a scratch row are kept, so the slots to be
    // stored must come first in the deep row layout.
    std::memcpy(flags, c->deep_flags.data() + uint64_t(d) * c->deep_row_count, count);
    std::memcpy(values, c->deep_rows.data() + uint64_t(d) * c->deep_row_size, size);
    flags += count;
    values += size;
  }
  // The block is listed last, once its header, flags and values are complete.
  b.deep_blocks[index] = block;
}

}  // namespace kivrel
