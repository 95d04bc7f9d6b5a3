/* A host that links libki.so: when the library's allocator holds more than 100 MiB of free
 * pages, the next KiFree hands them back to the system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <ki.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*NumericProperty)(const char* name, size_t* value);

enum { kBlocks = 64, kBlockBytes = 4 << 20, kThreshold = 100 << 20 };

int main(void) {
  NumericProperty property = (NumericProperty)dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
  if (!property) {
    fprintf(stderr, "the library's allocator is not in the process\n");
    return 1;
  }
  void* blocks[kBlocks];
  for (int i = 0; i < kBlocks; ++i) {
    blocks[i] = KiMalloc(kBlockBytes);
    if (!blocks[i]) return 1;
    memset(blocks[i], 1, kBlockBytes);
  }
  /* Plain frees leave the pages with the allocator. */
  for (int i = 1; i < kBlocks; ++i) free(blocks[i]);
  size_t held = 0, kept = 0;
  property("tcmalloc.pageheap_free_bytes", &held);
  KiFree(blocks[0]);
  property("tcmalloc.pageheap_free_bytes", &kept);
  printf("free pages: %zu MiB before KiFree, %zu MiB after\n", held >> 20, kept >> 20);
  if (held <= kThreshold || kept > kThreshold) return 1;
  return 0;
}
