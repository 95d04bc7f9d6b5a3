// override: parameter text that a scene file records for a node by name, also for nodes that
// do not exist yet, and that node initialisation replays on the node of that name.
#include "scene/override.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/list.h"
#include "core/simple_hash.h"
#include "core/strings.h"
#include "ki/array.h"
#include "scene/builtin_methods.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_values.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

// Defines the override node type and the functions that fill and replay it. An override holds two
// parallel arrays, parameter names and value texts, and a count of the lines in use.
// OverrideForName finds or creates the override of a target name in the universe's override_map,
// and OverrideRecordLine adds or replaces a line in it. ApplyNodeOverrides looks a node's name up
// in the same map and hands each line to the parser set by SetNodeTextParser, so the parser must
// be installed before nodes are to receive their overrides.
void Declare(KtList* params, const char* name, uint16_t type, const KtParamValue& v) {
  if (!CheckParamDeclaration(params, name)) return;
  // The position of -1 stands for no field in a structure: Slot finds these values by index alone.
  if (KtParamEntry* e = MakeParamEntry(name, type, uint16_t(ListSize(params)), &v, -1)) ListAdd(params, e);
}

// The line arrays start with kOverrideInitialLines empty lines of one key each.
void DeclareLines(KtList* params, const char* name, uint8_t element_type) {
  if (!CheckParamDeclaration(params, name)) return;
  KtParamValue v;
  v.ARRAY = KiArrayAllocate(kOverrideInitialLines, 1, element_type);
  // When the allocation fails the entry is still made with a null array, which LineArray later
  // reports as no lines.
  if (element_type == KI_TYPE_STRING && v.ARRAY)
    std::fill_n(static_cast<KtString*>(v.ARRAY->data), kOverrideInitialLines, ks::empty);
  KtParamEntry* e = MakeParamEntry(name, KI_TYPE_ARRAY, uint16_t(ListSize(params)), &v, -1);
  if (!e) {
    KiArrayDestroy(v.ARRAY);
    return;
  }
  e->array_type = element_type;
  ListAdd(params, e);
}

void Parameters(KtList* params, KtMetaDataStore*) {
  KtParamValue name;
  name.STR = ks::empty;
  // Slot is indexed with the kOverrideParam constants, so they have to follow the order of these
  // declarations.
  Declare(params, "node_name", KI_TYPE_STRING, name);
  DeclareLines(params, "param_name", KI_TYPE_STRING);
  DeclareLines(params, "param_value", KI_TYPE_ARRAY);
  Declare(params, "param_count", KI_TYPE_INT, KtParamValue());
}

// An override only holds text: it has nothing to build, bring up to date or release.
void Initialize(KtNode*, void*) {}
void Update(KtNode*, void*) {}
void Finish(KtNode*) {}

const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};

// The override type keeps every value in its 16-byte slot, in declaration order.
const KtParamValue& Slot(const KtNode* node, uint32_t i) {
  return static_cast<const KtParamValue*>(node->values)[i];
}

const KtArray* LineArray(const KtNode* override_node, uint32_t i, uint8_t element_type) {
  const KtArray* a = Slot(override_node, i).ARRAY;
  // Null unless the slot holds an array of the expected element type with data, so callers can
  // cast the data pointer directly.
  return a && a->type == element_type && a->data ? a : nullptr;
}

KtParamValue& MutableSlot(KtNode* node, uint32_t i) { return static_cast<KtParamValue*>(node->values)[i]; }

// New line arrays of `lines` elements holding the first `used` lines of the old ones (which
// are freed; the value arrays move over). False, with the old arrays kept, when memory runs out.
bool ResizeLines(KtNode* override_node, uint32_t lines, uint32_t used) {
  KtArray* names = KiArrayAllocate(lines, 1, KI_TYPE_STRING);
  KtArray* values = KiArrayAllocate(lines, 1, KI_TYPE_ARRAY);
  if (!names || !values) {
    KiArrayDestroy(names);
    KiArrayDestroy(values);
    return false;
  }
  auto* new_names = static_cast<KtString*>(names->data);
  auto* new_values = static_cast<KtArray**>(values->data);
  // Filling comes before copying, so lines past `used` read as an empty name without a value.
  std::fill_n(new_names, lines, ks::empty);
  std::fill_n(new_values, lines, nullptr);
  // References into the node's slots, so the assignments at the end change the node itself.
  KtArray*& old_names = MutableSlot(override_node, kOverrideParamName).ARRAY;
  KtArray*& old_values = MutableSlot(override_node, kOverrideParamValue).ARRAY;
  // With no lines in use the old arrays may be missing or of another type, so their data is not
  // touched.
  if (used) {
    std::copy_n(static_cast<const KtString*>(old_names->data), used, new_names);
    auto* moved = static_cast<KtArray**>(old_values->data);
    std::copy_n(moved, used, new_values);
    // The texts now belong to the new array; clearing the old pointers keeps the destruction below
    // from freeing them.
    std::fill_n(moved, used, nullptr);
  }
  KiArrayDestroy(old_names);
  KiArrayDestroy(old_values);
  old_names = names;
  old_values = values;
  return true;
}

// The recorded value text: the characters, a newline and a NUL, as one BYTE array.
KtArray* ValueText(std::string_view value) {
  // "0.5" takes 3 + 2 = 5 bytes. The sum fits 32 bits because OverrideRecordLine refuses values
  // longer than UINT32_MAX - 2.
  KtArray* text = KiArrayAllocate(uint32_t(value.size() + 2), 1, KI_TYPE_BYTE);
  if (!text) return nullptr;
  char* bytes = static_cast<char*>(text->data);
  std::memcpy(bytes, value.data(), value.size());
  bytes[value.size()] = '\n';
  bytes[value.size() + 1] = '\0';
  return text;
}

// Stored with release and loaded with acquire, so a thread that sees the parser also sees what was
// written before it was installed.
std::atomic<NodeTextParser> g_text_parser{nullptr};

}  // namespace

const KtNodeMethods kOverrideMethods = {&kCommon, nullptr};

uint32_t OverrideLineCount(const KtNode* override_node) {
  const KtArray* names = LineArray(override_node, kOverrideParamName, KI_TYPE_STRING);
  const KtArray* values = LineArray(override_node, kOverrideParamValue, KI_TYPE_ARRAY);
  const int32_t count = Slot(override_node, kOverrideParamCount).INT;
  // The count is tested while still signed; cast first, -1 would become 4294967295.
  if (!names || !values || count < 1) return 0;
  // The parameters can disagree, so the smallest wins: a count of 20 with arrays of 8 and 16
  // elements gives 8.
  return std::min({uint32_t(count), names->nelements, values->nelements});
}

std::string OverrideLineText(const KtNode* override_node, uint32_t i) {
  // Passing this test also means that both LineArray calls below return an array.
  if (i >= OverrideLineCount(override_node)) return {};
  const KtString name =
      static_cast<const KtString*>(LineArray(override_node, kOverrideParamName, KI_TYPE_STRING)->data)[i];
  if (name.empty()) return {};
  std::string text = name.c_str();
  text += ' ';
  const KtArray* value =
      static_cast<KtArray* const*>(LineArray(override_node, kOverrideParamValue, KI_TYPE_ARRAY)->data)[i];
  // For "radius" and "0.5" the result is "radius 0.5" and a newline. The length stops at the NUL,
  // or at the array's end if it has none.
  if (value && value->type == KI_TYPE_BYTE && value->data)
    text.append(static_cast<const char*>(value->data),
                strnlen(static_cast<const char*>(value->data), value->nelements));
  return text;
}

KtNode* OverrideForName(Universe* universe, const KtString& target) {
  if (!universe || !universe->override_map || target.empty()) return nullptr;
  if (auto* found = static_cast<KtNode*>(universe->override_map->lookup(target))) return found;
  KtNode* node = NodeCreate(universe, ks::override);
  if (!node) return nullptr;
  universe->override_map->insert(target, node);
  NodeSetStrValue(node, ks::node_name, target);
  return node;
}

bool OverrideRecordLine(KtNode* override_node, const KtString& param, std::string_view value) {
  if (value.size() > UINT32_MAX - 2) return false;
  // Stays valid across ResizeLines, which replaces the arrays but not the slots.
  KtParamValue& count_slot = MutableSlot(override_node, kOverrideParamCount);
  const uint32_t count = OverrideLineCount(override_node);
  // A count of 0 also covers missing or mistyped arrays, so fresh ones are put in place before
  // their data is used.
  if (count == 0 && !ResizeLines(override_node, kOverrideInitialLines, 0)) return false;
  count_slot.INT = int32_t(count);
  // Made before the search, so an existing line gives up its text only once the replacement
  // exists.
  KtArray* text = ValueText(value);
  if (!text) return false;
  auto* names = static_cast<KtString*>(Slot(override_node, kOverrideParamName).ARRAY->data);
  for (uint32_t i = 0; i < count; ++i) {
    // A parameter recorded again keeps its place and takes the later text, so radius, color,
    // radius leaves two lines.
    if (names[i] != param) continue;
    KtArray*& held = static_cast<KtArray**>(Slot(override_node, kOverrideParamValue).ARRAY->data)[i];
    KiArrayDestroy(held);
    held = text;
    return true;
  }
  const uint32_t lines = Slot(override_node, kOverrideParamName).ARRAY->nelements;
  // Doubles full arrays, 8 lines to 16, and keeps the recorded ones. On failure no array has taken
  // the text, so it is freed here.
  if (count == lines && (lines > UINT32_MAX / 2 || !ResizeLines(override_node, lines * 2, count))) {
    KiArrayDestroy(text);
    return false;
  }
  // The slots are read again because ResizeLines may have freed the array that `names` points to.
  static_cast<KtString*>(Slot(override_node, kOverrideParamName).ARRAY->data)[count] = param;
  static_cast<KtArray**>(Slot(override_node, kOverrideParamValue).ARRAY->data)[count] = text;
  count_slot.INT = int32_t(count + 1);
  return true;
}

void SetNodeTextParser(NodeTextParser parser) { g_text_parser.store(parser, std::memory_order_release); }

void ApplyNodeOverrides(Universe* universe, KtNode* node) {
  if (!universe || !node || !universe->override_map) return;
  const KtString name = NodeNameHandle(node);
  if (name.empty()) return;
  auto* override_node = static_cast<KtNode*>(universe->override_map->lookup(name));
  const NodeTextParser parse = g_text_parser.load(std::memory_order_acquire);
  if (!override_node || !parse) return;
  // Taken once, so lines recorded while the parser runs are not replayed in this pass.
  const uint32_t count = OverrideLineCount(override_node);
  for (uint32_t i = 0; i < count; ++i) {
    // A copy of its own, so it stays valid even if the parser changes the override's arrays.
    const std::string text = OverrideLineText(override_node, i);
    if (!text.empty()) parse(universe, node, text);
  }
}

}  // namespace kivrel
