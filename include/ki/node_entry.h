/* Node types: the method tables that built-in types and plug-ins fill alike, and the calls that
 * install, find and describe them. */
#ifndef KI_NODE_ENTRY_H
#define KI_NODE_ENTRY_H

#include "params.h"

/* Node type codes; bit values, so that one mask can select several kinds. */
#define KI_NODE_UNDEFINED 0x00
#define KI_NODE_OPTIONS 0x01
#define KI_NODE_CAMERA 0x02
#define KI_NODE_LIGHT 0x04
#define KI_NODE_SHAPE 0x08
#define KI_NODE_SHADER 0x10
#define KI_NODE_OVERRIDE 0x20
#define KI_NODE_DRIVER 0x40
#define KI_NODE_FILTER 0x80
#define KI_NODE_ALL 0xFFFF

typedef struct KtMetaDataStore KtMetaDataStore;
typedef struct KtParamIterator KtParamIterator;

/* The common methods of a node type. */
typedef struct KtCommonMethods {
  /* Declares the type's parameters into the list and may set entry metadata in the store. */
  void (*parameters)(KtList* params, KtMetaDataStore* mds);
  /* Prepares a node before its first use in a render. */
  void (*initialize)(KtNode* node, void* values);
  /* Brings a node up to date with its parameters. */
  void (*update)(KtNode* node, void* values);
  /* Releases what initialize made. */
  void (*finish)(KtNode* node);
} KtCommonMethods;

/* What a node type hands over at installation: its common methods and the table of its kind
 * (KtShapeMethods, KtCameraMethods, ...), null for options and override. */
typedef struct KtNodeMethods {
  const KtCommonMethods* cmethods;
  const void* tmethods;
} KtNodeMethods;

/* The value structure of every light type with "_struct_size" begins with this head; the
 * installer places the common light parameters in it. A type that declares one of them
 * itself keeps that value where it declared it. */
typedef struct KtLightValueHead {
  KtString name;
  KtArray* matrix;
  KtArray* filters;
  KtArray* time_samples;
  KtRGB color;
  KtRGB shadow_color;
  float intensity;
  float exposure;
  float shadow_density;
  int32_t samples;
  bool cast_shadows;
  bool cast_volumetric_shadows;
  bool normalize;
  bool affect_diffuse;
  bool affect_specular;
  bool affect_volumetrics;
  float diffuse;
  float specular;
  float sss;
  float indirect;
  int32_t max_bounces;
  int32_t volume_samples;
  float volume;
} KtLightValueHead;

/* Bits of the shape flag word. The first seven are the packed boolean parameters; the others
 * belong to the renderer, and a parameter write keeps them. */
#define KI_SHAPE_FLAG_OPAQUE 0x0001
#define KI_SHAPE_FLAG_MATTE 0x0002
#define KI_SHAPE_FLAG_RECEIVE_SHADOWS 0x0004
#define KI_SHAPE_FLAG_SELF_SHADOWS 0x0008
#define KI_SHAPE_FLAG_INVERT_NORMALS 0x0010
#define KI_SHAPE_FLAG_USE_LIGHT_GROUP 0x0020
#define KI_SHAPE_FLAG_USE_SHADOW_GROUP 0x0040
#define KI_SHAPE_FLAG_CURVES 0x0080
#define KI_SHAPE_FLAG_INSTANCED 0x0100
#define KI_SHAPE_FLAG_INSTANCED_TWICE 0x0200

/* The value structure of every shape type begins with this head (shape types must declare
 * "_struct_size"); the installer places the common shape parameters in it. */
typedef struct KtShapeValueHead {
  KtString name;
  int32_t id;
  float ray_bias;
  uint8_t visibility;
  uint8_t sidedness;
  uint16_t flags; /* KI_SHAPE_FLAG_* */
  KtArray* matrix;
  KtArray* shader;
  KtArray* light_group;
  KtArray* shadow_group;
  KtArray* trace_sets;
  KtArray* transform_time_samples;
  KtArray* deform_time_samples;
} KtShapeValueHead;

#ifdef __cplusplus
static_assert(sizeof(KtLightValueHead) == 112, "the light value head is pinned for plug-ins");
static_assert(sizeof(KtShapeValueHead) == 80, "the shape value head is pinned for plug-ins");
#endif

KI_BEGIN_DECLS

/* Installs a node type: its parameters method runs, the common parameters of its kind and
 * "name" are appended. Without a session, or for a null name or method table, nothing
 * happens; a refused type is reported in the log and leaves the table as it was. A null
 * version records the library's banner. */
KI_VISIBLE void KiNodeEntryInstall(int type, uint8_t output_type, const char* name, const char* filename,
                                   const KtNodeMethods* methods, const char* version);
/* Destroys the nodes of the type, then releases it. A node that refuses destruction keeps
 * the type installed, with an error. */
KI_VISIBLE void KiNodeEntryUninstall(const char* name);
/* The installed type of that name or "_synonym", or null. */
KI_VISIBLE const KtNodeEntry* KiNodeEntryLookUp(const char* name);
KI_VISIBLE const KtNodeEntry* KiNodeEntryLookUpKtString(KtString name);

/* Getters; a null entry gives null, 0 or KI_TYPE_NONE. */
KI_VISIBLE const char* KiNodeEntryGetName(const KtNodeEntry* nentry);
KI_VISIBLE int KiNodeEntryGetType(const KtNodeEntry* nentry);
/* "options", "camera", ..., "undefined" for a free slot, "unknown" for another code. */
KI_VISIBLE const char* KiNodeEntryGetTypeName(const KtNodeEntry* nentry);
/* The output type given at installation (KI_TYPE_NONE for none); the number of parameters,
 * "name" included; the declaration at index i, null when i is not below that number. */
KI_VISIBLE int KiNodeEntryGetOutputType(const KtNodeEntry* nentry);
KI_VISIBLE int KiNodeEntryGetNumParams(const KtNodeEntry* nentry);
KI_VISIBLE const KtParamEntry* KiNodeEntryGetParameter(const KtNodeEntry* nentry, uint32_t i);
/* The type's metadata store (see ki/metadata.h). */
KI_VISIBLE KtMetaDataStore* KiNodeEntryGetMetaDataStore_private(const KtNodeEntry* nentry);
/* The plug-in file that installed the type, null for a built-in one; its version text; the
 * number of its nodes that exist now. */
KI_VISIBLE const char* KiNodeEntryGetFilename(const KtNodeEntry* nentry);
KI_VISIBLE const char* KiNodeEntryGetVersion(const KtNodeEntry* nentry);
KI_VISIBLE int KiNodeEntryGetCount(const KtNodeEntry* nentry);
/* The declaration of that name or parameter "_synonym"; null for a null or empty name. */
KI_VISIBLE const KtParamEntry* KiNodeEntryLookUpParameter(const KtNodeEntry* nentry, const char* name);
KI_VISIBLE const KtParamEntry* KiNodeEntryLookUpParameterKtString(const KtNodeEntry* nentry, KtString name);

/* Walks the type's declarations in index order. A null iterator is finished and yields
 * null. */
KI_VISIBLE KtParamIterator* KiNodeEntryGetParamIterator(const KtNodeEntry* nentry);
KI_VISIBLE const KtParamEntry* KiParamIteratorGetNext(KtParamIterator* iter);
KI_VISIBLE bool KiParamIteratorFinished(const KtParamIterator* iter);
KI_VISIBLE void KiParamIteratorDestroy(KtParamIterator* iter);

KI_END_DECLS

#endif
