/* Arrays: typed values with motion keys, as node parameters, user data and defaults hold them.
 *
 * An array holds nkeys blocks of nelements elements of one type, key after key: element i of
 * key k is element number k * nelements + i. The record is 16 bytes; hosts read data,
 * nelements, nkeys and type directly and leave the last two bytes alone. An array set on a node
 * parameter belongs to the node; an array inside an ARRAY array belongs to the outer array. */
#ifndef KI_ARRAY_H
#define KI_ARRAY_H

#include "params.h"
#include "types.h"

struct KtArray {
  void* data;         /* the elements, or null */
  uint32_t nelements; /* elements per motion key */
  uint8_t nkeys;      /* motion keys, 1 to 255 */
  uint8_t type;       /* element type (KI_TYPE_*), KI_TYPE_NONE once the data was handed away */
  uint16_t storage;   /* the library's own: where the data lives */
};

#ifdef __cplusplus
static_assert(sizeof(KtArray) == 16, "the array record is pinned for hosts and plug-ins");
#endif

KI_BEGIN_DECLS

/* A new array with zeroed data; a key count of 0 counts as 1. Null, after an error, when
 * nelements * nkeys reaches 2^32 or memory runs out. */
KI_VISIBLE KtArray* KiArrayAllocate(uint32_t nelements, uint8_t nkeys, uint8_t type);

/* A new array filled from nelements * nkeys values, key after key: BYTE, INT, UINT and BOOL as
 * int; FLOAT as double (write 1.0, not 1); RGB, RGBA, VECTOR, POINT and POINT2 as whole structs;
 * STRING as const char* (interned; null stays null); POINTER, NODE and ARRAY as pointers (an
 * ARRAY element passes into the new array); MATRIX as the address of a KtMatrix. Null on
 * failure, and then no value is read. */
KI_VISIBLE KtArray* KiArray(uint32_t nelements, uint8_t nkeys, int type, ...);

/* A new array holding a copy of nelements * nkeys elements of a plain buffer; STRING elements
 * are interned one by one, so the array never points into the caller's texts. A null buffer
 * gives zeroed data. Null on failure, and then the buffer is not read. */
KI_VISIBLE KtArray* KiArrayConvert(uint32_t nelements, uint8_t nkeys, uint8_t type, const void* buffer);

/* Reshapes an array and refills it from the values, as KiArray takes them. The data block is
 * kept when the byte size stays, else replaced (old contents lost). Returns the array; null,
 * with nothing changed, for a null array or a shape that KiArrayAllocate refuses. */
KI_VISIBLE KtArray* KiArrayModify(KtArray* array, uint32_t nelements, uint8_t nkeys, int type, ...);

/* A deep copy: strings re-interned, sub-arrays copied. Null for a null array or on failure. */
KI_VISIBLE KtArray* KiArrayCopy(const KtArray* array);

/* Releases an array, its sub-arrays first. Null is ignored. */
KI_VISIBLE void KiArrayDestroy(KtArray* array);

/* Copies nelements elements over one motion key; STRING elements are interned. False, after an
 * error, for a null array or a key not below nkeys. */
KI_VISIBLE bool KiArraySetKey(KtArray* array, uint8_t key, const void* values);

/* Element access by a flat index over all keys (0 to nelements * nkeys - 1). Each call names
 * the caller's file and line, which its messages repeat. A getter on a null array, of another
 * element type, or out of range logs an error; out of range reads element 0, and where nothing
 * can be read it returns zero. A setter in any of those cases logs the error, writes nothing
 * and returns false. The INT and UINT accessors serve INT and UINT arrays, the point and vector
 * accessors POINT and VECTOR arrays, the pointer accessors POINTER and NODE arrays. */
KI_VISIBLE bool KiArrayGetBoolFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE uint8_t KiArrayGetByteFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE int32_t KiArrayGetIntFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE uint32_t KiArrayGetUIntFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE float KiArrayGetFltFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE KtRGB KiArrayGetRGBFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE KtRGBA KiArrayGetRGBAFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE KtPoint KiArrayGetPntFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE KtVector KiArrayGetVecFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE KtPoint2 KiArrayGetPnt2Func(const KtArray* array, uint32_t index, const char* file, int line);
/* The characters of the stored handle; null for a null handle. */
KI_VISIBLE const char* KiArrayGetStrFunc(const KtArray* array, uint32_t index, const char* file, int line);
/* The stored pointer of a POINTER or NODE array; the sub-array of an ARRAY array. */
KI_VISIBLE void* KiArrayGetPtrFunc(const KtArray* array, uint32_t index, const char* file, int line);
KI_VISIBLE KtArray* KiArrayGetArrayFunc(const KtArray* array, uint32_t index, const char* file, int line);
/* Writes the element into result (unless result is null or is the element itself). The
 * matrix accessors check no element type, only that the element lies inside the data. */
KI_VISIBLE void KiArrayGetMtxFunc(const KtArray* array, uint32_t index, KtMatrix result, const char* file,
                                  int line);

/* Store the value at the index and return true; the checks are those of the getters. */
KI_VISIBLE bool KiArraySetBoolFunc(KtArray* array, uint32_t index, bool value, const char* file, int line);
KI_VISIBLE bool KiArraySetByteFunc(KtArray* array, uint32_t index, uint8_t value, const char* file, int line);
KI_VISIBLE bool KiArraySetIntFunc(KtArray* array, uint32_t index, int32_t value, const char* file, int line);
KI_VISIBLE bool KiArraySetUIntFunc(KtArray* array, uint32_t index, uint32_t value, const char* file,
                                   int line);
KI_VISIBLE bool KiArraySetFltFunc(KtArray* array, uint32_t index, float value, const char* file, int line);
KI_VISIBLE bool KiArraySetRGBFunc(KtArray* array, uint32_t index, KtRGB value, const char* file, int line);
KI_VISIBLE bool KiArraySetRGBAFunc(KtArray* array, uint32_t index, KtRGBA value, const char* file, int line);
KI_VISIBLE bool KiArraySetPntFunc(KtArray* array, uint32_t index, KtPoint value, const char* file, int line);
KI_VISIBLE bool KiArraySetVecFunc(KtArray* array, uint32_t index, KtVector value, const char* file, int line);
KI_VISIBLE bool KiArraySetPnt2Func(KtArray* array, uint32_t index, KtPoint2 value, const char* file,
                                   int line);
/* Interns the text (null stays null) and stores the handle. */
KI_VISIBLE bool KiArraySetStrFunc(KtArray* array, uint32_t index, const char* value, const char* file,
                                  int line);
/* Stores the pointer of a POINTER or NODE element. */
KI_VISIBLE bool KiArraySetPtrFunc(KtArray* array, uint32_t index, void* value, const char* file, int line);
/* Stores the pointer; a sub-array that it replaces is not destroyed. */
KI_VISIBLE bool KiArraySetArrayFunc(KtArray* array, uint32_t index, KtArray* value, const char* file,
                                    int line);
/* Copies the matrix into the element, with the bounds check of the matrix getter. */
KI_VISIBLE bool KiArraySetMtxFunc(KtArray* array, uint32_t index, const KtMatrix value, const char* file,
                                  int line);

/* The value at a relative time of the shutter interval (0 start, 1 end; outside clamps to the
 * end keys), linear between evenly spaced keys, for element index of each key. The caller
 * guarantees a non-null array of the matching type and an index below nelements: these run
 * per sample and check nothing. Pnt, Vec and RGB serve any 12-byte type. */
KI_VISIBLE float KiArrayInterpolateFlt(const KtArray* array, float time, uint32_t index);
KI_VISIBLE KtPoint KiArrayInterpolatePnt(const KtArray* array, float time, uint32_t index);
KI_VISIBLE KtVector KiArrayInterpolateVec(const KtArray* array, float time, uint32_t index);
KI_VISIBLE KtRGB KiArrayInterpolateRGB(const KtArray* array, float time, uint32_t index);
KI_VISIBLE KtRGBA KiArrayInterpolateRGBA(const KtArray* array, float time, uint32_t index);
/* Entry by entry (the result is not a rotation in general); writes result unless it is null. */
KI_VISIBLE void KiArrayInterpolateMtx(const KtArray* array, float time, uint32_t index, KtMatrix result);

KI_END_DECLS

/* The accessors with the caller's own position. */
#define KiArrayGetBool(a, i) KiArrayGetBoolFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetByte(a, i) KiArrayGetByteFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetInt(a, i) KiArrayGetIntFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetUInt(a, i) KiArrayGetUIntFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetFlt(a, i) KiArrayGetFltFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetRGB(a, i) KiArrayGetRGBFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetRGBA(a, i) KiArrayGetRGBAFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetPnt(a, i) KiArrayGetPntFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetVec(a, i) KiArrayGetVecFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetPnt2(a, i) KiArrayGetPnt2Func((a), (i), __FILE__, __LINE__)
#define KiArrayGetStr(a, i) KiArrayGetStrFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetPtr(a, i) KiArrayGetPtrFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetArray(a, i) KiArrayGetArrayFunc((a), (i), __FILE__, __LINE__)
#define KiArrayGetMtx(a, i, out) KiArrayGetMtxFunc((a), (i), (out), __FILE__, __LINE__)

#define KiArraySetBool(a, i, v) KiArraySetBoolFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetByte(a, i, v) KiArraySetByteFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetInt(a, i, v) KiArraySetIntFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetUInt(a, i, v) KiArraySetUIntFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetFlt(a, i, v) KiArraySetFltFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetRGB(a, i, v) KiArraySetRGBFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetRGBA(a, i, v) KiArraySetRGBAFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetPnt(a, i, v) KiArraySetPntFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetVec(a, i, v) KiArraySetVecFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetPnt2(a, i, v) KiArraySetPnt2Func((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetStr(a, i, v) KiArraySetStrFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetPtr(a, i, v) KiArraySetPtrFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetArray(a, i, v) KiArraySetArrayFunc((a), (i), (v), __FILE__, __LINE__)
#define KiArraySetMtx(a, i, v) KiArraySetMtxFunc((a), (i), (v), __FILE__, __LINE__)

#endif
