/* render_scene: loads the scene files named on its command line into one session, renders the
 * image with progress, warnings and errors on the console, and names the image files that
 * the render wrote. Its exit status tells a scheduler how the job ended (kUsage lists them).
 *
 *   render_scene [-h] [-v] [-r WIDTH[xHEIGHT]] scene.ksf [more.ksf ...]
 *
 * -h prints the usage; -v adds the log, the plug-ins loaded and the statistics; -r renders at
 * another resolution than the scene's (with the width alone, the height keeps the scene's
 * proportions). A scene named "-" is read from standard input. An interrupt (Ctrl-C) or a
 * termination signal stops the render, which then names what it wrote; a signal that the
 * program was started to ignore (nohup) stays ignored. */
#define _DEFAULT_SOURCE
#include <ki.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Exit statuses; a render stopped by a signal exits with 128 plus its number, as a shell
 * reports a process that the signal killed. */
enum {
  kExitDone = 0,
  kExitUsage = 2,
  kExitScene = 3,  /* a scene file did not load */
  kExitRender = 4, /* the render failed, or an error stopped it */
  kExitOutput = 5  /* an image file could not be written */
};

static const char kUsage[] =
    "usage: %s [-h] [-v] [-r WIDTH[xHEIGHT]] scene.ksf [more.ksf ...]\n"
    "  renders the scene files, loaded in order into one scene, and names the images written;\n"
    "  a scene named - is read from standard input\n"
    "  -h                 prints this text\n"
    "  -v                 adds the log, the plug-ins loaded and the statistics\n"
    "  -r WIDTH[xHEIGHT]  renders at this resolution (a width alone keeps the proportions)\n"
    "exit status: 0 every image written, 2 usage, 3 a scene did not load, 4 the render failed,\n"
    "  5 an image could not be written, 128+N stopped by signal N (SIGINT 130, SIGTERM 143)\n"
    "  before every image was complete\n";

/* A file that a driver may write, and what it was before the render: a file counts as written
 * when it appears or changes, so a name is printed only when this run wrote it. The file
 * drivers replace a file only with a complete image. */
typedef struct Target {
  char name[PATH_MAX];
  int existed;
  struct stat before;
  int driver; /* index into Targets.drivers */
} Target;

/* A file driver of the scene: whether an output statement names it, and whether it appends, in
 * which case a stopped render still writes a file that holds the old image's missing tiles. */
typedef struct Driver {
  int used;
  int append;
} Driver;

enum { kMaxTargets = 256 };

typedef struct Targets {
  int count, driver_count;
  Target items[kMaxTargets];
  Driver drivers[kMaxTargets];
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
  target->driver = t->driver_count - 1;
  ++t->count;
}

/* Whether some output statement holds the name as one of its words. */
static int NamedByOutputs(const char* name) {
  const KtArray* outputs = KiNodeGetArray(KiUniverseGetOptions(), "outputs");
  if (!name || !*name || !outputs || outputs->type != KI_TYPE_STRING) return 0;
  const size_t length = strlen(name);
  for (uint32_t i = 0; i < outputs->nelements; ++i) {
    const char* word = KiArrayGetStr(outputs, i);
    while (word && *word) {
      word += strspn(word, " \t");
      const size_t size = strcspn(word, " \t");
      if (size == length && strncmp(word, name, size) == 0) return 1;
      word += size;
    }
  }
  return 0;
}

/* The names a driver may write: its "filename" with the driver's first extension appended when
 * it has none (as the file drivers do), and the name as given (as the deep driver does). */
static void AddDriverTargets(Targets* t, const KtNode* driver) {
  const char* name = KiNodeGetStr(driver, "filename");
  if (!name || t->driver_count == kMaxTargets) return;
  Driver* d = &t->drivers[t->driver_count++];
  d->used = NamedByOutputs(KiNodeGetName(driver));
  d->append =
      KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(driver), "append") && KiNodeGetBool(driver, "append");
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
  t->count = t->driver_count = 0;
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

/* Prints each file the render wrote as an image, or as a partial one when a stopped render
 * appended to it; returns how many. */
static int ListWritten(const Targets* t, int stopped) {
  int written = 0;
  for (int i = 0; i < t->count; ++i) {
    if (!WasWritten(&t->items[i])) continue;
    char path[PATH_MAX];
    const char* label = stopped && t->drivers[t->items[i].driver].append ? "partial image" : "image";
    printf("%s: %s\n", label, realpath(t->items[i].name, path) ? path : t->items[i].name);
    ++written;
  }
  return written;
}

/* Whether every file driver that an output statement names wrote its file: false when there
 * is none, as for a render to the display alone. */
static int EveryImageWritten(const Targets* t) {
  int used = 0;
  for (int d = 0; d < t->driver_count; ++d) {
    if (!t->drivers[d].used) continue;
    ++used;
    int written = 0;
    for (int i = 0; i < t->count && !written; ++i)
      written = t->items[i].driver == d && WasWritten(&t->items[i]);
    if (!written) return 0;
  }
  return used > 0;
}

/* The signal that stopped the job (SIGINT or SIGTERM), noted before the library's handler,
 * which turns it into a stop of the render, takes it. */
static volatile sig_atomic_t g_stop_signal = 0;
static struct sigaction g_library_actions[2];

static void NoteStopSignal(int signal, siginfo_t* info, void* context) {
  g_stop_signal = signal;
  g_library_actions[signal == SIGTERM].sa_sigaction(signal, info, context);
}

/* Puts the note in front of the library's handler of each stop signal; a signal that is
 * ignored, or that the library does not handle, is left as it is. */
static void WatchStopSignals(void) {
  const int signals[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i) {
    struct sigaction* library = &g_library_actions[i];
    if (sigaction(signals[i], NULL, library) != 0 || !(library->sa_flags & SA_SIGINFO)) continue;
    struct sigaction note = *library;
    note.sa_sigaction = NoteStopSignal;
    sigaction(signals[i], &note, NULL);
  }
}

static const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

/* Says how the render ended and what it left on disk, and gives the exit status. What counts
 * is what the drivers wrote: a stop signal that came after every image was complete ends the
 * job as done. A render that stopped or failed leaves the earlier files as they were, except
 * where a driver appends. */
static int Report(const char* program, int result, const Targets* t) {
  const int stop = g_stop_signal;
  const int stopped = result == KI_RENDER_ABORTED || result == KI_RENDER_INTERRUPTED;
  int status = kExitDone;
  if (result == KI_SUCCESS) {
    ListWritten(t, 0);
    return kExitDone;
  }
  if (stopped && stop && EveryImageWritten(t)) {
    fprintf(stderr, "%s: %s came when every image was complete\n", program, SignalName(stop));
  } else if (stopped && stop) {
    fprintf(stderr, "%s: the render was stopped by %s (result %d)\n", program, SignalName(stop), result);
    status = 128 + stop;
  } else if (result == KI_RENDER_OUTPUT_FAILED) {
    fprintf(stderr, "%s: an image could not be written (result %d)\n", program, result);
    status = kExitOutput;
  } else if (stopped) {
    fprintf(stderr, "%s: the render was stopped by an error (result %d)\n", program, result);
    status = kExitRender;
  } else {
    fprintf(stderr, "%s: the render failed (result %d)\n", program, result);
    status = kExitRender;
  }
  fflush(stderr);
  if (!ListWritten(t, stopped && status != kExitDone) && status != kExitDone)
    fprintf(stderr, "%s: no image file was written; earlier files are unchanged\n", program);
  return status;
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
  for (o->first = 1; o->first < argc && argv[o->first][0] == '-' && argv[o->first][1]; ++o->first) {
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
      fprintf(stderr, "%s: could not load %s\n", argv[0],
              strcmp(argv[i], "-") ? argv[i] : "the standard input");
      return 0;
    }
  return 1;
}

int main(int argc, char** argv) {
  Options o;
  if (!ParseArguments(argc, argv, &o)) {
    fprintf(stderr, kUsage, argv[0]);
    return kExitUsage;
  }
  if (o.help) {
    printf(kUsage, argv[0]);
    return kExitDone;
  }
  /* A log read through a pipe that its reader closed (render_scene scene.ksf | head) must
   * not end the render: the library stops writing to it and the images are still written.
   * Likewise a file-size limit (ulimit -f) must not end the job silently with a temporary
   * left behind: the write that passes it fails, and the driver says so and cleans up. */
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  KiSetAppString("render_scene");
  KiBegin();
  WatchStopSignals();
  KiMsgSetConsoleFlags(o.flags);
  int status = kExitScene;
  if (LoadScenes(argc, argv, &o)) {
    ApplyResolution(&o);
    static Targets targets;
    FindTargets(&targets);
    status = Report(argv[0], KiRender(KI_RENDER_MODE_IMAGE), &targets);
  } else if (g_stop_signal) {
    status = 128 + g_stop_signal;
  }
  KiEnd();
  return status;
}
