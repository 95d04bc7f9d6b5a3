/* What a host can observe of the process around sessions: its thread count, the actions of
 * the nine signals a session catches, and the bytes the allocator has handed out. */
#ifndef KI_TEST_SESSION_CYCLE_H
#define KI_TEST_SESSION_CYCLE_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

static const int kCaughtSignals[9] = {SIGHUP, SIGINT,  SIGSEGV, SIGBUS, SIGFPE,
                                      SIGILL, SIGABRT, SIGQUIT, SIGTERM};

typedef struct ProcessState {
  int threads;
  struct sigaction actions[9];
  size_t allocated;
} ProcessState;

static int CountThreads(void) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  for (struct dirent* e; (e = readdir(dir));)
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

/* The allocator that the library brought, asked through its own extension interface. */
static size_t AllocatedBytes(void) {
  typedef int (*Property)(const char*, size_t*);
  Property get = (Property)dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
  size_t value = 0;
  if (!get || !get("generic.current_allocated_bytes", &value)) return 0;
  return value;
}

static void Observe(ProcessState* s) {
  s->threads = CountThreads();
  for (int i = 0; i < 9; ++i) sigaction(kCaughtSignals[i], NULL, &s->actions[i]);
  s->allocated = AllocatedBytes();
}

/* The C library adds its own return trampoline (SA_RESTORER) to every action it installs, so
 * a restored default action reads back with that flag set; it is not part of the action. */
#ifndef SA_RESTORER
#define SA_RESTORER 0x04000000
#endif

/* Compares the thread count and the signal actions; returns the number of differences. */
static int Differences(const ProcessState* a, const ProcessState* b) {
  int n = 0;
  if (a->threads != b->threads) {
    fprintf(stderr, "thread count %d became %d\n", a->threads, b->threads);
    ++n;
  }
  for (int i = 0; i < 9; ++i) {
    if (a->actions[i].sa_handler != b->actions[i].sa_handler ||
        (a->actions[i].sa_flags & ~SA_RESTORER) != (b->actions[i].sa_flags & ~SA_RESTORER)) {
      fprintf(stderr, "the action of signal %d changed\n", kCaughtSignals[i]);
      ++n;
    }
  }
  return n;
}

#endif
