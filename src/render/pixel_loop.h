// The pixel loop's view of a camera pass: the camera and its shutter, the AA tables, the
// filter reach and the AOV slots that only the loop writes, gathered once per pass so that
// nothing on the path of a sample looks anything up. Also the small pure steps of a camera
// sample, shared with the bucket worker.
#pragma once

#include <cstdint>

#include "aov/aov_storage.h"
#include "ki/types.h"
#include "trace/camera_record.h"

struct KtNode;

namespace kivrel {

struct RenderContext;
struct ThreadStats;

// Every slot of one AOV name that the loop writes: an output may ask for the name under a
// type of its own, and each such slot takes the value.
struct LoopAOVSlots {
  static constexpr int kMax = 8;
  const AOVSlot* slots[kMax] = {};
  int count = 0;
};

struct PixelLoopSettings {
  RenderContext* context = nullptr;
  const KtNode* camera = nullptr;  // null: no ray leaves the camera
  uint32_t aa_seed = 0;
  int32_t aa_count = 1;  // the effective per-axis count E
  int32_t stride = 1;    // progressive block edge, 1 otherwise
  int32_t xres = 1, yres = 1;

  // Shutter and motion.
  float shutter_start = 0, shutter_end = 0;
  RollingShutter rolling_shutter = RollingShutter::kOff;
  float rolling_duration = 0;
  bool instant_shutter = true;
  const CameraRecord* record = nullptr;  // the pass camera's: its shutter in effect
  uint32_t time_sample_count = 0;
  const float* time_samples = nullptr;

  // The camera's own values.
  KtNode* filtermap = nullptr;
  float exposure_scale = 1;
  bool dof = false;
  bool plane_distance = false;
  const KtMatrix* keys = nullptr;  // camera to world per motion key
  uint32_t key_count = 0;

  // The shared AA tables, E^2 points each; null when they could not be built.
  const KtPoint2* positions = nullptr;
  const KtPoint2* lens_points = nullptr;

  // Filter reach, widened by a few units in the last place (see WithinFilterReach).
  float square_reach = 0, circular_reach_sq = 0;

  LoopAOVSlots aa_offset, cputime, raycount;
  int32_t ray_rows = 1;      // depth rows of the ray counters that the raycount AOV sums
  int32_t depth_limit = -2;  // max(GI_refraction_depth, auto_transparency_depth), for cursors
};

// Reads the pass camera, the options and the output registry of the context.
void BuildPixelLoopSettings(PixelLoopSettings* settings, RenderContext* context);

// The rolling shutter's share of the time sample: the image position fraction f of the pixel
// sample blended in by the duration, clamped to [0, 1].
float RollingShutterSample(RollingShutter mode, float duration, float u, float fx, float fy);
// The inside-out Fisher-Yates shuffle of 0 .. n - 1 keyed by the pixel hash h and offset c.
void ShufflePermutation(int32_t* p, int32_t n, uint32_t aa_seed, uint32_t h, uint32_t c);
// Rays the block traced at depths 0 .. rows - 1 (rows at most the 100 rows it keeps).
uint64_t TracedRays(const ThreadStats& stats, int32_t rows);
// The rows that a sum "up to GI_total_depth" covers.
int32_t RayRowsUpTo(int32_t total_depth);
// Whether any filter of any output can reach a sample at (dx, dy) from the nearest pixel
// of the bucket. With no reach at all, everything is kept.
bool WithinFilterReach(const PixelLoopSettings& s, float dx, float dy);

}  // namespace kivrel
