// The record that the library keeps for every camera node, whatever its type: the
// camera-to-world matrix of each motion key, the kind of projection, the shutter tables and the
// exposure. Camera types fill it through KiCameraInitialize and KiCameraUpdate; the pixel loop,
// tracing and the drivers read it.
#pragma once

#include <cstdint>

#include "ki/camera.h"

struct KtNode;
struct KtArray;

namespace kivrel {

enum class CameraKind : int32_t {
  kPerspective = 0,
  kOrthographic = 1,
  kCylindrical = 2,
  kFisheye = 3,
  kOther = 4,
  kSpherical = 5,
};

enum class ShutterType : int32_t { kBox, kTriangle, kCurve };
enum class RollingShutter : int32_t { kOff, kTop, kBottom, kLeft, kRight };

struct CameraRecord {
  KtNode* node = nullptr;
  void* local_data = nullptr;    // the camera type's own; not owned
  KtMatrix* matrices = nullptr;  // key_count camera-to-world matrices; owned
  CameraKind kind = CameraKind::kOther;
  uint8_t plane_distance = 0;  // clip distances are measured along the view axis
  uint8_t key_count = 0;
  uint8_t dof = 1;               // depth of field possible; else the lens sample is the centre
  uint8_t owns_matrices = 0;     // always set once matrices exist: they are never borrowed
  float exposure_scale = 1;      // 2^exposure, applied to every camera sample's weight
  float fov = 0;                 // of a plug-in camera declared perspective; 0 otherwise
  float* shutter_cdf = nullptr;  // cumulative open time per shutter-curve segment
  KtPoint2* shutter_points = nullptr;
  int32_t shutter_segments = 0;
  uint8_t instant_shutter = 0;  // shutter_start >= shutter_end

  // The common parameters that every camera sample reads, as of the last update, so that the
  // pixel loop looks nothing up. shutter_type is the shutter in effect: "box" when a "curve"
  // was refused or has no open time, so the curve tables exist whenever it says kCurve.
  ShutterType shutter_type = ShutterType::kBox;
  RollingShutter rolling_shutter = RollingShutter::kOff;
  float shutter_start = 0, shutter_end = 0;
  float rolling_shutter_duration = 0;
  float near_clip = 0.0001f, far_clip = 1e30f;
  KtPoint2 screen_window_min = {-1, -1}, screen_window_max = {1, 1};
  KtNode* filtermap = nullptr;
};

// The common camera parameters, in declaration order after the type's own.
enum class CameraParam : int {
  kPosition,
  kLookAt,
  kUp,
  kMatrix,
  kNearClip,
  kFarClip,
  kShutterStart,
  kShutterEnd,
  kShutterType,
  kShutterCurve,
  kRollingShutter,
  kRollingShutterDuration,
  kFiltermap,
  kHandedness,
  kTimeSamples,
  kScreenWindowMin,
  kScreenWindowMax,
  kExposure,
  kCount
};

// The record of a camera node; null for a null node, a node that is not a camera, or one
// without a record.
CameraRecord* CameraRecordOf(const KtNode* node);
// The methods of a camera node's type; null for a node that is not a camera.
const KtCameraMethods* CameraMethodsOf(const KtNode* node);

// The camera-to-world matrix at an absolute time: the keys blended element by element.
void CameraToWorldAt(const CameraRecord& record, const KtNode* node, float time, KtMatrix out);
// The same at a key fraction in [0, 1), as the pixel loop has it: key 0 at 0, the last key
// from 1 on, element by element between neighbouring keys otherwise.
void CameraToWorldAtFraction(const CameraRecord& record, float fraction, KtMatrix out);
// The motion-key position of an absolute time over the camera's time samples.
float CameraRelativeTime(const KtNode* node, float time);

// The one way the renderer asks a camera for a ray: the type's generator, with derivatives by
// finite differences when it leaves them empty. The output must be preset.
void CameraRayWithDifferentials(const KtNode* camera, const KtCameraInput* input, KtCameraOutput* output,
                                uint32_t tid);
// Presets a camera output: zeros, direction (0, 0, -1), weight 1.
void PresetCameraOutput(KtCameraOutput* output);
// A point of the lens aperture for the sample (u, v): a disk, or a polygon of n >= 3 blades
// with the curvature of their edges.
KtPoint2 SampleLensAperture(int blades, float u, float v, float size, float rotation, float curvature,
                            float aspect);
// The depth of a world point along the camera's view axis at a time.
float CameraDepthAtTime(const KtNode* camera, const KtPoint& p, float time);

// The absolute time of a camera sample whose time sample is u in [0, 1): shutter_start for an
// instant shutter, the options' reference_time when motion blur is ignored, else u placed in
// the shutter interval by the shutter in effect (box, triangle, or the curve's tables).
float CameraSampleTime(const CameraRecord& record, float u);
// The fraction of the shutter interval that the shutter in effect gives to u in [0, 1).
float ShutterFraction(const CameraRecord& record, float u);

// Whether the camera can map a camera-space point to the screen.
bool CameraCanProject(const KtNode* camera);

// What view-dependent geometry needs to know of one pixel of the render camera at a shape.
struct CameraProjection {
  const KtNode* camera = nullptr;
  const KtNode* shape = nullptr;
  KtCameraInput input = {};
  KtCameraOutput output = {};
  KtMatrix to_camera = {};    // object to camera space, or to screen with a linear projection
  KtMatrix from_camera = {};  // its inverse
  uint8_t linear_projection = 0;
};
void CameraProjectionInit(CameraProjection* projection, const KtNode* camera, const KtNode* shape);
// The object-space vectors of one pixel step in x and in y at an object-space point, from a ray
// with derivatives at the point's screen position. tid is the caller's thread index, which a
// plug-in camera's generator may use to pick its per-thread state.
void CameraProjectPoint(CameraProjection* projection, KtVector* dPdx, KtVector* dPdy, const KtPoint& p,
                        uint32_t tid);
// The object-space width of one pixel at a point of the shape.
float PixelFootprint(CameraProjection* projection, const KtPoint& p, uint32_t tid);
// The same width from an object-to-screen matrix a and its inverse b.
float PixelWidthAtPoint(const KtMatrix a, const KtMatrix b, const KtPoint& p);

}  // namespace kivrel
