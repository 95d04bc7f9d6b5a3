/* A node plug-in as a third party writes one: a shader type with nothing to set up, which
 * reports the interface version it was built with. The build makes it for the current
 * version, for one newer than the library serves and for an older one that it still serves. */
#include <string.h>

#include "ki/plugin.h"

static void Parameters(KtList* params, KtMetaDataStore* mds) {
  (void)params;
  (void)mds;
}
static void Initialize(KtNode* node, void* values) {
  (void)node;
  (void)values;
}
static void Update(KtNode* node, void* values) {
  (void)node;
  (void)values;
}
static void Finish(KtNode* node) { (void)node; }

static const KtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
static const KtNodeMethods kMethods = {&kCommon, NULL};

KI_NODE_LOADER {
  if (i > 0) return false;
  node->node_type = KI_NODE_SHADER;
  node->output_type = KI_TYPE_RGB;
  node->name = KI_TEST_NODE_TYPE;
  node->methods = &kMethods;
  strcpy(node->version, KI_TEST_PLUGIN_VERSION);
  return true;
}
