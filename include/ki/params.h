/* Parameter types, values and declarations: what every node type is made of. */
#ifndef KI_PARAMS_H
#define KI_PARAMS_H

#include "types.h"

/* Parameter type codes. */
#define KI_TYPE_BYTE 0x00
#define KI_TYPE_INT 0x01
#define KI_TYPE_UINT 0x02
#define KI_TYPE_BOOLEAN 0x03
#define KI_TYPE_FLOAT 0x04
#define KI_TYPE_RGB 0x05
#define KI_TYPE_RGBA 0x06
#define KI_TYPE_VECTOR 0x07
#define KI_TYPE_POINT 0x08
#define KI_TYPE_POINT2 0x09
#define KI_TYPE_STRING 0x0A
#define KI_TYPE_POINTER 0x0B
#define KI_TYPE_NODE 0x0C
#define KI_TYPE_ARRAY 0x0D
#define KI_TYPE_MATRIX 0x0E
#define KI_TYPE_ENUM 0x0F
#define KI_TYPE_NONE 0xFF

typedef struct KtNodeEntry KtNodeEntry;
typedef struct KtArray KtArray;
typedef struct KtList KtList;

/* One value of any parameter type, 16 bytes. ENUM values are INT indices; ARRAY, NODE and
 * POINTER are pointers; a MATRIX value points to a separate 4x4 matrix. */
typedef union KtParamValue {
  uint8_t BYTE;
  int32_t INT;
  uint32_t UINT;
  bool BOOL;
  float FLT;
  KtRGB RGB;
  KtRGBA RGBA;
  KtVector VEC;
  KtPoint PNT;
  KtPoint2 PNT2;
  KtString STR;
  void* PTR;
  KtNode* NODE;
  KtArray* ARRAY;
  float (*pMTX)[4];
  uint64_t RAW[2];
#ifdef __cplusplus
  KtParamValue() : RAW{0, 0} {}
#endif
} KtParamValue;

/* One parameter declaration of a node type. */
typedef struct KtParamEntry {
  uint16_t type;  /* KI_TYPE_* */
  uint16_t index; /* position in its node type's parameter array */
  KI_ANONYMOUS_UNION {
    const char** enum_list; /* ENUM: the null-terminated strings, owned by the declaring code */
    uint16_t array_type;    /* ARRAY: the element type of the default array */
  };
  KtString name;
  KtParamValue default_value; /* an ARRAY or MATRIX default belongs to the declaration */
  int32_t offset;             /* position of the value in the type's value structure */
  uint32_t mask;              /* a boolean packed into a bit field: its mask, else 0 */
  uint32_t bit;               /* and its bit position */
} KtParamEntry;

#ifdef __cplusplus
static_assert(sizeof(KtParamValue) == 16, "a parameter value is 16 bytes");
static_assert(sizeof(KtParamEntry) == 56, "the declaration record is pinned for plug-ins");
#endif

KI_BEGIN_DECLS

/* Declarations, made inside a node type's parameters method: each appends one parameter to
 * the list, with its value position in the type's value structure (ignored by types that
 * keep 16-byte slots) and its default. A refused name (see the node type installer) declares
 * nothing. KiNodeParamArray takes ownership of a non-null default array; a null one is
 * refused. KiNodeParamMtx copies the matrix (the identity for null). KiNodeParamEnum keeps
 * the caller's null-terminated list, which must outlive the type. */
KI_VISIBLE void KiNodeParamByte(KtList* params, int varoffset, const char* name, uint8_t d);
KI_VISIBLE void KiNodeParamInt(KtList* params, int varoffset, const char* name, int d);
KI_VISIBLE void KiNodeParamUInt(KtList* params, int varoffset, const char* name, unsigned d);
KI_VISIBLE void KiNodeParamBool(KtList* params, int varoffset, const char* name, bool d);
KI_VISIBLE void KiNodeParamFlt(KtList* params, int varoffset, const char* name, float d);
KI_VISIBLE void KiNodeParamRGB(KtList* params, int varoffset, const char* name, float r, float g, float b);
KI_VISIBLE void KiNodeParamRGBA(KtList* params, int varoffset, const char* name, float r, float g, float b,
                                float a);
KI_VISIBLE void KiNodeParamVec(KtList* params, int varoffset, const char* name, float x, float y, float z);
KI_VISIBLE void KiNodeParamPnt(KtList* params, int varoffset, const char* name, float x, float y, float z);
KI_VISIBLE void KiNodeParamPnt2(KtList* params, int varoffset, const char* name, float x, float y);
KI_VISIBLE void KiNodeParamStr(KtList* params, int varoffset, const char* name, const char* d);
KI_VISIBLE void KiNodeParamPtr(KtList* params, int varoffset, const char* name, void* d);
KI_VISIBLE void KiNodeParamNode(KtList* params, int varoffset, const char* name, KtNode* d);
KI_VISIBLE void KiNodeParamArray(KtList* params, int varoffset, const char* name, KtArray* d);
KI_VISIBLE void KiNodeParamMtx(KtList* params, int varoffset, const char* name, const KtMatrix* d);
KI_VISIBLE void KiNodeParamEnum(KtList* params, int varoffset, const char* name, int d,
                                const char** enum_type);

/* Accessors of a declaration; a null declaration gives null or KI_TYPE_NONE. */
KI_VISIBLE const char* KiParamGetName(const KtParamEntry* pentry);
KI_VISIBLE int KiParamGetType(const KtParamEntry* pentry);
KI_VISIBLE const KtParamValue* KiParamGetDefault(const KtParamEntry* pentry);
/* The enumeration strings of an ENUM declaration; null for any other. */
KI_VISIBLE const char** KiParamGetEnum(const KtParamEntry* pentry);

/* The name of a type code ("BYTE" to "ENUM"); null for KI_TYPE_NONE, and null with a warning
 * for any other code. */
KI_VISIBLE const char* KiParamGetTypeName(int type);
/* The size of one element of the type in an array (a MATRIX is 64 bytes); 0 above 15. */
KI_VISIBLE int KiParamGetTypeSize(int type);

/* Enumerations are null-terminated lists of names; value i is named by entry i. */
/* The value of a name (compared exactly), or of a text that begins with a decimal digit, read
 * as a number; -1 for a null list or text, an unknown name or a number past the list. */
KI_VISIBLE int KiEnumGetValue(const char** enum_type, const char* string);
/* The name of a value; null for a null list, a negative index or one past the list. */
KI_VISIBLE const char* KiEnumGetString(const char** enum_type, int index);

KI_END_DECLS

#endif
