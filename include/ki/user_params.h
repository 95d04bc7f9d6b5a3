/* User parameters: parameters declared on one node, beside those of its node type. Their
 * values are set and read with the ordinary node parameter calls. */
#ifndef KI_USER_PARAMS_H
#define KI_USER_PARAMS_H

#include "params.h"

/* Categories of a user parameter. A disabled parameter has category 0 and is never found. */
#define KI_USERDEF_UNDEFINED 0
#define KI_USERDEF_CONSTANT 1 /* one value for the whole object */
#define KI_USERDEF_UNIFORM 2  /* an array: one value per primitive */
#define KI_USERDEF_VARYING 3  /* an array: one value per vertex */
#define KI_USERDEF_INDEXED 4  /* an array addressed through a companion index array */

/* One user parameter of a node. Hosts read it through the accessors below. */
typedef struct KtUserParamEntry {
  /* A constant of a type other than ARRAY holds its value here (a MATRIX points to a block
   * owned by the node); the other categories and ARRAY hold a KtArray owned by the node. */
  KtParamValue value;
  KtString name;      /* the empty text once disabled */
  KtNode* owner;      /* the node that holds the record */
  int32_t index;      /* indexed and its companion: the other's position; -1 otherwise */
  uint8_t category;   /* KI_USERDEF_* */
  uint8_t type;       /* KI_TYPE_* */
  uint8_t array_type; /* the element type of an ARRAY; KI_TYPE_NONE otherwise */
} KtUserParamEntry;

#ifdef __cplusplus
static_assert(sizeof(KtUserParamEntry) == 40, "the user parameter record is seen by hosts");
#endif

typedef struct KtUserParamIterator KtUserParamIterator;

KI_BEGIN_DECLS

/* Declares a user parameter from a text "category type [element type]", such as
 * "constant INT", "uniform FLOAT" or "constant ARRAY RGB"; false, after a message, when the
 * name or declaration is refused, and false for a null node. */
KI_VISIBLE bool KiNodeDeclare(KtNode* node, const char* name, const char* declaration);
KI_VISIBLE bool KiNodeDeclareKtString(KtNode* node, KI_REF(KtString) name, const char* declaration);

/* The user parameter of that name on the node, or on the node it is an instance of; null
 * when none (or for a null node). */
KI_VISIBLE const KtUserParamEntry* KiNodeLookUpUserParameter(const KtNode* node, const char* name);
KI_VISIBLE const KtUserParamEntry* KiNodeLookUpUserParameterKtString(const KtNode* node,
                                                                     KI_REF(KtString) name);

/* Walks the node's own user parameters in declaration order, disabled ones included. A null
 * node gives a null iterator, which is finished and yields null. */
KI_VISIBLE KtUserParamIterator* KiNodeGetUserParamIterator(const KtNode* node);
KI_VISIBLE const KtUserParamEntry* KiUserParamIteratorGetNext(KtUserParamIterator* iter);
KI_VISIBLE bool KiUserParamIteratorFinished(const KtUserParamIterator* iter);
KI_VISIBLE void KiUserParamIteratorDestroy(KtUserParamIterator* iter);

/* Accessors; a null record gives null, KI_TYPE_NONE or KI_USERDEF_UNDEFINED. For the array
 * categories the type is the type of the elements. */
KI_VISIBLE const char* KiUserParamGetName(const KtUserParamEntry* entry);
KI_VISIBLE uint8_t KiUserParamGetType(const KtUserParamEntry* entry);
KI_VISIBLE uint8_t KiUserParamGetArrayType(const KtUserParamEntry* entry);
KI_VISIBLE uint8_t KiUserParamGetCategory(const KtUserParamEntry* entry);
/* Always -1: the companion of an indexed parameter is found by its name. */
KI_VISIBLE int KiUserParamGetIndex(const KtUserParamEntry* entry);

KI_END_DECLS

#endif
