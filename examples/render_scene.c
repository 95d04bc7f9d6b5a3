/* render_scene: loads the scene files named on its command line into one session, renders the
 * image with progress, warnings and errors on the console, and names the image files that
 * the scene's drivers write. Exits 0 when every file loaded and the render succeeded.
 *
 *   render_scene [-v] scene.ksf [more.ksf ...]     (-v adds the log and the statistics) */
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

int main(int argc, char** argv) {
  int first = 1, flags = KI_LOG_WARNINGS | KI_LOG_ERRORS | KI_LOG_PROGRESS | KI_LOG_TIMESTAMP | KI_LOG_COLOR;
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    flags |= KI_LOG_INFO | KI_LOG_STATS | KI_LOG_LOADING | KI_LOG_MEMORY;
    first = 2;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: %s [-v] scene.ksf [more.ksf ...]\n", argv[0]);
    return 2;
  }
  KiSetAppString("render_scene");
  KiBegin();
  KiMsgSetConsoleFlags(flags);
  int failed = 0;
  for (int i = first; i < argc && !failed; ++i)
    if (KiKSFLoad(argv[i], KI_NODE_ALL) != 0) {
      fprintf(stderr, "%s: could not load %s\n", argv[0], argv[i]);
      failed = 1;
    }
  if (!failed) {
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
