// The camera record's life: made once by a camera type's initialize, rebuilt from the common
// parameters by every update, freed by finish. The update only reads the node and writes its
// record, and node jobs hand a node to one thread at a time, so nothing here takes a lock.
#include "trace/camera_record.h"

#include <cmath>
#include <cstring>
#include <new>

#include "ki/memory.h"
#include "ki/msg.h"
#include "ki/node_entry.h"
#include "scene/node.h"
#include "scene/node_entry.h"
#include "trace/camera/camera_build.h"
#include "trace/camera/camera_values.h"

namespace kivrel {

CameraRecord* CameraRecordOf(const KtNode* node) {
  if (!node) return nullptr;
  const KtNodeEntry* entry = node->getNodeEntry();
  if (!entry || entry->type != KI_NODE_CAMERA) return nullptr;
  return static_cast<CameraRecord*>(NodeLocalData(node));
}

const KtCameraMethods* CameraMethodsOf(const KtNode* node) {
  const KtNodeEntry* entry = node ? node->getNodeEntry() : nullptr;
  if (!entry || entry->type != KI_NODE_CAMERA) return nullptr;
  return static_cast<const KtCameraMethods*>(entry->tmethods);
}

namespace {

// The node's own low bit (disabled) survives every change of the record pointer.
void AttachRecord(KtNode* node, CameraRecord* record) {
  node->local_data = reinterpret_cast<uintptr_t>(record) | (node->local_data & kLowBit);
}

void FreeMatrices(CameraRecord* r) {
  if (r->owns_matrices) KiFree(r->matrices);
  r->matrices = nullptr;
  r->owns_matrices = 0;
  r->key_count = 0;
}

void CopyScalars(const KtNode* node, CameraRecord* r) {
  r->shutter_start = CameraParamValue(node, CameraParam::kShutterStart).FLT;
  r->shutter_end = CameraParamValue(node, CameraParam::kShutterEnd).FLT;
  r->rolling_shutter = RollingShutter(CameraParamValue(node, CameraParam::kRollingShutter).INT);
  r->rolling_shutter_duration = CameraParamValue(node, CameraParam::kRollingShutterDuration).FLT;
  r->near_clip = CameraParamValue(node, CameraParam::kNearClip).FLT;
  r->far_clip = CameraParamValue(node, CameraParam::kFarClip).FLT;
  r->screen_window_min = CameraParamValue(node, CameraParam::kScreenWindowMin).PNT2;
  r->screen_window_max = CameraParamValue(node, CameraParam::kScreenWindowMax).PNT2;
  r->filtermap = CameraParamValue(node, CameraParam::kFiltermap).NODE;
  r->instant_shutter = r->shutter_start >= r->shutter_end;
  r->exposure_scale = std::exp2(CameraParamValue(node, CameraParam::kExposure).FLT);
}

// A perspective camera whose aperture_size is the single float 0 cannot blur.
bool DepthOfFieldPossible(const KtNode* node, const CameraRecord& r) {
  if (r.kind != CameraKind::kPerspective) return true;
  const KtParamEntry* p = NodeEntryFindParam(node->getNodeEntry(), KtString("aperture_size"));
  if (!p || p->type != KI_TYPE_ARRAY) return true;
  const KtArray* a = CameraSlot(node, p->index)->ARRAY;
  const bool zero = a && a->type == KI_TYPE_FLOAT && a->nelements == 1 && a->nkeys == 1 && a->data &&
                    static_cast<const float*>(a->data)[0] == 0.0f;
  return !zero;
}

// Motion keys that are all byte-for-byte the first need only the first.
void CollapseEqualKeys(CameraRecord* r) {
  for (uint32_t k = 1; k < r->key_count; ++k)
    if (std::memcmp(r->matrices[k], r->matrices[0], sizeof(KtMatrix)) != 0) return;
  if (r->key_count > 1) r->key_count = 1;
}

}  // namespace

}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiCameraInitialize(KtNode* node, void* data) {
  if (!node || CameraRecordOf(node) || !CameraMethodsOf(node)) return;
  void* block = KiMalloc(sizeof(CameraRecord));
  if (!block) return;
  auto* record = new (block) CameraRecord();
  record->node = node;
  record->local_data = data;
  AttachRecord(node, record);
  KiCameraUpdate(node, false);
}

KI_VISIBLE void KiCameraUpdate(KtNode* node, bool plane_distance) {
  CameraRecord* r = CameraRecordOf(node);
  if (!r) return;
  CheckTimeSamples(node);
  r->plane_distance = plane_distance;
  FreeMatrices(r);
  BuildCameraMatrices(node, r);
  RepairCameraMatrices(node, r);
  CopyScalars(node, r);
  r->dof = DepthOfFieldPossible(node, *r);
  CollapseEqualKeys(r);
  r->fov = PerspectiveMetadataFov(node);
  UpdateShutter(node, r);
}

KI_VISIBLE void KiCameraDestroy(KtNode* node) {
  CameraRecord* r = CameraRecordOf(node);
  if (!r) return;
  FreeMatrices(r);
  ReleaseShutterTables(r);
  AttachRecord(node, nullptr);
  r->~CameraRecord();
  KiFree(r);
}

KI_VISIBLE void* KiCameraGetLocalData(const KtNode* node) {
  const CameraRecord* r = CameraRecordOf(node);
  return r ? r->local_data : nullptr;
}

KI_END_DECLS
