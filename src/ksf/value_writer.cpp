/*
 * Turns one node parameter into scene-file text: a value line, then the lines of its links.
 * KsfWriteParam first drops a value that holds NaNs or infinities, then builds the text in one
 * string, sending arrays through AppendArray and other types through AppendScalar; both end in
 * AppendElement for plain elements. Emit hands that string to the output and empties it, at the
 * end of a parameter and also midway through a large array. So `out` holds just the text since the
 * last Emit, and any offset into it is stale afterwards. The context's line counter follows the
 * newlines already handed over.
 */
#include "ksf/value_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/list.h"
#include "ki/math.h"
#include "ki/metadata.h"
#include "ki/msg.h"
#include "scene/array.h"
#include "scene/base_codecs.h"
#include "scene/node.h"
#include "scene/options.h"
#include "scene/packed_idx_array.h"
#include "scene/param_types.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

constexpr int kWrapColumn = 80;
constexpr uint32_t kFirstWideInteger = 33;  // integer data bytes from which base85 pays
// In bytes too, not elements: nine FLOATs make 36 bytes and qualify, eight make 32 and stay text.
constexpr uint32_t kFirstWideFloat = 36;

// The text of "%.9g" in the C locale, whatever the host's locale: nine digits give every float
// back exactly.
void AppendFloat(std::string& out, float f) {
  char text[32];
  // to_chars adds no terminator, so the returned end pointer bounds the append. The longest
  // result, such as -1.23456789e-38, is far below 32 characters.
  const auto end = std::to_chars(text, text + sizeof(text), f, std::chars_format::general, 9).ptr;
  out.append(text, end);
}

void AppendFloats(std::string& out, const float* f, int count) {
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    AppendFloat(out, f[i]);
  }
}

template <typename T>
void AppendInteger(std::string& out, T value) {
  // Room for the widest 32-bit value: -2147483648 takes 11 characters.
  char text[16];
  out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

// The quoted form of a text as the reader takes it back: quotes escaped, a final backslash
// turned into "/".
void AppendQuoted(std::string& out, const char* text) {
  // A null pointer becomes the bare word NULL, while an empty text becomes a pair of quotes, so
  // the two stay distinct in the output.
  if (!text) {
    out += "NULL";
    return;
  }
  out += '"';
  const size_t length = std::strlen(text);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '"') out += '\\';
    out += (text[i] == '\\' && i + 1 == length) ? '/' : text[i];
  }
  out += '"';
}

void AppendNodeName(std::string& out, const KtNode* node) {
  const char* name = node ? NodeName(node) : nullptr;
  // An unnamed node is written like a null one, as NULL, since there is no name to refer to it by.
  AppendQuoted(out, name && *name ? name : nullptr);
}

bool IsColorType(uint8_t type) { return type == KI_TYPE_RGB || type == KI_TYPE_RGBA; }

// Shader colours that update made linear are written back as the user gave them: raised to
// 1 / "shader_gamma", unless the type keeps the parameter linear or the value still waits
// for its conversion.
bool NeedsGamma(const KtNode* node, const KtString& name, bool shader_flag) {
  // A gamma of 1 would leave the colour as it is, so the metadata and parameter lookups are
  // skipped.
  if (!shader_flag || !g_options || g_options->shader_gamma == 1.0f) return false;
  const KtNodeEntry* entry = node->getNodeEntry();
  bool linear = false;
  if (KiMetaDataGetBool(entry, name.c_str(), "always_linear", &linear) && linear) return false;
  const KtParamEntry* p = KiNodeEntryLookUpParameterKtString(entry, name);
  // param_flags is indexed by the parameter's place in its node entry. A pending flag means the
  // stored value is still the user's own, and raising it would change it. A name that the entry
  // doesn't know counts as not pending.
  return !(p && (node->param_flags[p->index] & kParamGammaPending));
}

// Works in place and reads g_options without a check, so call it only after NeedsGamma has
// returned true. Any type other than RGB is taken as RGBA.
void ApplyGamma(uint8_t type, void* value) {
  if (type == KI_TYPE_RGB)
    KiColorGamma(static_cast<KtRGB*>(value), g_options->shader_gamma);
  else
    KiRGBAGamma(static_cast<KtRGBA*>(value), g_options->shader_gamma);
}

// One element of an array, or a scalar value, at p (array layout: a MATRIX is its 16 floats).
void AppendElement(std::string& out, uint8_t type, const uint8_t* p) {
  switch (type) {
    case KI_TYPE_BYTE:
      return AppendInteger(out, int(*p));
    case KI_TYPE_BOOLEAN:
      // Any nonzero byte is written as 1. A scalar BOOLEAN doesn't come here: AppendScalar writes
      // it as on or off.
      return AppendInteger(out, int(*p != 0));
    case KI_TYPE_INT: {
      int32_t v;
      // Copied out because p is a bare byte pointer, with no promise that it is aligned for the
      // type or may be read through a cast.
      std::memcpy(&v, p, 4);
      return AppendInteger(out, v);
    }
    case KI_TYPE_UINT:
    case KI_TYPE_ENUM: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return AppendInteger(out, v);
    }
    case KI_TYPE_STRING: {
      KtString s;
      std::memcpy(&s, p, sizeof(s));
      return AppendQuoted(out, s.handle());
    }
    case KI_TYPE_NODE: {
      KtNode* n;
      std::memcpy(&n, p, sizeof(n));
      return AppendNodeName(out, n);
    }
    case KI_TYPE_POINTER:
      out += "NULL";
      return;
    case KI_TYPE_MATRIX: {
      float m[16];
      std::memcpy(m, p, sizeof(m));
      for (int row = 0; row < 4; ++row) {
        // Each row opens with its own newline, so callers need no separator before a matrix, and
        // line lengths have to be measured afresh after one.
        out += "\n ";
        AppendFloats(out, m + 4 * row, 4);
      }
      return;
    }
    // The float types. The buffer holds four, so a type with more floats needs its own case, as
    // MATRIX has. ARRAY must be diverted before this function.
    default: {
      float f[4];
      const int n = int(ParamTypeFloats(type));
      std::memcpy(f, p, sizeof(float) * size_t(n));
      return AppendFloats(out, f, n);
    }
  }
}

void AppendScalar(std::string& out, uint8_t type, const char** enum_names, const KtParamValue& value,
                  bool gamma) {
  switch (type) {
    case KI_TYPE_BOOLEAN:
      out += (value.BOOL ? "on" : "off");
      return;
    case KI_TYPE_ENUM: {
      // A scalar enumeration is written by name. Without a name list, or with an index outside it,
      // the result is NULL. Arrays of enumerations keep their numbers instead.
      const bool valid = enum_names && EnumValueIsValid(enum_names, value.INT);
      AppendQuoted(out, valid ? enum_names[value.INT] : nullptr);
      return;
    }
    case KI_TYPE_MATRIX:
      // A scalar matrix is held by pointer, so the matrix it points to is passed on, not the
      // address of the value as for the other types.
      if (value.pMTX) AppendElement(out, type, reinterpret_cast<const uint8_t*>(value.pMTX));
      return;
    case KI_TYPE_RGB:
    case KI_TYPE_RGBA:
      if (gamma) {
        // The correction is made on a copy because the value still belongs to the node, which goes
        // on using the linear colour.
        KtParamValue corrected = value;
        ApplyGamma(type, &corrected);
        return AppendElement(out, type, reinterpret_cast<const uint8_t*>(&corrected));
      }
      [[fallthrough]];
    default:
      AppendElement(out, type, reinterpret_cast<const uint8_t*>(&value));
  }
}

bool IsFloatElement(uint8_t type) {
  return type == KI_TYPE_FLOAT || type == KI_TYPE_RGB || type == KI_TYPE_RGBA || type == KI_TYPE_VECTOR ||
         type == KI_TYPE_POINT || type == KI_TYPE_POINT2 || type == KI_TYPE_MATRIX;
}

bool UseBase85(const KsfWriteContext& context, const KtArray* array) {
  const uint64_t total = ArrayElementCount(array);
  // A single element stays text, since AppendArray may write it without a header that could
  // announce the encoding. Otherwise base85 is open when the context asks for binary, and also
  // when there is no universe or it has no options.
  if (total == 1 || !(context.binary || !TheUniverse() || !TheUniverse()->options)) return false;
  const uint64_t bytes = ArrayDataBytes(array);
  if (IsFloatElement(array->type)) return bytes >= kFirstWideFloat;
  const bool integer =
      array->type == KI_TYPE_BYTE || array->type == KI_TYPE_INT || array->type == KI_TYPE_UINT;
  // Strings, booleans, enumerations, nodes and pointers stay text at any size. For integers the
  // limit is again in bytes: 33 BYTEs or nine INTs (36 bytes) qualify, eight INTs (32 bytes)
  // don't.
  return integer && bytes >= kFirstWideInteger;
}

// Tested after a piece has been appended, so the string can pass this size by up to one piece.
constexpr size_t kSpillBytes = 262144;

// Hands the text gathered so far to the output, so that a large array is never held as text
// beside its data.
void Emit(KsfWriteContext& context, std::string& out) {
  // Newlines are counted here and not when appended, so context.line lags behind whatever still
  // waits in `out`. Clearing `out` also voids the positions a caller has kept in it.
  context.output->puts(out);
  for (char c : out) context.line += c == '\n';
  out.clear();
}

void AppendBase85(KsfWriteContext& context, std::string& out, const void* data, uint64_t bytes) {
  Base85Encoder encoder(data, bytes);
  while (const char* chunk = encoder.nextChunk()) {
    out += chunk;
    if (out.size() >= kSpillBytes) Emit(context, out);
  }
}

// Integer lists go out in the narrowest packing that holds their largest value, the packing's
// letter first. The largest value is taken as unsigned, so negative INT values keep all bits.
void AppendPacked(KsfWriteContext& context, std::string& out, const KtArray* array) {
  // INT data is read through the same unsigned pointer. A single -1 becomes 4294967295 as the
  // largest value, which forces a packing of full width.
  const auto* values = static_cast<const uint32_t*>(array->data);
  const uint32_t total = uint32_t(ArrayElementCount(array));
  uint32_t largest = 0;
  for (uint32_t i = 0; i < total; ++i) largest = std::max(largest, values[i]);
  std::unique_ptr<PackedIdxArray> packed(CreatePackedIdxArray(total, largest, true));
  if (!packed || !packed->data) {
    KiMsgError("[ksf] out of memory packing an array of %u values", total);
    return;
  }
  for (uint32_t i = 0; i < total; ++i) packed->set(i, values[i]);
  // The letter is plain text ahead of the base85 data and gives the packing's number: 0 is A, 2 is
  // C.
  out += char('A' + packed->packing);
  AppendBase85(context, out, packed->data, PackedIdxArrayDataSize(total, packed->packing));
}

void AppendTextData(KsfWriteContext& context, std::string& out, const KtArray* array, const uint8_t* data,
                    bool leading_blank) {
  const uint64_t total = ArrayElementCount(array);
  const uint8_t type = array->type;
  const size_t size = ParamTypeSize(type);
  // Nine or more elements start with the same two-blank indent that wrapped lines get. Below that,
  // a blank is needed only where the value follows the name directly, and a matrix brings its own
  // newline.
  if (total >= 9)
    out += "  ";
  else if (leading_blank && type != KI_TYPE_MATRIX)
    out += ' ';
  const bool string_lines = type == KI_TYPE_STRING && total > 1;
  // The current line's length is what was emitted of it before plus what follows line_start.
  size_t line_start = out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1;
  size_t emitted = 0;
  for (uint64_t i = 0; i < total; ++i) {
    if (string_lines) {
      out += "  ";
    } else if (i > 0) {
      // The length is tested before an element is added, so elements are never split and a line
      // may run past the limit. At 81 characters one more element still joins the line; at 82 the
      // next one starts a new line.
      if (emitted + out.size() - line_start >= size_t(kWrapColumn) + 2) {
        out += "\n  ";
        // Steps back over the indent, so that the two blanks count towards the new line's length.
        line_start = out.size() - 2;
        emitted = 0;
      } else {
        out += ' ';
      }
    }
    AppendElement(out, type, data + i * size);
    if (string_lines) out += '\n';
    if (type == KI_TYPE_MATRIX || string_lines) {
      // These elements wrote newlines of their own. Without a fresh start the length would add up
      // over several lines and cause needless breaks.
      line_start = out.rfind('\n') + 1;
      emitted = 0;
    }
    if (out.size() >= kSpillBytes) {
      // Emit empties `out`, so the part of the current line that leaves with it is remembered
      // here. Otherwise a line cut by a spill would be taken as short and grow too long.
      emitted += out.size() - line_start;
      Emit(context, out);
      line_start = 0;
    }
  }
}

// Indexes kParamTypes without a check; AppendArray rejects unknown types with IsParamType first.
const char* ArrayTypeName(uint8_t type) {
  // An enumeration keeps its indices, which read back as integers.
  return type == KI_TYPE_ENUM ? "INT" : kParamTypes[type].name;
}

// Declared early because AppendArrayOfArrays and AppendArray call each other. `nested` forces a
// header even for one element; `leading_blank` says that the blank after the parameter's name is
// still owed.
void AppendArray(KsfWriteContext& context, std::string& out, const KtArray* array, const KtNode* node,
                 const KtString& name, bool shader_flag, bool nested, bool leading_blank);

// Holds the place of a missing sub-array, so that the outer header's count still matches what
// follows. At the top level KsfWriteParam skips such an array before it gets here.
void AppendAbsentArray(std::string& out, bool leading_blank) {
  // A header without elements that the reader takes back as an empty array.
  if (leading_blank) out += ' ';
  out += "0 1 BYTE ";
}

void AppendArrayOfArrays(KsfWriteContext& context, std::string& out, const KtArray* array, const KtNode* node,
                         const KtString& name, bool shader_flag) {
  out += std::to_string(array->nelements) + ' ' + std::to_string(array->nkeys) + " ARRAY ";
  const auto* elements = static_cast<KtArray* const*>(array->data);
  for (uint64_t i = 0; i < ArrayElementCount(array); ++i) {
    out += "\n  ";
    // Sub-arrays carry their own header even for one value, which marks where each begins: a lone
    // INT 5 gives "1 1 INT", then 5 on the next line. The newline and indent above already
    // separate it, so no blank is owed.
    AppendArray(context, out, elements[i], node, name, shader_flag, true, false);
  }
}

void AppendArray(KsfWriteContext& context, std::string& out, const KtArray* array, const KtNode* node,
                 const KtString& name, bool shader_flag, bool nested, bool leading_blank) {
  if (!array || !IsParamType(array->type)) return AppendAbsentArray(out, leading_blank);
  const char* type_name = ArrayTypeName(array->type);
  // Elements are promised but there is no data to read. The parameter keeps its type and is
  // written as empty. An array of zero elements may lack data and passes on to the normal header.
  if (array->nelements > 0 && !array->data) {
    KiMsgWarning("[ksf] line %u: %s - bad array of type %s", context.line + 1, NodeName(node), type_name);
    if (leading_blank) out += ' ';
    out += std::string("0 1 ") + type_name + ' ';
    return;
  }
  // Must come before the encoding choice and the element writer, because the data here are
  // pointers to arrays, not values.
  if (array->type == KI_TYPE_ARRAY) {
    if (leading_blank) out += ' ';
    return AppendArrayOfArrays(context, out, array, node, name, shader_flag);
  }
  const uint64_t total = ArrayElementCount(array);
  const bool encoded = UseBase85(context, array);
  // A single value stands bare; the reader takes it as a one-element array.
  if (total != 1 || nested) {
    if (leading_blank) out += ' ';
    // Three INTs 4 5 6 with one key give "3 1 INT" and then "4 5 6" on the next line; twelve
    // FLOATs in base85 have the header "12 1 b85FLOAT".
    out += std::to_string(array->nelements) + ' ' + std::to_string(array->nkeys) + ' ';
    out += encoded ? "b85" : "";
    out += type_name;
    if (total) out += '\n';  // an empty array is its header alone
    leading_blank = false;
  }
  // Colours under the colour rule are written from a corrected copy.
  std::string corrected;
  const uint8_t* data = static_cast<const uint8_t*>(array->data);
  if (IsColorType(array->type) && total && NeedsGamma(node, name, shader_flag)) {
    // The string serves as a byte buffer that owns the copy. It is declared outside this block
    // because `data` points into it until the writing below is done.
    corrected.assign(reinterpret_cast<const char*>(data), ArrayDataBytes(array));
    for (uint64_t i = 0; i < total; ++i)
      ApplyGamma(array->type, corrected.data() + i * ParamTypeSize(array->type));
    data = reinterpret_cast<const uint8_t*>(corrected.data());
  }
  if (!encoded) return AppendTextData(context, out, array, data, leading_blank);
  // INT and UINT are packed before encoding. BYTE and float data go out as their raw bytes.
  if (array->type == KI_TYPE_INT || array->type == KI_TYPE_UINT) return AppendPacked(context, out, array);
  AppendBase85(context, out, data, ArrayDataBytes(array));
}

char ComponentLetter(int type, int component) {
  const char* letters = (type == KI_TYPE_RGB || type == KI_TYPE_RGBA) ? "rgba"
                        : (type == KI_TYPE_VECTOR || type == KI_TYPE_POINT || type == KI_TYPE_POINT2)
                            ? "xyz"
                            : nullptr;
  // Component 2 of an RGB gives b and of a VECTOR z; an index past the letters, or a type without
  // components, gives a question mark.
  return letters && component >= 0 && component < int(std::strlen(letters)) ? letters[component] : '?';
}

// One link line; left out, with a warning, when the source's name could not be read back.
void AppendLinkLine(std::string& out, const KtString& name, int element, int target_component,
                    int target_type, LinkWord word) {
  const KtNode* source = LinkWordNode(word);
  const char* source_name = NodeName(source);
  // Link lines carry the source's name bare, without the quoting that KsfWriteName falls back on.
  if (!KsfNameIsPlain(source_name)) {
    KiMsgWarning("[ksf] writing .ksf: link of %s from node \"%s\" left out: its name cannot be written",
                 name.c_str(), source_name);
    return;
  }
  // Element 2, component 0 of an RGB array "color", linked to component 1 of an RGB node "noise1",
  // gives " color[2].r noise1.g". A negative element or component leaves its part out.
  out += ' ';
  out += name.c_str();
  if (element >= 0) out += '[' + std::to_string(element) + ']';
  if (target_component >= 0) out += std::string(".") + ComponentLetter(target_type, target_component);
  out += ' ';
  out += source_name;
  const int component = LinkWordComponent(word);
  if (component >= 0)
    out += std::string(".") + ComponentLetter(KiNodeEntryGetOutputType(source->getNodeEntry()), component);
  out += '\n';
}

void AppendLinkSlot(std::string& out, const KtString& name, uint8_t type, const LinkSlot& slot, int element) {
  // Test this mark first: in whole mode word[0] holds the one link and word[1] is no link at all.
  // Otherwise the four words are separate links, one per component.
  if (slot.word[1] == kLinkWholeMode) {
    if (LinkWordIsSet(slot.word[0])) AppendLinkLine(out, name, element, -1, type, slot.word[0]);
    return;
  }
  for (int c = 0; c < 4; ++c)
    if (LinkWordIsSet(slot.word[c])) AppendLinkLine(out, name, element, c, type, slot.word[c]);
}

void AppendElementLinks(std::string& out, const KtString& name, uint8_t element_type, const LinkSlot& slot) {
  if (slot.word[1] != kLinkWholeMode || !LinkWordIsSet(slot.word[0])) return;
  // For an array parameter word[0] is a tagged pointer to a list of element links, so the tag bits
  // must be cleared before it is used. Each entry has a slot of its own and may again link whole
  // elements or components.
  const auto* list = reinterpret_cast<const KtList*>(slot.word[0] & ~kLinkTagMask);
  for (const ListNode* n = ListHead(list); n; n = n->next) {
    const auto* link = static_cast<const ElementLink*>(n->data);
    AppendLinkSlot(out, name, element_type, link->slot, int(link->index));
  }
}

// A count of zero passes, which is how types without floats are accepted.
bool FloatsReadBack(const float* f, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (!std::isfinite(f[i])) return false;
  return true;
}

bool ArrayReadsBack(const KtArray* array) {
  if (!array || !array->data) return true;
  if (array->type != KI_TYPE_ARRAY)
    return FloatsReadBack(static_cast<const float*>(array->data),
                          ArrayElementCount(array) * ParamTypeFloats(array->type));
  const auto* subs = static_cast<KtArray* const*>(array->data);
  // One NaN or infinity at any depth refuses the whole parameter, not just the sub-array that
  // holds it.
  for (uint64_t i = 0, n = ArrayElementCount(array); i < n; ++i)
    if (!ArrayReadsBack(subs[i])) return false;
  return true;
}

}  // namespace

bool KsfNameIsPlain(std::string_view text) {
  return !text.empty() && text.find_first_of(" \t#\"") == std::string_view::npos;
}

void KsfWriteName(KsfOutput& output, std::string_view text) {
  if (KsfNameIsPlain(text)) return output.puts(text);
  // A string_view need not end in a null character, so a terminated copy is made for the quoting.
  KsfWriteQuoted(output, std::string(text).c_str());
}

void KsfWriteQuoted(KsfOutput& output, const char* text) {
  std::string quoted;
  AppendQuoted(quoted, text);
  output.puts(quoted);
}

bool KsfValueReadsBack(uint8_t type, const KtParamValue& value) {
  switch (type) {
    case KI_TYPE_ARRAY:
      return ArrayReadsBack(value.ARRAY);
    case KI_TYPE_MATRIX:
      return !value.pMTX || FloatsReadBack(&value.pMTX[0][0], 16);
    default:
      return FloatsReadBack(reinterpret_cast<const float*>(&value), ParamTypeFloats(type));
  }
}

// The value would come back as a refusal, or as text that the reader cannot parse.
bool KsfValueWritable(const KtNode* node, const KtString& name, uint8_t type, const KtParamValue& value) {
  if (KsfValueReadsBack(type, value)) return true;
  KiMsgWarning("[ksf] writing .ksf: %s.%s left out: it holds nans or infs", NodeName(node), name.c_str());
  return false;
}

void KsfWriteParam(KsfWriteContext& context, uint8_t type, const char** enum_names, const KtString& name,
                   const LinkSlot* link_slot, const KtParamValue& value, bool shader_flag, const KtNode* node,
                   bool write_value) {
  // Only the value line is dropped; the links below are still written. With write_value already
  // false the check is skipped, and so is its warning.
  if (write_value && !KsfValueWritable(node, name, type, value)) write_value = false;
  std::string out;
  if (type == KI_TYPE_ARRAY) {
    // An absent array has no value line that the reader would take back.
    const KtArray* array = value.ARRAY;
    if (write_value && array && IsParamType(array->type)) {
      out += ' ';
      out += name.c_str();
      AppendArray(context, out, array, node, name, shader_flag, false, true);
      out += '\n';
    }
    if (link_slot) AppendElementLinks(out, name, array ? array->type : uint8_t(KI_TYPE_NONE), *link_slot);
  } else {
    if (write_value) {
      out += ' ';
      out += name.c_str();
      out += ' ';
      AppendScalar(out, type, enum_names, value, IsColorType(type) && NeedsGamma(node, name, shader_flag));
      out += '\n';
    }
    // The -1 stands for no element index, so the name is written without brackets.
    if (link_slot) AppendLinkSlot(out, name, type, *link_slot, -1);
  }
  Emit(context, out);
}

bool ParamValueEqual(const KtParamValue& a, const KtParamValue& b, uint8_t type) {
  switch (type) {
    case KI_TYPE_BYTE:
    case KI_TYPE_BOOLEAN:
      // Just the member in use is compared, as the rest of the union may hold leftover bytes.
      return a.BYTE == b.BYTE;
    case KI_TYPE_INT:
    case KI_TYPE_UINT:
    case KI_TYPE_ENUM:
      return a.UINT == b.UINT;
    case KI_TYPE_STRING:
    case KI_TYPE_POINTER:
    case KI_TYPE_NODE:
      // Identity, not content: two STRING values are equal here only when they share the same
      // pointer.
      return a.PTR == b.PTR;
    case KI_TYPE_MATRIX:
      // Different matrices are compared byte by byte, so 0.0 and -0.0 differ here, while the float
      // comparison at the end takes them as equal.
      return a.pMTX == b.pMTX || (a.pMTX && b.pMTX && std::memcmp(a.pMTX, b.pMTX, sizeof(KtMatrix)) == 0);
    case KI_TYPE_ARRAY: {
      const KtArray* x = a.ARRAY;
      const KtArray* y = b.ARRAY;
      if (x == y) return true;
      if (!x || !y || x->nelements != y->nelements || x->nkeys != y->nkeys || x->type != y->type)
        return false;
      const size_t bytes = ArrayDataBytes(x);
      // Also bytewise, so elements that are pointers, such as sub-arrays, match only when they are
      // the same objects. Two empty arrays of the same shape and type are equal whatever their
      // data pointers.
      return bytes == 0 || (x->data && y->data && std::memcmp(x->data, y->data, bytes) == 0);
    }
    default: {
      const int n = int(ParamTypeFloats(type));
      // Without floats there is nothing to compare, and such a type is reported as different.
      if (n == 0) return false;
      for (int i = 0; i < n; ++i)
        if (!(reinterpret_cast<const float*>(&a)[i] == reinterpret_cast<const float*>(&b)[i])) return false;
      return true;
    }
  }
}

}  // namespace kivrel
