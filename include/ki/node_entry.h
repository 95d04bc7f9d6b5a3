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

typedef struct KtList KtList;
typedef struct KtMetaDataStore KtMetaDataStore;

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

KI_BEGIN_DECLS

/* Installs a node type: its kind (KI_NODE_*), the type of its output (KI_TYPE_NONE for none), its
 * name, the file of the plug-in that brings it (null for built-in types), its method tables and
 * the interface version it was built against. Failures are logged; nothing without a session. */
KI_VISIBLE void KiNodeEntryInstall(int type, uint8_t output_type, const char* name, const char* filename,
                                   const KtNodeMethods* methods, const char* version);

KI_END_DECLS

#endif
