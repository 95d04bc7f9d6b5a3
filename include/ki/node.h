/* Nodes: creating, finding and destroying them, and setting and reading their parameters.
 *
 * Every setter and getter has a twin with the suffix KtString that takes the parameter name as
 * an interned string (in C, the address of a KtString handle) and behaves the same. Setters do
 * nothing on a null node; getters return zero, false, black, the origin or null when the node is
 * null or the value cannot be read (with a warning in the latter case). Float values that are not
 * numbers, infinite, or beyond 1e30 in magnitude are refused with a warning and the old value
 * stays. An array set on a node belongs to the node from then on; a refused one stays the
 * caller's. Strings are interned and never owned.
 *
 * One node is set by one thread at a time: threads may build different nodes at once, but two
 * calls that change the same node (setting one of its arrays from two threads, say) must not
 * overlap. Nodes are not created or destroyed while a node iterator (universe.h) walks them. */
#ifndef KI_NODE_H
#define KI_NODE_H

#include "array.h"
#include "params.h"

KI_BEGIN_DECLS

/* ---- Setters ---- */
/* Set the named parameter of the node's type, or else the node's user parameter of that name, to
 * the value. A name that neither has, or a value of a type the parameter does not take, is
 * refused with a warning and the old value stays; so is a colour, vector or point with a bad
 * float component. */
KI_VISIBLE void KiNodeSetByte(KtNode* node, const char* name, uint8_t value);
KI_VISIBLE void KiNodeSetInt(KtNode* node, const char* name, int value);
KI_VISIBLE void KiNodeSetUInt(KtNode* node, const char* name, unsigned value);
KI_VISIBLE void KiNodeSetBool(KtNode* node, const char* name, bool value);
KI_VISIBLE void KiNodeSetFlt(KtNode* node, const char* name, float value);
KI_VISIBLE void KiNodeSetRGB(KtNode* node, const char* name, float r, float g, float b);
KI_VISIBLE void KiNodeSetRGBA(KtNode* node, const char* name, float r, float g, float b, float a);
KI_VISIBLE void KiNodeSetVec(KtNode* node, const char* name, float x, float y, float z);
KI_VISIBLE void KiNodeSetPnt(KtNode* node, const char* name, float x, float y, float z);
KI_VISIBLE void KiNodeSetPnt2(KtNode* node, const char* name, float x, float y);
/* An ENUM parameter takes the text of one of its values, or a decimal index; "name" renames
 * the node (refused when another node has the name; an empty name is ignored). */
KI_VISIBLE void KiNodeSetStr(KtNode* node, const char* name, const char* value);
/* A POINTER or NODE parameter. A single value set on an ARRAY parameter of its type makes it
 * an array of that one element. */
KI_VISIBLE void KiNodeSetPtr(KtNode* node, const char* name, void* value);
/* The node owns the array from then on and destroys the one it replaces; the element type is
 * converted where the parameter allows it. An array that is refused (an element type the
 * parameter cannot take, or a value that is not finite) is not stored and stays the caller's,
 * to destroy. */
KI_VISIBLE void KiNodeSetArray(KtNode* node, const char* name, KtArray* array);
/* The matrix is copied; one with a bad float is refused whole. */
KI_VISIBLE void KiNodeSetMatrix(KtNode* node, const char* name, const KtMatrix matrix);

/* The same with the parameter name interned; the string setter takes an interned value too. */
KI_VISIBLE void KiNodeSetByteKtString(KtNode* node, KI_REF(KtString) name, uint8_t value);
KI_VISIBLE void KiNodeSetIntKtString(KtNode* node, KI_REF(KtString) name, int value);
KI_VISIBLE void KiNodeSetUIntKtString(KtNode* node, KI_REF(KtString) name, unsigned value);
KI_VISIBLE void KiNodeSetBoolKtString(KtNode* node, KI_REF(KtString) name, bool value);
KI_VISIBLE void KiNodeSetFltKtString(KtNode* node, KI_REF(KtString) name, float value);
KI_VISIBLE void KiNodeSetRGBKtString(KtNode* node, KI_REF(KtString) name, float r, float g, float b);
KI_VISIBLE void KiNodeSetRGBAKtString(KtNode* node, KI_REF(KtString) name, float r, float g, float b,
                                      float a);
KI_VISIBLE void KiNodeSetVecKtString(KtNode* node, KI_REF(KtString) name, float x, float y, float z);
KI_VISIBLE void KiNodeSetPntKtString(KtNode* node, KI_REF(KtString) name, float x, float y, float z);
KI_VISIBLE void KiNodeSetPnt2KtString(KtNode* node, KI_REF(KtString) name, float x, float y);
KI_VISIBLE void KiNodeSetStrKtString(KtNode* node, KI_REF(KtString) name, KI_REF(KtString) value);
KI_VISIBLE void KiNodeSetPtrKtString(KtNode* node, KI_REF(KtString) name, void* value);
KI_VISIBLE void KiNodeSetArrayKtString(KtNode* node, KI_REF(KtString) name, KtArray* array);
KI_VISIBLE void KiNodeSetMatrixKtString(KtNode* node, KI_REF(KtString) name, const KtMatrix matrix);

/* ---- Getters ---- */
/* The value of the named parameter or user parameter. When nothing can be read (an unknown name,
 * a type the parameter cannot give) they warn and return the zero value of the result type.
 * Also during a render, on the options node, except for what the render writes there: its
 * "camera", which moves from pass to pass when the outputs name several cameras (read it with
 * KiUniverseGetCamera), and "threads", "GI_total_depth" and "atmosphere", which the start of
 * the render corrects where they need it. */
KI_VISIBLE uint8_t KiNodeGetByte(const KtNode* node, const char* name);
KI_VISIBLE int KiNodeGetInt(const KtNode* node, const char* name);
KI_VISIBLE unsigned KiNodeGetUInt(const KtNode* node, const char* name);
KI_VISIBLE bool KiNodeGetBool(const KtNode* node, const char* name);
KI_VISIBLE float KiNodeGetFlt(const KtNode* node, const char* name);
KI_VISIBLE KtRGB KiNodeGetRGB(const KtNode* node, const char* name);
KI_VISIBLE KtRGBA KiNodeGetRGBA(const KtNode* node, const char* name);
KI_VISIBLE KtVector KiNodeGetVec(const KtNode* node, const char* name);
KI_VISIBLE KtPoint KiNodeGetPnt(const KtNode* node, const char* name);
KI_VISIBLE KtPoint2 KiNodeGetPnt2(const KtNode* node, const char* name);
/* The text of a STRING, or of an ENUM's value. */
KI_VISIBLE const char* KiNodeGetStr(const KtNode* node, const char* name);
/* A POINTER or NODE parameter; on an ARRAY parameter a single-value getter reads the first
 * element (null or zero when it is empty). */
KI_VISIBLE void* KiNodeGetPtr(const KtNode* node, const char* name);
/* The node's own array, not a copy. */
KI_VISIBLE KtArray* KiNodeGetArray(const KtNode* node, const char* name);
/* Writes the matrix into out; out is left as it was when nothing can be read. */
KI_VISIBLE void KiNodeGetMatrix(const KtNode* node, const char* name, KtMatrix out);

/* The same with the parameter name interned. */
KI_VISIBLE uint8_t KiNodeGetByteKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE int KiNodeGetIntKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE unsigned KiNodeGetUIntKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE bool KiNodeGetBoolKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE float KiNodeGetFltKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE KtRGB KiNodeGetRGBKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE KtRGBA KiNodeGetRGBAKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE KtVector KiNodeGetVecKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE KtPoint KiNodeGetPntKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE KtPoint2 KiNodeGetPnt2KtString(const KtNode* node, KI_REF(KtString) name);
/* The interned string itself; null on failure. */
KI_VISIBLE KtString KiNodeGetStrKtString(const KtNode* node, KI_REF(KtString) name);
/* As without the suffix. */
KI_VISIBLE void* KiNodeGetPtrKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE KtArray* KiNodeGetArrayKtString(const KtNode* node, KI_REF(KtString) name);
KI_VISIBLE void KiNodeGetMatrixKtString(const KtNode* node, KI_REF(KtString) name, KtMatrix out);

/* ---- Whole nodes ---- */
/* A new node of the named type; null outside a session or for an unknown type. */
KI_VISIBLE KtNode* KiNode(const char* type);
KI_VISIBLE KtNode* KiNodeKtString(KI_REF(KtString) type);
/* False outside a session, during a render (with a warning), and for the options node and the
 * scene root. The node's values go at once; other nodes that still name it (a parameter, an
 * array element, a user parameter, a link, a before-node, the source of an instance) are left
 * as they are until the next render or scene write, which
 * drops each such reference with a warning naming both nodes. That costs one pass over every
 * parameter of the scene, made only when a node was destroyed since the last one; a few dozen
 * bytes of each destroyed node are kept until then, so that no new node takes its address. */
KI_VISIBLE bool KiNodeDestroy(KtNode* node);
/* A new, unnamed node of the same type with deep copies of the values and user parameters;
 * null for a null node, the options node, or outside a session. */
KI_VISIBLE KtNode* KiNodeClone(const KtNode* node);
/* Every parameter back to its default; user parameters are removed. */
KI_VISIBLE void KiNodeReset(KtNode* node);
/* A declared parameter back to its default, or a user parameter of the node removed. */
KI_VISIBLE void KiNodeResetParameter(KtNode* node, const char* name);
/* The node of that name; null outside a session and for a null or empty name. Also during a
 * render. */
KI_VISIBLE KtNode* KiNodeLookUpByName(const char* name);
KI_VISIBLE KtNode* KiNodeLookUpByNameKtString(KI_REF(KtString) name);
/* The node's "name" and its type; null for a null node. KiNodeGetName also during a render. */
KI_VISIBLE const char* KiNodeGetName(const KtNode* node);
KI_VISIBLE const KtNodeEntry* KiNodeGetNodeEntry(const KtNode* node);
/* The node's value block. */
KI_VISIBLE void* KiNodeGetParams(const KtNode* node);
/* The node type's private data; it must be at least 2-byte aligned. Setting it keeps the
 * disabled state, and disabling keeps the data. */
KI_VISIBLE void* KiNodeGetLocalData(const KtNode* node);
KI_VISIBLE void KiNodeSetLocalData(KtNode* node, void* data);
/* Whether the node's type has exactly this name. */
KI_VISIBLE bool KiNodeIs(const KtNode* node, const char* type);
/* A disabled node is left out of the render: a disabled shape is never hit, a disabled light
 * never sampled. */
KI_VISIBLE void KiNodeSetDisabled(KtNode* node, bool disabled);
KI_VISIBLE bool KiNodeIsDisabled(const KtNode* node);
/* Applies parameter lines in scene-file syntax ("radius 2  matrix 1 0 0 0 ...  shader lambert1")
 * to the node, as in a node block; stops at the end of the text or at a "}". Messages count the
 * text's lines from 1. References to nodes not yet made are settled when the next scene file
 * load ends. Nothing for a null node or text, or outside a session. */
KI_VISIBLE void KiNodeSetAttributes(KtNode* node, const char* text);

KI_END_DECLS

#endif
