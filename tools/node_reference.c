/* node_reference: prints the reference of every node type that a session installs, with each
 * parameter's type and default, as Markdown on standard output. It reads the library only
 * through its public iterators, so the page always describes the library it ran against.
 *
 *   node_reference > docs/nodes.md      (scripts/node-reference.sh does this and checks it) */
#include <ki.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

/* The kinds in the order the page lists them. */
static const struct {
  int mask;
  const char* title;
} kKinds[] = {
    {KI_NODE_OPTIONS, "Options"}, {KI_NODE_CAMERA, "Cameras"}, {KI_NODE_LIGHT, "Lights"},
    {KI_NODE_SHAPE, "Shapes"},    {KI_NODE_SHADER, "Shaders"}, {KI_NODE_OVERRIDE, "Overrides"},
    {KI_NODE_DRIVER, "Drivers"},  {KI_NODE_FILTER, "Filters"},
};

/* A float as the scene format writes it: the shortest form that reads back the same. */
static void PrintFloat(float f) {
  if (isinf(f)) {
    printf(f > 0 ? "infinity" : "-infinity");
    return;
  }
  char text[32];
  for (int digits = 6; digits <= 9; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, (double)f);
    float back;
    if (sscanf(text, "%f", &back) == 1 && back == f) break;
  }
  printf("%s", text);
}

static void PrintFloats(const float* f, int n) {
  for (int i = 0; i < n; ++i) {
    if (i) printf(" ");
    PrintFloat(f[i]);
  }
}

static void PrintString(const char* s) {
  if (!s) {
    printf("(none)");
    return;
  }
  printf("\"");
  for (; *s; ++s) {
    if (*s == '|')
      printf("\\|"); /* keeps a table cell whole */
    else
      putchar(*s);
  }
  printf("\"");
}

static void PrintMatrix(const float (*m)[4]) {
  if (!m) {
    printf("(none)");
    return;
  }
  int identity = 1;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) identity &= m[r][c] == (r == c ? 1.f : 0.f);
  if (identity) {
    printf("identity");
    return;
  }
  for (int r = 0; r < 4; ++r) {
    if (r) printf(" ");
    PrintFloats(m[r], 4);
  }
}

/* The elements of a default array; most are empty. */
static void PrintArray(const KtArray* array) {
  if (!array || array->nelements == 0) {
    printf("(empty)");
    return;
  }
  const uint32_t n = array->nelements * array->nkeys;
  for (uint32_t i = 0; i < n; ++i) {
    if (i) printf(", ");
    switch (array->type) {
      case KI_TYPE_BYTE:
        printf("%u", KiArrayGetByte(array, i));
        break;
      case KI_TYPE_INT:
        printf("%d", KiArrayGetInt(array, i));
        break;
      case KI_TYPE_UINT:
        printf("%u", KiArrayGetUInt(array, i));
        break;
      case KI_TYPE_BOOLEAN:
        printf(KiArrayGetBool(array, i) ? "true" : "false");
        break;
      case KI_TYPE_FLOAT:
        PrintFloat(KiArrayGetFlt(array, i));
        break;
      case KI_TYPE_STRING:
        PrintString(KiArrayGetStr(array, i));
        break;
      default:
        printf("%u elements", n);
        return;
    }
  }
}

static void PrintEnum(const char** names, int value) {
  const char* name = KiEnumGetString(names, value);
  PrintString(name);
  printf(" (");
  for (int i = 0; names && names[i]; ++i) printf("%s%s", i ? ", " : "", names[i]);
  printf(")");
}

static void PrintDefault(const KtParamEntry* param) {
  const KtParamValue* v = KiParamGetDefault(param);
  switch (KiParamGetType(param)) {
    case KI_TYPE_BYTE:
      printf("%u", v->BYTE);
      break;
    case KI_TYPE_INT:
      printf("%d", v->INT);
      break;
    case KI_TYPE_UINT:
      printf("%u", v->UINT);
      break;
    case KI_TYPE_BOOLEAN:
      printf(v->BOOL ? "true" : "false");
      break;
    case KI_TYPE_FLOAT:
      PrintFloat(v->FLT);
      break;
    case KI_TYPE_RGB:
      PrintFloats(&v->RGB.r, 3);
      break;
    case KI_TYPE_RGBA:
      PrintFloats(&v->RGBA.r, 4);
      break;
    case KI_TYPE_VECTOR:
      PrintFloats(&v->VEC.x, 3);
      break;
    case KI_TYPE_POINT:
      PrintFloats(&v->PNT.x, 3);
      break;
    case KI_TYPE_POINT2:
      PrintFloats(&v->PNT2.x, 2);
      break;
    case KI_TYPE_STRING:
      PrintString(v->STR);
      break;
    case KI_TYPE_MATRIX:
      PrintMatrix((const float(*)[4])v->pMTX);
      break;
    case KI_TYPE_ENUM:
      PrintEnum(KiParamGetEnum(param), v->INT);
      break;
    case KI_TYPE_ARRAY:
      PrintArray(v->ARRAY);
      break;
    default:
      printf("(none)");
      break; /* pointers and node references start null */
  }
}

static void PrintType(const KtParamEntry* param) {
  const int type = KiParamGetType(param);
  if (type == KI_TYPE_ARRAY) {
    const KtArray* array = KiParamGetDefault(param)->ARRAY;
    printf("ARRAY of %s", array ? KiParamGetTypeName(array->type) : "any type");
  } else {
    printf("%s", KiParamGetTypeName(type));
  }
}

static void PrintNodeType(const KtNodeEntry* entry) {
  printf("### %s\n\n", KiNodeEntryGetName(entry));
  const int output = KiNodeEntryGetOutputType(entry);
  if (output != KI_TYPE_NONE) printf("Output: %s.\n\n", KiParamGetTypeName(output));
  printf("| parameter | type | default |\n|---|---|---|\n");
  KtParamIterator* it = KiNodeEntryGetParamIterator(entry);
  while (!KiParamIteratorFinished(it)) {
    const KtParamEntry* param = KiParamIteratorGetNext(it);
    printf("| `%s` | ", KiParamGetName(param));
    PrintType(param);
    printf(" | ");
    PrintDefault(param);
    printf(" |\n");
  }
  KiParamIteratorDestroy(it);
  printf("\n");
}

static int CountNodeTypes(int mask) {
  int n = 0;
  KtNodeEntryIterator* it = KiUniverseGetNodeEntryIterator(mask);
  while (!KiNodeEntryIteratorFinished(it))
    if (KiNodeEntryIteratorGetNext(it)) ++n;
  KiNodeEntryIteratorDestroy(it);
  return n;
}

static void PrintKind(int mask, const char* title) {
  printf("## %s\n\n", title);
  KtNodeEntryIterator* it = KiUniverseGetNodeEntryIterator(mask);
  while (!KiNodeEntryIteratorFinished(it)) {
    const KtNodeEntry* entry = KiNodeEntryIteratorGetNext(it);
    if (entry) PrintNodeType(entry);
  }
  KiNodeEntryIteratorDestroy(it);
}

int main(void) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_ERRORS);
  printf(
      "# Node types\n\n"
      "Every node type that a session installs, in the order it installs them within each kind,\n"
      "with each parameter's type and default. This page is made by `tools/node_reference.c`\n"
      "from the library itself (`scripts/node-reference.sh` remakes it); do not edit it by hand.\n\n"
      "%d node types.\n\n",
      CountNodeTypes(KI_NODE_ALL));
  for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; ++k) PrintKind(kKinds[k].mask, kKinds[k].title);
  KiEnd();
  return 0;
}
