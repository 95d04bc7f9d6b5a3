/* A host that forks after its session began, with and without a render running: the child's
 * render and session end are refused at once (with an error on the standard error stream, not
 * through the log, whose lock a thread of the parent may have held), and the parent renders on. */
#define _GNU_SOURCE
#include <ki.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void BuildScene(int resolution) {
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetPtr(options, "camera", KiNode("persp_camera"));
  KiNodeSetStr(KiNode("box_filter"), "name", "f");
  KiNodeSetStr(KiNode("driver_display"), "name", "d");
  KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA f d"));
  KiNodeSetInt(options, "xres", resolution);
  KiNodeSetInt(options, "yres", resolution);
  KiNodeSetInt(options, "AA_samples", 4);
  KiNode("sphere");
}

/* The child's calls, each of which must be refused with its error; then _exit, as a child
 * should. A child that waits is ended by the alarm. */
static int Child(void) {
  alarm(20);
  const int render = KiRender(KI_RENDER_MODE_IMAGE);
  KiEnd();
  _exit(render == KI_ERROR ? 0 : 1);
}

static int ForkAndCheck(const char* when) {
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) Child();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: the child's calls were not refused (status %d)\n", when, status);
    return 0;
  }
  return 1;
}

static void* RenderInBackground(void* result) {
  *(int*)result = KiRender(KI_RENDER_MODE_IMAGE);
  return NULL;
}

int main(void) {
  KiBegin();
  BuildScene(64);
  int ok = ForkAndCheck("before any render");
  ok = KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS && ok;
  ok = ForkAndCheck("after a render") && ok;

  /* A larger render runs while the process forks. */
  KiNodeSetInt(KiUniverseGetOptions(), "xres", 512);
  KiNodeSetInt(KiUniverseGetOptions(), "yres", 512);
  int background = -1;
  pthread_t thread;
  if (pthread_create(&thread, NULL, RenderInBackground, &background) != 0) return 1;
  for (int i = 0; i < 5000 && !KiRendering(); ++i) usleep(1000);
  ok = ForkAndCheck("during a render") && ok;
  pthread_join(thread, NULL);
  ok = background == KI_SUCCESS && ok;
  ok = KiRender(KI_RENDER_MODE_IMAGE) == KI_SUCCESS && ok;
  KiEnd();
  if (!ok) fprintf(stderr, "the parent's renders failed or the child's calls were not refused\n");
  return ok ? 0 : 1;
}
