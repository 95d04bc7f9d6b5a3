// Parameter text applied to an existing node, as the lines of a node block: KiNodeSetAttributes
// and the replay of recorded overrides.
#include <cstring>
#include <new>

#include "core/call_gate.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ksf/parser.h"
#include "ksf/reader.h"
#include "scene/universe.h"

namespace kivrel {

void KsfApplyText(Universe* universe, KtNode* node, std::string_view text) {
  try {
    KsfReader reader(text);
    KsfContext context;
    context.universe = universe;
    context.reader = &reader;
    context.line = 0;
    while (KsfParseNodeBlock(context, node)) {
    }
  } catch (const std::bad_alloc&) {
    KiMsgError("[ksf] out of memory applying parameters to %s", KiNodeGetName(node));
  }
}

}  // namespace kivrel

using namespace kivrel;

KI_API void KiNodeSetAttributes(KtNode* node, const char* text) {
  Universe* universe = ActiveUniverse();
  if (node && text && universe)
    SceneCall("KiNodeSetAttributes()", [&] { KsfApplyText(universe, node, text); });
}
