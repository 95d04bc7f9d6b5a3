// User attributes of an EXR header, one a string: a type, a name and the values, as in
// "INT frame 12" or "STRING comment "alpha beta"".
#include <sstream>
#include <string>
#include <vector>

#include "drivers/file_formats.h"
#include "ki/array.h"
#include "ki/msg.h"
#include "scene/param_types.h"

namespace kivrel {

namespace {

struct AttributeLine {
  std::vector<std::string> tokens;
  size_t after_name = 0;  // position in the text just after the second token
};

// Splits at white space; a quoted token runs to its closing quote, blanks included.
AttributeLine Tokenize(const std::string& text) {
  AttributeLine line;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    const char quote = token[0];
    if (quote == '"' || quote == '\'') {
      token.erase(0, 1);
      if (!token.empty() && (token.back() == '"' || token.back() == '\'')) {
        token.pop_back();
      } else {
        std::string rest;
        std::getline(in, rest, quote);
        token += rest;
      }
    }
    line.tokens.push_back(token);
    if (line.tokens.size() == 2) line.after_name = in.eof() ? text.size() : size_t(in.tellg());
  }
  return line;
}

// The values joined as the image library's text parser reads them.
std::string JoinValues(const std::vector<std::string>& tokens) {
  std::string text;
  for (size_t i = 2; i < tokens.size(); ++i) text += tokens[i] + ", ";
  return text;
}

void AddAttribute(const std::string& label, const std::string& text, OIIO::ImageSpec* spec) {
  const AttributeLine line = Tokenize(text);
  const auto& t = line.tokens;
  if (t.size() < 3) {
    KiMsgWarning("%s: malformed line \"%s\" in custom attributes", label.c_str(), text.c_str());
    return;
  }
  struct Kind {
    int type;
    size_t tokens;
    OIIO::TypeDesc desc;
  };
  static const Kind kKinds[] = {
      {KI_TYPE_INT, 3, OIIO::TypeInt},
      {KI_TYPE_FLOAT, 3, OIIO::TypeFloat},
      {KI_TYPE_POINT2, 4, OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 2)},
      {KI_TYPE_MATRIX, 18, OIIO::TypeMatrix},
  };
  const int type = ParamTypeFromName(t[0].c_str());
  if (type == KI_TYPE_STRING) {
    if (t.size() == 3) {
      spec->attribute(t[1], t[2]);
      return;
    }
    const size_t first = text.find_first_not_of(" \t", line.after_name);
    spec->attribute(t[1], first == std::string::npos ? std::string() : text.substr(first));
    return;
  }
  for (const Kind& k : kKinds) {
    if (k.type != type) continue;
    if (t.size() != k.tokens) {
      KiMsgWarning("%s: incorrect number of arguments for custom attribute %s of type %s", label.c_str(),
                   t[1].c_str(), t[0].c_str());
      return;
    }
    spec->attribute(t[1], k.desc, JoinValues(t));
    return;
  }
  KiMsgWarning("%s: unsupported type %s for custom attribute %s", label.c_str(), t[0].c_str(), t[1].c_str());
}

}  // namespace

void AddCustomAttributes(const KtNode* node, const KtArray* list, OIIO::ImageSpec* spec) {
  if (!list) return;
  const std::string label = DriverLabel(node);
  for (uint32_t i = 0; i < list->nelements; ++i) {
    const char* text = KiArrayGetStr(list, i);
    if (text) AddAttribute(label, text, spec);
  }
}

}  // namespace kivrel
