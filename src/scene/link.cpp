// Links: selectors, the link table of a node, and the link, unlink and query calls.
#include "scene/link.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/call_gate.h"
#include "core/list.h"
#include "core/memory.h"
#include "core/simple_hash.h"
#include "core/stats.h"
#include "core/strings.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "scene/metadata_store.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/param_decl.h"
#include "scene/param_types.h"
#include "scene/universe.h"
#include "scene/value_calls.h"

namespace kivrel {
namespace {

constexpr size_t kMaxSelector = 4095;

const char* Text(const char* s) { return s ? s : ""; }

const KtNodeEntry* EntryOf(const KtNode* node) { return node ? NodeEntryAt(node->entry_index) : nullptr; }

const char* TypeName(const KtNode* node) {
  const KtNodeEntry* entry = EntryOf(node);
  return entry ? entry->name.c_str() : "";
}

uint8_t OutputType(const KtNode* node) {
  const KtNodeEntry* entry = EntryOf(node);
  return entry ? entry->output_type : uint8_t(KI_TYPE_NONE);
}

bool IsOptions(const KtNode* node) {
  const KtNodeEntry* entry = EntryOf(node);
  return entry && entry->type == KI_NODE_OPTIONS;
}

bool IsShader(const KtNode* node) {
  const KtNodeEntry* entry = EntryOf(node);
  return entry && entry->type == KI_NODE_SHADER;
}

bool IsBefore(const char* input) { return input && std::strcmp(input, ks::at_before.c_str()) == 0; }

// The component that a lowercase letter selects on a type, or -1.
int ComponentOf(char letter, int type) {
  const char* letters = ParamTypeComponents(type);
  const char* at = letter ? std::strchr(letters, letter) : nullptr;
  return at ? int(at - letters) : -1;
}

bool SameFamily(int a, int b, std::initializer_list<int> family) {
  bool has_a = false, has_b = false;
  for (int t : family) {
    has_a |= t == a;
    has_b |= t == b;
  }
  return has_a && has_b;
}

// Which source values a target type can take. A whole ARRAY parameter takes none: its slot
// holds the element links.
bool TypesCompatible(int source, int target) {
  if (target == KI_TYPE_ARRAY) return false;
  if (source == target) return true;
  switch (target) {
    case KI_TYPE_BYTE:
    case KI_TYPE_INT:
    case KI_TYPE_UINT:
    case KI_TYPE_BOOLEAN:
      return SameFamily(source, target, {KI_TYPE_BYTE, KI_TYPE_INT, KI_TYPE_UINT, KI_TYPE_BOOLEAN});
    case KI_TYPE_FLOAT:
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
      return SameFamily(
          source, KI_TYPE_FLOAT,
          {KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA, KI_TYPE_VECTOR, KI_TYPE_POINT, KI_TYPE_POINT2});
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      return SameFamily(source, KI_TYPE_FLOAT,
                        {KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA, KI_TYPE_VECTOR, KI_TYPE_POINT});
    case KI_TYPE_POINT2:
      return SameFamily(source, KI_TYPE_FLOAT, {KI_TYPE_FLOAT, KI_TYPE_RGB, KI_TYPE_RGBA});
    case KI_TYPE_ENUM:
      return source == KI_TYPE_INT;
    default:
      return false;
  }
}

LinkSlot* Slots(const KtNode* node) { return static_cast<LinkSlot*>(node->links); }

bool InWholeMode(const LinkSlot& slot) { return slot.word[1] == kLinkWholeMode; }

void ClearSlot(LinkSlot* slot) { *slot = {{0, kLinkWholeMode, 0, 0}}; }

KtList* ElementList(const LinkSlot& slot) { return reinterpret_cast<KtList*>(slot.word[0] & ~kLinkTagMask); }

ElementLink* FindElement(const LinkSlot& slot, uint32_t index) {
  for (ListNode* n = ListHead(ElementList(slot)); n; n = n->next) {
    auto* record = static_cast<ElementLink*>(n->data);
    if (record->index == index) return record;
  }
  return nullptr;
}

void AccountLinks(int64_t bytes) {
  ThreadStats* stats = GetThreadStats();
  if (stats) StatAdd(stats, stats->node_memory, uint64_t(bytes));
}

bool EnsureLinkTable(KtNode* node, uint32_t nparams) {
  if (node->links) return true;
  auto* slots = static_cast<LinkSlot*>(KiMalloc(LinkTableBytes(nparams)));
  if (!slots) return false;
  for (uint32_t i = 0; i < nparams; ++i) ClearSlot(&slots[i]);
  node->links = slots;
  AccountLinks(int64_t(LinkTableBytes(nparams)));
  return true;
}

// The slot of an element, made (with its list) when absent; null after the allocation
// messages.
LinkSlot* ElementSlot(LinkSlot* slot, uint32_t index) {
  KtList* list = ElementList(*slot);
  if (!list) {
    list = ListCreate(nullptr);
    if (!list) return nullptr;
    slot->word[0] = reinterpret_cast<LinkWord>(list);
    slot->word[1] = kLinkWholeMode;
  }
  if (ElementLink* found = FindElement(*slot, index)) return &found->slot;
  auto* record = static_cast<ElementLink*>(KiMalloc(sizeof(ElementLink)));
  if (!record) return nullptr;
  ClearSlot(&record->slot);
  record->index = index;
  ListAdd(list, record);
  return &record->slot;
}

void FreeElementList(LinkSlot* slot) {
  KtList* list = ElementList(*slot);
  if (!list) return;
  if (!list->pool)
    for (ListNode* n = list->head; n; n = n->next) KiFree_func(n->data);
  ListDestroy(list);
  ClearSlot(slot);
}

bool SlotLinked(const LinkSlot& slot) {
  if (LinkWordIsSet(slot.word[0])) return true;
  if (InWholeMode(slot)) return false;
  return LinkWordIsSet(slot.word[1]) || LinkWordIsSet(slot.word[2]) || LinkWordIsSet(slot.word[3]);
}

void MarkModified(KtNode* node, const KtNodeEntry* entry, uint32_t index) {
  if (!node->param_flags) return;
  node->param_flags[index] |= kParamModified;
  node->param_flags[entry->nparams] |= kParamModified;
}

// A parsed target selector on a node.
struct Target {
  const KtNodeEntry* entry = nullptr;
  const KtParamEntry* param = nullptr;
  KtString name;
  int component = -1;
  int index = -1;
  bool isArray() const { return param->type == KI_TYPE_ARRAY; }
};

bool ParseTarget(const KtNode* node, const char* input, Target* t) {
  t->entry = EntryOf(node);
  t->param = ParseParamSelector(t->entry, input, &t->name, &t->component, &t->index);
  return t->param != nullptr;
}

// Calls visit on every node that the node's links and before-node name.
template <class Visit>
void ForEachSource(const KtNode* node, Visit&& visit) {
  if (node->instance_source) visit(NodeInstanceSource(node));
  const KtNodeEntry* entry = EntryOf(node);
  if (!node->links || !entry) return;
  auto visit_slot = [&](const LinkSlot& slot) {
    int words = InWholeMode(slot) ? 1 : 4;
    for (int k = 0; k < words; ++k)
      if (LinkWordIsSet(slot.word[k])) visit(LinkWordNode(slot.word[k]));
  };
  for (uint32_t i = 0; i < entry->nparams; ++i) {
    const LinkSlot& slot = Slots(node)[i];
    if (entry->params[i].type != KI_TYPE_ARRAY) {
      visit_slot(slot);
      continue;
    }
    for (ListNode* n = ListHead(ElementList(slot)); n; n = n->next)
      visit_slot(static_cast<ElementLink*>(n->data)->slot);
  }
}

// Whether target is reached from src through links and before-nodes, so that linking src
// into target would make target depend on itself. The graph is walked once, iteratively.
bool DependsOn(const KtNode* src, const KtNode* target) {
  std::vector<const KtNode*> pending{src};
  std::unordered_set<const KtNode*> seen{src};
  while (!pending.empty()) {
    const KtNode* node = pending.back();
    pending.pop_back();
    if (node == target) return true;
    ForEachSource(node, [&](const KtNode* next) {
      if (next && seen.insert(next).second) pending.push_back(next);
    });
  }
  return false;
}

bool RefuseCycle(const KtNode* target, const KtNode* src) {
  bool cycle = true;
  try {
    cycle = src == target || DependsOn(src, target);
  } catch (...) {
    // Without memory for the walk the link cannot be proven safe, and is refused as it says.
    LogEscapedException("[link] cycle check");
    return true;
  }
  if (cycle) KiMsgWarning("cannot recursively link node %s to itself", TypeName(target));
  return cycle;
}

bool LinkBefore(KtNode* target, KtNode* src) {
  // Other kinds use the field for the node they are an instance of.
  if (!IsShader(target)) {
    KiMsgWarning("linking \"%s\" to \"%s(@before)\": only shaders have a before-node", TypeName(src),
                 TypeName(target));
    return false;
  }
  if (RefuseCycle(target, src)) return false;
  target->instance_source = reinterpret_cast<uintptr_t>(src);
  return true;
}

// The source component chosen by the output text: -1 for the whole output, -2 when invalid.
int OutputComponent(const KtNode* src, const char* output) {
  if (!output || !*output) return -1;
  int c = ComponentOf(output[0], OutputType(src));
  return c >= 0 ? c : -2;
}

bool CheckLinkTarget(const KtNode* src, const char* output, const KtNode* target, const char* input,
                     const Target& t, int source_component) {
  if (!t.param) {
    KiMsgWarning("linking \"%s(%s)\" to \"%s(%s)\": target parameter \"%s\" not recognized", TypeName(src),
                 Text(output), TypeName(target), Text(input), Text(input));
    return false;
  }
  if (t.index >= 0 && !t.isArray()) {
    KiMsgWarning("cannot select an element of a non-array parameter (\"%s\")", t.name.c_str());
    return false;
  }
  if (IsHostPointer(target, input)) {
    KiMsgWarning("cannot link node %s into %s.%s: only the host sets this pointer", Text(KiNodeGetName(src)),
                 Text(KiNodeGetName(target)), Text(input));
    return false;
  }
  bool linkable = true;
  if (MetaDataGetBool(t.entry->metadata, t.param->name, ks::linkable, &linkable) && !linkable) {
    KiMsgWarning("%s(%s): trying to link to a parameter declared as non-linkable", TypeName(target),
                 Text(input));
    return false;
  }
  int source_type = source_component >= 0 ? KI_TYPE_FLOAT : OutputType(src);
  int target_type = t.component >= 0 ? KI_TYPE_FLOAT : (t.index >= 0 ? t.param->array_type : t.param->type);
  if (!TypesCompatible(source_type, target_type)) {
    KiMsgWarning("unable to connect %s(%s) to %s(%s) - types are not compatible (%s to %s)", TypeName(src),
                 Text(output), TypeName(target), Text(input), Text(KiParamGetTypeName(source_type)),
                 Text(KiParamGetTypeName(target_type)));
    return false;
  }
  return true;
}

void StoreLink(LinkSlot* slot, LinkWord word, int component) {
  if (component < 0) {
    *slot = {{word, kLinkWholeMode, 0, 0}};
    return;
  }
  if (InWholeMode(*slot)) *slot = {{0, 0, 0, 0}};
  slot->word[component] = word;
}

bool UnlinkSlot(const KtNode* node, const char* input, LinkSlot* slot, int component) {
  if (component < 0) {
    ClearSlot(slot);
    return true;
  }
  if (InWholeMode(*slot)) {
    KiMsgWarning("cannot unlink \"%s.%s\" as the attribute was not separately linked", NodeName(node), input);
    return false;
  }
  slot->word[component] = 0;
  return true;
}

// The slot that a parsed selector addresses on a node with a link table, or null.
const LinkSlot* FindSlot(const KtNode* node, const Target& t) {
  const LinkSlot& slot = Slots(node)[t.param->index];
  if (!t.isArray()) return t.index < 0 ? &slot : nullptr;
  if (t.index < 0) return nullptr;
  const ElementLink* record = FindElement(slot, uint32_t(t.index));
  return record ? &record->slot : nullptr;
}

// The decimal number at the start of the text, as atoi reads it but in any locale; no digits
// give 0, and a negative number means no element (-1).
int ParseElementIndex(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
  return negative && value > 0 ? -1 : int(value);
}

}  // namespace

const KtParamEntry* ParseParamSelector(const KtNodeEntry* entry, const char* text, KtString* name,
                                       int* component, int* index) {
  *component = -1;
  *index = -1;
  *name = KtString();
  if (!text) return nullptr;
  std::string_view rest(text, strnlen(text, kMaxSelector));
  char letter = 0;
  if (rest.size() >= 3 && rest[rest.size() - 2] == '.') {
    letter = rest.back();
    rest.remove_suffix(2);
  }
  if (!rest.empty() && rest.back() == ']') {
    size_t open = rest.find('[');
    if (open != std::string_view::npos) {
      *index = ParseElementIndex(rest.substr(open + 1));
      rest = rest.substr(0, open);
    }
  }
  *name = InternString(rest);
  if (!entry || name->empty()) return nullptr;
  const KtParamEntry* param = NodeEntryFindParam(entry, *name);
  if (!param) return nullptr;
  if (letter) {
    int type = *index >= 0 && param->type == KI_TYPE_ARRAY ? param->array_type : param->type;
    *component = ComponentOf(letter, type);
    if (*component < 0) return nullptr;
  }
  return param;
}

KtNode* LookUpLinkSource(const KtString& text, int* component) {
  *component = -1;
  Universe* universe = TheUniverse();
  if (!universe || !universe->name_map || text.empty()) return nullptr;
  auto* found = static_cast<KtNode*>(universe->name_map->lookup(text));
  std::string_view s(text.c_str());
  if (found || s.size() < 3 || s[s.size() - 2] != '.') return found;
  auto* node = static_cast<KtNode*>(universe->name_map->lookup(InternString(s.substr(0, s.size() - 2))));
  if (!node) return nullptr;
  int c = ComponentOf(s.back(), OutputType(node));
  if (c < 0) return nullptr;
  *component = c;
  return node;
}

bool LinkNodeParam(KtNode* target, KtNode* src, const char* output, const char* input) {
  if (!src) {
    KiMsgWarning(
        "cannot link a NULL node into %s(%s); if you are trying to remove an existing link, use "
        "KiNodeUnlink() "
        "instead",
        TypeName(target), Text(input));
    return false;
  }
  if (src == target) {
    KiMsgWarning("cannot recursively link node %s to itself", TypeName(target));
    return false;
  }
  if (IsOptions(src) || IsOptions(target)) {
    KiMsgWarning("linking \"%s(%s)\" to \"%s(%s)\": linking an options node is not supported", TypeName(src),
                 Text(output), TypeName(target), Text(input));
    return false;
  }
  if (IsBefore(input)) return LinkBefore(target, src);
  int source_component = OutputComponent(src, output);
  if (source_component == -2) {
    KiMsgWarning("wrong output specification for link source: \"%s(%s)\"", TypeName(src), output);
    return false;
  }
  Target t;
  ParseTarget(target, input, &t);
  if (!CheckLinkTarget(src, output, target, input, t, source_component)) return false;
  if (RefuseCycle(target, src)) return false;
  if (!EnsureLinkTable(target, t.entry->nparams)) return false;
  LinkSlot* slot = &Slots(target)[t.param->index];
  if (t.index >= 0) slot = ElementSlot(slot, uint32_t(t.index));
  if (!slot) return false;
  LinkWord word = reinterpret_cast<LinkWord>(src);
  if (source_component >= 0) word |= kLinkHasComponent | LinkWord(source_component);
  StoreLink(slot, word, t.component);
  MarkModified(target, t.entry, t.param->index);
  return true;
}

KtNode* FindNodeLink(const KtNode* node, const char* input, int* comp) {
  if (!input) return nullptr;
  if (IsBefore(input)) return IsShader(node) ? NodeInstanceSource(node) : nullptr;
  Target t;
  if (!node->links || !ParseTarget(node, input, &t)) return nullptr;
  const LinkSlot* slot = FindSlot(node, t);
  if (!slot) return nullptr;
  if (InWholeMode(*slot) != (t.component < 0)) return nullptr;
  LinkWord word = slot->word[t.component < 0 ? 0 : t.component];
  if (comp) *comp = LinkWordComponent(word);
  return LinkWordNode(word);
}

void NodeDropLinks(KtNode* node, const std::function<bool(const KtNode*)>& gone,
                   const std::function<void(uint32_t, const KtNode*)>& dropped) {
  const KtNodeEntry* entry = EntryOf(node);
  if (!node->links || !entry) return;
  for (uint32_t i = 0; i < entry->nparams; ++i) {
    auto drop_in = [&](LinkSlot& slot) {
      const int words = InWholeMode(slot) ? 1 : 4;
      for (int k = 0; k < words; ++k) {
        const KtNode* source = LinkWordNode(slot.word[k]);
        if (!source || !gone(source)) continue;
        slot.word[k] = 0;
        MarkModified(node, entry, i);
        dropped(i, source);
      }
    };
    LinkSlot& slot = Slots(node)[i];
    if (entry->params[i].type != KI_TYPE_ARRAY) {
      drop_in(slot);
      continue;
    }
    for (ListNode* n = ListHead(ElementList(slot)); n; n = n->next)
      drop_in(static_cast<ElementLink*>(n->data)->slot);
  }
}

void NodeFreeElementLinks(KtNode* node, uint32_t i) {
  if (node && node->links) FreeElementList(&Slots(node)[i]);
}

void NodeFreeLinks(KtNode* node) {
  if (!node || !node->links) return;
  const KtNodeEntry* entry = EntryOf(node);
  uint32_t nparams = entry ? entry->nparams : 0;
  for (uint32_t i = 0; i < nparams; ++i)
    if (entry->params[i].type == KI_TYPE_ARRAY) FreeElementList(&Slots(node)[i]);
  KiFree_func(node->links);
  node->links = nullptr;
  AccountLinks(-int64_t(LinkTableBytes(nparams)));
}

bool NodeCopyLinks(KtNode* dst, const KtNode* src, uint32_t nparams) {
  dst->links = nullptr;
  if (!src->links) return true;
  if (!EnsureLinkTable(dst, nparams)) return false;
  std::memcpy(dst->links, src->links, LinkTableBytes(nparams));
  const KtNodeEntry* entry = EntryOf(src);
  bool complete = true;
  for (uint32_t i = 0; entry && i < nparams; ++i) {
    if (entry->params[i].type != KI_TYPE_ARRAY) continue;
    LinkSlot* slot = &Slots(dst)[i];
    const KtList* from = ElementList(*slot);
    ClearSlot(slot);
    for (ListNode* n = ListHead(from); n; n = n->next) {
      const auto* record = static_cast<const ElementLink*>(n->data);
      LinkSlot* copy = ElementSlot(slot, record->index);
      if (copy)
        *copy = record->slot;
      else
        complete = false;
    }
  }
  return complete;
}

bool NodeRelayLinks(KtNode* node, const KtNodeEntry* from, const KtNodeEntry* to) {
  if (!node || !node->links) return true;
  auto* old_slots = Slots(node);
  node->links = nullptr;
  bool ok = EnsureLinkTable(node, to->nparams);
  for (uint32_t i = 0; i < from->nparams; ++i) {
    // Common parameters are matched by name: a type that declares one itself has a shorter
    // common block, so positions need not agree.
    bool common = i >= from->m_poffset1 && i <= from->m_poffset2;
    const KtParamEntry* same = common ? NodeEntryFindParam(to, from->params[i].name) : nullptr;
    if (ok && same && same->type == from->params[i].type) {
      Slots(node)[same->index] = old_slots[i];
    } else if (from->params[i].type == KI_TYPE_ARRAY) {
      FreeElementList(&old_slots[i]);
    }
  }
  KiFree_func(old_slots);
  AccountLinks(-int64_t(LinkTableBytes(from->nparams)));
  return ok;
}

// The letter that names a source component on the source's output type.
void LinkComponentLetter(const KtNode* source, int component, char letter[2]) {
  letter[0] = letter[1] = '\0';
  if (component < 0) return;
  const KtNodeEntry* entry = EntryOf(source);
  int type = entry ? entry->output_type : KI_TYPE_NONE;
  if (type == KI_TYPE_RGB || type == KI_TYPE_RGBA)
    letter[0] = "rgba"[component];
  else if (type == KI_TYPE_VECTOR || type == KI_TYPE_POINT || type == KI_TYPE_POINT2)
    letter[0] = "xyz"[component & 3];
  else
    letter[0] = '?';
}

}  // namespace kivrel

using namespace kivrel;

namespace {

bool UnlinkNodeParam(KtNode* node, const char* input) {
  if (!node) {
    KiMsgWarning("cannot unlink parameter \"%s\" from a NULL node", Text(input));
    return false;
  }
  if (!input) {
    KiMsgWarning("cannot unlink an undefined parameter from node \"%s\"", NodeName(node));
    return false;
  }
  if (IsOptions(node)) {
    KiMsgWarning("cannot unlink parameter \"%s\" from an options node", input);
    return false;
  }
  if (IsBefore(input)) {
    if (IsShader(node)) node->instance_source = 0;
    return true;
  }
  if (!node->links) return true;
  Target t;
  if (!ParseTarget(node, input, &t)) {
    KiMsgWarning("unlinking from \"%s\": input specification \"%s\" not recognized", NodeName(node), input);
    return false;
  }
  LinkSlot* slot = &Slots(node)[t.param->index];
  if (t.index < 0 && t.isArray()) {
    FreeElementList(slot);
    return true;
  }
  if (t.index >= 0) {
    if (!t.isArray()) {
      KiMsgWarning("cannot select an element of a non-array parameter (\"%s\")", t.name.c_str());
      return false;
    }
    ElementLink* record = FindElement(*slot, uint32_t(t.index));
    if (!record) return false;
    slot = &record->slot;
  }
  if (!UnlinkSlot(node, input, slot, t.component)) return false;
  MarkModified(node, t.entry, t.param->index);
  return true;
}

bool NodeParamLinked(const KtNode* node, const char* input) {
  if (!node) {
    KiMsgWarning("cannot get link for parameter \"%s\" from a NULL node", Text(input));
    return false;
  }
  if (!input || !*input) return false;
  if (IsBefore(input)) return IsShader(node) && node->instance_source != 0;
  Target t;
  if (!node->links || !ParseTarget(node, input, &t)) return false;
  const LinkSlot& slot = Slots(node)[t.param->index];
  if (t.isArray() && t.index < 0) {
    for (ListNode* n = ListHead(ElementList(slot)); n; n = n->next)
      if (SlotLinked(static_cast<ElementLink*>(n->data)->slot)) return true;
    return false;
  }
  const LinkSlot* found = FindSlot(node, t);
  if (!found) return false;
  if (t.component < 0) return SlotLinked(*found);
  return !InWholeMode(*found) && LinkWordIsSet(found->word[t.component]);
}

}  // namespace

KI_API bool KiNodeLink(KtNode* src, const char* input, KtNode* target) {
  return KiNodeLinkOutput(src, nullptr, target, input);
}

KI_API bool KiNodeLinkOutput(KtNode* src, const char* output, KtNode* target, const char* input) {
  if (!target) {
    KiMsgWarning("cannot link node %s into a NULL node", src ? NodeName(src) : "NULL");
    return false;
  }
  return SceneCall("KiNodeLinkOutput()", false, [&] { return LinkNodeParam(target, src, output, input); });
}

KI_API bool KiNodeUnlink(KtNode* node, const char* input) {
  return SceneCall("KiNodeUnlink()", false, [&] { return UnlinkNodeParam(node, input); });
}

KI_API bool KiNodeIsLinked(const KtNode* node, const char* input) {
  return NoThrow("KiNodeIsLinked()", false, [&] { return NodeParamLinked(node, input); });
}

KI_API KtNode* KiNodeGetLink(const KtNode* node, const char* input, int* comp) {
  if (!node) {
    KiMsgWarning("cannot get link for parameter \"%s\" from a NULL node", Text(input));
    return nullptr;
  }
  return NoThrow("KiNodeGetLink()", static_cast<KtNode*>(nullptr),
                 [&] { return FindNodeLink(node, input, comp); });
}
