/* A volume library as a third party writes one: a box of constant (or linear) channels. The node's "data"
 * text is a list of words:
 *
 *   bounds x0 y0 z0 x1 y1 z1   the box the data fills, in object space (default -0.5 .. 0.5)
 *   step s                     the step between samples it recommends (default 0.05)
 *   float NAME v               a channel of one number
 *   rgb NAME r g b             a colour channel; likewise rgba (four numbers), vector and
 *                              point (three), point2 (two)
 *   ramp NAME v gx gy gz       a channel of one number that grows from v at the origin by
 *                              (gx, gy, gz) per unit of object space
 *
 * as in "bounds -1 -1 0 1 1 0.2 float density 3 rgb glow 1 0.5 0.25". A channel keeps its
 * value everywhere in the box; rays report the part of their way that lies inside it.
 *
 * The library counts the volumes it made and released, the library-wide initialisations, and
 * the directions it was given that were not of unit length; a host reads them through the
 * exported ConstantVolumeCounts, to see that every volume the renderer made was released. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ki.h"
#include "ki/volume.h"

#ifndef CONSTANT_VOLUME_VERSION
#define CONSTANT_VOLUME_VERSION KI_PLUGIN_VERSION
#endif

/* Builds that leave a method out, to see how a renderer copes. */
#ifdef CONSTANT_VOLUME_WITHOUT_EXTENTS
enum { kWithExtents = 0 };
#else
enum { kWithExtents = 1 };
#endif
#ifdef CONSTANT_VOLUME_WITHOUT_UPDATE
enum { kWithUpdate = 0 };
#else
enum { kWithUpdate = 1 };
#endif

enum { kMaxChannels = 16, kMaxName = 64 };

typedef struct Channel {
  char name[kMaxName];
  uint8_t type; /* KI_TYPE_FLOAT ... KI_TYPE_POINT2 */
  uint8_t ramp; /* value[0] + value[1..3] . P */
  float value[4];
} Channel;

/* The channel kinds of the data text, with their parameter types and sizes. */
static const struct {
  const char* word;
  uint8_t type;
  int size;
} kKinds[] = {{"float", KI_TYPE_FLOAT, 1},   {"rgb", KI_TYPE_RGB, 3},     {"rgba", KI_TYPE_RGBA, 4},
              {"vector", KI_TYPE_VECTOR, 3}, {"point", KI_TYPE_POINT, 3}, {"point2", KI_TYPE_POINT2, 2},
              {"ramp", KI_TYPE_FLOAT, 4}};
enum { kKindCount = sizeof kKinds / sizeof kKinds[0] };

typedef struct ConstantVolume {
  KtBBox box;
  float step;
  int count;
  Channel channels[kMaxChannels];
} ConstantVolume;

typedef struct Counts {
  long inits, created, released, non_unit;
} Counts;

static Counts g_counts;

static void Count(long* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

KI_API void ConstantVolumeCounts(long* inits, long* created, long* released, long* non_unit_directions) {
  *inits = __atomic_load_n(&g_counts.inits, __ATOMIC_RELAXED);
  *created = __atomic_load_n(&g_counts.created, __ATOMIC_RELAXED);
  *released = __atomic_load_n(&g_counts.released, __ATOMIC_RELAXED);
  *non_unit_directions = __atomic_load_n(&g_counts.non_unit, __ATOMIC_RELAXED);
}

/* ---- The data text ---- */

/* The next word of *text into word (at most size - 1 characters); 0 at the end. */
static int NextWord(const char** text, char* word, size_t size) {
  const char* s = *text;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') ++s;
  size_t n = 0;
  while (s[n] && s[n] != ' ' && s[n] != '\t' && s[n] != '\n' && s[n] != '\r') ++n;
  if (n == 0 || n >= size) return 0;
  memcpy(word, s, n);
  word[n] = '\0';
  *text = s + n;
  return 1;
}

static int Numbers(const char** text, float* out, int count) {
  for (int i = 0; i < count; ++i) {
    char word[64];
    char* end = NULL;
    if (!NextWord(text, word, sizeof word)) return 0;
    out[i] = strtof(word, &end);
    if (*end) return 0;
  }
  return 1;
}

/* A channel of the kind named by word; 0 for another word or when its numbers are missing. */
static int AddChannel(const char* word, const char** text, ConstantVolume* v) {
  for (int k = 0; k < kKindCount; ++k) {
    if (strcmp(word, kKinds[k].word)) continue;
    if (v->count == kMaxChannels) return 0;
    Channel* c = &v->channels[v->count];
    memset(c, 0, sizeof *c);
    c->type = kKinds[k].type;
    c->ramp = !strcmp(word, "ramp");
    if (!NextWord(text, c->name, sizeof c->name) || !Numbers(text, c->value, kKinds[k].size)) return 0;
    ++v->count;
    return 1;
  }
  return 0;
}

/* The volume the text describes; 0, with out untouched, when a word is not understood. */
static int Parse(const char* text, ConstantVolume* out) {
  ConstantVolume v;
  memset(&v, 0, sizeof v);
  v.box.min.x = v.box.min.y = v.box.min.z = -0.5f;
  v.box.max.x = v.box.max.y = v.box.max.z = 0.5f;
  v.step = 0.05f;
  char word[16];
  while (text && NextWord(&text, word, sizeof word)) {
    int ok = 0;
    if (!strcmp(word, "bounds"))
      ok = Numbers(&text, &v.box.min.x, 3) && Numbers(&text, &v.box.max.x, 3);
    else if (!strcmp(word, "step"))
      ok = Numbers(&text, &v.step, 1);
    else
      ok = AddChannel(word, &text, &v);
    if (!ok) {
      KiMsgWarning("[constant_volume] cannot read the data text at \"%s\"", word);
      return 0;
    }
  }
  *out = v;
  return 1;
}

/* ---- The library's methods ---- */

static bool Init(void** library_data) {
  Count(&g_counts.inits);
  *library_data = &g_counts;
  return true;
}

static bool CreateVolume(void* library_data, const char* data, const KtNode* node, KtVolumeData* volume) {
  (void)library_data, (void)node;
  ConstantVolume* v = (ConstantVolume*)malloc(sizeof(ConstantVolume));
  if (!v || !Parse(data, v)) {
    free(v);
    return false;
  }
  volume->plugin_data = v;
  volume->bounds = v->box;
  volume->reported_step = v->step;
  Count(&g_counts.created);
  return true;
}

static bool UpdateVolume(void* library_data, const char* data, const KtNode* node, KtVolumeData* volume) {
  (void)library_data, (void)node;
  ConstantVolume* v = (ConstantVolume*)volume->plugin_data;
  if (!v || !Parse(data, v)) return false;
  volume->bounds = v->box;
  volume->reported_step = v->step;
  return true;
}

static void CleanupVolume(void* library_data, KtVolumeData* volume, const KtNode* node) {
  (void)library_data, (void)node;
  if (!volume->plugin_data) return;
  free(volume->plugin_data);
  volume->plugin_data = NULL;
  Count(&g_counts.released);
}

static bool Sample(void* library_data, const KtVolumeData* volume, const char* channel,
                   const KtShaderGlobals* sg, int interpolation, KtParamValue* value, uint8_t* type) {
  (void)library_data, (void)interpolation;
  const ConstantVolume* v = (const ConstantVolume*)volume->plugin_data;
  for (int i = 0; v && channel && i < v->count; ++i) {
    const Channel* c = &v->channels[i];
    if (strcmp(c->name, channel)) continue;
    if (c->ramp) {
      const KtPoint* p = &sg->object_point;
      value->FLT = c->value[0] + c->value[1] * p->x + c->value[2] * p->y + c->value[3] * p->z;
    } else {
      memcpy(value, c->value, sizeof c->value); /* every kind lays its numbers out in order */
    }
    *type = c->type;
    return true;
  }
  return false;
}

/* The part of [t0, t1] along origin + t direction that lies in the box, by the slab test. */
static void RayExtents(void* library_data, const KtVolumeData* volume, const KtVolumeIntersectionInfo* info,
                       uint8_t thread, float time, const KtPoint* origin, const KtVector* direction, float t0,
                       float t1) {
  (void)library_data, (void)thread, (void)time;
  const ConstantVolume* v = (const ConstantVolume*)volume->plugin_data;
  const float o[3] = {origin->x, origin->y, origin->z};
  const float d[3] = {direction->x, direction->y, direction->z};
  const float lo[3] = {v->box.min.x, v->box.min.y, v->box.min.z};
  const float hi[3] = {v->box.max.x, v->box.max.y, v->box.max.z};
  if (fabsf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] - 1.0f) > 1e-5f) Count(&g_counts.non_unit);
  for (int a = 0; a < 3; ++a) {
    if (d[a] == 0.0f) {
      if (o[a] < lo[a] || o[a] > hi[a]) return;
      continue;
    }
    float near = (lo[a] - o[a]) / d[a], far = (hi[a] - o[a]) / d[a];
    if (near > far) {
      const float swap = near;
      near = far, far = swap;
    }
    if (near > t0) t0 = near;
    if (far < t1) t1 = far;
  }
  if (t0 < t1) KiVolumeAddIntersection(info, t0, t1);
}

KI_VOLUME_PLUGIN_LOADER {
  methods->Init = Init;
  methods->CreateVolume = CreateVolume;
  methods->CleanupVolume = CleanupVolume;
  methods->Sample = Sample;
  methods->RayExtents = kWithExtents ? RayExtents : NULL;
  methods->UpdateVolume = kWithUpdate ? UpdateVolume : NULL;
  strcpy(methods->version, CONSTANT_VOLUME_VERSION);
  return true;
}
