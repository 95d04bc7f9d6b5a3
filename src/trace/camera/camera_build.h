// The steps of a camera record's update, each from the common parameters of the node.
#pragma once

#include "trace/camera_record.h"

namespace kivrel {

// Resets time_samples to {0, 1}, with a warning, unless it holds two or more strictly
// increasing floats.
void CheckTimeSamples(KtNode* node);
// One camera-to-world matrix per motion key into an owned block: from matrix when it was set,
// else from position, look_at and up. Without any key, one identity matrix.
void BuildCameraMatrices(const KtNode* node, CameraRecord* record);
// Drops a projective component and orthonormalises scaled matrices, each with its warning once
// per process; a singular matrix is reported once per process.
void RepairCameraMatrices(const KtNode* node, CameraRecord* record);
// The field of view of a plug-in camera whose type is declared perspective by metadata; 0 for
// any other.
float PerspectiveMetadataFov(const KtNode* node);
// The shutter in effect and, for a valid "curve", its tables.
void UpdateShutter(const KtNode* node, CameraRecord* record);
void ReleaseShutterTables(CameraRecord* record);

}  // namespace kivrel
