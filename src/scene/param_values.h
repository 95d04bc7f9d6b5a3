// Writing and reading parameter values: which declaration a name refers to, which value types
// it accepts and how they convert, the refusal of bad floats, strings, enumerations, arrays and
// matrices with their ownership, renaming through "name", and what a write marks on the node.
// A name that no declaration takes is tried as a user parameter of the node.
#pragma once

#include <cstdint>
#include <vector>

#include "ki/array.h"
#include "ki/params.h"
#include "scene/node.h"
#include "scene/node_copy.h"
#include "scene/user_params.h"

struct KtUserParamEntry;

namespace kivrel {

struct Universe;

// The general setter: failures are logged, nothing is returned.
void NodeSetParamValue(KtNode* node, const KtString& name, uint8_t type, const KtParamValue* value);
// The general getter: false, with a warning, when nothing could be read; `out` is then unchanged.
// For MATRIX, `out->pMTX` is the destination (allocated when null).
bool NodeGetParamValue(const KtNode* node, const KtString& name, uint8_t type, KtParamValue* out);

// Refuse NaN, infinities and magnitudes above 1e30, then set.
void NodeSetFltChecked(KtNode* node, KtString name, float f);
void NodeSetRGBChecked(KtNode* node, KtString name, float r, float g, float b);
void NodeSetRGBAChecked(KtNode* node, KtString name, float r, float g, float b, float a);
void NodeSetVecChecked(KtNode* node, KtString name, float x, float y, float z);
void NodeSetPntChecked(KtNode* node, KtString name, float x, float y, float z);
void NodeSetPnt2Checked(KtNode* node, KtString name, float x, float y);
void NodeSetMatrixChecked(KtNode* node, KtString name, const KtMatrix* matrix);

// A STRING, an ENUM by its text, or an ARRAY of one string; "name" renames the node.
void NodeSetStrValue(KtNode* node, const KtString& name, const KtString& value);
// An ARRAY parameter, converting the element type where allowed; the array belongs to the node
// once stored, and stays the caller's when refused (false). "ignore_list" on the options replaces
// the universe's ignore list.
bool NodeSetArrayValue(KtNode* node, const KtString& name, KtArray* array);

// The declaration a name refers to on this node (ignore list and synonyms applied), or null.
const KtParamEntry* NodeFindParam(const KtNode* node, const KtString& name);
// Whether a declaration accepts a value of the type; warns when it does not.
bool NodeCheckParamType(const KtNode* node, const KtParamEntry* param, uint8_t type);
// The read of a declared parameter, following inheritance from the owning procedural.
bool NodeReadDeclaredParam(const KtNode* node, const KtString& name, uint8_t type, KtParamValue* out);
// Copies one value between two slots; a MATRIX copy allocates the destination's block if needed.
void CopyParamSlot(KtParamValue* dst, const KtParamValue* src, uint8_t type);

// The node's name as an interned string (its "name" value), the empty handle when none.
KtString NodeNameHandle(const KtNode* node);

// The marks of a successful write: the flag bits of NodeMarkParamSet (gamma pending included),
// the shape's rebuild request, and the inheritance marks on a procedural's children.
void NodeMarkParamWritten(KtNode* node, const KtParamEntry* param);

// Asks for a rebuild of a shape's acceleration structure when the declaration carries a true
// "_triggers_rebuild"; the shape code owns the rebuild byte, through the hook below.
void RequestAccelRebuild(KtNode* shape, const KtString& param);

// Services of the shape and procedural code, which lives on a floor above and installs them
// with the built-in node types; a write whose hook is null (no session has installed them)
// does the rest of its work regardless.
struct ShapeValueHooks {
  // Sets the shape's rebuild byte (2 for "matrix", else 1) and the scene root's when it is 0.
  void (*request_rebuild)(KtNode* shape, bool matrix) = nullptr;
  // Under the procedural's child-list lock, marks parameter `index` as inherited on every
  // child (NodeMarkInheritedParam), in list order.
  void (*mark_children)(KtNode* procedural, uint16_t index) = nullptr;
  // Frees a shape's record (and the accelerator it owns) when node finish drops its local data.
  void (*release_record)(KtNode* shape) = nullptr;
  // The transformation keys of a shape's record as matrices, at most `capacity` of them (an
  // instance gives its own keys, which it composes with its target's); 0 without a record or
  // keys.
  uint32_t (*record_keys)(const KtNode* shape, KtMatrix* out, uint32_t capacity) = nullptr;
  // The keys that place a shape's contents in its parent's space: those of its record, which
  // for an instance are its target's composed with its own; 0 without a record or keys.
  uint32_t (*placement_keys)(const KtNode* shape, KtMatrix* out, uint32_t capacity) = nullptr;
  // Whether a shape's record is an initialised instance that stands at its own matrix alone
  // ("inherit_xform" off): written back, it must say so, since it no longer has that parameter.
  bool (*instance_own_xform)(const KtNode* shape) = nullptr;
  // The box of a shape's record in its parent's space; false without a record.
  bool (*parent_bounds)(const KtNode* shape, KtBBox* out) = nullptr;
  // Appends the nodes that a procedural made (its objects, then its other nodes), each once;
  // how many. 0 for any other node.
  uint32_t (*collect_contents)(const KtNode* node, std::vector<KtNode*>* out) = nullptr;
  // Checked destruction of a node, before it goes: a procedural's child leaves its owner's
  // lists, and a procedural forgets its cached scene file and destroys what it made.
  void (*node_destroying)(KtNode* node) = nullptr;
};
ShapeValueHooks& TheShapeValueHooks();

// Releases the ignore lists retired by replacements, and the current one; for universe
// destruction.
void ReleaseIgnoreLists(Universe* universe);

}  // namespace kivrel
