// The parameter lines of a node block: a parameter name (with an optional element index and
// component), then its value in the form of its type, a link from another node's output, or a
// reference to another node by name. One line per call.
#include <cstring>

#include "core/ascii.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ksf/parser.h"
#include "ksf/reader.h"
#include "scene/link.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "scene/node_references.h"
#include "scene/param_types.h"
#include "scene/param_values.h"
#include "scene/universe.h"
#include "scene/user_params.h"

namespace kivrel {
namespace {

// What a parameter line writes to: a declared parameter, a user parameter, or the shader
// that runs before this one ("@before").
struct Target {
  KtString selector;                    // as written: "color", "color.r", "list[2]"
  uint8_t type = KI_TYPE_NONE;          // the value type the line is read as
  uint8_t element_type = KI_TYPE_NONE;  // of an ARRAY value, when the declaration gives it
  bool declared_array = false;
  bool before = false;
  uint32_t line = 0;  // of the parameter's name, which messages about its value give
};

const char* TypeName(int type) { return IsParamType(type) ? kParamTypes[type].name : "UNDEFINED"; }

// The selector names a declared parameter or a user parameter of the node.
bool FindTarget(const KtNode* node, const KtNodeEntry* entry, const KtString& selector, Target* target) {
  target->selector = selector;
  KtString name;
  int component = -1, index = -1;
  if (const KtParamEntry* p = ParseParamSelector(entry, selector.c_str(), &name, &component, &index);
      p && p->type != KI_TYPE_NONE) {
    target->type = uint8_t(p->type);
    target->declared_array = p->type == KI_TYPE_ARRAY;
    target->element_type = target->declared_array ? uint8_t(p->array_type) : uint8_t(KI_TYPE_NONE);
    return true;
  }
  const KtUserParamEntry* up = NodeFindUserParam(node, selector);
  if (!up) return false;
  target->type = UserParamEffectiveType(up);
  target->element_type = up->type == KI_TYPE_ARRAY ? up->array_type : up->type;
  if (target->type != KI_TYPE_ARRAY) target->element_type = KI_TYPE_NONE;
  return true;
}

// Types whose value position may hold a link instead: everything but node references and
// enumerations, and arrays only of plain values.
bool MayBeLinked(const Target& t) {
  if (t.selector == ks::name) return false;
  switch (t.type) {
    case KI_TYPE_POINTER:
    case KI_TYPE_NODE:
    case KI_TYPE_ENUM:
    case KI_TYPE_NONE:
      return false;
    case KI_TYPE_ARRAY:
      if (!t.declared_array) return true;
      return t.element_type != KI_TYPE_STRING && t.element_type != KI_TYPE_POINTER &&
             t.element_type != KI_TYPE_NODE && t.element_type != KI_TYPE_ARRAY && IsParamType(t.element_type);
    default:
      return IsParamType(t.type);
  }
}

// A value begins with a digit, a quote, a minus or a point; anything else is a node's name.
bool StartsValue(int c) { return (c >= '0' && c <= '9') || c == '"' || c == '-' || c == '.'; }

void QueueReference(KsfContext& context, KtNode* node, const Target& t, const KtString& source, bool link) {
  NodeReference* record = NodeReferenceCreate();
  if (!record) return;
  record->target = node;
  record->selector = t.selector;
  record->source = source;
  record->line = t.line;
  record->link = link;
  QueueNodeReference(context.universe ? context.universe->references : nullptr, record);
}

void Link(KtNode* node, const Target& t, KtNode* source, int component) {
  char letter[2];
  LinkComponentLetter(source, component, letter);
  LinkNodeParam(node, source, letter, t.selector.c_str());
}

// The value position holds a word: a boolean word for a BOOL, else a link source.
bool ParseLinkOrWord(KsfContext& context, KtNode* node, const Target& t, bool defer) {
  const int code = KsfReadToken(context, kKsfRaw);
  if (code == kKsfEmpty) return false;
  if (t.type == KI_TYPE_BOOLEAN && code <= kKsfFalse) {
    KtParamValue v;
    v.BOOL = code == kKsfYes || code == kKsfOn || code == kKsfTrue;
    NodeSetParamValue(node, t.selector, KI_TYPE_BOOLEAN, &v);
    return true;
  }
  const KtString source_text = InternString(context.token);
  int component = -1;
  KtNode* source = LookUpLinkSource(source_text, &component);
  if (!source || defer)
    QueueReference(context, node, t, source_text, true);
  else
    Link(node, t, source, component);
  return true;
}

// Reads `count` numbers; on a short value warns, leaves the parameter and returns false.
bool ReadNumbers(KsfContext& context, const KtNode* node, const Target& t, float* out, uint32_t count) {
  const size_t found = KsfReadFloats(context, out, count);
  if (found == count) return true;
  KiMsgWarning("[ksf] line %u: ignoring %s.%s (expected %u values for type %s but found %u)", t.line + 1,
               NodeLabel(node).c_str(), t.selector.c_str(), count, TypeName(t.type), unsigned(found));
  return false;
}

void ParseNumbers(KsfContext& context, KtNode* node, const Target& t) {
  float v[16];
  const uint32_t count = ParamTypeFloats(t.type);
  if (!ReadNumbers(context, node, t, v, count)) return;
  switch (t.type) {
    case KI_TYPE_FLOAT:
      return NodeSetFltChecked(node, t.selector, v[0]);
    case KI_TYPE_RGB:
      return NodeSetRGBChecked(node, t.selector, v[0], v[1], v[2]);
    case KI_TYPE_RGBA:
      return NodeSetRGBAChecked(node, t.selector, v[0], v[1], v[2], v[3]);
    case KI_TYPE_VECTOR:
      return NodeSetVecChecked(node, t.selector, v[0], v[1], v[2]);
    case KI_TYPE_POINT:
      return NodeSetPntChecked(node, t.selector, v[0], v[1], v[2]);
    case KI_TYPE_POINT2:
      return NodeSetPnt2Checked(node, t.selector, v[0], v[1]);
    case KI_TYPE_MATRIX: {
      KtMatrix m;
      std::memcpy(m, v, sizeof m);
      return NodeSetMatrixChecked(node, t.selector, &m);
    }
    default:
      return;
  }
}

void ParseInteger(KsfContext& context, KtNode* node, const Target& t) {
  KsfReadToken(context, kKsfRaw);
  KtParamValue v;
  if (t.type == KI_TYPE_BYTE)
    v.BYTE = uint8_t(KsfToInt(context.token));
  else if (t.type == KI_TYPE_INT)
    v.INT = KsfToInt(context.token);
  else
    v.UINT = KsfToUInt(context.token);
  NodeSetParamValue(node, t.selector, t.type, &v);
}

void ParseBool(KsfContext& context, KtNode* node, const Target& t) {
  KsfReadToken(context, kKsfRaw);
  KtParamValue v;
  v.BOOL = KsfToBool(context, context.token);
  NodeSetParamValue(node, t.selector, KI_TYPE_BOOLEAN, &v);
}

// Another node keeps its name: a rename to a name in use is refused here, with the file and
// line, before the set call sees it.
bool NameInUse(const KsfContext& context, const KtNode* node, const KtString& name) {
  if (!context.universe || name.empty()) return false;
  const KtNode* holder = KiNodeLookUpByNameKtString(name);
  if (!holder || holder == node) return false;
  KiMsgWarning("[ksf] %s line %u: node name \"%s\" already in use", context.reader->name().c_str(),
               KsfLine(context), name.c_str());
  return true;
}

void ParseString(KsfContext& context, KtNode* node, const Target& t) {
  KsfReadToken(context, kKsfText);
  if (context.cut) return;  // quoted text that the end of the file cut off
  const KtString value = InternString(context.token);
  if (t.selector == ks::name && NameInUse(context, node, value)) return;
  NodeSetStrValue(node, t.selector, value);
}

// A node named by a NODE or POINTER parameter, or by "@before": set as a pointer when the
// source gives no value of the parameter's type, linked otherwise, queued while unknown. A
// pointer that only the host sets takes no node, known or not.
void ParseNodeReference(KsfContext& context, KtNode* node, const Target& t, bool defer) {
  KsfReadToken(context, kKsfText);
  if (context.cut) return;
  const KtString text = InternString(context.token);
  if (!t.before && text != ks::NULL_ && RefuseHostPointer(node, t.selector, text, t.line)) return;
  int component = -1;
  KtNode* source = LookUpLinkSource(text, &component);
  if (!source || defer) return QueueReference(context, node, t, text, t.before);
  const KtNodeEntry* source_entry = source->getNodeEntry();
  const int output = source_entry ? source_entry->output_type : KI_TYPE_NONE;
  if (!t.before && output != t.type) {
    KtParamValue v;
    v.PTR = source;
    return NodeSetParamValue(node, t.selector, KI_TYPE_POINTER, &v);
  }
  Link(node, t, source, component);
}

// An enumeration by one of its names or by its index.
void ParseEnum(KsfContext& context, KtNode* node, const KtNodeEntry* entry, const Target& t) {
  KsfReadToken(context, kKsfText);
  if (context.cut) return;
  const char** names = nullptr;
  for (uint32_t i = 0; i < entry->nparams && !names; ++i)
    if (entry->params[i].name == t.selector && entry->params[i].type == KI_TYPE_ENUM)
      names = entry->params[i].enum_list;
  const int count = EnumLength(names);
  int index = -1;
  const std::string& token = context.token;
  if (!token.empty() && token[0] >= '0' && token[0] <= '9') {
    const int i = KsfToInt(token);
    if (i >= 0 && i < count) index = i;
  } else {
    for (int i = 0; i < count && index < 0; ++i)
      if (token == names[i]) index = i;
  }
  if (index < 0) {
    KiMsgWarning("[ksf] line %u: %s.%s: invalid enumerated value \"%s\"", KsfLine(context),
                 NodeLabel(node).c_str(), t.selector.c_str(), token.c_str());
    return;
  }
  KtParamValue v;
  v.INT = index;
  NodeSetParamValue(node, t.selector, KI_TYPE_INT, &v);
}

void ParseArrayValue(KsfContext& context, KtNode* node, const Target& t) {
  KtArray* array = KsfParseArray(context, t.selector, node, t.element_type);
  if (array && (context.cut || !NodeSetArrayValue(node, t.selector, array))) KiArrayDestroy(array);
}

// "declare name category type" or "declare name category ARRAY element".
void ParseDeclare(KsfContext& context, KtNode* node) {
  KsfReadToken(context, kKsfText);
  const KtString name = InternString(context.token);
  KsfReadToken(context, kKsfText);
  std::string declaration = context.token;
  KsfReadToken(context, kKsfText);
  const bool array = EqualsIgnoringCase(context.token, "array");
  declaration += ' ';
  declaration += context.token;
  declaration += ' ';
  if (array) {
    KsfReadToken(context, kKsfText);
    declaration += context.token;
  }
  if (!NodeDeclareUserParam(node, name, declaration.c_str()))
    KiMsgWarning("[ksf] line %u: failed to add user-parameter %s of type %s to node %s", KsfLine(context),
                 name.c_str(), declaration.c_str(), NodeLabel(node).c_str());
}

// Reads the value of one parameter line; false when the input ended before it.
bool ParseValue(KsfContext& context, KtNode* node, const KtNodeEntry* entry, const Target& t, bool defer) {
  if (MayBeLinked(t)) {
    const int c = KsfSkipSpace(*context.reader);
    if (c != KsfReader::kEnd && !StartsValue(c)) return ParseLinkOrWord(context, node, t, defer);
  }
  switch (t.type) {
    case KI_TYPE_BYTE:
    case KI_TYPE_INT:
    case KI_TYPE_UINT:
      ParseInteger(context, node, t);
      break;
    case KI_TYPE_BOOLEAN:
      ParseBool(context, node, t);
      break;
    case KI_TYPE_FLOAT:
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
    case KI_TYPE_POINT2:
    case KI_TYPE_MATRIX:
      ParseNumbers(context, node, t);
      break;
    case KI_TYPE_STRING:
      ParseString(context, node, t);
      break;
    case KI_TYPE_POINTER:
    case KI_TYPE_NODE:
      ParseNodeReference(context, node, t, defer);
      break;
    case KI_TYPE_ARRAY:
      ParseArrayValue(context, node, t);
      break;
    case KI_TYPE_ENUM:
      ParseEnum(context, node, entry, t);
      break;
    default:
      KiMsgWarning("[ksf] line %u: %s.%s: unknown parameter type", KsfLine(context), NodeLabel(node).c_str(),
                   t.selector.c_str());
      break;
  }
  return true;
}

// The rest of a refused override entry's line, taken raw as the value of an entry recorded for
// later is: up to its newline, or up to a "}", which is left to end the block. False at the end.
bool SkipRestOfEntry(KsfContext& context) {
  KsfReader& reader = *context.reader;
  if (reader.line() != context.line) return true;  // the refused name's own newline ended it
  reader.takeWhile([](int c) { return c != '\n' && c != '}'; });
  const int end = reader.get();
  if (end == '}') reader.unget();
  return end != KsfReader::kEnd;
}

}  // namespace

bool KsfOpensParameterLine(const KtNode* node, std::string_view word) {
  const KtNodeEntry* entry = node ? node->getNodeEntry() : nullptr;
  if (!entry || word.empty()) return false;
  const KtString name = InternString(word);
  Target target;
  return name == ks::declare || name == ks::at_before || FindTarget(node, entry, name, &target);
}

bool KsfParseNodeBlock(KsfContext& context, KtNode* node, KsfLines lines) {
  if (!node || !context.reader) return false;
  KsfReader& reader = *context.reader;
  const KtNodeEntry* entry = node->getNodeEntry();
  if (!entry) return false;
  const bool entry_line = lines == KsfLines::kOverrideEntry;
  const bool defer = entry_line;
  // The words after an unknown name are skipped up to the next known one; only a word on a
  // later line is reported again.
  bool reporting = true;
  bool first = true;
  uint32_t previous_line = reader.line();
  for (;;) {
    const int code = KsfReadToken(context, kKsfRaw);
    if (reader.failed() || code == kKsfClose || code == kKsfEmpty) return false;
    if (context.line != previous_line) reporting = true;
    previous_line = context.line;
    const KtString selector = InternString(context.token);
    Target target;
    target.line = context.line;
    if (FindTarget(node, entry, selector, &target)) return ParseValue(context, node, entry, target, defer);
    if (selector == ks::declare) {
      ParseDeclare(context, node);
      return true;
    }
    if (selector == ks::at_before) {
      target.selector = selector;
      target.type = KI_TYPE_NODE;
      target.before = true;
      return ParseValue(context, node, entry, target, defer);
    }
    if (reporting) {
      if (code == kKsfWord && !KsfIsNumber(context.token)) {
        KiMsgWarning("[ksf] line %u: %s.%s: unknown '%s' parameter", KsfLine(context),
                     NodeLabel(node).c_str(), selector.c_str(), selector.c_str());
        reporting = false;
      } else if (first) {
        KiMsgWarning("[ksf] line %u: %s: misplaced '%s' value", KsfLine(context), NodeLabel(node).c_str(),
                     selector.c_str());
        reporting = false;
      }
    }
    if (entry_line) return SkipRestOfEntry(context);
    first = false;
  }
}

}  // namespace kivrel
