/* A host on a machine whose description cannot be read (run with the /proc files hidden): the
 * log file it opens after KiBegin still starts with the session's header, and the warnings
 * raised while the header was made stand in it where they were raised. */
#include <ki.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The position of the first line at or after `from` that contains `text`, or -1. */
static long Find(const char* log, long from, const char* text) {
  if (from < 0) return -1;
  const char* at = strstr(log + from, text);
  return at ? (long)(at - log) : -1;
}

int main(void) {
  char path[] = "/tmp/ki_log_header_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  KiBegin();
  KiMsgSetLogFileName(path);
  KiMsgInfo("the host's first message");
  KiEnd();

  char log[1 << 16] = "";
  FILE* in = fopen(path, "r");
  const size_t n = in ? fread(log, 1, sizeof log - 1, in) : 0;
  if (in) fclose(in);
  unlink(path);
  log[n] = '\0';

  const char* in_order[] = {"log started", "Kivrel ",
                            "running on",  "error opening /proc/meminfo",
                            " with 0MB",   "the host's first message"};
  long at = 0;
  for (size_t i = 0; i < sizeof in_order / sizeof in_order[0]; ++i) {
    at = Find(log, at, in_order[i]);
    if (at < 0) {
      fprintf(stderr, "the log file lacks \"%s\" where it belongs:\n%s", in_order[i], log);
      return 1;
    }
  }
  if (!strstr(log, "/proc/cpuinfo reports no \"model name\"")) {
    fprintf(stderr, "the log file lacks the missing model name:\n%s", log);
    return 1;
  }
  return 0;
}
