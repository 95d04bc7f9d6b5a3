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

typedef struct KtNode KtNode;
typedef struct KtNodeEntry KtNodeEntry;
typedef struct KtArray KtArray;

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
  union {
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

#endif
