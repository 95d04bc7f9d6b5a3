/* A procedural library as a third party writes one: it turns the node's "data" text into
 * spheres. The text is a list of spheres, four numbers each: the centre's x, y and z and the
 * radius, as in "0 0 0 1  3 0 0 0.5". Each sphere takes the procedural's shaders and
 * visibility through inheritance, so the library sets nothing else on it.
 *
 * The library also counts its library-wide initialisations, which a host can read through the
 * exported SpheresInitCount, to see that the renderer calls it once however many procedurals
 * name the library. */
#include <stdlib.h>
#include <string.h>

#include "ki.h"
#include "ki/plugin.h"

#ifndef SPHERES_VERSION
#define SPHERES_VERSION KI_PLUGIN_VERSION
#endif

enum { kMaxSpheres = 256 };

typedef struct Spheres {
  int count;
  float spheres[kMaxSpheres][4]; /* x, y, z, radius */
} Spheres;

static int g_init_count = 0;
static int g_library_data = 0;

KI_API int SpheresInitCount(void) { return g_init_count; }

/* Reads up to kMaxSpheres whole groups of four numbers; a trailing partial group is left out. */
static int ParseSpheres(const char* text, Spheres* out) {
  out->count = 0;
  float values[4];
  int n = 0;
  while (text && *text && out->count < kMaxSpheres) {
    char* end = NULL;
    const float f = strtof(text, &end);
    if (end == text) break;
    text = end;
    values[n++] = f;
    if (n == 4) {
      memcpy(out->spheres[out->count++], values, sizeof values);
      n = 0;
    }
  }
  return out->count;
}

static int Init(KtNode* node, void** user_data) {
  Spheres* spheres = (Spheres*)malloc(sizeof(Spheres));
  if (!spheres) return 0;
  ParseSpheres(KiNodeGetStr(node, "data"), spheres);
  *user_data = spheres;
  return 1;
}

static int Cleanup(void* user_data) {
  free(user_data);
  return 1;
}

static int NumNodes(void* user_data) { return ((const Spheres*)user_data)->count; }

/* An array that the node refuses (a value that is not finite) stays ours to destroy. */
static void SetArray(KtNode* node, const char* name, KtArray* array) {
  KiNodeSetArray(node, name, array);
  if (array && KiNodeGetArray(node, name) != array) KiArrayDestroy(array);
}

static KtNode* GetNode(void* user_data, int i) {
  const Spheres* spheres = (const Spheres*)user_data;
  if (i < 0 || i >= spheres->count) return NULL;
  const float* s = spheres->spheres[i];
  KtNode* sphere = KiNode("sphere");
  if (!sphere) return NULL;
  const KtPoint center = {s[0], s[1], s[2]};
  SetArray(sphere, "center", KiArray(1, 1, KI_TYPE_POINT, center));
  SetArray(sphere, "radius", KiArray(1, 1, KI_TYPE_FLOAT, s[3]));
  return sphere;
}

static bool PluginInit(void** plugin_data) {
  ++g_init_count;
  *plugin_data = &g_library_data;
  return true;
}

static void PluginCleanup(void* plugin_data) { (void)plugin_data; }

KI_PROC_LOADER {
  methods->Init = Init;
  methods->Cleanup = Cleanup;
  methods->NumNodes = NumNodes;
  methods->GetNode = GetNode;
  methods->PluginInit = PluginInit;
  methods->PluginCleanup = PluginCleanup;
  strcpy(methods->version, SPHERES_VERSION);
  return 1;
}
