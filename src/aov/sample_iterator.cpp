// The walk over the samples around an output pixel. The pixels within reach are visited row
// by row, the samples of each pixel in index order; a pixel ends at its first sample without a
// position. Every value is read through the iterator's reading cursor with the storage's read
// rule, so a reader never sees bytes of a sample or depth that was not written.
#include "aov/sample_iterator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/strings.h"
#include "ki/params.h"

namespace kivrel {
namespace {

// Aims the cursor at the pixel being walked; a pixel outside the buffer has no samples.
void AimCursor(KtAOVSampleIterator* it) { BeginPixel(&it->cursor, it->x + it->dx, it->y + it->dy); }

// Steps to the next pixel within reach; false after the last, where the walk stays (samples
// behind the last pixel's first unplaced one are never reached).
bool NextPixel(KtAOVSampleIterator* it) {
  if (it->dx < it->radius) {
    ++it->dx;
  } else {
    if (it->dy >= it->radius) {
      it->dy = it->radius + 1;
      return false;
    }
    it->dx = -it->radius;
    ++it->dy;
  }
  AimCursor(it);
  return true;
}

bool InSquare(const KtAOVSampleIterator* it, float ox, float oy) {
  return std::fabs(ox) <= it->half_width && std::fabs(oy) <= it->half_width;
}

// The disk is widened by a few units in the last place and kept inside the square: a sample
// that the Gaussian weight still reaches by rounding is then visited by the disk walk too, so
// the Gaussian's inlined paths see exactly the samples of the general one.
constexpr float kDiskSlack = 1.0f + 0x1p-20f;

bool InDisk(const KtAOVSampleIterator* it, float ox, float oy) {
  const float h = it->half_width;
  return InSquare(it, ox, oy) && ox * ox + oy * oy <= h * h * kDiskSlack;
}

template <bool (*Accept)(const KtAOVSampleIterator*, float, float)>
bool Walk(KtAOVSampleIterator* it) {
  if (it->dy > it->radius) return false;
  for (;;) {
    const uint8_t* at = nullptr;
    if (NextSample(&it->cursor) && it->aa_offset) at = AOVValueAt(&it->cursor, it->aa_offset);
    if (!at) {
      if (!NextPixel(it)) return false;
      continue;
    }
    KtPoint2 p;
    std::memcpy(&p, at, sizeof p);
    const float ox = (float(it->dx) + p.x) - 0.5f;
    const float oy = (float(it->dy) + p.y) - 0.5f;
    if (!Accept(it, ox, oy)) continue;
    it->offset = {ox, oy};
    it->value = it->slot ? AOVValueAt(&it->cursor, it->slot) : nullptr;
    return true;
  }
}

bool HasDepths(const AOVSlot* s) { return s->per_depth || s->blend; }

// Where the slot's value lies at the iterator's sample and depth; null when absent.
const uint8_t* ValueOf(const KtAOVSampleIterator* it, const AOVSlot* s) {
  return s ? AOVValueAt(&it->cursor, s) : nullptr;
}

AOVSlot* SlotByName(const KtAOVSampleIterator* it, KtString name, uint8_t type) {
  return it && it->layout ? FindAOVSlot(it->layout, name, type) : nullptr;
}

// The bytes of a slot read as T, without conversion. A T wider than the slot reads only the
// slot's own bytes and leaves the rest zero, so no read leaves the record or row.
template <class T>
T ReadAs(const uint8_t* at, uint8_t slot_type) {
  T v{};
  if (at) std::memcpy(&v, at, std::min<size_t>(sizeof(T), AOVSlotSize(slot_type)));
  return v;
}

// Bool reads the stored byte.
template <>
bool ReadAs<bool>(const uint8_t* at, uint8_t) {
  return at && *at != 0;
}

template <class T>
T BoundValue(const KtAOVSampleIterator* it, uint8_t type) {
  if (!it || !it->slot || it->slot->type != type) return T{};
  return ReadAs<T>(ValueOf(it, it->slot), type);
}

template <class T>
T NamedValue(const KtAOVSampleIterator* it, KtString name, uint8_t type) {
  const AOVSlot* s = SlotByName(it, name, type);
  return s ? ReadAs<T>(ValueOf(it, s), s->type) : T{};
}

}  // namespace

void AOVSampleIteratorInit(KtAOVSampleIterator* it, AOVSampleBuffer* buffer, AOVLayout* layout,
                           const AOVSlot* slot, const AOVSlot* aa_offset, int32_t radius, float half_width,
                           int32_t x, int32_t y) {
  *it = KtAOVSampleIterator{};
  InitAOVReadingCursor(&it->cursor, buffer);
  it->slot = slot;
  it->layout = layout;
  it->aa_offset = aa_offset;
  it->radius = std::max(radius, 0);  // a negative reach would never finish the walk
  it->half_width = half_width;
  KiAOVSampleIteratorInitPixel(it, x, y);
}

bool AOVSampleIteratorNextInDisk(KtAOVSampleIterator* it) { return Walk<InDisk>(it); }

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiAOVSampleIteratorInitPixel(KtAOVSampleIterator* it, int x, int y) {
  if (!it) return;
  it->x = x;
  it->y = y;
  KiAOVSampleIteratorReset(it);
}

KI_VISIBLE void KiAOVSampleIteratorReset(KtAOVSampleIterator* it) {
  if (!it) return;
  it->dx = it->dy = -it->radius;
  AimCursor(it);
}

KI_VISIBLE bool KiAOVSampleIteratorGetNext(KtAOVSampleIterator* it) { return it && Walk<InSquare>(it); }

KI_VISIBLE bool KiAOVSampleIteratorGetNextDepth(KtAOVSampleIterator* it) {
  if (!it) return false;
  AOVSampleCursorSetDepth(&it->cursor, it->cursor.depth + 1);
  const AOVSlot* s = it->slot;
  if (!s) return false;
  // An AOV kept only flat has one value; reporting it at every depth would never end a walk.
  if (!HasDepths(s) && it->cursor.depth > 0) return false;
  return ValueOf(it, s) != nullptr;
}

KI_VISIBLE KtPoint2 KiAOVSampleIteratorGetOffset(const KtAOVSampleIterator* it) {
  return it ? it->offset : KtPoint2{0, 0};
}

KI_VISIBLE float KiAOVSampleIteratorGetInvDensity(const KtAOVSampleIterator* it) {
  return it ? it->inv_density : 0.0f;
}

KI_VISIBLE int KiAOVSampleIteratorGetDepth(const KtAOVSampleIterator* it) {
  return it ? it->cursor.depth : -1;
}

KI_VISIBLE bool KiAOVSampleIteratorHasValue(const KtAOVSampleIterator* it) {
  return it && ValueOf(it, it->slot) != nullptr;
}

KI_VISIBLE bool KiAOVSampleIteratorHasAOVValue(const KtAOVSampleIterator* it, const char* name,
                                               uint8_t type) {
  const AOVSlot* s = SlotByName(it, KtString(name), type);
  return s && ValueOf(it, s) != nullptr;
}

#define KI_SAMPLE_ITERATOR_GETTERS(X, T, CODE)                                                               \
  KI_VISIBLE T KiAOVSampleIteratorGet##X(const KtAOVSampleIterator* it) { return BoundValue<T>(it, CODE); }  \
  KI_VISIBLE T KiAOVSampleIteratorGetAOV##X(const KtAOVSampleIterator* it, const char* name) {               \
    return NamedValue<T>(it, KtString(name), CODE);                                                          \
  }                                                                                                          \
  KI_VISIBLE T KiAOVSampleIteratorGetAOV##X##KtString(const KtAOVSampleIterator* it, const KtString& name) { \
    return NamedValue<T>(it, name, CODE);                                                                    \
  }

KI_SAMPLE_ITERATOR_GETTERS(Bool, bool, KI_TYPE_BOOLEAN)
KI_SAMPLE_ITERATOR_GETTERS(Int, int, KI_TYPE_INT)
KI_SAMPLE_ITERATOR_GETTERS(Flt, float, KI_TYPE_FLOAT)
KI_SAMPLE_ITERATOR_GETTERS(RGB, KtRGB, KI_TYPE_RGB)
KI_SAMPLE_ITERATOR_GETTERS(RGBA, KtRGBA, KI_TYPE_RGBA)
KI_SAMPLE_ITERATOR_GETTERS(Vec, KtVector, KI_TYPE_VECTOR)
KI_SAMPLE_ITERATOR_GETTERS(Pnt, KtPoint, KI_TYPE_POINT)
KI_SAMPLE_ITERATOR_GETTERS(Pnt2, KtPoint2, KI_TYPE_POINT2)
KI_SAMPLE_ITERATOR_GETTERS(Ptr, const void*, KI_TYPE_POINTER)

#undef KI_SAMPLE_ITERATOR_GETTERS

KI_END_DECLS
