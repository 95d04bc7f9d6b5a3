// Array values in scene text. A value is a header, "<elements> <keys> <type>", whose type may
// carry an encoding prefix ("b64", "b85", or a lone "b" for base64), followed by the values:
// as text, key after key, or as one encoded block of the array's bytes. Base85 INT and UINT
// blocks begin with a letter, 'A' + packing code, and hold a packed index array. A value
// without a header is one element of the declared type.
//
// A damaged value never reads more than its array holds, nor past the "}" of its block: a
// short list leaves the parameter as it was, and a short encoded block leaves the rest zero.
#include <cstring>
#include <memory>

#include "core/simple_hash.h"
#include "core/strings.h"
#include "ki/array.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/universe.h"
#include "ksf/parser.h"
#include "ksf/reader.h"
#include "scene/array.h"
#include "scene/base_codecs.h"
#include "scene/node.h"
#include "scene/node_references.h"
#include "scene/packed_idx_array.h"
#include "scene/param_types.h"
#include "scene/universe.h"

namespace kivrel {
namespace {

constexpr uint64_t kMaxKeys = 255;  // the array keeps its key count in a byte
constexpr int kPacked8 = 1;
constexpr int kPacked16 = 2;
constexpr int kPacked32 = 4;

enum class Encoding : uint8_t { kText, kBase64, kBase85 };

struct Header {
  uint64_t nelements = 1;
  uint64_t nkeys = 1;
  uint8_t type = KI_TYPE_NONE;
  Encoding encoding = Encoding::kText;
};

enum class HeaderRead : uint8_t {
  kHeader,   // a whole header
  kBare,     // a value without a header
  kNothing,  // a "}" or the end where the value should stand
};

// A count of a header: digits only, so a negative count is refused rather than wrapped into a
// huge one. Saturates far above anything an array can hold.
bool ParseCount(std::string_view text, uint64_t* count) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = std::min<uint64_t>(value * 10 + uint64_t(c - '0'), uint64_t(1) << 40);
  }
  *count = value;
  return true;
}

// The type word of a header, its prefix stripped. A type name that begins with a lower-case
// "b" ("bool", "byte") therefore reads as base64 of the rest, which names no type.
uint8_t ParseTypeWord(const std::string& word, Encoding* encoding) {
  size_t prefix = 0;
  *encoding = Encoding::kText;
  if (word.starts_with("b64")) {
    *encoding = Encoding::kBase64;
    prefix = 3;
  } else if (word.starts_with("b85")) {
    *encoding = Encoding::kBase85;
    prefix = 3;
  } else if (word.starts_with("b")) {
    *encoding = Encoding::kBase64;
    prefix = 1;
  }
  return uint8_t(ParamTypeFromName(word.c_str() + prefix));
}

// Types whose bytes an encoded block may carry: none that holds a pointer.
bool IsEncodable(uint8_t type) { return type <= KI_TYPE_POINT2 || type == KI_TYPE_MATRIX; }

bool IsIntegerText(uint8_t type) {
  return type == KI_TYPE_BYTE || type == KI_TYPE_INT || type == KI_TYPE_UINT || type == KI_TYPE_BOOLEAN;
}

// Releases an array whose elements were written up to filled: sub-arrays past it were never
// made and must not be released.
void DestroyPartial(KtArray* array, uint64_t filled) {
  if (array->type == KI_TYPE_ARRAY && array->data) {
    auto** subs = static_cast<KtArray**>(array->data);
    for (uint64_t i = 0; i < filled; ++i) KiArrayDestroy(subs[i]);
    array->nelements = 0;
  }
  KiArrayDestroy(array);
}

class ArrayParser {
 public:
  ArrayParser(KsfContext& context, const KtString& parameter, KtNode* node, uint8_t declared_type,
              uint32_t depth)
      : context_(context),
        reader_(*context.reader),
        parameter_(parameter),
        node_(node),
        declared_type_(declared_type),
        depth_(depth) {}

  KtArray* parse() {
    if (depth_ >= kKsfMaxDepth) {
      KiMsgError("[ksf] line %u: %s.%s: arrays nested deeper than %u", KsfLine(context_), nodeName(),
                 parameter_.c_str(), kKsfMaxDepth);
      return nullptr;
    }
    Header header;
    if (!findHeader(&header)) return nullptr;
    if (header.nkeys > kMaxKeys) {
      KiMsgError("[ksf] line %u: %s.%s: array with %llu motion keys (at most %llu)", KsfLine(context_),
                 nodeName(), parameter_.c_str(), static_cast<unsigned long long>(header.nkeys),
                 static_cast<unsigned long long>(kMaxKeys));
      return nullptr;
    }
    const bool no_keys = header.nkeys == 0 && header.nelements > 0;
    if (no_keys)
      KiMsgError("[ksf] line %u: %s.%s: array with zero motion keys", KsfLine(context_), nodeName(),
                 parameter_.c_str());
    KtArray* array = allocate(header);
    if (!array) return nullptr;
    if (no_keys) {
      zero(array, 0);
      return array;
    }
    return readData(array, header.encoding) ? array : nullptr;
  }

 private:
  const char* nodeName() const { return NodeName(node_); }
  uint64_t total(const KtArray* array) const { return ArrayElementCount(array); }

  // The header, or the shape of a value without one. False when there is nothing to read.
  bool findHeader(Header* header) {
    const HeaderRead read = readHeader(header);
    if (read == HeaderRead::kHeader) return true;
    // Inside an array of arrays, the outer array reports what is missing.
    if (read == HeaderRead::kNothing && depth_ > 0) return false;
    // Without a header an element of an array of arrays would be one more array without a
    // header, for ever.
    if (depth_ > 0 || declared_type_ == KI_TYPE_ARRAY) {
      KiMsgError("[ksf] line %u: %s.%s: an array of arrays needs a header on each array", KsfLine(context_),
                 nodeName(), parameter_.c_str());
      return false;
    }
    *header = Header{1, 1, declared_type_, Encoding::kText};
    return true;
  }

  // What is not a header goes back in front of the input, to be read as the value.
  HeaderRead readHeader(Header* header) {
    KsfSkipSpace(reader_);
    reader_.startRecording();
    const HeaderRead read = readHeaderTokens(header);
    reader_.endRecording(read != HeaderRead::kHeader && !reader_.recorded().empty());
    return read;
  }

  HeaderRead readHeaderTokens(Header* header) {
    const int code = KsfReadToken(context_, kKsfRaw);
    if (code == kKsfEmpty || code == kKsfClose) return HeaderRead::kNothing;
    if (!ParseCount(context_.token, &header->nelements)) return HeaderRead::kBare;
    KsfReadToken(context_, kKsfRaw);
    if (!ParseCount(context_.token, &header->nkeys)) return HeaderRead::kBare;
    KsfReadToken(context_, kKsfRaw);
    header->type = ParseTypeWord(context_.token, &header->encoding);
    return header->type == KI_TYPE_NONE ? HeaderRead::kBare : HeaderRead::kHeader;
  }

  KtArray* allocate(const Header& header) {
    KtArray* array = nullptr;
    if (header.nelements <= UINT32_MAX)
      array = ArrayAllocate(uint32_t(header.nelements), unsigned(header.nkeys), header.type, nullptr);
    if (!array)
      KiMsgError("[ksf] line %u: %s: array could not be allocated", KsfLine(context_), parameter_.c_str());
    return array;
  }

  // Zeroes the data from byte `from` on.
  static void zero(KtArray* array, uint64_t from) {
    const uint64_t bytes = ArrayDataBytes(array);
    if (array->data && from < bytes) std::memset(static_cast<char*>(array->data) + from, 0, bytes - from);
  }

  // False when the array was released (a short list, or no memory).
  bool readData(KtArray* array, Encoding encoding) {
    const uint8_t type = array->type;
    const bool supported =
        encoding == Encoding::kText ? IsParamType(type) && type != KI_TYPE_ENUM : IsEncodable(type);
    if (!supported) {
      KiMsgError("[ksf] line %u: %s.%s: array type %d not yet supported", KsfLine(context_), nodeName(),
                 parameter_.c_str(), int(type));
      zero(array, 0);
      return true;
    }
    if (encoding == Encoding::kBase85) return readBase85(array);
    if (encoding == Encoding::kBase64) {
      decodeBase64(array->data, ArrayDataBytes(array));
      normalizeBooleans(array);
      return true;
    }
    if (IsIntegerText(type)) return readIntegers(array);
    if (IsFloatParamType(type)) return readFloats(array);
    if (type == KI_TYPE_STRING) return readStrings(array);
    if (type == KI_TYPE_ARRAY) return readArrays(array);
    return readNodes(array);
  }

  // A BOOL element holds 0 or 1, whatever byte an encoded block gave it.
  static void normalizeBooleans(KtArray* array) {
    if (array->type != KI_TYPE_BOOLEAN) return;
    auto* bytes = static_cast<uint8_t*>(array->data);
    for (uint64_t i = 0, n = ArrayDataBytes(array); i < n; ++i) bytes[i] = bytes[i] != 0;
  }

  bool readBase85(KtArray* array) {
    if (array->type == KI_TYPE_INT || array->type == KI_TYPE_UINT) return readPacked(array);
    decodeBase85(array->data, ArrayDataBytes(array));
    normalizeBooleans(array);
    return true;
  }

  // A line of the block that begins with a parameter of the node is that parameter's line:
  // the block before it was cut short.
  KsfWordTest opensParameterLine() const {
    return [node = node_](std::string_view word) { return KsfOpensParameterLine(node, word); };
  }

  // The token reader takes the line break after the last word read along with it.
  bool atLineStart() const { return reader_.line() != context_.line; }

  // The block goes from the read buffer to the decoder without tokens.
  void decodeBase85(void* destination, uint64_t bytes) {
    if (bytes == 0) return;
    Base85Decoder decoder(destination, bytes);
    reader_.decodeBase85(&decoder, opensParameterLine(), atLineStart());
    if (decoder.decodedSize() == bytes) return;
    std::memset(static_cast<char*>(destination) + decoder.decodedSize(), 0, bytes - decoder.decodedSize());
    reportCorruptBase85();
  }

  void reportCorruptBase85() const {
    KiMsgError("[ksf] line %u: corrupt base85 data for %s.%s", KsfLine(context_), nodeName(),
               parameter_.c_str());
  }

  // Base64 comes as tokens. A token that the decoder refuses goes back to the input, and a
  // "}" ends the block.
  void decodeBase64(void* destination, uint64_t bytes) {
    Base64Decoder decoder(destination, bytes);
    while (decoder.decodedSize() < bytes) {
      KsfSkipSpace(reader_);
      reader_.startRecording();
      const int code = KsfReadToken(context_, kKsfRaw);
      const bool more = code != kKsfEmpty && code != kKsfClose && decoder.decodeChunk(context_.token.c_str());
      const bool refused = !more && decoder.decodedSize() < bytes;
      reader_.endRecording(refused && !reader_.recorded().empty());
      if (!more) break;
    }
    if (decoder.decodedSize() == bytes) return;
    std::memset(static_cast<char*>(destination) + decoder.decodedSize(), 0, bytes - decoder.decodedSize());
    KiMsgError("[ksf] line %u: corrupt base64 data for %s.%s", KsfLine(context_), nodeName(),
               parameter_.c_str());
  }

  // Integer lists in base85 hold a packed index array of the code that the letter gives.
  bool readPacked(KtArray* array) {
    const uint32_t count = uint32_t(total(array));
    if (count == 0) return true;
    if (reader_.nextLineOpens(opensParameterLine(), atLineStart())) {
      reportCorruptBase85();
      zero(array, 0);
      return true;
    }
    KsfReadToken(context_, kKsfRaw, 1);
    const int code = context_.token.empty() ? 0 : int(static_cast<unsigned char>(context_.token[0])) - 'A';
    std::unique_ptr<PackedIdxArray> packed(NewPackedIdxArray(code));
    if (!packed) {
      KiMsgError("[ksf] line %u: %s.%s: unknown packing \"%s\" of base85 data", KsfLine(context_), nodeName(),
                 parameter_.c_str(), context_.token.c_str());
      zero(array, 0);
      return true;
    }
    if (code == kPacked32) {
      decodeBase85(array->data, ArrayDataBytes(array));
      return true;
    }
    const uint64_t bytes = PackedIdxArrayDataSize(count, code);
    packed->data = static_cast<uint8_t*>(KiMalloc_func(bytes, "?", 0, "?"));
    if (!packed->data) {
      KiMsgError("[ksf] line %u: %s: array could not be allocated", KsfLine(context_), parameter_.c_str());
      KiArrayDestroy(array);
      return false;
    }
    std::memset(packed->data, 0, bytes);  // a short block reads as zeros
    packed->count = count;
    packed->packing = uint8_t(code);
    decodeBase85(packed->data, bytes);
    unpack(*packed, static_cast<uint32_t*>(array->data));
    return true;
  }

  static void unpack(const PackedIdxArray& packed, uint32_t* out) {
    const uint32_t count = packed.count;
    if (packed.packing == kPacked8) {
      for (uint32_t i = 0; i < count; ++i) out[i] = packed.data[i];
    } else if (packed.packing == kPacked16) {
      for (uint32_t i = 0; i < count; ++i) {
        uint16_t unit;
        std::memcpy(&unit, packed.data + 2 * size_t(i), 2);
        out[i] = unit;
      }
    } else {
      for (uint32_t i = 0; i < count; ++i) out[i] = packed.get(i);
    }
  }

  // The next value token; false, with the "}" put back, at the end of the block or the input.
  bool readValueToken(unsigned flags) {
    const int c = KsfSkipSpace(reader_);
    if (c == KsfReader::kEnd) return false;
    if (c != '}') return KsfReadToken(context_, flags) != kKsfEmpty;
    reader_.startRecording();
    const bool close = KsfReadToken(context_, flags) == kKsfClose;
    reader_.endRecording(close);
    return !close;
  }

  // A list that ends early leaves the parameter as it was.
  bool shortList(KtArray* array, uint64_t filled, uint64_t found, uint64_t expected) {
    KiMsgWarning("[ksf] line %u: ignoring %s.%s (expected %u values for array type %s but found %u)",
                 KsfLine(context_), nodeName(), parameter_.c_str(), unsigned(expected),
                 kParamTypes[array->type].name, unsigned(found));
    DestroyPartial(array, filled);
    return false;
  }

  bool readIntegers(KtArray* array) {
    auto* data = static_cast<uint8_t*>(array->data);
    const uint8_t type = array->type;
    for (uint64_t i = 0, n = total(array); i < n; ++i) {
      if (!readValueToken(kKsfRaw)) return shortList(array, i, i, n);
      const std::string_view token = context_.token;
      if (type == KI_TYPE_BYTE) {
        data[i] = uint8_t(KsfToInt(token));
      } else if (type == KI_TYPE_BOOLEAN) {
        data[i] = KsfToBool(context_, token) ? 1 : 0;
      } else {
        const uint32_t value = type == KI_TYPE_INT ? uint32_t(KsfToInt(token)) : KsfToUInt(token);
        std::memcpy(data + 4 * i, &value, 4);
      }
    }
    return true;
  }

  bool readFloats(KtArray* array) {
    const uint64_t expected = total(array) * ParamTypeFloats(array->type);
    const size_t found = KsfReadFloats(context_, static_cast<float*>(array->data), size_t(expected));
    return found == expected || shortList(array, 0, found, expected);
  }

  bool readStrings(KtArray* array) {
    auto* data = static_cast<KtString*>(array->data);
    for (uint64_t i = 0, n = total(array); i < n; ++i) {
      if (!readValueToken(kKsfText)) return shortList(array, i, i, n);
      data[i] = InternString(context_.token);
    }
    return true;
  }

  bool readNodes(KtArray* array) {
    auto* data = static_cast<KtNode**>(array->data);
    for (uint64_t i = 0, n = total(array); i < n; ++i) {
      if (!readValueToken(kKsfText)) return shortList(array, i, i, n);
      data[i] = nodeElement(array, uint32_t(i));
    }
    return true;
  }

  // The node named by the token, or null with a reference queued for the end of the load.
  KtNode* nodeElement(const KtArray* array, uint32_t index) {
    if (context_.token == "NULL") return nullptr;
    const KtString name = InternString(context_.token);
    Universe* universe = context_.universe;
    if (!universe || !KiUniverseIsActive()) return nullptr;
    if (universe->name_map)
      if (auto* node = static_cast<KtNode*>(universe->name_map->lookup(name))) return node;
    NodeReference* reference = NodeReferenceCreate();
    if (!reference) return nullptr;
    reference->target = node_;
    reference->selector = parameter_;
    reference->source = name;
    reference->line = context_.line;
    reference->array_element = 1;
    reference->element_index = index;
    reference->element_count = array->nelements;
    reference->key_count = array->nkeys;
    reference->array_data = array->data;
    reference->link = 0;
    QueueNodeReference(universe->references, reference);
    return nullptr;
  }

  bool readArrays(KtArray* array) {
    auto* data = static_cast<KtArray**>(array->data);
    for (uint64_t i = 0, n = total(array); i < n; ++i) {
      data[i] = KsfParseArray(context_, parameter_, node_, KI_TYPE_NONE, depth_ + 1);
      if (!data[i]) return shortList(array, i, i, n);
    }
    return true;
  }

  KsfContext& context_;
  KsfReader& reader_;
  const KtString& parameter_;
  KtNode* node_;
  const uint8_t declared_type_;
  const uint32_t depth_;
};

}  // namespace

KtArray* KsfParseArray(KsfContext& context, const KtString& parameter, KtNode* node, uint8_t declared_type,
                       uint32_t depth) {
  if (!node) return nullptr;
  return ArrayParser(context, parameter, node, declared_type, depth).parse();
}

}  // namespace kivrel
