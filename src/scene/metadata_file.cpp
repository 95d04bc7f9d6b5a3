// Metadata files: headers that choose a node type and a parameter, and typed items stored as
// soon as each is read.
//
//   file   := item* end-of-file
//   item   := "[" node identifier "]" | "[" attr identifier "]" | "[" attr node "]"
//           | identifier type-value
//   type-value := BOOL boolean | INT integer | FLOAT number | (POINT | VECTOR | RGB) number x3
//           | POINT2 number x2 | STRING quoted-string+        (adjacent strings are joined)
//   number := integer | float
//
// A syntax error inside a header is reported, the tokens up to and including the next "]"
// are skipped, and the load goes on; anywhere else it ends the load. As in the usual LALR
// recovery, an error that comes before three tokens have been accepted since the previous
// one is handled silently.
#include <cstring>
#include <new>
#include <string>

#include "core/call_gate.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/strings.h"
#include "ki/metadata.h"
#include "ki/msg.h"
#include "scene/metadata_store.h"
#include "scene/mtd_scanner.h"
#include "scene/node_entry.h"

namespace kivrel {
namespace {

constexpr size_t kMaxMetaDataName = 32;
constexpr size_t kMaxAttributeName = 4096;
// Accepted tokens that must pass after an error before the next one is reported.
constexpr int kQuietTokens = 3;

// What a syntax error may list as expected: at most two tokens in this grammar.
struct Expected {
  int count = 0;
  MtdToken tokens[2] = {};
};
constexpr Expected None() { return {}; }
constexpr Expected One(MtdToken a) { return {1, {a, a}}; }
constexpr Expected Two(MtdToken a, MtdToken b) { return {2, {a, b}}; }

bool IsNumber(MtdToken t) { return t == MtdToken::kIntValue || t == MtdToken::kFloatValue; }

class MetaDataParser {
 public:
  MetaDataParser(MtdScanner& scanner, const char* path) : scanner_(scanner), path_(path) {}

  // True when the parser reached the end of the file.
  bool run() {
    for (;;) {
      switch (look().token) {
        case MtdToken::kEnd:
          return true;
        case MtdToken::kOpen:
          shift();
          if (!header()) return false;
          break;
        case MtdToken::kIdentifier:
          if (!item()) return false;
          break;
        default:
          return fail(One(MtdToken::kEnd));
      }
    }
  }

 private:
  // The token being examined, read when first needed.
  const MtdLexeme& look() {
    if (!have_token_) {
      scanner_.next(&token_);
      have_token_ = true;
    }
    return token_;
  }
  // Accepts the token being examined.
  void shift() {
    have_token_ = false;
    if (quiet_ > 0) --quiet_;
  }
  void discard() { have_token_ = false; }
  bool at(MtdToken t) { return look().token == t; }

  void warn(uint32_t line, const char* text) { KiMsgWarning("[metadata] (%s:%u) %s", path_, line, text); }

  void syntaxError(const Expected& expected);
  // A syntax error outside a header ends the load.
  bool fail(const Expected& expected) {
    syntaxError(expected);
    return false;
  }
  // Inside one, the parser skips to its end and goes on.
  bool failHeader(const Expected& expected) {
    syntaxError(expected);
    return recoverHeader();
  }
  bool header();
  bool recoverHeader();
  void nodeHeader(const std::string& name, uint32_t line);
  void attributeHeader(const std::string& name, uint32_t line);

  bool item();
  bool typeValue(int* type, KtParamValue* value, std::string* text);
  bool floats(int count, KtParamValue* value);
  void store(int type, const KtParamValue& value, const std::string& text);

  MtdScanner& scanner_;
  const char* path_;
  MtdLexeme token_;
  bool have_token_ = false;
  int quiet_ = 0;

  KtMetaDataStore* store_ = nullptr;
  KtString param_;
  KtString name_;
  bool named_ = false;
};

void MetaDataParser::syntaxError(const Expected& expected) {
  if (quiet_ == 0) {
    std::string text = std::string("syntax error, unexpected ") + MtdTokenName(token_.token);
    for (int i = 0; i < expected.count; ++i)
      text.append(i == 0 ? ", expecting " : " or ").append(MtdTokenName(expected.tokens[i]));
    warn(token_.line, text.c_str());
  }
  quiet_ = kQuietTokens;
}

// After "[": false when the file ends inside the header.
bool MetaDataParser::header() {
  if (at(MtdToken::kNode)) {
    shift();
    if (!at(MtdToken::kIdentifier)) return failHeader(One(MtdToken::kIdentifier));
    const std::string name = std::move(token_.text);
    shift();
    if (!at(MtdToken::kClose)) return failHeader(One(MtdToken::kClose));
    nodeHeader(name, token_.line);
    shift();
    return true;
  }
  if (at(MtdToken::kAttr)) {
    shift();
    const bool keyword = at(MtdToken::kNode);
    if (!keyword && !at(MtdToken::kIdentifier))
      return failHeader(Two(MtdToken::kNode, MtdToken::kIdentifier));
    // The keyword names the parameter "node".
    const std::string name = keyword ? std::string("node") : std::move(token_.text);
    shift();
    if (!at(MtdToken::kClose)) return failHeader(One(MtdToken::kClose));
    attributeHeader(name, token_.line);
    shift();
    return true;
  }
  return failHeader(Two(MtdToken::kAttr, MtdToken::kNode));
}

// Skips up to and including the next "]"; the current type and parameter stay. The tokens
// skipped are not accepted, so they do not count towards the next report.
bool MetaDataParser::recoverHeader() {
  for (; !at(MtdToken::kClose); discard())
    if (at(MtdToken::kEnd)) return false;
  shift();
  return true;
}

void MetaDataParser::nodeHeader(const std::string& name, uint32_t line) {
  store_ = nullptr;
  param_ = KtString();
  if (TheRuntime().active.load()) {
    const uint32_t index = FindNodeEntryIndex(InternString(name));
    const KtNodeEntry* entry = index == kNoNodeEntry ? nullptr : NodeEntryAt(index);
    if (entry) {
      store_ = entry->metadata;
      return;
    }
  }
  warn(line, "Node entry does not exist");
}

// The parameter is not checked against the type's declarations; a name that is too long
// leaves the items that follow on the type itself.
void MetaDataParser::attributeHeader(const std::string& name, uint32_t line) {
  param_ = KtString();
  if (store_ == nullptr)
    warn(line, "Found attribute outside a node");
  else if (name.size() > kMaxAttributeName)
    warn(line, "Attribute name is too long");
  else
    param_ = InternString(name);
}

// An identifier, then its type and value.
bool MetaDataParser::item() {
  named_ = token_.text.size() <= kMaxMetaDataName;
  if (named_)
    name_ = InternString(token_.text);
  else
    warn(token_.line, "Metadata name is too long");
  shift();
  int type = KI_TYPE_NONE;
  KtParamValue value;
  std::string text;
  if (!typeValue(&type, &value, &text)) return false;
  store(type, value, text);
  return true;
}

bool MetaDataParser::typeValue(int* type, KtParamValue* value, std::string* text) {
  const MtdToken keyword = look().token;
  switch (keyword) {
    case MtdToken::kBool:
    case MtdToken::kInt: {
      const MtdToken wanted = keyword == MtdToken::kBool ? MtdToken::kBoolValue : MtdToken::kIntValue;
      shift();
      if (!at(wanted)) return fail(One(wanted));
      *type = keyword == MtdToken::kBool ? KI_TYPE_BOOLEAN : KI_TYPE_INT;
      if (*type == KI_TYPE_BOOLEAN)
        value->BOOL = token_.int_value != 0;
      else
        value->INT = token_.int_value;
      shift();
      return true;
    }
    case MtdToken::kFloat:
      shift();
      *type = KI_TYPE_FLOAT;
      return floats(1, value);
    case MtdToken::kPoint:
    case MtdToken::kVector:
    case MtdToken::kRgb:
      shift();
      *type = keyword == MtdToken::kPoint    ? KI_TYPE_POINT
              : keyword == MtdToken::kVector ? KI_TYPE_VECTOR
                                             : KI_TYPE_RGB;
      return floats(3, value);
    case MtdToken::kPoint2:
      shift();
      *type = KI_TYPE_POINT2;
      return floats(2, value);
    case MtdToken::kString:
      shift();
      if (!at(MtdToken::kQuotedString)) return fail(One(MtdToken::kQuotedString));
      for (; at(MtdToken::kQuotedString); shift()) text->append(token_.text);
      *type = KI_TYPE_STRING;
      return true;
    default:
      return fail(None());  // any of the eight type words would do
  }
}

// Consecutive numbers into the first floats of the value; an integer counts as a float.
bool MetaDataParser::floats(int count, KtParamValue* value) {
  float out[3] = {};
  for (int i = 0; i < count; ++i) {
    if (!IsNumber(look().token)) return fail(Two(MtdToken::kIntValue, MtdToken::kFloatValue));
    out[i] = token_.token == MtdToken::kIntValue ? float(token_.int_value) : token_.float_value;
    shift();
  }
  std::memcpy(static_cast<void*>(value), out, sizeof(float) * size_t(count));
  return true;
}

// Items without a node type to go to, or without a usable name, leave no trace.
void MetaDataParser::store(int type, const KtParamValue& value, const std::string& text) {
  if (store_ == nullptr || !named_) return;
  KtParamValue stored = value;
  if (type == KI_TYPE_STRING) stored.PTR = const_cast<char*>(text.c_str());
  MetaDataStoreSet(store_, param_, name_, type, &stored);
}

bool LoadMetaData(FILE* file, const char* path) {
  MtdScanner scanner(file);
  try {
    const bool parsed = MetaDataParser(scanner, path).run();
    if (scanner.readError() == 0) return parsed;
    KiMsgWarning("[metadata] (%s:%u) cannot read the file: %s", path, scanner.line(),
                 std::strerror(scanner.readError()));
  } catch (const std::bad_alloc&) {
    KiMsgWarning("[metadata] (%s:%u) out of memory", path, scanner.line());
  }
  return false;
}

}  // namespace
}  // namespace kivrel

KI_API bool KiMetaDataLoadFile(const char* filename) {
  if (filename == nullptr) return false;
  const kivrel::SceneCallGuard guard("KiMetaDataLoadFile()");
  if (!guard) return false;
  // A FIFO or a device beside a plug-in, or named by the host, would keep the load for ever.
  if (kivrel::IsSpecialFile(filename)) {
    KiMsgError("[metadata] %s is not a regular file", filename);
    return false;
  }
  FILE* file = std::fopen(filename, "r");
  if (file == nullptr) return false;
  KiMsgDebug("[metadata] loading metadata file: %s", filename);
  const bool loaded = kivrel::LoadMetaData(file, filename);
  std::fclose(file);
  return loaded;
}
