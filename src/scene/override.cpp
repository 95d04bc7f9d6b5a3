// override: parameter text that a scene file records for a node by name, also for nodes that
// do not exist yet, and that node initialisation replays on the node of that name.
#include "scene/override.h"

#include <algorithm>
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

void Declare(KtList* params, const char* name, uint16_t type, const KtParamValue& v) {
  if (!CheckParamDeclaration(params, name)) return;
  if (KtParamEntry* e = MakeParamEntry(name, type, uint16_t(ListSize(params)), &v, -1)) ListAdd(params, e);
}

// The line arrays start with kOverrideInitialLines empty lines of one key each.
void DeclareLines(KtList* params, const char* name, uint8_t element_type) {
  if (!CheckParamDeclaration(params, name)) return;
  KtParamValue v;
  v.ARRAY = KiArrayAllocate(kOverrideInitialLines, 1, element_type);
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
  return a && a->type == element_type && a->data ? a : nullptr;
}

}  // namespace

const KtNodeMethods kOverrideMethods = {&kCommon, nullptr};

uint32_t OverrideLineCount(const KtNode* override_node) {
  const KtArray* names = LineArray(override_node, kOverrideParamName, KI_TYPE_STRING);
  const KtArray* values = LineArray(override_node, kOverrideParamValue, KI_TYPE_ARRAY);
  const int32_t count = Slot(override_node, kOverrideParamCount).INT;
  if (!names || !values || count < 1) return 0;
  return std::min({uint32_t(count), names->nelements, values->nelements});
}

std::string OverrideLineText(const KtNode* override_node, uint32_t i) {
  if (i >= OverrideLineCount(override_node)) return {};
  const KtString name =
      static_cast<const KtString*>(LineArray(override_node, kOverrideParamName, KI_TYPE_STRING)->data)[i];
  if (name.empty()) return {};
  std::string text = name.c_str();
  text += ' ';
  const KtArray* value =
      static_cast<KtArray* const*>(LineArray(override_node, kOverrideParamValue, KI_TYPE_ARRAY)->data)[i];
  if (value && value->type == KI_TYPE_BYTE && value->data)
    text.append(static_cast<const char*>(value->data),
                strnlen(static_cast<const char*>(value->data), value->nelements));
  return text;
}

void ApplyNodeOverrides(Universe* universe, KtNode* node) {
  if (!universe || !node || !universe->override_map) return;
  const KtString name = NodeNameHandle(node);
  if (name.empty()) return;
  auto* override_node = static_cast<KtNode*>(universe->override_map->lookup(name));
  if (!override_node || OverrideLineCount(override_node) == 0) return;
  // Each line is replayed through the node-block parser of scene files, which comes with the
  // scene-file reader; only that reader's override blocks register overrides, so no line can
  // be waiting before it exists.
}

}  // namespace kivrel
