// The parameter lines of a scene-file node block: a value in the text the reader takes back,
// arrays as text or base85, and the link lines of linked parameters and components.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ki/params.h"
#include "ksf/ksf_output.h"
#include "scene/link.h"

namespace kivrel {

struct KsfWriteContext {
  KsfOutput* output;
  uint32_t mask;
  bool binary;
  uint32_t line = 0;
  // The procedurals and instances being expanded, innermost last.
  std::vector<KtNode*> stack;
  // Procedurals are written as their contents, in the space of the file.
  bool open_procs = false;
  // The universe's nodes, gathered when a pointer must be told from a node.
  std::unordered_set<const void*> nodes{};
};

// One parameter: its value line when write_value is set, then its link lines. shader_flag asks for the colour
// rule of shaders.
void KsfWriteParam(KsfWriteContext& context, uint8_t type, const char** enum_names, const KtString& name,
                   const LinkSlot* link_slot, const KtParamValue& value, bool shader_flag, const KtNode* node,
                   bool write_value);

// Whether the text can stand unquoted as a name: not empty, no blank, tab, '#' or quote.
bool KsfNameIsPlain(std::string_view text);
// The name as a token: bare when plain, else quoted.
void KsfWriteName(KsfOutput& output, std::string_view text);
// A double-quoted string with every quote escaped; "NULL" for no text. A final backslash
// would escape the closing quote, so it is written as "/", which the reader makes of any
// backslash in any case.
void KsfWriteQuoted(KsfOutput& output, const char* text);

// Whether the value has a text that the reader takes back: no float of it, nor of an array's
// elements, is a NaN or infinite.
bool KsfValueReadsBack(uint8_t type, const KtParamValue& value);
// The same, with a warning naming the node and parameter when it is not.
bool KsfValueWritable(const KtNode* node, const KtString& name, uint8_t type, const KtParamValue& value);

// Whether two values of the type are the same (a NaN is never equal to anything).
bool ParamValueEqual(const KtParamValue& a, const KtParamValue& b, uint8_t type);

}  // namespace kivrel
