/* A host whose preloaded allocator covers only malloc, free, calloc and realloc: every other
 * call of the family, which the library also exports, must make blocks that the host's free
 * takes, with no session and through a session that renders. Run with "session" for the
 * second. */
#define _GNU_SOURCE
#include <ki.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Aligned(const void* block, uintptr_t alignment) {
  return block && ((uintptr_t)block & (alignment - 1)) == 0;
}

/* Each block goes back through the host's free. */
static int EveryCallOfTheFamily(void) {
  void* block = NULL;
  if (posix_memalign(&block, 64, 100) != 0 || !Aligned(block, 64)) return 0;
  free(block);
  block = memalign(128, 100);
  if (!Aligned(block, 128)) return 0;
  free(block);
  block = aligned_alloc(64, 128);
  if (!Aligned(block, 64)) return 0;
  free(block);
  block = valloc(100);
  if (!Aligned(block, 4096)) return 0;
  free(block);
  block = pvalloc(100);
  if (!Aligned(block, 4096)) return 0;
  free(block);
  block = malloc(100);
  if (!block || malloc_usable_size(block) < 100) return 0;
  free(block);
  return 1;
}

static int RenderOnce(void) {
  KiBegin();
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetPtr(options, "camera", KiNode("persp_camera"));
  KiNodeSetStr(KiNode("box_filter"), "name", "f");
  KiNodeSetStr(KiNode("driver_display"), "name", "d");
  KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA f d"));
  KiNodeSetInt(options, "xres", 16);
  KiNodeSetInt(options, "yres", 16);
  KiNode("sphere");
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  KiEnd();
  return result == KI_SUCCESS;
}

int main(int argc, char** argv) {
  const int session = argc > 1 && strcmp(argv[1], "session") == 0;
  if (!EveryCallOfTheFamily()) {
    fprintf(stderr, "a call of the allocation family failed\n");
    return 1;
  }
  if (session && !RenderOnce()) {
    fprintf(stderr, "the render failed\n");
    return 1;
  }
  return EveryCallOfTheFamily() ? 0 : 1;
}
