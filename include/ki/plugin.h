/* Plug-in libraries: the entry records that node, procedural and volume plug-ins fill, and the
 * calls that load node plug-ins from a search path. A library stays loaded until the session
 * ends. */
#ifndef KI_PLUGIN_H
#define KI_PLUGIN_H

#include "node_entry.h"
#include "types.h"

/* The interface version a plug-in reports: arch.major.minor. */
#define KI_PLUGIN_VERSION "4.2.10"

/* What a node plug-in's "NodeLoader" entry fills for one node type. */
typedef struct KtNodeLoaderInfo {
  int node_type;                /* KI_NODE_* */
  uint8_t output_type;          /* KI_TYPE_* of a shader's output; KI_TYPE_NONE for none */
  const char* name;             /* the node type's name */
  const KtNodeMethods* methods; /* its method tables */
  char version[32];             /* the interface version it was built against, KI_PLUGIN_VERSION */
} KtNodeLoaderInfo;

#ifdef __cplusplus
static_assert(sizeof(KtNodeLoaderInfo) == 56, "the loader record is pinned for plug-ins");
#endif

/* The entry of a node plug-in: for index 0, 1, 2, ... it describes node type i and returns
 * true, and returns false when there is none. Write it as
 *   KI_NODE_LOADER { if (i > 0) return false; node->name = "my_shader"; ...; return true; } */
typedef bool (*KtNodeLoader)(int i, KtNodeLoaderInfo* node);
#define KI_NODE_LOADER KI_API bool NodeLoader(int i, KtNodeLoaderInfo* node)

struct KtShaderGlobals;
struct KtVolumeData;
struct KtVolumeIntersectionInfo;

/* The table that a procedural library's "ProcLoader" entry, or a loader function, fills. */
typedef struct KtProcMethods {
  int (*Init)(KtNode* node, void** user_data);
  int (*Cleanup)(void* user_data);
  int (*NumNodes)(void* user_data);
  KtNode* (*GetNode)(void* user_data, int i);
  char version[32];
  bool (*PluginInit)(void** plugin_data);   /* optional: once per library, after the version check */
  void (*PluginCleanup)(void* plugin_data); /* optional: once per library, at session end */
  bool (*InitBounds)(KtNode* node, KtBBox* bounds, void** user_data); /* optional */
  void* plugin_data;
} KtProcMethods;

/* The table that a volume library's "VolumePluginLoader" entry fills. */
typedef struct KtVolumeMethods {
  bool (*Init)(void** library_data);
  void (*Cleanup)(void* library_data);
  bool (*CreateVolume)(void* library_data, const char* data, const KtNode* node, struct KtVolumeData* volume);
  void (*CleanupVolume)(void* library_data, struct KtVolumeData* volume, const KtNode* node);
  bool (*Sample)(void* library_data, const struct KtVolumeData* volume, const char* channel,
                 const struct KtShaderGlobals* sg, int interpolation, KtParamValue* value, uint8_t* type);
  void (*RayExtents)(void* library_data, const struct KtVolumeData* volume,
                     const struct KtVolumeIntersectionInfo* info, uint8_t thread, float time,
                     const KtPoint* origin, const KtVector* direction, float t0, float t1);
  char version[32];
  bool (*UpdateVolume)(void* library_data, const char* data, const KtNode* node, struct KtVolumeData* volume);
  bool (*SampleKtString)(void* library_data, const struct KtVolumeData* volume, const KtString* channel,
                         const struct KtShaderGlobals* sg, int interpolation, KtParamValue* value,
                         uint8_t* type);
  void* library_data;
} KtVolumeMethods;

#ifdef __cplusplus
static_assert(sizeof(KtProcMethods) == 96, "the procedural table is pinned for plug-ins");
#endif

/* The entry of a procedural library, and the signature of a loader function given in a
 * procedural's "funcptr": fills the table and returns non-zero, or returns 0 to refuse. It runs
 * once per library (or function) per session, on a zeroed table whose version reads
 * "UNKNOWN VERSION" until the loader writes its own. Write it as
 *   KI_PROC_LOADER {
 *     methods->Init = ...; strcpy(methods->version, KI_PLUGIN_VERSION); return 1;
 *   } */
typedef int (*KtProcLoader)(KtProcMethods* methods);
#define KI_PROC_LOADER KI_API int ProcLoader(KtProcMethods* methods)

KI_BEGIN_DECLS

/* Loads the node plug-ins on a ':'-separated path of directories and library files: every
 * ".so", then every ".sog" library of a directory, in name order, and each library file named.
 * A library already loaded is not loaded again. Nothing without a session. */
KI_VISIBLE void KiLoadPlugins(const char* path);
/* The same as KiLoadPlugins. */
KI_VISIBLE void KiLoadPlugin(const char* path);
/* The library-wide data of the procedural library behind a "procedural" node; null for other
 * nodes or when no library is registered for it. */
KI_VISIBLE void* KiProceduralGetPluginData(const KtNode* node);

KI_END_DECLS

#endif
