/* A host in twenty lines: a lit sphere seen by a camera, rendered into hello.png. */
#include <ki.h>

/* Builds the scene by calls on nodes in the default universe between KiBegin and KiEnd, renders it
   once and turns the result into the exit status. */
int main(void) {
  KiBegin();
  KiMsgSetConsoleFlags(KI_LOG_WARNINGS | KI_LOG_ERRORS);
  KiNodeSetPtr(KiNode("sphere"), "shader", KiNode("standard"));
  KtNode* light = KiNode("distant_light");
  KiNodeSetVec(light, "direction", -1, -1, -1);
  KiNodeSetFlt(light, "intensity", 3);
  KtNode* camera = KiNode("persp_camera");
  KiNodeSetPnt(camera, "position", 0, 0, 4);
  KiNodeSetStr(KiNode("gaussian_filter"), "name", "filter");
  KiNodeSetStr(KiNode("driver_png"), "name", "png");
  KiNodeSetStr(KiNodeLookUpByName("png"), "filename", "hello.png");
  KtNode* options = KiUniverseGetOptions();
  KiNodeSetPtr(options, "camera", camera);
  /* The string refers to nodes by name, so "filter" and "png" must match the names set above. */
  KiNodeSetArray(options, "outputs", KiArray(1, 1, KI_TYPE_STRING, "RGBA RGBA filter png"));
  const int result = KiRender(KI_RENDER_MODE_IMAGE);
  KiEnd();
  return result == KI_SUCCESS ? 0 : 1;
}
