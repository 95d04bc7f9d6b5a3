/* render_scene: loads the scene files named on its command line into one session, renders the
 * image with progress, warnings and errors on the console, and names the image files that
 * the render wrote. Its exit status tells a scheduler how the job ended (kUsage lists them).
 *
 *   render_scene [-h] [-v] [-r WIDTH[xHEIGHT]] scene.ksf [more.ksf ...]
 *
 * -h prints the usage; -v adds the log, the plug-ins loaded and the statistics; -r renders at
 * another resolution than the scene's (with the width alone, the height keeps the scene's
 * proportions). A scene named "-" is read from standard input. An interrupt (Ctrl-C), a
 * termination signal or a scheduler's warning before a kill (SIGUSR1, SIGUSR2, SIGXCPU) stops
 * the render, which then names what it wrote; a signal that the program was started to ignore
 * (nohup) stays ignored. */
#define _GNU_SOURCE /* memfd_create */
#include <ki.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
    "  5 an image could not be written, 128+N stopped by signal N (SIGINT 130, SIGTERM 143,\n"
    "  SIGUSR1 138, SIGUSR2 140, SIGXCPU 152) before every image was complete\n";

/* The session's own record of what the render did: an anonymous file that the library's log
 * writes its info and warning lines to, which no other process can reach. It holds the line
 * that a file driver logs once it has put its complete image in place ("[type] name: wrote
 * "file""), and the warning of a stop signal that the library took ("signal caught: SIGTERM
 * -- ..."). Another job that writes the same names meanwhile changes nothing in it. */
static FILE* g_record = NULL;

static void OpenRecord(void) {
  const int fd = memfd_create("render_scene-record", MFD_CLOEXEC);
  char path[64];
  if (fd < 0) return;
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  KiMsgSetLogFileName(path);
  KiMsgSetLogFileFlags(KI_LOG_INFO | KI_LOG_WARNINGS);
  g_record = fdopen(fd, "r");
  if (!g_record) close(fd);
}

/* The text of a record line after the log's severity column and indent; null for a line
 * without the column. */
static const char* LineText(char* line) {
  char* bar = strchr(line, '|');
  if (!bar) return NULL;
  line[strcspn(line, "\n")] = '\0';
  return bar + 1 + strspn(bar + 1, " ");
}

/* Whether `text` starts with `piece`; the rest of it, or null. */
static const char* After(const char* text, const char* piece) {
  const size_t n = strlen(piece);
  return text && strncmp(text, piece, n) == 0 ? text + n : NULL;
}

/* Reads the record from its start and gives the first non-zero answer of `match` for a line's
 * text; 0 when no line gives one. */
typedef int (*LineMatch)(const char* text, const void* data);

static int ScanRecord(LineMatch match, const void* data) {
  char* line = NULL;
  size_t size = 0;
  int answer = 0;
  if (!g_record) return 0;
  rewind(g_record);
  while (!answer && getline(&line, &size, g_record) >= 0) {
    const char* text = LineText(line);
    if (text) answer = match(text, data);
  }
  free(line);
  return answer;
}

typedef struct WroteLine {
  const KtNode* driver;
  const char* file;
} WroteLine;

/* The line of a driver that says it put the file in place: "[type] name: wrote "file"". */
static int IsWroteLine(const char* text, const void* data) {
  const WroteLine* w = data;
  const char* t = After(After(text, "["), KiNodeEntryGetName(KiNodeGetNodeEntry(w->driver)));
  t = After(After(After(t, "] "), KiNodeGetName(w->driver)), ": wrote \"");
  t = After(After(t, w->file), "\"");
  return t && !*t;
}

/* The signals that stop the job: an interrupt, a termination, and the warnings that schedulers
 * send ahead of a kill (Slurm's --signal, PBS, SGE). */
enum { kStopCount = 5 };
static const int kStopSignals[kStopCount] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU};
static const char* const kStopNames[kStopCount] = {"SIGINT", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGXCPU"};

static const char* SignalName(int signal) {
  for (int i = 0; i < kStopCount; ++i)
    if (kStopSignals[i] == signal) return kStopNames[i];
  return "a signal";
}

/* The signal of a stop warning: "signal caught: SIGTERM -- ...". */
static int CaughtSignal(const char* text, const void* data) {
  const char* t = After(text, "signal caught: ");
  (void)data;
  for (int i = 0; i < kStopCount; ++i)
    if (After(After(t, kStopNames[i]), " ")) return kStopSignals[i];
  return 0;
}

/* Whether the record holds the line of `driver` that says it put `file` in place. */
static int RecordSaysWritten(const KtNode* driver, const char* file) {
  const WroteLine w = {driver, file};
  return ScanRecord(IsWroteLine, &w);
}

/* The stop signal whose warning the record holds: one that the library took before this
 * program could note it (while the session began). 0 when none. */
static int RecordedStopSignal(void) { return ScanRecord(CaughtSignal, NULL); }

/* A file that a driver may write. */
typedef struct Target {
  char name[PATH_MAX];
  int driver; /* index into Targets.drivers */
} Target;

/* A file driver of the scene: its node, whether an output statement names it, and whether it
 * appends, in which case a stopped render still writes a file that holds the old image's
 * missing tiles. */
typedef struct Driver {
  const KtNode* node;
  int used;
  int append;
} Driver;

enum { kMaxTargets = 256 };

typedef struct Targets {
  int count, driver_count;
  /* An output statement names a driver whose files the library keeps no record of: one that
   * writes no file (a display), or a plug-in's driver, which may write its own. */
  int unrecorded_named;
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
  d->node = driver;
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
  t->count = t->driver_count = t->unrecorded_named = 0;
  KtNodeIterator* it = KiUniverseGetNodeIterator(KI_NODE_DRIVER);
  while (!KiNodeIteratorFinished(it)) {
    const KtNode* driver = KiNodeIteratorGetNext(it);
    if (!driver) continue;
    const KtNodeEntry* entry = KiNodeGetNodeEntry(driver);
    const int writes_files = KiNodeEntryLookUpParameter(entry, "filename") != NULL;
    if (writes_files) AddDriverTargets(t, driver);
    if ((!writes_files || KiNodeEntryGetFilename(entry)) && NamedByOutputs(KiNodeGetName(driver)))
      t->unrecorded_named = 1;
  }
  KiNodeIteratorDestroy(it);
}

/* Whether this render's driver put the file in place, as the session's record says. */
static int WasWritten(const Targets* t, const Target* target) {
  return RecordSaysWritten(t->drivers[target->driver].node, target->name);
}

/* Prints each file the render wrote as an image, or as a partial one when a stopped render
 * appended to it; returns how many. */
static int ListWritten(const Targets* t, int stopped) {
  int written = 0;
  for (int i = 0; i < t->count; ++i) {
    if (!WasWritten(t, &t->items[i])) continue;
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
      written = t->items[i].driver == d && WasWritten(t, &t->items[i]);
    if (!written) return 0;
  }
  return used > 0;
}

/* The program handles the stop signals itself from the start of main to its end: its handler
 * notes the first, and while the session is open hands each on to the library's handler, which
 * turns it into a stop of the render. The session installs that handler for SIGINT and SIGTERM;
 * the scheduler's warnings reach it through this program. Before the session and after it the
 * note is all: a stop before the render ends the job with nothing written, and one after it
 * changes nothing. A signal that the program was started to ignore (nohup) stays ignored. */
static volatile sig_atomic_t g_stop_signal = 0;
static volatile sig_atomic_t g_chained = 0;
static struct sigaction g_library_action;

static void NoteStopSignal(int signal, siginfo_t* info, void* context) {
  if (!g_stop_signal) g_stop_signal = signal;
  if (g_chained) g_library_action.sa_sigaction(signal, info, context);
}

static void CatchStopSignals(void) {
  struct sigaction note;
  memset(&note, 0, sizeof note);
  note.sa_sigaction = NoteStopSignal;
  note.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&note.sa_mask);
  for (int i = 0; i < kStopCount; ++i) sigaddset(&note.sa_mask, kStopSignals[i]);
  for (int i = 0; i < kStopCount; ++i) {
    struct sigaction inherited;
    if (sigaction(kStopSignals[i], NULL, &inherited) != 0) continue;
    if (!(inherited.sa_flags & SA_SIGINFO) && inherited.sa_handler == SIG_IGN) continue;
    sigaction(kStopSignals[i], &note, NULL);
  }
}

/* The libraries that the program loads set themselves up before main. The note is in place
 * before they do: the system runs this ahead of every library's own initialisation, once it
 * has loaded them. */
static void CatchStopSignalsEarly(int argc, char** argv, char** environment) {
  (void)argc, (void)argv, (void)environment;
  CatchStopSignals();
}
__attribute__((section(".preinit_array"),
               used)) static void (*const kCatchEarly)(int, char**, char**) = CatchStopSignalsEarly;

/* The session unblocks the signals it handles on the thread that began it; the warnings that
 * this program hands on are unblocked with them, so that one sent while the job started, with
 * the signals blocked, arrives now as SIGINT and SIGTERM do. */
static void UnblockStopSignals(void) {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < kStopCount; ++i) {
    struct sigaction now;
    if (sigaction(kStopSignals[i], NULL, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
        now.sa_sigaction == NoteStopSignal)
      sigaddset(&set, kStopSignals[i]);
  }
  sigprocmask(SIG_UNBLOCK, &set, NULL);
}

/* Puts the note back in front of the handler that the session installed over it, and hands
 * every stop signal on to that handler. */
static void ChainLibraryHandlers(void) {
  for (int i = 0; i < kStopCount; ++i) {
    struct sigaction library;
    if (sigaction(kStopSignals[i], NULL, &library) != 0 || !(library.sa_flags & SA_SIGINFO) ||
        library.sa_sigaction == NoteStopSignal)
      continue;
    if (!g_chained) g_library_action = library;
    g_chained = 1;
    struct sigaction note = library;
    note.sa_sigaction = NoteStopSignal;
    sigaction(kStopSignals[i], &note, NULL);
  }
  UnblockStopSignals();
}

static void UnchainLibraryHandlers(void) { g_chained = 0; }

/* The stop signal that came, 0 when none did. */
static int StopSignal(void) { return g_stop_signal ? g_stop_signal : RecordedStopSignal(); }

/* A stop that came before the render began: nothing was written. */
static int StoppedBeforeRender(const char* program, int stop) {
  fprintf(stderr, "%s: %s came before the render began; no image file was written\n", program,
          SignalName(stop));
  return 128 + stop;
}

/* Says how the render ended and what it left on disk, and gives the exit status. What counts
 * is what this render's drivers put in place: a stop signal that came while the images were
 * being written, once they were all finished, ends the job as done. A render that stopped or
 * failed leaves the earlier files as they were, except where a driver appends. */
static int Report(const char* program, int result, int stop, const Targets* t) {
  const int stopped = result == KI_RENDER_ABORTED || result == KI_RENDER_INTERRUPTED;
  int status = kExitDone;
  if (result == KI_SUCCESS) {
    /* A render that succeeded wrote every file its valid outputs name; with no file and no
     * display or plug-in driver to show for it, no output statement was valid. */
    if (ListWritten(t, 0) || t->unrecorded_named) return kExitDone;
    fprintf(stderr, "%s: the render failed: no valid output statement (result %d)\n", program, result);
    fprintf(stderr, "%s: no image file was written; this job left earlier files as they were\n", program);
    return kExitRender;
  }
  if (stopped && stop && EveryImageWritten(t)) {
    fprintf(stderr, "%s: %s came during the write of the images, which were finished\n", program,
            SignalName(stop));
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
    fprintf(stderr, "%s: no image file was written; this job left earlier files as they were\n", program);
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

/* Loads every scene file in order; the exit status of the first that does not load or of a
 * stop that came meanwhile, else kExitDone. */
static int LoadScenes(int argc, char** argv, const Options* o) {
  for (int i = o->first; i < argc; ++i) {
    if (KiKSFLoad(argv[i], KI_NODE_ALL) == 0) continue;
    if (StopSignal()) break;
    fprintf(stderr, "%s: could not load %s\n", argv[0],
            strcmp(argv[i], "-") ? argv[i] : "the standard input");
    return kExitScene;
  }
  return StopSignal() ? StoppedBeforeRender(argv[0], StopSignal()) : kExitDone;
}

/* Renders the loaded scene and reports how it ended. */
static int Render(const char* program, const Options* o) {
  static Targets targets;
  ApplyResolution(o);
  FindTargets(&targets);
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  /* The stop that counts is one the render took; a later one changes nothing. */
  const int stop = StopSignal();
  UnchainLibraryHandlers();
  return Report(program, result, stop, &targets);
}

int main(int argc, char** argv) {
  CatchStopSignals(); /* again, where the early call did not run */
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
  if (g_stop_signal) return StoppedBeforeRender(argv[0], g_stop_signal);
  KiSetAppString("render_scene");
  KiBegin();
  ChainLibraryHandlers();
  OpenRecord();
  KiMsgSetConsoleFlags(o.flags);
  int status = LoadScenes(argc, argv, &o);
  if (status == kExitDone) status = Render(argv[0], &o);
  UnchainLibraryHandlers();
  KiEnd();
  return status;
}
