// The Node suite: its tests, spread over the files of their themes, and what they share: the
// test node type "bogus", the figures of the universe, the single-node initialisation of
// render setup, and reads that fail a check rather than dereference what could not be made.
#pragma once

#include <cstdint>

#include "ki/array.h"
#include "ki/node_entry.h"
#include "scene/node.h"
#include "scene/node_jobs.h"
#include "scene/universe.h"
#include "selftest/runner.h"
#include "trace/shape_record.h"

namespace kivrel::selftest {

// Installs the shader type "bogus" with the test's own methods, as a plug-in would.
void InstallBogusNodeType();

// The universe's figures, -1 without a session.
inline int NumNodes() { return TheUniverse() ? int(TheUniverse()->getNumNodes()) : -1; }
inline int NumShaders() { return TheUniverse() ? int(TheUniverse()->getNumShaders()) : -1; }
inline int NumLights() { return TheUniverse() ? int(TheUniverse()->getNumLights()) : -1; }

// The shape kind that an initialised shape records; KI_SHAPE_NONE while it has none.
inline int GeometryType(const KtNode* node) {
  const KtShapeData* shape = node ? ShapeDataOf(node) : nullptr;
  return shape ? int(shape->kind) : int(KI_SHAPE_NONE);
}

inline void InitializeNodeIfAny(KtNode* node) {
  if (node) InitializeNode(node);
}

inline int ElementCount(const KtArray* array) { return array ? int(array->nelements) : -1; }
inline int KeyCount(const KtArray* array) { return array ? int(array->nkeys) : -1; }
inline int ElementType(const KtArray* array) { return array ? int(array->type) : -1; }

// Value i of an array's data, or a default-made value when there is none.
template <typename T>
T DataAt(const KtArray* array, uint32_t i) {
  return array && array->data && i < array->nelements * array->nkeys ? static_cast<const T*>(array->data)[i]
                                                                     : T{};
}

void NodeTestCreate();
void NodeTestInstall();
void NodeTestSetGetName();
void NodeTestSetGetParams();
void NodeTestSetGetArray();
void NodeTestSetGetArrayShortcut();
void NodeTestLink();
void NodeTestUnlink();
void NodeTestParamLookUp();
void NodeTestCount();
void NodeTestCountInstances();
void NodeTestIs();
void NodeTestGetGeomType();
void NodeTestUserDefinedParameters();
void NodeTestSynonyms();
void NodeTestGetTypeName();
void NodeTestHasParameter();
void NodeTestMetadata();
void NodeTestClone();
void NodeTestParamIterator();
void NodeTestUserParamIterator();
void NodeTestSetGetUserParams();
void NodeTestSetAttributes();
void NodeTestSetShader();

}  // namespace kivrel::selftest
