// What the built-in camera types share: reading their own parameters by position, the thin
// lens of the cameras with depth of field, and the common methods of a type without data of
// its own.
#pragma once

#include <cmath>
#include <numbers>

#include "ki/array.h"
#include "ki/camera.h"
#include "ki/node_entry.h"
#include "math/vector.h"
#include "scene/options.h"
#include "trace/camera/camera_values.h"

namespace kivrel {

constexpr float kCameraPi = std::numbers::pi_v<float>;

// A camera parameter of array type, read at the sample's key fraction.
inline float CameraFloat(const KtNode* node, int index, float relative_time, float fallback) {
  return FloatAt(CameraSlot(node, uint32_t(index))->ARRAY, relative_time, fallback);
}

// The aperture parameters, declared in this order by both lens cameras after their first two.
enum LensParam {
  kFocusDistance = 2,
  kApertureSize,
  kApertureBlades,
  kApertureRotation,
  kBladeCurvature,
  kApertureAspect
};

// Declares the lens parameters and their older names.
void DeclareLensParams(KtList* params, KtMetaDataStore* mds);

// Whether the lens opens for this sample: a positive aperture that the options do not ignore.
inline bool LensOpen(float aperture) { return aperture > 0 && !(g_options && g_options->ignore_dof); }

// The point of the lens for the sample, in the lens plane z = 0.
inline KtPoint LensPoint(const KtNode* node, const KtCameraInput* in, float aperture) {
  const KtPoint2 l =
      SampleLensAperture(CameraSlot(node, kApertureBlades)->INT, in->lensx, in->lensy, aperture,
                         CameraSlot(node, kApertureRotation)->FLT, CameraSlot(node, kBladeCurvature)->FLT,
                         CameraSlot(node, kApertureAspect)->FLT);
  return {l.x, l.y, 0};
}

// The methods of a camera type whose only data is the shared record.
template <CameraKind kKind, bool kPlaneDistance>
struct PlainCamera {
  static void Initialize(KtNode* node, void*) {
    KiCameraInitialize(node, nullptr);
    if (CameraRecord* r = CameraRecordOf(node)) r->kind = kKind;
  }
  static void Update(KtNode* node, void*) { KiCameraUpdate(node, kPlaneDistance); }
  static void Finish(KtNode* node) { KiCameraDestroy(node); }
};

}  // namespace kivrel
