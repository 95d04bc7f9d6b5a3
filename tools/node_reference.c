/* node_reference: prints the reference of every node type that a session installs, with each
 * parameter's type and default, as Markdown on standard output. It reads the library only
 * through its public iterators, so the page always describes the library it ran against.
 *
 *   node_reference > docs/nodes.md      (scripts/node-reference.sh does this and checks it) */
#include <ki.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "node_descriptions.h"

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
static void FormatFloat(char* out, size_t size, float f) {
  if (isinf(f)) {
    snprintf(out, size, f > 0 ? "infinity" : "-infinity");
    return;
  }
  for (int digits = 6; digits <= 9; ++digits) {
    snprintf(out, size, "%.*g", digits, (double)f);
    float back;
    if (sscanf(out, "%f", &back) == 1 && back == f) break;
  }
}

/* n floats separated by blanks, appended to out. */
static void FormatFloats(char* out, size_t size, const float* f, int n) {
  for (int i = 0; i < n; ++i) {
    const size_t used = strlen(out);
    if (i && used + 1 < size) strcat(out, " ");
    FormatFloat(out + strlen(out), size - strlen(out), f[i]);
  }
}

static void PrintFloats(const float* f, int n) {
  char text[256] = "";
  FormatFloats(text, sizeof text, f, n);
  printf("%s", text);
}

/* A string in quotes, with the table's cell separator escaped. */
static void FormatString(char* out, size_t size, const char* s) {
  if (!s) {
    snprintf(out, size, "(none)");
    return;
  }
  size_t n = 0;
  if (n + 1 < size) out[n++] = '"';
  for (; *s && n + 3 < size; ++s) {
    if (*s == '|') out[n++] = '\\';
    out[n++] = *s;
  }
  if (n + 1 < size) out[n++] = '"';
  out[n] = '\0';
}

static void PrintString(const char* s) {
  char text[1024];
  FormatString(text, sizeof text, s);
  printf("%s", text);
}

static int IsIdentity(const float (*m)[4]) {
  int identity = 1;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) identity &= m[r][c] == (r == c ? 1.f : 0.f);
  return identity;
}

static void FormatMatrix(char* out, size_t size, const float (*m)[4]) {
  if (!m) {
    snprintf(out, size, "(none)");
    return;
  }
  if (IsIdentity(m)) {
    snprintf(out, size, "identity");
    return;
  }
  out[0] = '\0';
  FormatFloats(out, size, &m[0][0], 16);
}

/* One element of a default array as text. */
static void FormatElement(char* out, size_t size, const KtArray* a, uint32_t i) {
  out[0] = '\0';
  switch (a->type) {
    case KI_TYPE_BYTE:
      snprintf(out, size, "%u", KiArrayGetByte(a, i));
      break;
    case KI_TYPE_INT:
      snprintf(out, size, "%d", KiArrayGetInt(a, i));
      break;
    case KI_TYPE_UINT:
      snprintf(out, size, "%u", KiArrayGetUInt(a, i));
      break;
    case KI_TYPE_BOOLEAN:
      snprintf(out, size, KiArrayGetBool(a, i) ? "true" : "false");
      break;
    case KI_TYPE_FLOAT:
      FormatFloat(out, size, KiArrayGetFlt(a, i));
      break;
    case KI_TYPE_RGB: {
      const KtRGB c = KiArrayGetRGB(a, i);
      FormatFloats(out, size, &c.r, 3);
      break;
    }
    case KI_TYPE_RGBA: {
      const KtRGBA c = KiArrayGetRGBA(a, i);
      FormatFloats(out, size, &c.r, 4);
      break;
    }
    case KI_TYPE_VECTOR: {
      const KtVector v = KiArrayGetVec(a, i);
      FormatFloats(out, size, &v.x, 3);
      break;
    }
    case KI_TYPE_POINT: {
      const KtPoint p = KiArrayGetPnt(a, i);
      FormatFloats(out, size, &p.x, 3);
      break;
    }
    case KI_TYPE_POINT2: {
      const KtPoint2 p = KiArrayGetPnt2(a, i);
      FormatFloats(out, size, &p.x, 2);
      break;
    }
    case KI_TYPE_STRING:
      FormatString(out, size, KiArrayGetStr(a, i));
      break;
    case KI_TYPE_MATRIX: {
      KtMatrix m;
      KiArrayGetMtx(a, i, m);
      FormatMatrix(out, size, (const float(*)[4])m);
      break;
    }
    case KI_TYPE_ARRAY: {
      const KtArray* inner = KiArrayGetArray(a, i);
      snprintf(out, size, "%s", !inner || inner->nelements == 0 ? "(empty)" : "(an array)");
      break;
    }
    default:
      snprintf(out, size, "(none)"); /* pointers and node references start null */
      break;
  }
}

/* The elements of a default array, a run of equal elements written once with its count (the
 * override's thousand empty names). Most defaults are empty. */
static void PrintArray(const KtArray* array) {
  if (!array || array->nelements == 0 || array->nkeys == 0) {
    printf("(empty)");
    return;
  }
  const uint32_t n = array->nelements * array->nkeys;
  char text[1024], next[1024];
  uint32_t i = 0, items = 0;
  while (i < n) {
    FormatElement(text, sizeof text, array, i);
    uint32_t run = 1;
    for (; i + run < n; ++run) {
      FormatElement(next, sizeof next, array, i + run);
      if (strcmp(text, next) != 0) break;
    }
    printf("%s", items++ ? ", " : "");
    if (run > 2)
      printf("%u × %s", run, text);
    else
      printf(run == 2 ? "%s, %s" : "%s", text, text);
    i += run;
  }
  if (array->nkeys > 1) printf(" (%u keys of %u)", (unsigned)array->nkeys, (unsigned)array->nelements);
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
      PrintFloats(&v->FLT, 1);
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
    case KI_TYPE_MATRIX: {
      char text[512];
      FormatMatrix(text, sizeof text, (const float(*)[4])v->pMTX);
      printf("%s", text);
      break;
    }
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

/* What a node type or one of its parameters is: the "desc" metadata that the library or a
 * plug-in's metadata file gives, else the table beside this program; null when neither has
 * one. A parameter looks in the table under its own type, then its kind, then every type. */
static const char* Description(const KtNodeEntry* entry, const char* param) {
  const char* text = NULL;
  if (KiMetaDataGetStr(entry, param, "desc", &text) && text && *text) return text;
  const char* type = KiNodeEntryGetName(entry);
  const char* const keys[] = {type, KindKey(KiNodeEntryGetType(entry)), "*"};
  for (int pass = 0; pass < (param ? 3 : 1); ++pass)
    for (size_t i = 0; i < sizeof kDescriptions / sizeof kDescriptions[0]; ++i) {
      const NodeDescription* d = &kDescriptions[i];
      const int same_param = param ? d->param && strcmp(d->param, param) == 0 : !d->param;
      if (same_param && strcmp(d->type, keys[pass]) == 0) return d->text;
    }
  return NULL;
}

static int g_undescribed = 0;

static void PrintNodeType(const KtNodeEntry* entry) {
  const char* name = KiNodeEntryGetName(entry);
  printf("### %s\n\n", name);
  const char* description = Description(entry, NULL);
  if (description) {
    printf("%s\n\n", description);
  } else {
    fprintf(stderr, "node_reference: node type %s has no description\n", name);
    ++g_undescribed;
  }
  const int output = KiNodeEntryGetOutputType(entry);
  if (output != KI_TYPE_NONE) printf("Output: %s.\n\n", KiParamGetTypeName(output));
  printf("| parameter | type | default | description |\n|---|---|---|---|\n");
  KtParamIterator* it = KiNodeEntryGetParamIterator(entry);
  while (!KiParamIteratorFinished(it)) {
    const KtParamEntry* param = KiParamIteratorGetNext(it);
    printf("| `%s` | ", KiParamGetName(param));
    PrintType(param);
    printf(" | ");
    PrintDefault(param);
    const char* text = Description(entry, KiParamGetName(param));
    printf(" | %s |\n", text ? text : "");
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
      "from the library itself (`scripts/node-reference.sh` remakes it); do not edit it by hand.\n"
      "The descriptions come from the node types' `desc` metadata where they have it, else from\n"
      "`tools/node_descriptions.h`.\n\n"
      "%d node types.\n\n",
      CountNodeTypes(KI_NODE_ALL));
  for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; ++k) PrintKind(kKinds[k].mask, kKinds[k].title);
  KiEnd();
  return g_undescribed ? 1 : 0;
}
