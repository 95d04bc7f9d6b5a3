// The slot table of a render: which AOVs its outputs use, under which types, and where each
// value lies in a sample's flat record and in its per-depth rows.
#include <atomic>
#include <cstring>
#include <string>

#include "aov/aov_storage.h"
#include "ki/msg.h"
#include "ki/params.h"
#include "scene/param_types.h"

namespace kivrel {
namespace {

// Once per process; shaders look AOVs up on every worker, and a lost update between two of
// them only prints the warning twice.
std::atomic<bool> mismatch_warned{false};

bool IsIntegerLike(uint8_t t) {
  return t == KI_TYPE_BYTE || t == KI_TYPE_INT || t == KI_TYPE_UINT || t == KI_TYPE_BOOLEAN;
}
// A range test on the type codes, so it relies on the KI_TYPE_ constants from FLOAT to POINT2
// keeping their numeric order; a code inserted between them would count as float-like too.
bool IsFloatLike(uint8_t t) { return t >= KI_TYPE_FLOAT && t <= KI_TYPE_POINT2; }

bool IsVolumeAOV(KtString name) {
  // Built on the first call and then reused, so later calls only compare interned names.
  static const KtString kVolume[] = {KtString("volume"), KtString("volume_direct"),
                                     KtString("volume_indirect"), KtString("volume_opacity")};
  for (const KtString& v : kVolume)
    if (name == v) return true;
  return false;
}

// Gives the slot two homes: one in the flat record for the camera sample and one in a per-depth
// row. The deep flag index counts slots while the deep offset counts bytes, so after one RGBA slot
// the next gets deep_index 1 and deep_offset 16.
void PlaceDeep(AOVSlot& s, uint32_t& total, uint64_t& deep_count, uint64_t& deep_size) {
  s.offset = total;
  total += AOVSlotSize(s.type);
  s.deep_index = uint16_t(deep_count++);
  s.deep_offset = uint32_t(deep_size);
  deep_size += AOVSlotSize(s.type);
}

// Links the slots of one name in a ring, so that a write to any of them reaches the others.
void LinkSlotsOfAName(AOVLayout* layout) {
  // Steps are signed distances that wrap round the table. For slots named A, B, A they come out as
  // 2, 0 and -2; B keeps 0 because k stops before the search returns to i. They are distances, not
  // pointers, so they survive a copy of the table.
  std::vector<AOVSlot>& slots = layout->slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].ring_step = 0;
    for (size_t k = 1; k < slots.size(); ++k) {
      const size_t j = (i + k) % slots.size();
      if (slots[j].name == slots[i].name) {
        slots[i].ring_step = int32_t(j) - int32_t(i);
        break;
      }
    }
  }
}

}  // namespace

bool IsAOVType(int t) {
  switch (t) {
    case KI_TYPE_INT:
    case KI_TYPE_BOOLEAN:
    case KI_TYPE_FLOAT:
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
    case KI_TYPE_POINT2:
    case KI_TYPE_POINTER:
    case KI_TYPE_NODE:
      return true;
    default:
      return false;
  }
}

// Not symmetric in its arguments: t is the slot's type and r the requested one. A POINT2 slot
// answers an RGB request but not a VECTOR one, and an INT slot answers ENUM. The integer types all
// answer each other; POINTER and NODE need an exact match.
bool AOVTypesCompatible(uint8_t t, uint8_t r) {
  if (t == r) return true;
  if (IsIntegerLike(r)) return IsIntegerLike(t);
  switch (r) {
    case KI_TYPE_FLOAT:
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
      return IsFloatLike(t);
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      return IsFloatLike(t) && t != KI_TYPE_POINT2;
    case KI_TYPE_POINT2:
      return t == KI_TYPE_FLOAT || t == KI_TYPE_RGB || t == KI_TYPE_RGBA;
    case KI_TYPE_ENUM:
      return t == KI_TYPE_INT;
    default:
      return false;
  }
}

// The same name under another type gets a slot of its own, so one AOV can be output as both RGB
// and FLOAT.
uint32_t AddAOVSlot(AOVLayout* layout, const AOVSlot& slot) {
  for (AOVSlot& s : layout->slots) {
    if (s.name != slot.name || s.type != slot.type) continue;
    s.per_depth |= slot.per_depth;
    s.blend |= slot.blend;
    return s.index;
  }
  AOVSlot added = slot;
  // The index must equal the position in the vector, since it also selects the slot's written
  // flag.
  added.index = uint16_t(layout->slots.size());
  // Provisional: FinalizeAOVLayout assigns the offsets and the record size afresh.
  added.offset = layout->record_size;
  if (added.blend && !IsVolumeAOV(added.name)) layout->blend_slots.push_back(added.index);
  layout->record_size += AOVSlotSize(added.type);
  // Growth may move the table, so pointers from FindAOVSlot or LookUpBuiltinAOVSlots hold only
  // once no more slots are added.
  layout->slots.push_back(added);
  return added.index;
}

std::vector<std::string_view> TokenizeAOVString(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Trailing blanks leave i equal to start, so no empty token is added. The tokens are views
    // into the text, which must outlive them.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Stops at the first bad string, but slots added for earlier strings stay in the layout. A null or
// empty list succeeds and leaves *first_index untouched.
bool ParseRequiredAOVs(AOVLayout* layout, const AOVRegistry* registry, const char* const* list,
                       bool per_depth, int32_t* first_index) {
  if (!list) return true;
  for (const char* const* entry = list; *entry; ++entry) {
    const std::vector<std::string_view> tokens = TokenizeAOVString(*entry);
    if (tokens.size() != 2) {
      KiMsgWarning("[aov] unable to tokenize required AOV string: \"%s\"", *entry);
      return false;
    }
    // The views are not null-terminated, and the calls below take C strings.
    const std::string type_token(tokens[0]), name_token(tokens[1]);
    const int type = ParamTypeFromName(type_token.c_str());
    if (!IsAOVType(type)) {
      KiMsgWarning("[aov] output requires illegal type \"%s\" for AOV \"%s\"", type_token.c_str(),
                   name_token.c_str());
      return false;
    }
    AOVSlot slot;
    slot.name = KtString(name_token.c_str());
    slot.type = uint8_t(type);
    slot.per_depth = per_depth ? 1 : 0;
    if (const AOVEntry* e = registry ? FindAOVEntry(registry, slot.name) : nullptr) {
      slot.blend = e->blend == 1 ? 1 : 0;
      slot.always_store = e->always_store;
    }
    const uint32_t index = AddAOVSlot(layout, slot);
    if (first_index && entry == list) *first_index = int32_t(index);
  }
  return true;
}

void FinalizeAOVLayout(AOVLayout* layout) {
  uint32_t total = 0;
  uint64_t deep_count = 0, deep_size = 0;
  // With a flat FLOAT, a per_depth RGBA and a blend RGB, the flat offsets are 0, 4 and 20 and the
  // record is 32 bytes. A stored row then has 16 bytes and a scratch row 28.
  for (AOVSlot& s : layout->slots) {
    if (s.per_depth || s.blend) continue;
    s.offset = total;
    total += AOVSlotSize(s.type);
  }
  for (AOVSlot& s : layout->slots)
    if (s.per_depth) PlaceDeep(s, total, deep_count, deep_size);
  // Taken between the two deep passes, so a stored row is exactly the front part of a scratch row
  // and a per_depth slot has the same deep_offset and deep_index in both.
  layout->stored_row_count = deep_count;
  layout->stored_row_size = deep_size;
  // A slot with both flags was placed in the pass before and must not be placed twice.
  for (AOVSlot& s : layout->slots)
    if (s.blend && !s.per_depth) PlaceDeep(s, total, deep_count, deep_size);
  layout->deep_row_count = deep_count;
  layout->deep_row_size = deep_size;
  layout->record_size = total;
  LinkSlotsOfAName(layout);
}

AOVSlot* FindAOVSlot(AOVLayout* layout, KtString name, uint8_t requested) {
  for (AOVSlot& s : layout->slots) {
    if (s.name != name) continue;
    // The first compatible slot wins, even if a later one matches exactly: with N stored as FLOAT
    // and then as RGB, a request for RGB gets the FLOAT slot.
    if (AOVTypesCompatible(s.type, requested)) return &s;
    if (!mismatch_warned.load(std::memory_order_relaxed)) {
      KiMsgWarning("[aov] type mismatch for \"%s\" (expected %s, found %s)", name.c_str(),
                   AOVTypeName(requested), AOVTypeName(s.type));
      mismatch_warned.store(true, std::memory_order_relaxed);
    }
  }
  return nullptr;
}

// The sample iterator places every sample by the position slot, which the render run always
// adds as POINT2; an output of the same name under another type must not take its place.
void LookUpBuiltinAOVSlots(AOVLayout* layout, BuiltinAOVSlots* slots) {
  *slots = BuiltinAOVSlots{};
  for (size_t i = 0; i < size_t(BuiltinAOV::kCount); ++i) {
    const BuiltinAOVInfo& b = BuiltinAOVOf(BuiltinAOV(i));
    slots->slot[i] = FindAOVSlot(layout, KtString(b.name), b.type);
  }
  // The loop above may have picked a FLOAT, RGB or RGBA slot of this name, since those types
  // answer a POINT2 request; the exact POINT2 slot replaces it.
  const KtString aa_offset("AA_offset");
  for (AOVSlot& s : layout->slots)
    if (s.name == aa_offset && s.type == KI_TYPE_POINT2) slots->slot[size_t(BuiltinAOV::kAAOffset)] = &s;
}

}  // namespace kivrel
