/* render_scene: loads the scene files named on its command line into one session, renders the
 * image with progress, warnings and errors on the console, and names the image files that
 * the scene's drivers write. Exits 0 when every file loaded and the render succeeded.
 *
 *   render_scene [-v] [-r WIDTH[xHEIGHT]] scene.ksf [more.ksf ...]
 *
 * -v adds the log and the statistics; -r renders at another resolution than the scene's (with
 * the width alone, the height keeps the scene's proportions). */
#define _DEFAULT_SOURCE
#include <ki.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Names the file of every driver node that wrote one; a driver that wrote nothing (its
 * output was refused) has no file to name. */
static void ListImages(void) {
  KtNodeIterator* it = KiUniverseGetNodeIterator(KI_NODE_DRIVER);
  while (!KiNodeIteratorFinished(it)) {
    const KtNode* driver = KiNodeIteratorGetNext(it);
    if (!driver || !KiNodeEntryLookUpParameter(KiNodeGetNodeEntry(driver), "filename")) continue;
    const char* name = KiNodeGetStr(driver, "filename");
    char path[PATH_MAX];
    if (name && *name && realpath(name, path)) printf("image: %s\n", path);
  }
  KiNodeIteratorDestroy(it);
}

typedef struct Options {
  int flags;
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
  o->width = o->height = 0;
  for (o->first = 1; o->first < argc && argv[o->first][0] == '-'; ++o->first) {
    const char* arg = argv[o->first];
    if (strcmp(arg, "-v") == 0)
      o->flags |= KI_LOG_INFO | KI_LOG_STATS | KI_LOG_LOADING | KI_LOG_MEMORY;
    else if (strcmp(arg, "-r") != 0 || ++o->first >= argc || !ParseResolution(argv[o->first], o))
      return 0;
  }
  return o->first < argc;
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

int main(int argc, char** argv) {
  Options o;
  if (!ParseArguments(argc, argv, &o)) {
    fprintf(stderr, "usage: %s [-v] [-r WIDTH[xHEIGHT]] scene.ksf [more.ksf ...]\n", argv[0]);
    return 2;
  }
  KiSetAppString("render_scene");
  KiBegin();
  KiMsgSetConsoleFlags(o.flags);
  int failed = 0;
  for (int i = o.first; i < argc && !failed; ++i)
    if (KiKSFLoad(argv[i], KI_NODE_ALL) != 0) {
      fprintf(stderr, "%s: could not load %s\n", argv[0], argv[i]);
      failed = 1;
    }
  if (!failed) {
    ApplyResolution(&o);
    const int result = KiRender(KI_RENDER_MODE_IMAGE);
    if (result == KI_SUCCESS)
      ListImages();
    else
      fprintf(stderr, "%s: the render failed (result %d)\n", argv[0], result);
    failed = result != KI_SUCCESS;
  }
  KiEnd();
  return failed ? 1 : 0;
}
