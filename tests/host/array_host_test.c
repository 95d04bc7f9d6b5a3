/* A C host builds arrays with every argument form of KiArray and reads them back through the
 * typed accessors and interpolators, whose values cross the C boundary in registers. */
#include <ki.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

/* Counts a failure and carries on, so one run reports every failed check; main turns the count
   into the exit status. */
static void Check(int ok, const char* what) {
  if (!ok) {
    printf("failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  KiBegin();
  KtPoint p0 = {0, 0, 0}, p1 = {2, 4, 6};
  KtRGBA c = {0.25f, 0.5f, 0.75f, 1};
  KtPoint2 uv = {3, 4};
  KtMatrix m = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}, out;

  /* Variadic arguments arrive as int, and a byte keeps the low eight bits: 258 - 256 = 2. */
  KtArray* bytes = KiArray(3, 1, KI_TYPE_BYTE, 258, 7, 255);
  Check(bytes && KiArrayGetByte(bytes, 0) == 2 && KiArrayGetByte(bytes, 2) == 255, "bytes as int");
  KtArray* flags = KiArray(2, 1, KI_TYPE_BOOLEAN, 9, 0);
  Check(KiArrayGetBool(flags, 0) && !KiArrayGetBool(flags, 1), "booleans as int");
  /* One element with five keys spans four intervals: 0.125 * 4 = 0.5, halfway between the keys 0.0
     and 1.0. These values are exact in binary, so == is enough. */
  KtArray* floats = KiArray(1, 5, KI_TYPE_FLOAT, 0.0, 1.0, 2.0, 3.0, 4.0);
  Check(KiArrayInterpolateFlt(floats, 0.125f, 0) == 0.5f, "interpolated float");
  Check(KiArrayInterpolateFlt(floats, -1.0f, 0) == 0.0f && KiArrayInterpolateFlt(floats, 2.0f, 0) == 4.0f,
        "clamps");
  KtArray* points = KiArray(1, 2, KI_TYPE_POINT, p0, p1);
  KtPoint mid = KiArrayInterpolatePnt(points, 0.5f, 0);
  Check(mid.x == 1 && mid.y == 2 && mid.z == 3, "points by value");
  KtArray* colours = KiArray(1, 1, KI_TYPE_RGBA, c);
  Check(KiArrayGetRGBA(colours, 0).b == 0.75f && KiArrayInterpolateRGBA(colours, 0.3f, 0).a == 1,
        "colours by value");
  KtArray* coords = KiArray(1, 1, KI_TYPE_POINT2, uv);
  Check(KiArrayGetPnt2(coords, 0).y == 4, "point2 by value");
  /* The cast matters: a bare 0 would go through the variadic call as an int, not as a pointer. */
  KtArray* names = KiArray(2, 1, KI_TYPE_STRING, "left", (const char*)0);
  Check(strcmp(KiArrayGetStr(names, 0), "left") == 0 && KiArrayGetStr(names, 1) == 0, "strings");
  KtArray* matrices = KiArray(1, 1, KI_TYPE_MATRIX, &m);
  KiArrayGetMtx(matrices, 0, out);
  Check(memcmp(out, m, sizeof m) == 0, "matrix by address");
  KtArray* nested = KiArray(1, 1, KI_TYPE_ARRAY, names);
  KtArray* copy = KiArrayCopy(nested);
  /* The source goes before the copy is read, so the check holds only if the copy has an inner
     array of its own. */
  KiArrayDestroy(nested);
  Check(strcmp(KiArrayGetStr(KiArrayGetArray(copy, 0), 0), "left") == 0, "deep copy");
  /* 2^31 * 2 = 2^32, which wraps to 0 in 32 bits. No values follow the type, so the call must
     refuse before it reads any. */
  Check(KiArray(2147483648u, 2, KI_TYPE_FLOAT) == 0, "2^31 elements and 2 keys");

  KiArrayDestroy(copy);
  KiArrayDestroy(matrices);
  KiArrayDestroy(coords);
  KiArrayDestroy(colours);
  KiArrayDestroy(points);
  KiArrayDestroy(floats);
  KiArrayDestroy(flags);
  KiArrayDestroy(bytes);
  KiEnd();
  return failures == 0 ? 0 : 1;
}
