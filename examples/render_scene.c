/* render_scene: loads the scene files named on its command line into one session, renders the
 * image with progress, warnings and errors on the console, and names the image files that
 * the render wrote. Exits 0 when every file loaded and the render succeeded.
 *
 *   render_scene [-h] [-v] [-r WIDTH[xHEIGHT]] scene.ksf [more.ksf ...]
 *
 * -h prints the usage; -v adds the log, the plug-ins loaded and the statistics; -r renders at
 * another resolution than the scene's (with the width alone, the height keeps the scene's
 * proportions). An interrupt (Ctrl-C) stops the render, which then names what it wrote. */
#define _DEFAULT_SOURCE
#include <ki.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char kUsage[] =
    "usage: %s [-h] [-v] [-r WIDTH[xHEIGHT]] scene.ksf [more.ksf ...]\n"
    "  renders the scene files, loaded in order into one scene, and names the images written\n"
    "  -h                 prints this text\n"
    "  -v                 adds the log, the plug-ins loaded and the statistics\n"
    "  -r WIDTH[xHEIGHT]  renders at this resolution (a width alone keeps the proportions)\n";

/* A file that a driver may write, and what it was before the render: a file counts as written
 * when it appears or changes, so a name is printed only when this run wrote it. */
typedef struct Target {
  char name[PATH_MAX];
  int existed;
  struct stat before;
} Target;

enum { kMaxTargets = 256 };

typedef struct Targets {
  int count;
  Target items[kMaxTargets];
} Targets;

/* Whether the text after the last '/' holds a '.': the file core then keeps the name. */
static int HasExtension(const char* name) {
  for (const char* p = name + strlen(name); p > name; --p) {
    if (p[-1] == '/' || p[-1] == '\\') return 0;
    if (p[-1] == '.') return 1;
  }
  return 0;
}

static void AddTarget(Targets* t, const char* name) {
  if (t->count == kMaxTargets) return;
  Target* target = &t->items[t->count];
  if (snprintf(target->name, sizeof target->name, "%s", name) >= (int)sizeof target->name) return;
  target->existed = stat(target->name, &target->before) == 0;
  ++t->count;
}

/* The names a driver may write: its "filename" with the driver's first extension appended when
 * it has none (as the file drivers do), and the name as given (as the deep driver does). */
static void AddDriverTargets(Targets* t, const KtNode* driver) {
  const char* name = KiNodeGetStr(driver, "filename");
  if (!name) return;
  const char** extensions = KiDriverExtension(KiNodeGetNodeEntry(driver));
  if (!HasExtension(name) && extensions && extensions[0]) {
    char completed[PATH_MAX];
    if (snprintf(completed, sizeof completed, "%s.%s", name, extensions[0]) < (int)sizeof completed)
      AddTarget(t, completed);
  }
  if (*name) AddTarget(t, name);
}

/* Notes every file that the scene's drivers may write, before the render. */
static void FindTargets(Targets* t) {
  t->count = 0;
  KtNodeIterator* it = KiUniverseGetNodeIterator(KI_NODE_DRIVER);
  while (!KiNodeIteratorFinished(it)) {
    const KtNode* driver = KiNodeIteratorGetNext(it);
    if (driver && KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(driver), "filename"))
      AddDriverTargets(t, driver);
  }
  KiNodeIteratorDestroy(it);
}

static int SameTime(const struct timespec* a, const struct timespec* b) {
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* A regular file that is there now and was not, or is another file or changed since. */
static int WasWritten(const Target* target) {
  struct stat now;
  if (stat(target->name, &now) != 0 || !S_ISREG(now.st_mode)) return 0;
  const struct stat* b = &target->before;
  return !target->existed || now.st_ino != b->st_ino || now.st_dev != b->st_dev ||
         now.st_size != b->st_size || !SameTime(&now.st_mtim, &b->st_mtim) ||
         !SameTime(&now.st_ctim, &b->st_ctim);
}

/* Prints each file the render wrote under the label; returns how many. */
static int ListWritten(const Targets* t, const char* label) {
  int written = 0;
  for (int i = 0; i < t->count; ++i) {
    if (!WasWritten(&t->items[i])) continue;
    char path[PATH_MAX];
    printf("%s: %s\n", label, realpath(t->items[i].name, path) ? path : t->items[i].name);
    ++written;
  }
  return written;
}

/* Says how the render ended and what it left on disk. An interrupt (Ctrl-C) stops the render
 * as aborted, as an error does when the options' "abort_on_error" is on. A render that stopped
 * may have left partial images; a driver that keeps the previous file until the image is
 * complete leaves nothing new, and the earlier files are then as they were. */
static void Report(const char* program, int result, const Targets* t) {
  if (result == KI_SUCCESS) {
    ListWritten(t, "image");
    return;
  }
  if (result == KI_RENDER_ABORTED)
    fprintf(stderr, "%s: the render was stopped early, by an interrupt or an error (result %d)\n", program,
            result);
  else if (result == KI_RENDER_INTERRUPTED)
    fprintf(stderr, "%s: the render was interrupted (result %d)\n", program, result);
  else
    fprintf(stderr, "%s: the render failed (result %d)\n", program, result);
  fflush(stderr);
  if (!ListWritten(t, "partial image"))
    fprintf(stderr, "%s: no image file was written; earlier files are unchanged\n", program);
}

typedef struct Options {
  int flags;
  int help;
  int width, height; /* 0: as the scene says */
  int first;         /* the first scene file among the arguments */
} Options;

/* Reads "WIDTH" or "WIDTHxHEIGHT"; false unless every number is a positive size. */
static int ParseResolution(const char* text, Options* o) {
  char* end = NULL;
  const long w = strtol(text, &end, 10);
  const int has_height = *end == 'x';
  const long h = has_height ? strtol(end + 1, &end, 10) : 0;
  if (*end || w <= 0 || w > 100000 || (has_height && (h <= 0 || h > 100000))) return 0;
  o->width = (int)w;
  o->height = (int)h;
  return 1;
}

/* Reads the options ahead of the files; false on an option it does not know. */
static int ParseArguments(int argc, char** argv, Options* o) {
  o->flags = KI_LOG_WARNINGS | KI_LOG_ERRORS | KI_LOG_PROGRESS | KI_LOG_TIMESTAMP | KI_LOG_COLOR;
  o->help = 0;
  o->width = o->height = 0;
  for (o->first = 1; o->first < argc && argv[o->first][0] == '-'; ++o->first) {
    const char* arg = argv[o->first];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
      o->help = 1;
    else if (strcmp(arg, "-v") == 0)
      o->flags |= KI_LOG_INFO | KI_LOG_STATS | KI_LOG_LOADING | KI_LOG_PLUGINS | KI_LOG_MEMORY;
    else if (strcmp(arg, "-r") != 0 || ++o->first >= argc || !ParseResolution(argv[o->first], o))
      return 0;
  }
  return o->help || o->first < argc;
}

/* Sets the resolution asked for on the command line; a width alone keeps the scene's
 * proportions. */
static void ApplyResolution(const Options* o) {
  if (!o->width) return;
  KtNode* options = KiUniverseGetOptions();
  int height = o->height;
  if (!height) {
    const int w = KiNodeGetInt(options, "xres"), h = KiNodeGetInt(options, "yres");
    height = w > 0 && h > 0 ? (int)((double)o->width * h / w + 0.5) : o->width;
    if (height < 1) height = 1;
  }
  KiNodeSetInt(options, "xres", o->width);
  KiNodeSetInt(options, "yres", height);
}

/* Loads every scene file in order; false at the first that does not load. */
static int LoadScenes(int argc, char** argv, const Options* o) {
  for (int i = o->first; i < argc; ++i)
    if (KiKSFLoad(argv[i], KI_NODE_ALL) != 0) {
      fprintf(stderr, "%s: could not load %s\n", argv[0], argv[i]);
      return 0;
    }
  return 1;
}

int main(int argc, char** argv) {
  Options o;
  if (!ParseArguments(argc, argv, &o)) {
    fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  if (o.help) {
    printf(kUsage, argv[0]);
    return 0;
  }
  KiSetAppString("render_scene");
  KiBegin();
  KiMsgSetConsoleFlags(o.flags);
  int failed = !LoadScenes(argc, argv, &o);
  if (!failed) {
    ApplyResolution(&o);
    static Targets targets;
    FindTargets(&targets);
    const int result = KiRender(KI_RENDER_MODE_IMAGE);
    Report(argv[0], result, &targets);
    failed = result != KI_SUCCESS;
  }
  KiEnd();
  return failed ? 1 : 0;
}
