// The parameter value calls that links, user parameters and the reference queue use.
#pragma once

#include <cstdint>

#include "ki/params.h"

KI_BEGIN_DECLS
// The node's name; null for a null node.
KI_VISIBLE const char* KiNodeGetName(const KtNode* node);
KI_END_DECLS

namespace kivrel {

void NodeSetParamValue(KtNode* node, const KtString& name, uint8_t type, const KtParamValue* value);
bool NodeGetParamValue(const KtNode* node, const KtString& name, uint8_t type, KtParamValue* out);
void NodeSetStrValue(KtNode* node, const KtString& name, const KtString& value);

}  // namespace kivrel
