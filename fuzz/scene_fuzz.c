/* scene_fuzz: writes random scenes and renders each in a child process under a time and memory
 * limit, and keeps every scene that crashes the child, trips a sanitizer, takes all the memory
 * it may have, does not end soon after a stop, renders other bits on one thread than on three,
 * or does not come back whole from the scene writer (see the oracles below). A scene is an example scene (or
 * none) followed by nodes of random types whose parameters get extreme values (0, -1, huge, infinite, NaN,
 * INT_MAX, huge counts), links to any node and node names for pointers of any kind. Now and
 * then a child reads its scene from a standard input that stops short and then stays open and
 * silent, so that only the stop ends it. The node types and their parameters come from the
 * library's own iterators, so every type a session installs is tried. The scenes depend only on
 * the seed and their index: the same seed writes the same scenes.
 *
 *   scene_fuzz [--seed N] [--minutes M | --count N] [--jobs J] [--keep DIR] [--examples DIR]
 *              [--stop S] [--grace S] [--memory MB] [--verbose]
 *   scene_fuzz [--seed N] --print INDEX    (writes that scene to standard output)
 *   scene_fuzz --render scene.ksf          (what each child runs)
 *
 * Each child gets a stop (SIGTERM) S seconds in (3 by default) and must end within the grace
 * after it (4 seconds); one that does not is killed and its scene kept as a hang. The children
 * of one job share a folder, so a scene may read what an earlier one wrote: the folder's files go
 * with a kept scene, in NAME.files beside it. Prints one summary line and exits 0 when nothing
 * was kept, 1 otherwise. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <ki.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KI_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KI_FUZZ_ASAN 1
#endif
#endif

/* ---- The render a child does ---- */

static void Oracles(const char* path);

static int RenderScene(const char* path) {
  /* As render_scene does: an image that passes the child's file-size limit fails its write
   * instead of ending the child. */
  signal(SIGXFSZ, SIG_IGN);
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS | KI_LOG_BACKTRACE);
  const int loaded = KiKSFLoad(path, 0xFFFFFFFFu);
  int result = -2;
  if (loaded == 0) {
    KtNode* options = KiUniverseGetOptions();
    const char* threads = getenv("KI_FUZZ_THREADS");
    KiNodeSetInt(options, "threads", threads ? atoi(threads) : 1);
    result = KiRender(KI_RENDER_MODE_IMAGE);
  }
  KiEnd();
  fprintf(stderr, "scene_fuzz: load %d, render %d\n", loaded, result);
  if (result == 0 && strcmp(path, "-") != 0) Oracles(path);
  return 0;
}

/* ---- Random numbers: a function of the seed and the scene's index alone ---- */

typedef struct Rng {
  uint64_t state;
} Rng;

static uint64_t Next(Rng* r) {
  uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
static int Below(Rng* r, int n) { return n > 0 ? (int)(Next(r) % (uint64_t)n) : 0; }
static int Chance(Rng* r, int percent) { return Below(r, 100) < percent; }

/* ---- The schema: node types and parameters, read from a session ---- */

typedef struct Param {
  char name[64];
  int type;
  int element; /* the element type of an array, KI_TYPE_NONE when any */
  const char* enums[32];
  int enum_count;
} Param;

typedef struct NodeType {
  char name[64];
  int kind;
  int output;
  Param* params;
  int param_count;
} NodeType;

static NodeType* g_types;
static int g_type_count;

static char* Copy(const char* s) {
  char* c = strdup(s ? s : "");
  if (!c) abort();
  return c;
}

static void ReadParam(Param* p, const KtParamEntry* entry) {
  snprintf(p->name, sizeof p->name, "%s", KiParamGetName(entry));
  p->type = KiParamGetType(entry);
  p->element = KI_TYPE_NONE;
  if (p->type == KI_TYPE_ARRAY) {
    const KtParamValue* d = KiParamGetDefault(entry);
    if (d && d->ARRAY) p->element = d->ARRAY->type;
  }
  p->enum_count = 0;
  const char** names = KiParamGetEnum(entry);
  for (int i = 0; names && names[i] && i < 32; ++i) p->enums[p->enum_count++] = Copy(names[i]);
}

static void ReadSchema(void) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_ERRORS);
  KtNodeEntryIterator* it = KiUniverseGetNodeEntryIterator(0xFFFFFFFFu);
  int capacity = 0;
  while (!KiNodeEntryIteratorFinished(it)) {
    const KtNodeEntry* entry = KiNodeEntryIteratorGetNext(it);
    if (!entry) continue;
    if (g_type_count == capacity) {
      capacity = capacity ? 2 * capacity : 64;
      g_types = realloc(g_types, (size_t)capacity * sizeof *g_types);
      if (!g_types) abort();
    }
    NodeType* t = &g_types[g_type_count++];
    snprintf(t->name, sizeof t->name, "%s", KiNodeEntryGetName(entry));
    t->kind = KiNodeEntryGetType(entry);
    t->output = KiNodeEntryGetOutputType(entry);
    t->param_count = KiNodeEntryGetNumParams(entry);
    t->params = calloc((size_t)t->param_count + 1, sizeof *t->params);
    if (!t->params) abort();
    for (int i = 0; i < t->param_count; ++i)
      ReadParam(&t->params[i], KiNodeEntryGetParameter(entry, (uint32_t)i));
  }
  KiNodeEntryIteratorDestroy(it);
  KiEnd();
}

static const NodeType* FindType(const char* name) {
  for (int i = 0; i < g_type_count; ++i)
    if (strcmp(g_types[i].name, name) == 0) return &g_types[i];
  return NULL;
}

/* ---- The example scenes: their text, and the names of their nodes ---- */

typedef struct Example {
  char* name;
  char* text;
} Example;

static Example g_examples[64];
static int g_example_count;
static char g_examples_dir[PATH_MAX];

static char* ReadFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t size = 0, capacity = 1 << 16;
  char* text = malloc(capacity);
  size_t n;
  while (text && (n = fread(text + size, 1, capacity - size - 1, f)) > 0) {
    size += n;
    if (capacity - size < 2) text = realloc(text, capacity *= 2);
  }
  fclose(f);
  if (text) text[size] = '\0';
  return text;
}

static int CompareExamples(const void* a, const void* b) {
  return strcmp(((const Example*)a)->name, ((const Example*)b)->name);
}

static void ReadExamples(const char* dir) {
  if (!realpath(dir, g_examples_dir)) return;
  DIR* d = opendir(g_examples_dir);
  if (!d) return;
  for (struct dirent* e; (e = readdir(d)) && g_example_count < 64;) {
    const size_t len = strlen(e->d_name);
    if (len < 5 || strcmp(e->d_name + len - 4, ".ksf") != 0) continue;
    char path[PATH_MAX * 2];
    snprintf(path, sizeof path, "%s/%s", g_examples_dir, e->d_name);
    char* text = ReadFile(path);
    if (!text) continue;
    g_examples[g_example_count].name = Copy(e->d_name);
    g_examples[g_example_count++].text = text;
  }
  closedir(d);
  qsort(g_examples, (size_t)g_example_count, sizeof *g_examples, CompareExamples);
}

/* The names that a scene's nodes go by, so that links and references reach them. */
typedef struct Names {
  char items[256][64];
  int count;
} Names;

/* A name longer than an item is cut to fit. */
static void AddName(Names* n, const char* name) {
  if (n->count >= 256) return;
  char* item = n->items[n->count++];
  size_t len = strlen(name);
  if (len >= sizeof n->items[0]) len = sizeof n->items[0] - 1;
  memcpy(item, name, len);
  item[len] = '\0';
}

static void CollectNames(Names* n, const char* text) {
  for (const char* p = text; (p = strstr(p, " name ")) != NULL; p += 6) {
    const char* s = p + 6;
    size_t len = strcspn(s, " \t\r\n#\"");
    if (len > 0 && len < 64) {
      char name[64];
      memcpy(name, s, len);
      name[len] = '\0';
      AddName(n, name);
    }
  }
}

/* ---- Writing a scene ---- */

typedef struct Text {
  char* data;
  size_t size, capacity;
} Text;

static void Put(Text* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void Put(Text* t, const char* format, ...) {
  for (;;) {
    va_list args;
    va_start(args, format);
    const size_t room = t->capacity - t->size;
    const int n = vsnprintf(t->data ? t->data + t->size : NULL, t->data ? room : 0, format, args);
    va_end(args);
    if (n < 0) return;
    if (t->data && (size_t)n < room) {
      t->size += (size_t)n;
      return;
    }
    t->capacity = (t->capacity + (size_t)n + 1) * 2;
    t->data = realloc(t->data, t->capacity);
    if (!t->data) abort();
  }
}

static const char* const kFloats[] = {"0",     "-1",     "1",     "0.5",    "2",   "1e30",    "-1e30",
                                      "1e-30", "1e39",   "-1e39", "30000",  "1e9", "-0.0001", "7",
                                      "-7",    "100000", "3.5",   "0.9999", "16",  "-16",     "1e-45"};
static const char* const kInts[] = {
    "0",          "-1",          "1",          "2",         "3",    "7",  "-7",  "120", "64",   "65536",
    "2147483647", "-2147483648", "2147483646", "100000000", "1000", "16", "255", "256", "-100", "4"};
static const char* const kStrings[] = {
    "",          "x",         "missing.tx", "/dev/null", ".",
    "out.exr",   "out.png",   "a b",        "RGBA",      "[NO_SUCH_VARIABLE]",
    "out.tif",   "out.jpg",   "out",        "deep.exr",  "textures/tiles.png",
    "lying.tga", "lying.hdr", "lying.tif",  "lying.dpx", "lying.jpg",
    "lying.bmp"};
static const char* const kAovs[] = {"RGBA",           "RGB",      "A",      "Z", "N", "P", "ID",
                                    "direct_diffuse", "nonsense", "opacity"};
static const char* const kAovTypes[] = {"RGBA", "RGB",  "FLOAT", "VECTOR", "POINT",
                                        "INT",  "UINT", "BOOL",  "POINT2"};

#define PICK(r, table) (table)[Below((r), (int)(sizeof(table) / sizeof((table)[0])))]

static const char* RandomName(Rng* r, const Names* names) {
  return names->count ? names->items[Below(r, names->count)] : "NULL";
}

static void PutFloats(Text* t, Rng* r, int n) {
  const char* same = PICK(r, kFloats);
  for (int i = 0; i < n; ++i) Put(t, " %s", Chance(r, 50) ? same : PICK(r, kFloats));
}

/* NaN reaches a parameter only inside an encoded array: the text form has no word for it. */
static const char* const kNanFloats[] = {"AADAfw", "AACAfw", "AACA/w"}; /* NaN, +infinity, -infinity */

/* The floats that a value of a float-valued type is written as; 0 for every other type. */
static int FloatsOf(int type) {
  switch (type) {
    case KI_TYPE_FLOAT:
      return 1;
    case KI_TYPE_POINT2:
      return 2;
    case KI_TYPE_RGB:
    case KI_TYPE_VECTOR:
    case KI_TYPE_POINT:
      return 3;
    case KI_TYPE_RGBA:
      return 4;
    case KI_TYPE_MATRIX:
      return 16;
    default:
      return 0;
  }
}

static void PutArrayValues(Text* t, Rng* r, int element, int count) {
  for (int i = 0; i < count; ++i) {
    switch (element) {
      case KI_TYPE_BYTE:
        Put(t, " %d", Below(r, 300) - 20);
        break;
      case KI_TYPE_INT:
      case KI_TYPE_UINT:
        Put(t, " %s", Chance(r, 70) ? "0" : PICK(r, kInts));
        break;
      case KI_TYPE_BOOLEAN:
        Put(t, " %s", Chance(r, 50) ? "true" : "false");
        break;
      case KI_TYPE_STRING:
        Put(t, " \"%s\"", PICK(r, kStrings));
        break;
      default:
        if (FloatsOf(element))
          PutFloats(t, r, FloatsOf(element));
        else
          Put(t, " NULL");
        break;
    }
  }
}

static void PutArray(Text* t, Rng* r, const Param* p, const Names* names) {
  int element = p->element;
  if (element == KI_TYPE_NONE || element > KI_TYPE_ENUM || Chance(r, 5)) element = KI_TYPE_FLOAT;
  if (element == KI_TYPE_FLOAT && Chance(r, 15)) {
    Put(t, " 1 1 b64FLOAT %s", PICK(r, kNanFloats));
    return;
  }
  if (element == KI_TYPE_NODE) {
    const int n = Below(r, 4);
    Put(t, " %d 1 NODE", n);
    for (int i = 0; i < n; ++i) Put(t, " %s", RandomName(r, names));
    return;
  }
  if (element == KI_TYPE_ARRAY || element == KI_TYPE_POINTER) element = KI_TYPE_FLOAT;
  static const int kCounts[] = {0, 1, 2, 3, 4, 6, 8, 12, 24, 100};
  const int count = PICK(r, kCounts);
  const int keys = Chance(r, 10) ? 2 : 1;
  /* Now and then a header that promises more than follows. */
  const int declared = Chance(r, 5) ? 100000000 : count;
  Put(t, " %d %d %s", declared, keys, KiParamGetTypeName(element));
  PutArrayValues(t, r, element, count * keys);
}

/* A file a node reads may be one of the examples; a driver's file stays in the child's own
 * directory, so that no render can write over a file outside it. */
static void PutString(Text* t, Rng* r, const Param* p, const Names* names, int kind) {
  const int file = strstr(p->name, "filename") || strstr(p->name, "file") || strstr(p->name, "dso");
  if (file && kind != KI_NODE_DRIVER && Chance(r, 30)) {
    Put(t, " \"%s/textures/tiles.png\"", g_examples_dir);
    return;
  }
  if (kind == KI_NODE_DRIVER) {
    static const char* const kOutputs[] = {"",        "out",     "out.exr", "out.png",
                                           "out.tif", "out.jpg", "a b",     "no/dir/out"};
    Put(t, " \"%s\"", PICK(r, kOutputs));
    return;
  }
  if (strstr(p->name, "searchpath")) {
    Put(t, " \"%s\"", Chance(r, 50) ? g_examples_dir : PICK(r, kStrings));
    return;
  }
  if (Chance(r, 15)) {
    Put(t, " \"%s\"", RandomName(r, names));
    return;
  }
  Put(t, " \"%s\"", PICK(r, kStrings));
}

/* One parameter line with a random value of its type, or a link to a random node. */
static void PutParam(Text* t, Rng* r, const Param* p, const Names* names, int kind) {
  if (strcmp(p->name, "name") == 0 || strcmp(p->name, "threads") == 0 || strcmp(p->name, "outputs") == 0)
    return;
  const int linkable = p->type <= KI_TYPE_STRING && p->type != KI_TYPE_BOOLEAN && p->type != KI_TYPE_BYTE &&
                       p->type != KI_TYPE_STRING;
  if (linkable && names->count && Chance(r, 15)) {
    static const char* const kParts[] = {"", "", "", ".r", ".g", ".x", ".a"};
    Put(t, " %s %s%s\n", p->name, RandomName(r, names), PICK(r, kParts));
    return;
  }
  Put(t, " %s", p->name);
  switch (p->type) {
    case KI_TYPE_BYTE:
      Put(t, " %d", Below(r, 300) - 20);
      break;
    case KI_TYPE_INT:
    case KI_TYPE_UINT:
      Put(t, " %s", PICK(r, kInts));
      break;
    case KI_TYPE_BOOLEAN:
      Put(t, " %s", Chance(r, 50) ? "on" : "off");
      break;
    case KI_TYPE_STRING:
      PutString(t, r, p, names, kind);
      break;
    case KI_TYPE_ENUM:
      if (p->enum_count && Chance(r, 90))
        Put(t, " %s", p->enums[Below(r, p->enum_count)]);
      else
        Put(t, " %s", PICK(r, kInts));
      break;
    case KI_TYPE_NODE:
    case KI_TYPE_POINTER:
      Put(t, " %s", RandomName(r, names));
      break;
    case KI_TYPE_ARRAY:
      PutArray(t, r, p, names);
      break;
    default:
      if (FloatsOf(p->type))
        PutFloats(t, r, FloatsOf(p->type));
      else
        Put(t, " 0");
      break;
  }
  Put(t, "\n");
}

static void PutNode(Text* t, Rng* r, const NodeType* type, const char* name, const Names* names) {
  Put(t, "\n%s\n{\n", type->name);
  if (name) Put(t, " name %s\n", name);
  if (type->param_count) {
    const int n = Chance(r, 20) ? type->param_count : 1 + Below(r, 6);
    for (int i = 0; i < n; ++i) PutParam(t, r, &type->params[Below(r, type->param_count)], names, type->kind);
  }
  Put(t, "}\n");
}

/* An output statement made of the scene's own filters and drivers, or of anything at all. */
static void PutOutput(Text* t, Rng* r, const Names* filters, const Names* drivers) {
  if (!drivers->count) return;
  if (Chance(r, 10)) {
    Put(t, " \"%s\"", RandomName(r, drivers));
    return;
  }
  Put(t, " \"%s %s %s %s\"", PICK(r, kAovs), PICK(r, kAovTypes),
      filters->count ? RandomName(r, filters) : "gaussian_filter", RandomName(r, drivers));
}

typedef struct Scene {
  Text text;
  const char* base;
  int silent_input; /* read from a standard input that stays open after a part of the text */
} Scene;

static void WriteScene(Scene* s, uint64_t seed, long index) {
  Rng r = {seed * 0x2545F4914F6CDD1Dull + (uint64_t)index};
  s->text.size = 0;
  s->base = "none";
  s->silent_input = Chance(&r, 3);
  Names names = {.count = 0}, filters = {.count = 0}, drivers = {.count = 0};
  Put(&s->text, "# scene_fuzz: seed %llu, scene %ld%s\n", (unsigned long long)seed, index,
      s->silent_input ? ", read from a silent standard input" : "");
  if (g_example_count && Chance(&r, 60)) {
    const Example* e = &g_examples[Below(&r, g_example_count)];
    s->base = e->name;
    Put(&s->text, "# ---- %s ----\n%s\n# ---- end of %s ----\n", e->name, e->text, e->name);
    CollectNames(&names, e->text);
  }

  /* The random nodes: named first, so that they may refer to each other in any order. */
  const int count = 1 + Below(&r, 10);
  const NodeType* picked[16];
  char node_names[16][32];
  for (int i = 0; i < count; ++i) {
    picked[i] = &g_types[Below(&r, g_type_count)];
    if (picked[i]->kind == KI_NODE_OPTIONS) picked[i] = FindType("sphere") ? FindType("sphere") : picked[i];
    snprintf(node_names[i], sizeof node_names[i], "fz%d", i);
    AddName(&names, node_names[i]);
    if (picked[i]->kind == KI_NODE_FILTER) AddName(&filters, node_names[i]);
    if (picked[i]->kind == KI_NODE_DRIVER) AddName(&drivers, node_names[i]);
  }
  /* Without a camera nothing renders; most scenes get one. */
  const NodeType* camera = FindType("persp_camera");
  if (camera && Chance(&r, 80)) {
    Put(&s->text, "\npersp_camera\n{\n name fz_camera\n position 0 0 6\n look_at 0 0 0\n}\n");
    AddName(&names, "fz_camera");
  }
  /* A plain output of its own, so that a scene whose random outputs are all refused still
   * renders. */
  static const char* const kFileDrivers[] = {"driver_exr", "driver_png", "driver_tiff", "driver_jpeg",
                                             "driver_deepexr"};
  const char* fallback = PICK(&r, kFileDrivers);
  Put(&s->text, "\nbox_filter\n{\n name fz_box\n}\n\n%s\n{\n name fz_out\n filename \"fz_out\"\n}\n",
      fallback);
  AddName(&filters, "fz_box");
  AddName(&drivers, "fz_out");
  for (int i = 0; i < count; ++i) PutNode(&s->text, &r, picked[i], node_names[i], &names);

  /* The options last, so that they win over the example's: small images, then anything. */
  const NodeType* options = FindType("options");
  Put(&s->text, "\noptions\n{\n texture_searchpath \"%s:%s/textures\"\n", g_examples_dir, g_examples_dir);
  if (Chance(&r, 80)) Put(&s->text, " abort_on_error off\n");
  static const int kSizes[] = {1, 8, 16, 24, 32, 48, 64};
  Put(&s->text, " xres %d\n yres %d\n AA_samples %d\n", PICK(&r, kSizes), PICK(&r, kSizes), 1 + Below(&r, 2));
  if (camera && Chance(&r, 50)) Put(&s->text, " camera fz_camera\n");
  if (Chance(&r, 80)) {
    const int n = 1 + Below(&r, 3);
    const int plain = Chance(&r, 70);
    Put(&s->text, " outputs %d 1 STRING", n + plain);
    if (plain) Put(&s->text, " \"RGBA RGBA fz_box fz_out\"");
    for (int i = 0; i < n; ++i) PutOutput(&s->text, &r, &filters, &drivers);
    Put(&s->text, "\n");
  }
  if (options && options->param_count) {
    const int n = Below(&r, 5);
    for (int i = 0; i < n; ++i)
      PutParam(&s->text, &r, &options->params[Below(&r, options->param_count)], &names, KI_NODE_OPTIONS);
  }
  Put(&s->text, "}\n");
}

/* ---- The oracles: one thread against several, and the scene written back ----
 *
 * A scene that rendered is loaded again in a session of its own, with its outputs replaced by
 * one of a display driver that keeps the float pixels, and "preserve_scene_data" on. Its image
 * on one thread must be the one on three, bit for bit. Then the scene is written (as text or
 * base85 by the scene's index) and read back in a new session: the written scene must load,
 * render the same bits and write the same text again. A difference
 * is logged as a line that begins "scene_fuzz: oracle:", which makes the scene a finding. */

typedef struct Image {
  int width, height;
  float* rgba;
} Image;

static Image* g_capture;

static void CaptureBucket(int x, int y, int w, int h, void* buffer, void* data) {
  (void)data;
  if (!buffer) return;
  const float* px = (const float*)buffer;
  Image* im = g_capture;
  for (int j = 0; im && j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const int X = x + i, Y = y + j;
      if (X < 0 || Y < 0 || X >= im->width || Y >= im->height) continue;
      memcpy(im->rgba + ((size_t)Y * (size_t)im->width + (size_t)X) * 4,
             px + ((size_t)j * (size_t)w + (size_t)i) * 4, 4 * sizeof(float));
    }
  KiFree(buffer);
}

/* The written scene holds the driver without its callback, which only a host can give. */
static void SetCapture(KtNode* driver) {
  KiNodeSetPtr(driver, "callback", (void*)&CaptureBucket);
  KiNodeSetBool(driver, "rgba_packing", false);
}

/* The scene's outputs give way to the one of the capture. */
static void CaptureOutputs(void) {
  KtNode* driver = KiNode("driver_display");
  KiNodeSetStr(driver, "name", "fz_oracle");
  SetCapture(driver);
  KtNode* filter = KiNode("box_filter");
  KiNodeSetStr(filter, "name", "fz_oracle_filter");
  KtArray* outputs = KiArrayAllocate(1, 1, KI_TYPE_STRING);
  KiArraySetStr(outputs, 0, "RGBA RGBA fz_oracle_filter fz_oracle");
  KiNodeSetArray(KiUniverseGetOptions(), "outputs", outputs);
}

/* 0 when the render succeeded into the image; images past 4M pixels are not compared. */
static int RenderImage(Image* im, int threads) {
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetInt(options, "threads", threads);
  im->width = KiNodeGetInt(options, "xres");
  im->height = KiNodeGetInt(options, "yres");
  free(im->rgba);
  im->rgba = NULL;
  if (im->width <= 0 || im->height <= 0 || (long)im->width * im->height > (1l << 22)) return -1;
  im->rgba = (float*)calloc((size_t)im->width * (size_t)im->height * 4, sizeof(float));
  if (!im->rgba) return -1;
  g_capture = im;
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  g_capture = NULL;
  return result;
}

static int SameImage(const Image* a, const Image* b) {
  return a->width == b->width && a->height == b->height &&
         memcmp(a->rgba, b->rgba, (size_t)a->width * (size_t)a->height * 4 * sizeof(float)) == 0;
}

/* A written file's text without its "###" lines, which hold the time of writing. */
static char* WrittenText(const char* path) {
  char* text = ReadFile(path);
  if (!text) return NULL;
  char* out = text;
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    const size_t len = end ? (size_t)(end - line) + 1 : strlen(line);
    if (strncmp(line, "###", 3) != 0) {
      memmove(out, line, len);
      out += len;
    }
    line += len;
  }
  *out = '\0';
  return text;
}

static void BeginQuiet(void) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_ERRORS | KI_LOG_BACKTRACE);
}

static void Oracles(const char* path) {
  const char* mode = getenv("KI_FUZZ_BINARY");
  const bool binary = mode && strcmp(mode, "1") == 0;
  Image one = {0, 0, NULL}, many = {0, 0, NULL}, back = {0, 0, NULL};
  BeginQuiet();
  int ok = KiKSFLoad(path, 0xFFFFFFFFu) == 0;
  if (ok) {
    KiNodeSetBool(KiUniverseGetOptions(), "preserve_scene_data", true);
    CaptureOutputs();
    ok = RenderImage(&one, 1) == 0 && RenderImage(&many, 3) == 0;
    if (ok && !SameImage(&one, &many))
      fprintf(stderr, "scene_fuzz: oracle: 1 thread and 3 threads render different bits\n");
    /* Shader colours are written back through the power 1 / shader_gamma of what update made
     * linear, which gives the colour as given only to within rounding: the written scene is
     * compared only where no such power is taken. */
    ok = ok && KiNodeGetFlt(KiUniverseGetOptions(), "shader_gamma") == 1.0f;
    ok = ok && KiKSFWrite("written.ksf", KI_NODE_ALL, false, binary) == 0;
  }
  KiEnd();
  if (ok) {
    BeginQuiet();
    const int loaded = KiKSFLoad("written.ksf", 0xFFFFFFFFu);
    KtNode* capture = KiNodeLookUpByName("fz_oracle");
    if (capture) SetCapture(capture);
    const int rendered = loaded == 0 && capture ? RenderImage(&back, 1) : -2;
    /* The stop, which may come at any moment, ends a render as aborted or interrupted. */
    const int stopped = rendered == KI_RENDER_ABORTED || rendered == KI_RENDER_INTERRUPTED;
    if (!stopped && rendered != 0)
      fprintf(stderr, "scene_fuzz: oracle: the written scene (%s) fails: load %d, render %d\n",
              binary ? "binary" : "text", loaded, rendered);
    else if (!stopped && !SameImage(&one, &back))
      fprintf(stderr, "scene_fuzz: oracle: the written scene (%s) renders different bits\n",
              binary ? "binary" : "text");
    if (loaded == 0 && !stopped && KiKSFWrite("rewritten.ksf", KI_NODE_ALL, false, binary) == 0) {
      char* first = WrittenText("written.ksf");
      char* second = WrittenText("rewritten.ksf");
      if (first && second && strcmp(first, second) != 0)
        fprintf(stderr, "scene_fuzz: oracle: the written scene (%s) writes different text\n",
                binary ? "binary" : "text");
      free(first);
      free(second);
    }
    KiEnd();
  }
  free(one.rgba);
  free(many.rgba);
  free(back.rgba);
}

/* ---- Running the children ---- */

typedef struct Settings {
  uint64_t seed;
  long count;     /* scenes to run, or 0 for as many as the time allows */
  double minutes; /* time to run, when count is 0 */
  int jobs;
  double stop, grace;
  long memory_mb;
  const char* keep;
  int verbose;
} Settings;

typedef struct Slot {
  pid_t pid;
  long index;
  double started;
  int stopped, killed;
  char dir[PATH_MAX];
  const char* base;
} Slot;

typedef struct Tally {
  long scenes, crashes, hangs, sanitizer, memory, threads, writer;
} Tally;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static char g_self[PATH_MAX];

static void WriteAll(const char* path, const char* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fwrite(data, 1, size, f);
  fclose(f);
}

/* The child: its own directory for the images that the scene writes, limits, then the render. */
static void StartChild(const Settings* s, Slot* slot, const Scene* scene) {
  char path[PATH_MAX + 16];
  snprintf(path, sizeof path, "%s/scene.ksf", slot->dir);
  WriteAll(path, scene->text.data, scene->text.size);
  fflush(NULL);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("scene_fuzz: fork");
    exit(2);
  }
  if (pid > 0) {
    slot->pid = pid;
    slot->started = Now();
    slot->stopped = slot->killed = 0;
    slot->base = scene->base;
    return;
  }
  setpgid(0, 0);
  if (chdir(slot->dir) != 0) _exit(3);
  const int log = open("log.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (log >= 0) {
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(log);
  }
  const rlim_t seconds = (rlim_t)(s->stop + s->grace + 30);
  const struct rlimit cpu = {seconds, seconds + 5}, core = {0, 0}, file = {1ul << 28, 1ul << 28};
  setrlimit(RLIMIT_CPU, &cpu);
  setrlimit(RLIMIT_CORE, &core);
  setrlimit(RLIMIT_FSIZE, &file);
  char asan[512];
#ifdef KI_FUZZ_ASAN
  /* The sanitizer reserves far more address space than any limit would allow: it keeps the
   * resident size and each allocation in bounds itself. */
  snprintf(asan, sizeof asan,
           "exitcode=86:detect_leaks=1:new_delete_type_mismatch=0:allocator_may_return_null=1:"
           "hard_rss_limit_mb=%ld:max_allocation_size_mb=%ld:abort_on_error=0:handle_abort=1",
           s->memory_mb, s->memory_mb);
#else
  /* Address space, not resident memory: the image library's threads reserve much more. */
  const struct rlimit memory = {(rlim_t)s->memory_mb << 21, (rlim_t)s->memory_mb << 21};
  setrlimit(RLIMIT_AS, &memory);
  asan[0] = '\0';
#endif
  setenv("ASAN_OPTIONS", asan, 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=86", 1);
  char parts[PATH_MAX + 8];
  snprintf(parts, sizeof parts, "%s/parts", g_examples_dir);
  setenv("KI_EXAMPLE_PARTS", parts, 1);
  setenv("KI_FUZZ_BINARY", slot->index % 2 ? "1" : "0", 1);
  if (scene->silent_input) {
    /* The child keeps the pipe's other end itself: its input never ends. What the pipe holds
     * without a reader is the part it gets. */
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) _exit(3);
    const size_t part = scene->text.size < 32768 ? scene->text.size / 2 : 16384;
    if (write(fds[1], scene->text.data, part) < 0) _exit(3);
    execl(g_self, g_self, "--render", "-", (char*)NULL);
  } else {
    execl(g_self, g_self, "--render", "scene.ksf", (char*)NULL);
  }
  _exit(4);
}

static int LogHas(const char* dir, const char* needle) {
  char path[PATH_MAX + 16];
  snprintf(path, sizeof path, "%s/log.txt", dir);
  char* text = ReadFile(path);
  const int found = text && strstr(text, needle) != NULL;
  free(text);
  return found;
}

/* What became of a child: NULL when it ended as a scene should. */
static const char* Verdict(const Slot* slot, int status) {
  if (slot->killed) return "hang";
  if (LogHas(slot->dir, "hard rss limit exhausted")) return "memory";
  if (LogHas(slot->dir, "ERROR: AddressSanitizer") || LogHas(slot->dir, "ERROR: LeakSanitizer") ||
      LogHas(slot->dir, "runtime error:"))
    return "sanitizer";
  if (WIFSIGNALED(status) && !(WTERMSIG(status) == SIGTERM && slot->stopped)) return "crash";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "crash";
  if (LogHas(slot->dir, "scene_fuzz: oracle: 1 thread")) return "threads";
  if (LogHas(slot->dir, "scene_fuzz: oracle: the written")) return "writer";
  return NULL;
}

/* Copies a file of at most `limit` bytes; false when it is larger or a step fails. */
static int CopyFile(const char* from, const char* to, off_t limit) {
  struct stat st;
  if (stat(from, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return 0;
  FILE* in = fopen(from, "rb");
  if (!in) return 0;
  FILE* out = fopen(to, "wb");
  int ok = out != NULL;
  char buffer[1 << 16];
  size_t n;
  while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, n, out) == n;
  if (out && fclose(out) != 0) ok = 0;
  fclose(in);
  return ok;
}

/* The files that earlier scenes left in the child's folder, which the scene may have read (an
 * image it took for a texture): beside the kept scene, in a folder of the same name, so that a
 * replay in that folder meets them again. Files past 64 MB are left out. */
static void KeepFolder(const Slot* slot, const char* to) {
  DIR* dir = opendir(slot->dir);
  if (!dir) return;
  int made = 0;
  for (struct dirent* e; (e = readdir(dir));) {
    if (e->d_name[0] == '.' || strcmp(e->d_name, "scene.ksf") == 0 || strcmp(e->d_name, "log.txt") == 0)
      continue;
    if (!made) made = mkdir(to, 0755) == 0 || errno == EEXIST;
    if (!made) break;
    char from[PATH_MAX + 256], dest[PATH_MAX + 320];
    snprintf(from, sizeof from, "%s/%s", slot->dir, e->d_name);
    snprintf(dest, sizeof dest, "%s/%s", to, e->d_name);
    CopyFile(from, dest, (off_t)64 << 20);
  }
  closedir(dir);
}

static void Keep(const Settings* s, const Slot* slot, const char* verdict, Tally* tally) {
  mkdir(s->keep, 0755);
  char from[PATH_MAX + 16], to[PATH_MAX + 64];
  snprintf(from, sizeof from, "%s/scene.ksf", slot->dir);
  snprintf(to, sizeof to, "%s/%s-%llu-%ld.ksf", s->keep, verdict, (unsigned long long)s->seed, slot->index);
  char* text = ReadFile(from);
  if (text) WriteAll(to, text, strlen(text));
  free(text);
  snprintf(from, sizeof from, "%s/log.txt", slot->dir);
  snprintf(to, sizeof to, "%s/%s-%llu-%ld.log", s->keep, verdict, (unsigned long long)s->seed, slot->index);
  text = ReadFile(from);
  if (text) WriteAll(to, text, strlen(text));
  free(text);
  snprintf(to, sizeof to, "%s/%s-%llu-%ld.files", s->keep, verdict, (unsigned long long)s->seed, slot->index);
  KeepFolder(slot, to);
  if (strcmp(verdict, "hang") == 0)
    ++tally->hangs;
  else if (strcmp(verdict, "memory") == 0)
    ++tally->memory;
  else if (strcmp(verdict, "sanitizer") == 0)
    ++tally->sanitizer;
  else if (strcmp(verdict, "threads") == 0)
    ++tally->threads;
  else if (strcmp(verdict, "writer") == 0)
    ++tally->writer;
  else
    ++tally->crashes;
  if (s->verbose)
    fprintf(stderr, "scene_fuzz: scene %ld (%s): %s, kept in %s\n", slot->index, slot->base, verdict,
            s->keep);
}

/* Stops, kills and reaps; returns whether the slot is free again. */
static int Watch(const Settings* s, Slot* slot, Tally* tally) {
  int status = 0;
  const pid_t done = waitpid(slot->pid, &status, WNOHANG);
  if (done == slot->pid) {
    const char* verdict = Verdict(slot, status);
    if (verdict) Keep(s, slot, verdict, tally);
    ++tally->scenes;
    slot->pid = 0;
    return 1;
  }
  const double age = Now() - slot->started;
  if (!slot->stopped && age >= s->stop) {
    kill(slot->pid, SIGTERM);
    slot->stopped = 1;
  } else if (slot->stopped && !slot->killed && age >= s->stop + s->grace) {
    kill(-slot->pid, SIGKILL);
    kill(slot->pid, SIGKILL);
    slot->killed = 1;
  }
  return 0;
}

static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

/* Images in formats other than PNG whose headers claim far more pixels than their files hold
 * (65535 on a side), or that name data past their end: a reader that trusts them allocates and
 * decodes for the claim. Written into each child's folder, where the scenes name them. */
static void PutLittleEndian(char* at, unsigned long value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = (char)(value >> (8 * i));
}

static void WriteLyingImages(const char* dir) {
  char path[PATH_MAX + 32], bytes[512];
  memset(bytes, 0x40, sizeof bytes);
  /* Targa: uncompressed 24-bit pixels. */
  memset(bytes, 0, 18);
  bytes[2] = 2, bytes[16] = 24;
  PutLittleEndian(bytes + 12, 65535, 2), PutLittleEndian(bytes + 14, 65535, 2);
  snprintf(path, sizeof path, "%s/lying.tga", dir);
  WriteAll(path, bytes, 82);
  /* TIFF: one uncompressed strip of 64 bytes for every row. */
  static const unsigned short kTiff[][3] = {{256, 4, 65535}, {257, 4, 65535}, {258, 3, 8},
                                            {259, 3, 1},     {262, 3, 1},     {273, 4, 200},
                                            {277, 3, 1},     {278, 4, 65535}, {279, 4, 64}};
  memset(bytes, 0x40, sizeof bytes);
  memcpy(bytes, "II*\0\x08\0\0\0\x09\0", 10);
  for (int i = 0; i < 9; ++i) {
    char* entry = bytes + 10 + 12 * i;
    PutLittleEndian(entry, kTiff[i][0], 2), PutLittleEndian(entry + 2, kTiff[i][1], 2);
    PutLittleEndian(entry + 4, 1, 4), PutLittleEndian(entry + 8, kTiff[i][2], 4);
  }
  PutLittleEndian(bytes + 10 + 12 * 9, 0, 4);
  snprintf(path, sizeof path, "%s/lying.tif", dir);
  WriteAll(path, bytes, 264);
  /* Radiance: a header, then 64 bytes of scanlines. */
  static const char kRadiance[] = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 65535 +X 65535\n";
  snprintf(path, sizeof path, "%s/lying.hdr", dir);
  memset(bytes, 0x02, sizeof bytes);
  memcpy(bytes, kRadiance, sizeof kRadiance - 1);
  WriteAll(path, bytes, sizeof kRadiance - 1 + 64);
  /* DPX: its image data past the end of the file. */
  memset(bytes, 0xff, sizeof bytes);
  memcpy(bytes, "SDPX\xff\xff\xff\x00V2.0", 12);
  snprintf(path, sizeof path, "%s/lying.dpx", dir);
  WriteAll(path, bytes, sizeof bytes);
  /* JPEG: a frame of 65500 x 65500 and no scan. */
  static const char kJpeg[] =
      "\xff\xd8\xff\xc0\x00\x11\x08\xff\xdc\xff\xdc\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00\xff\xd9";
  snprintf(path, sizeof path, "%s/lying.jpg", dir);
  WriteAll(path, kJpeg, sizeof kJpeg - 1);
  /* BMP: a 65535-pixel square of 32-bit pixels. */
  memset(bytes, 0, 54);
  memcpy(bytes, "BM", 2);
  PutLittleEndian(bytes + 2, 118, 4), PutLittleEndian(bytes + 10, 54, 4), PutLittleEndian(bytes + 14, 40, 4);
  PutLittleEndian(bytes + 18, 65535, 4), PutLittleEndian(bytes + 22, 65535, 4);
  PutLittleEndian(bytes + 26, 1, 2), PutLittleEndian(bytes + 28, 32, 2);
  snprintf(path, sizeof path, "%s/lying.bmp", dir);
  WriteAll(path, bytes, 118);
}

static int Run(const Settings* s) {
  Slot slots[16];
  memset(slots, 0, sizeof slots);
  char root[] = "/tmp/scene_fuzz.XXXXXX";
  if (!mkdtemp(root)) {
    perror("scene_fuzz: mkdtemp");
    return 2;
  }
  for (int i = 0; i < s->jobs; ++i) {
    snprintf(slots[i].dir, sizeof slots[i].dir, "%s/%d", root, i);
    mkdir(slots[i].dir, 0755);
    WriteLyingImages(slots[i].dir);
  }
  Scene scene = {{0}, "none", 0};
  Tally tally = {0, 0, 0, 0, 0, 0, 0};
  const double start = Now();
  long next = 0;
  for (;;) {
    const int more = s->count ? next < s->count : Now() - start < s->minutes * 60;
    int busy = 0;
    for (int i = 0; i < s->jobs; ++i) {
      if (slots[i].pid && !Watch(s, &slots[i], &tally)) {
        ++busy;
        continue;
      }
      if (more && (s->count == 0 || next < s->count)) {
        WriteScene(&scene, s->seed, next);
        slots[i].index = next++;
        StartChild(s, &slots[i], &scene);
        ++busy;
      }
    }
    if (!busy && !more) break;
    struct timespec nap = {0, 20 * 1000 * 1000};
    nanosleep(&nap, NULL);
  }
  if (nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fprintf(stderr, "scene_fuzz: could not remove %s\n", root);
  const long kept =
      tally.crashes + tally.hangs + tally.sanitizer + tally.memory + tally.threads + tally.writer;
  printf(
      "scene_fuzz: seed %llu, %ld scenes in %.0f s: %ld crashes, %ld hangs past a stop, %ld sanitizer "
      "reports, %ld out of memory, %ld thread differences, %ld written scenes that differ%s%s\n",
      (unsigned long long)s->seed, tally.scenes, Now() - start, tally.crashes, tally.hangs, tally.sanitizer,
      tally.memory, tally.threads, tally.writer, kept ? "; kept in " : "", kept ? s->keep : "");
  free(scene.text.data);
  return kept ? 1 : 0;
}

static const char kUsage[] =
    "usage: scene_fuzz [--seed N] [--minutes M | --count N] [--jobs J] [--keep DIR] [--examples DIR]\n"
    "                  [--stop S] [--grace S] [--memory MB] [--verbose]\n"
    "       scene_fuzz [--seed N] --print INDEX\n"
    "       scene_fuzz --render scene.ksf\n";

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--render") == 0) return RenderScene(argv[2]);
  Settings s = {1, 0, 1.0, 3, 3.0, 4.0, 2048, "scene-fuzz-findings", 0};
  long print = -1;
  const char* examples = KI_SCENE_FUZZ_EXAMPLES;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(arg, "--verbose") == 0) {
      s.verbose = 1;
      continue;
    }
    if (!value) {
      fputs(kUsage, stderr);
      return 2;
    }
    ++i;
    if (strcmp(arg, "--seed") == 0)
      s.seed = strtoull(value, NULL, 10);
    else if (strcmp(arg, "--minutes") == 0)
      s.minutes = atof(value);
    else if (strcmp(arg, "--count") == 0)
      s.count = atol(value);
    else if (strcmp(arg, "--jobs") == 0)
      s.jobs = atoi(value);
    else if (strcmp(arg, "--keep") == 0)
      s.keep = value;
    else if (strcmp(arg, "--examples") == 0)
      examples = value;
    else if (strcmp(arg, "--stop") == 0)
      s.stop = atof(value);
    else if (strcmp(arg, "--grace") == 0)
      s.grace = atof(value);
    else if (strcmp(arg, "--memory") == 0)
      s.memory_mb = atol(value);
    else if (strcmp(arg, "--print") == 0)
      print = atol(value);
    else {
      fputs(kUsage, stderr);
      return 2;
    }
  }
  if (s.jobs < 1 || s.jobs > 16 || s.stop <= 0 || s.grace <= 0 || s.memory_mb < 64 || s.minutes <= 0 ||
      s.count < 0) {
    fputs(kUsage, stderr);
    return 2;
  }
  if (!realpath("/proc/self/exe", g_self)) return 2;
  ReadExamples(examples);
  ReadSchema();
  if (!g_type_count) {
    fprintf(stderr, "scene_fuzz: the session installed no node types\n");
    return 2;
  }
  if (print >= 0) {
    Scene scene = {{0}, "none", 0};
    WriteScene(&scene, s.seed, print);
    fwrite(scene.text.data, 1, scene.text.size, stdout);
    free(scene.text.data);
    return 0;
  }
  return Run(&s);
}
