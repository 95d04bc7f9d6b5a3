/* Kivrel public interface: the plain types shared by every family of calls.
 *
 * Every header of this interface compiles as C99 and as C++. Value types are trivially
 * copyable; an argument that C++ takes by reference is a pointer in C (KI_REF). */
#ifndef KI_TYPES_H
#define KI_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <stdbool.h>
#define KI_EXTERN_C extern "C"
#define KI_BEGIN_DECLS extern "C" {
#define KI_END_DECLS }
/* A const reference in C++, a pointer to const in C. */
#define KI_REF(T) const T&
#else
#include <stdbool.h>
#define KI_EXTERN_C
#define KI_BEGIN_DECLS
#define KI_END_DECLS
#define KI_REF(T) const T*
#endif

/* Marks a symbol that the library exports; everything else is hidden. */
#define KI_API KI_EXTERN_C __attribute__((visibility("default")))
/* The same for data and for declarations already inside KI_BEGIN_DECLS. */
#define KI_VISIBLE __attribute__((visibility("default")))

/* An anonymous union inside a record: standard in C11 and C++, an extension that GNU-family
 * compilers accept without a word when it is marked, in C99. */
#if !defined(__cplusplus) && defined(__GNUC__) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#define KI_ANONYMOUS_UNION __extension__ union
#else
#define KI_ANONYMOUS_UNION union
#endif

typedef uint8_t KtByte;
typedef uint32_t KtUInt32;

/* The records that many families pass by pointer, declared once: C99 refuses a second typedef
 * of the same name. */
typedef struct KtNode KtNode;
typedef struct KtShaderGlobals KtShaderGlobals;

typedef struct KtVector {
  float x, y, z;
} KtVector;
typedef KtVector KtPoint;
typedef struct KtPoint2 {
  float x, y;
} KtPoint2;
typedef struct KtRGB {
  float r, g, b;
} KtRGB;

#ifdef __cplusplus
struct KtRGBA {
  float r, g, b, a;
  float& operator[](int i) { return (&r)[i]; }
  const float& operator[](int i) const { return (&r)[i]; }
};
#else
typedef struct KtRGBA {
  float r, g, b, a;
} KtRGBA;
#endif

/* 4x4 matrix applied to row vectors: a point p becomes p*M; row 3 holds the translation. */
typedef float KtMatrix[4][4];

/* Axis-aligned box; the empty box has min +infinity and max -infinity. */
typedef struct KtBBox {
  KtPoint min, max;
} KtBBox;
typedef struct KtBBox2 {
  int minx, miny, maxx, maxy;
} KtBBox2;

/* A critical section: the address of a mutex that the library allocated, or null. */
typedef void* KtCritSec;

/* Interned strings: one handle per distinct text, so equal texts give equal handles and
 * compare as pointers. A handle points to interned, NUL-terminated characters; only
 * KiCreateKtStringData_private makes one (a plain literal is not a handle). A null text gives
 * the null handle, which every call treats as the empty name. */
#ifdef __cplusplus
struct KtString;
#else
typedef const char* KtString;
#endif

/* The interned characters of the text, made once per distinct text; null for a null text, and
 * for a new text when no memory is left for it (an error says so). */
KI_API const char* KiCreateKtStringData_private(const char* text);
/* The length in bytes and the 64-bit hash kept with the handle; both 0 for the null handle. */
KI_API uint64_t KiKtStringLength(KtString s);
KI_API uint64_t KiKtStringHash(KtString s);

#ifdef __cplusplus
struct KtString {
  KtString() = default;
  KtString(const char* text) : chars_(KiCreateKtStringData_private(text)) {}
  const char* c_str() const { return chars_ ? chars_ : ""; }
  const char* handle() const { return chars_; }
  uint64_t length() const { return KiKtStringLength(*this); }
  uint64_t hash() const { return KiKtStringHash(*this); }
  bool empty() const { return chars_ == nullptr || *chars_ == '\0'; }
  bool operator==(const KtString& o) const { return chars_ == o.chars_; }
  bool operator!=(const KtString& o) const { return chars_ != o.chars_; }
  /* Wraps characters that are already interned. */
  static KtString fromHandle(const char* handle) {
    KtString s;
    s.chars_ = handle;
    return s;
  }

 private:
  const char* chars_ = nullptr;
};
static_assert(sizeof(KtString) == sizeof(const char*), "a KtString is one pointer");
#endif

#endif
