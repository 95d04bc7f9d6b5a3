/* A machine whose description cannot be read: opening /proc/cpuinfo or /proc/meminfo fails as
 * if the files were not there. Preloaded. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Takes the place of open, open64, fopen and fopen64 in the process it is loaded into. Each
   wrapper first asks Hidden whether the path is one of the two names, compared as exact text, and
   if so sets errno to ENOENT and fails. Other calls go on to the next definition in the library
   search order, found by dlsym with RTLD_NEXT. */
static int Hidden(const char* path) {
  return path && (strcmp(path, "/proc/cpuinfo") == 0 || strcmp(path, "/proc/meminfo") == 0);
}

/* The caller passes a third argument only when a file may be created, and reading one that was not
   passed is undefined. O_TMPFILE shares a bit with O_DIRECTORY on Linux, so the whole mask is
   compared: opening a plain directory gives 0. */
static mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define KI_EXPORT __attribute__((visibility("default")))

/* One body serves both names, and #name turns the same word into the string for dlsym, so a
   wrapper cannot forward to the wrong function. */
#define KI_OPEN(name)                                                                             \
  KI_EXPORT int name(const char* path, int flags, ...) {                                          \
    va_list args;                                                                                 \
    va_start(args, flags);                                                                        \
    const mode_t mode = ModeOf(flags, args);                                                      \
    va_end(args);                                                                                 \
    if (Hidden(path)) {                                                                           \
      errno = ENOENT;                                                                             \
      return -1;                                                                                  \
    }                                                                                             \
    int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return next(path, flags, mode);                                                               \
  }

KI_OPEN(open)
KI_OPEN(open64)

#define KI_FOPEN(name)                                                  \
  KI_EXPORT FILE* name(const char* path, const char* mode) {            \
    if (Hidden(path)) {                                                 \
      errno = ENOENT;                                                   \
      return NULL;                                                      \
    }                                                                   \
    FILE* (*next)(const char*, const char*) =                           \
        (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name); \
    return next(path, mode);                                            \
  }

KI_FOPEN(fopen)
KI_FOPEN(fopen64)
